// changes.cc: the watch socket's JSON lines turned into the changes a
// command made, each with what its entry held before.
#include "changes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zemdb.h>

#include "dump.h"
#include "launch.h"
#include "published_tree.h"
#include "standin/layout.h"
#include "standin/retry.h"
#include "standin/root.h"
#include "standin/watch.h"
#include "standin/wire.h"
#include "value.h"

namespace zemdb_changes {
namespace {

// The fields of one flat JSON object of the watch socket: strings
// (decoded, one byte per \u00XX as the daemon writes them) and numbers
// (as their text).
bool parse_object(const std::string &line, std::map<std::string, std::string> *fields) {
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
  };
  auto string_at = [&](std::string *out) {
    if (i >= line.size() || line[i] != '"') return false;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      char c = line[i];
      if (c == '\\') {
        if (++i >= line.size()) return false;
        switch (line[i]) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u': {
            if (i + 4 >= line.size()) return false;
            const unsigned long code = strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16);
            if (code > 0xff) return false;
            c = static_cast<char>(code);
            i += 4;
            break;
          }
          default: c = line[i];
        }
      }
      out->push_back(c);
    }
    if (i >= line.size()) return false;
    ++i;
    return true;
  };
  skip();
  if (i >= line.size() || line[i++] != '{') return false;
  for (;;) {
    skip();
    if (i < line.size() && line[i] == '}') return true;
    std::string key, value;
    if (!string_at(&key)) return false;
    skip();
    if (i >= line.size() || line[i++] != ':') return false;
    skip();
    if (i < line.size() && line[i] == '"') {
      if (!string_at(&value)) return false;
    } else if (i < line.size() && line[i] == '{') {
      // A nested object (a fault's rule): kept as its text.
      const size_t end = line.find('}', i);
      if (end == std::string::npos) return false;
      value = line.substr(i, end + 1 - i);
      i = end + 1;
    } else {
      while (i < line.size() && line[i] != ',' && line[i] != '}') value.push_back(line[i++]);
    }
    (*fields)[key] = value;
    skip();
    if (i < line.size() && line[i] == ',') ++i;
  }
}

void flatten(const zemdb_tool::Entry &entry, const std::string &name,
             std::map<std::string, std::string> *out) {
  // Serialised as kind, type, value: parsed back by the parent below.
  std::string record = entry.node ? "n" : "a" + std::to_string(entry.type) + ":" + entry.value;
  (*out)[name] = record;
  for (const zemdb_tool::Entry &child : entry.children) flatten(child, name + "." + child.name, out);
}

std::string sender(const std::map<std::string, std::string> &f) {
  const auto comm = f.find("comm");
  const std::string command =
      comm == f.end() || comm->second.empty() ? "?" : zemdb_tool::format_name(comm->second);
  const auto pid = f.find("pid");
  return " pid " + (pid == f.end() ? std::string("?") : pid->second) + " comm " + command + "\n";
}

}  // namespace

Recorder::~Recorder() {
  if (fd_ >= 0) close(fd_);
}

bool Recorder::start(const std::string &root, std::string *error) {
  root_ = root;
  fd_ = zemdb_linux_connect((root + "/" + ZEMDBD_WATCH_PATH).c_str());
  if (fd_ < 0) {
    *error = std::string("cannot watch the database: ") + strerror(errno);
    return false;
  }
  const int answer = zemdb_linux_watch_subscribe(fd_, "", kZemdbdWatchJson);
  if (answer < 0) {
    *error = "the daemon's watch socket did not answer";
    return false;
  }
  if (answer != 0) {
    *error = std::string("cannot watch the database: ") + strerror(answer);
    return false;
  }
  // What the tree holds now, every entry below each top-level name: what
  // the first change of each entry changes.
  std::string copy;
  const int rc = zemdb_launch::run_in_child(
      root,
      [](int fd) {
        const std::string top = zemdb_tool::system_root() + ZEMDBD_TREE_DIR;
        DIR *dir = opendir(top.c_str());
        if (dir == nullptr) return 1;
        std::map<std::string, std::string> all;
        for (struct dirent *d; (d = readdir(dir)) != nullptr;) {
          // Names with a dot are the daemon's own files.
          if (strchr(d->d_name, '.') != nullptr) continue;
          zemdb_tool::Entry entry;
          if (zemdb_tool::read_subtree(d->d_name, &entry) == 0) flatten(entry, d->d_name, &all);
        }
        closedir(dir);
        std::string out;
        for (const auto &[name, record] : all)
          out += std::to_string(name.size()) + " " + name + std::to_string(record.size()) +
                 " " + record;
        return zemdb_launch::write_all(fd, out) ? 0 : 1;
      },
      &copy);
  if (rc != 0) {
    *error = "cannot read the database's tree";
    return false;
  }
  for (size_t i = 0; i < copy.size();) {
    std::string parts[2];
    for (std::string &part : parts) {
      char *end = nullptr;
      const unsigned long n = strtoul(copy.c_str() + i, &end, 10);
      i = static_cast<size_t>(end - copy.c_str()) + 1;
      part = copy.substr(i, n);
      i += n;
    }
    zemdb_tool::ChangeEntry e;
    e.node = parts[1][0] == 'n';
    if (!e.node) {
      const size_t colon = parts[1].find(':');
      e.type = atoi(parts[1].c_str() + 1);
      e.value = parts[1].substr(colon + 1);
    }
    tree_[parts[0]] = e;
  }
  return true;
}

