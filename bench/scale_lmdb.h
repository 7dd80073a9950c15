// scale_lmdb.h: the same bulk work as the scale benchmark asks of zemdb,
// done by LMDB through its C API, so that each figure has its anchor from
// the same run, on the same file system.
#ifndef ZEMDB_BENCH_SCALE_LMDB_H
#define ZEMDB_BENCH_SCALE_LMDB_H

#include <stddef.h>

#include <functional>
#include <string>

namespace zemdb_bench {

// The key and value of attribute i, as the benchmark makes them in both
// databases.
using EntryFn = std::function<void(long i, std::string *key, std::string *value)>;

// One LMDB environment in a directory of its own, opened without syncs
// (MDB_NOSYNC: as the tree on tmpfs, nothing is forced to a disk).
class LmdbStore {
 public:
  LmdbStore() = default;
  ~LmdbStore();
  LmdbStore(const LmdbStore &) = delete;
  LmdbStore &operator=(const LmdbStore &) = delete;

  // Makes dir and opens an environment there, big enough for entries
  // entries.  False with *error.
  bool open(const std::string &dir, long entries, std::string *error);
  void close();

  // Puts entries first .. first+count-1 in one write transaction and
  // commits it: the nanoseconds that took, or -1 with *error.
  double put_all(long first, long count, const EntryFn &entry,
                 std::string *error);
  // One transaction per put: begin, put (replacing key's value), commit.
  // The nanoseconds per call over calls calls, or -1 with *error.
  double put_commit(const std::string &key, const std::string &value,
                    int calls, std::string *error);
  // The data file's size in bytes, or -1.
  long long data_file_bytes() const;

 private:
  std::string dir_;
  struct Env;
  Env *env_ = nullptr;
};

// What `zemdb_scale_bench --lmdb-dump DIR` does in a fresh process: every
// entry in key order, one line "KEY VALUE" each, to stdout.  An exit code.
int lmdb_dump_main(const char *dir);
// What `zemdb_scale_bench --lmdb-open DIR KEY` does in a fresh process:
// opens the environment, reads KEY, and writes to stdout the nanoseconds
// from before the open until the value was read.  An exit code.
int lmdb_open_main(const char *dir, const char *key);

// "LMDB 0.9.24", the library's own version string shortened.
std::string lmdb_version();

}  // namespace zemdb_bench

#endif  // ZEMDB_BENCH_SCALE_LMDB_H
