// daemon_io.h: talking to a test's zemdbd over its sockets, and reading its
// JSON lines, for the watch, fault and trace tests.
#ifndef ZEMDB_TEST_DAEMON_IO_H
#define ZEMDB_TEST_DAEMON_IO_H

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/wire.h"

namespace zemdb_test {

// A SOCK_SEQPACKET connection to path; -1 when it fails (errno set).
inline int connect_seqpacket(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  if (s < 0 || path.size() >= sizeof(sun.sun_path)) return -1;
  memcpy(sun.sun_path, path.c_str(), path.size());
  if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

// Sends one message; the daemon's answer, -1 for none.
inline int exchange_message(int s, const void *msg, size_t len) {
  if (send(s, msg, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return -1;
  ZemdbdAnswer a;
  if (recv(s, &a, sizeof(a), 0) != sizeof(a)) return -1;
  return a.error;
}

inline zemdb_request node_record(const char *name, uint8_t anchor) {
  zemdb_request r;
  memset(&r, 0, sizeof(r));
  strcpy(r.name, name);
  r.anchor = anchor;
  r.type = 9;
  return r;
}

inline std::string sysctl_write_message(const std::string &name,
                                        const std::string &value) {
  ZemdbdWriteHeader h;
  memset(&h, 0, sizeof(h));
  h.magic = kZemdbdWriteMagic;
  h.length = static_cast<uint32_t>(value.size());
  strncpy(h.name, name.c_str(), sizeof(h.name) - 1);
  return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) + value;
}

// Every line parsed as JSON; a line that is no JSON object fails the
// caller's check through the "unparsed" object it becomes.
inline std::vector<nlohmann::json> parse_json_lines(
    const std::vector<std::string> &lines) {
  std::vector<nlohmann::json> out;
  for (const std::string &l : lines) {
    nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) j = nlohmann::json{{"unparsed", l}};
    out.push_back(j);
  }
  return out;
}

// A JSON string of the daemon's, whose \u00XX escapes stand for single
// bytes, back as those bytes (the parser gives UTF-8 of U+0000-U+00FF).
inline std::string json_bytes(const nlohmann::json &j) {
  const std::string s = j.get<std::string>();
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c == 0xc2 || c == 0xc3) && i + 1 < s.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (s[i + 1] & 0x3f));
      i++;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Lower-case hex of the bytes.
inline std::string hex_of(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace zemdb_test

#endif  // ZEMDB_TEST_DAEMON_IO_H