bool Recorder::take(const std::string &line, std::string *error) {
  std::map<std::string, std::string> f;
  if (!parse_object(line, &f)) {
    *error = "the watch socket sent a line that is no object: " + line.substr(0, 200);
    return false;
  }
  const std::string event = f["event"];
  const std::string &name = f["name"];
  if (event == "events_lost") {
    *error = "the daemon lost " + f["lost"] + " changes before they were read";
    return false;
  }
  if (event == "root_chosen") {
    if (barrier_ > 0 && f["pid"] == std::to_string(barrier_)) barrier_seen_ = true;
    return true;
  }
  using zemdb_tool::ChangeEntry;
  if (event == "node_made") {
    ChangeEntry node;
    node.node = true;
    lines_.push_back(zemdb_tool::format_change(name, nullptr, &node) + sender(f));
    tree_[name] = node;
  } else if (event == "attribute_made" || event == "value_changed") {
    ChangeEntry now;
    now.type = atoi(f["type"].c_str());
    std::string hex_error;
    if (!zemdb_tool::parse_hex(f["value"], &now.value, &hex_error)) {
      *error = "the watch socket sent a value that is no hex: " + hex_error;
      return false;
    }
    const auto was = tree_.find(name);
    const bool made = event == "attribute_made" || was == tree_.end() || was->second.node;
    lines_.push_back(zemdb_tool::format_change(name, made ? nullptr : &was->second, &now) +
                     sender(f));
    tree_[name] = now;
  } else if (event == "removed") {
    ChangeEntry gone;
    gone.node = true;  // an entry the copy of the tree missed: all we know
    const auto was = tree_.find(name);
    lines_.push_back(
        zemdb_tool::format_change(name, was != tree_.end() ? &was->second : &gone, nullptr) +
        sender(f));
    if (was != tree_.end()) tree_.erase(was);
  }
  // Faults change nothing.
  return true;
}

bool Recorder::read_available(std::string *error) {
  buffer_.resize(kZemdbdWatchLineMax);
  for (;;) {
    const ssize_t n =
        zemdb_retry([&] { return recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      *error = n == 0 ? "the daemon stopped while its changes were watched"
                      : std::string("the watch socket: ") + strerror(errno);
      return false;
    }
    if (!take(std::string(buffer_.data(), static_cast<size_t>(n)), error)) return false;
  }
}

bool Recorder::settle(int timeout_ms, std::string *error) {
  if (!read_available(error)) return false;
  barrier_seen_ = false;
  // The child chooses the default root node, which the daemon tells every
  // watcher of once it has told of every change before; it waits to be
  // reaped until we have seen that, so that its pid is not taken again.
  int hold[2];
  if (pipe2(hold, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(hold[0]);
    close(hold[1]);
    return false;
  }
  if (child == 0) {
    close(hold[1]);
    setenv("ZEMDB_ROOT", root_.c_str(), 1);
    const int rc = zemdb_set_rootnode(zemdb_tool::default_root_node().c_str());
    if (rc != ZEMDB_OK) _exit(rc == ZEMDB_UNSUPPORTED ? 2 : 1);
    char c;
    _exit(read(hold[0], &c, 1) < 0 ? 1 : 0);
  }
  close(hold[0]);
  barrier_ = child;
  const long long deadline = zemdb_launch::now_ms() + timeout_ms;
  bool ok = true;
  while (!barrier_seen_) {
    const long long left = deadline - zemdb_launch::now_ms();
    if (left <= 0) {
      *error = "the daemon did not tell of every change within " +
               std::to_string(timeout_ms / 1000) + " seconds";
      ok = false;
      break;
    }
    struct pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
    if (!read_available(error)) {
      ok = false;
      break;
    }
    // A child that could not choose the root ends at once: no line will
    // come.  On a system without the database (--absent) the library
    // changes nothing, so what has come is all there is.
    int status;
    if (!barrier_seen_ && waitpid(child, &status, WNOHANG) == child) {
      barrier_ = -1;
      close(hold[1]);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return read_available(error);
      *error = "cannot make the daemon tell of every change (choosing the root node failed)";
      return false;
    }
  }
  close(hold[1]);
  zemdb_retry([&] { return waitpid(child, nullptr, 0); });
  barrier_ = -1;
  return ok;
}

}  // namespace zemdb_changes
