// commands_info.cc: `zemdb info`: the library's banner, the writers' lock
// and who holds it, and the FRU kind names.
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include <zemdb.h>

#include "command.h"
#include "lock_wait.h"
#include "published_tree.h"
#include "report.h"

namespace zemdb_tool {

int cmd_info(const Options &, const std::vector<std::string> &) {
  const auto &stamp = tovik_2e746730_libzemdb_sw_version;
  const std::string_view banner(stamp.banner,
                                strnlen(stamp.banner, sizeof(stamp.banner)));
  write_out(banner);
  if (!banner.empty() && banner.back() != '\n') write_out("\n");
  // Who holds the writers' lock, from the kernel's lock table.
  const std::string lock = lock_file_path();
  LockHolder holder;
  if (!lock_file_exists())
    write_out("Writers' lock: " + lock + ", not made yet\n");
  else if (find_lock_holder(lock, &holder))
    write_out("Writers' lock: " + lock + ", held by " + describe_holder(holder) + "\n");
  else
    write_out("Writers' lock: " + lock + ", free\n");
  write_out("FRU kind names:");
  for (const char *name : fru_zemdb_names) {
    write_out(" ");
    write_out(name);
  }
  write_out("\n");
  return kExitOk;
}

}  // namespace zemdb_tool
