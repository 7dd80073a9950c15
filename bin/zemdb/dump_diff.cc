// dump_diff.cc: two dumps read into maps of full names and compared entry
// by entry.
#include "dump_diff.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "dump.h"
#include "value.h"

namespace zemdb_tool {
namespace {

// Natural order of full names, component by component, so that a node
// comes before everything it holds.
bool name_less(std::string_view a, std::string_view b) {
  for (;;) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view ca = a.substr(0, da), cb = b.substr(0, db);
    if (natural_less(ca, cb)) return true;
    if (natural_less(cb, ca)) return false;
    if (da == std::string_view::npos || db == std::string_view::npos)
      return da == std::string_view::npos && db != std::string_view::npos;
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

bool read_dump(const DumpFile &file, const std::string &root,
               std::map<std::string, ChangeEntry> *entries, std::string *error) {
  std::string base = root;
  size_t number = 0;
  std::set<std::string> implied;  // nodes no line of the file listed yet
  for (size_t at = 0; at < file.text.size();) {
    size_t end = file.text.find('\n', at);
    if (end == std::string::npos) end = file.text.size();
    const std::string_view line(file.text.data() + at, end - at);
    at = end + 1;
    ++number;
    DumpLine parsed;
    std::string why;
    if (!parse_dump_line(line, &parsed, &why)) {
      *error = file.name + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    if (parsed.kind == DumpLine::kBlank) continue;
    if (parsed.kind == DumpLine::kRoot) {
      base = parsed.key;
      continue;
    }
    ChangeEntry held;
    held.node = parsed.kind == DumpLine::kNode;
    if (!held.node) {
      held.type = parsed.type;
      held.value = parsed.value;
      held.value.resize(parsed.length, '\0');
    }
    const std::string name = base + "." + parsed.key;
    const auto placed = entries->emplace(name, held);
    // A node that some entry implied first (below) is listed now.
    if (!placed.second && !(held.node && placed.first->second.node && implied.erase(name))) {
      *error = file.name + ":" + std::to_string(number) + ": " + name + ": listed twice";
      return false;
    }
    // Every node on the way to an entry is there once loaded, listed or
    // not (a KEY = VALUE line lists none).
    for (size_t dot = parsed.key.find('.'); dot != std::string::npos;
         dot = parsed.key.find('.', dot + 1)) {
      const std::string node = base + "." + parsed.key.substr(0, dot);
      ChangeEntry made;
      made.node = true;
      if (entries->emplace(node, made).second) implied.insert(node);
    }
  }
  return true;
}

}  // namespace

bool diff_dumps(const DumpFile &a, const DumpFile &b, const std::string &root,
                std::string *out, std::string *error) {
  std::map<std::string, ChangeEntry> before, after;
  if (!read_dump(a, root, &before, error) || !read_dump(b, root, &after, error)) return false;
  std::vector<std::string> names;
  for (const auto &entry : before) names.push_back(entry.first);
  for (const auto &entry : after)
    if (before.count(entry.first) == 0) names.push_back(entry.first);
  std::sort(names.begin(), names.end(),
            [](const std::string &x, const std::string &y) { return name_less(x, y); });
  out->clear();
  for (const std::string &name : names) {
    const auto was = before.find(name), now = after.find(name);
    if (was != before.end() && now != after.end()) {
      const ChangeEntry &w = was->second, &n = now->second;
      if (w.node && n.node) continue;
      if (!w.node && !n.node) {
        if (w.type != n.type || w.value != n.value) *out += format_change(name, &w, &n) + "\n";
        continue;
      }
    }
    if (was != before.end()) *out += format_change(name, &was->second, nullptr) + "\n";
    if (now != after.end()) *out += format_change(name, nullptr, &now->second) + "\n";
  }
  return true;
}

}  // namespace zemdb_tool
