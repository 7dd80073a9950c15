// scale_lmdb.cc: LMDB doing the scale benchmark's work in-process: a bulk
// load in one transaction, put and commit, a dump by cursor, open and a
// first get.
#include "scale_lmdb.h"

#include <errno.h>
#include <lmdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "timing.h"

namespace zemdb_bench {

namespace {

std::string failed(const char *what, int rc) {
  return std::string("LMDB ") + what + ": " + mdb_strerror(rc);
}

// The result borrows the string's bytes, so the string must outlive it and stay unchanged while
// LMDB uses it. The cast is there because mv_data is non-const; a plain put only reads through it.
MDB_val val_of(const std::string &s) {
  MDB_val v;
  v.mv_size = s.size();
  v.mv_data = const_cast<char *>(s.data());
  return v;
}

// Room for every entry with its page overhead, many times over: the map is
// address space, not memory, and the file grows only as pages are used.
size_t map_size_for(long entries) {
  const size_t floor = 64u << 20;
  // The floor wins up to 32768 entries, where both sides are 64 MiB; a million entries give
  // 2,048,000,000 bytes.
  const size_t want = static_cast<size_t>(entries) * 2048u;
  return want > floor ? want : floor;
}

}  // namespace

struct LmdbStore::Env {
  // Stays null until mdb_env_create succeeds, which is how close() knows whether there is an
  // environment to release.
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
};

LmdbStore::~LmdbStore() { close(); }

bool LmdbStore::open(const std::string &dir, long entries, std::string *error) {
  // Reopening drops the previous environment first, since LMDB must not have the same one open
  // twice in a process.
  close();
  dir_ = dir;
  // An existing directory is accepted along with any data in it.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = dir + ": " + strerror(errno);
    return false;
  }
  env_ = new Env;
  int rc = mdb_env_create(&env_->env);
  if (rc == 0) rc = mdb_env_set_mapsize(env_->env, map_size_for(entries));
  // With these flags a commit does not wait for the disk, so the timings below leave out sync
  // cost.
  if (rc == 0)
    rc = mdb_env_open(env_->env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644);
  if (rc != 0) {
    *error = failed("open", rc);
    // LMDB requires mdb_env_close even after a failed mdb_env_open; close() does that and frees
    // env_.
    close();
    return false;
  }
  MDB_txn *txn;
  // A handle opened in a transaction becomes usable by later ones once that transaction commits.
  rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &env_->dbi);
  if (rc == 0) rc = mdb_txn_commit(txn);
  if (rc != 0) {
    *error = failed("dbi", rc);
    close();
    return false;
  }
  return true;
}

void LmdbStore::close() {
  if (env_ == nullptr) return;
  if (env_->env != nullptr) mdb_env_close(env_->env);
  delete env_;
  env_ = nullptr;
}

// Returns elapsed nanoseconds, or -1 with *error set. The time includes generating entries through
// the callback.
double LmdbStore::put_all(long first, long count, const EntryFn &entry,
                          std::string *error) {
  std::string key, value;
  const double start = now_ns();
  MDB_txn *txn;
  int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
  if (rc != 0) {
    *error = failed("begin", rc);
    return -1;
  }
  for (long i = first; i < first + count; ++i) {
    entry(i, &key, &value);
    // Rebuilt each round because refilling the strings may move their storage.
    MDB_val k = val_of(key), v = val_of(value);
    rc = mdb_put(txn, env_->dbi, &k, &v, 0);
    if (rc != 0) {
      // Discards every earlier put of this call, so a failed load stores nothing.
      mdb_txn_abort(txn);
      *error = failed("put", rc);
      return -1;
    }
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) {
    *error = failed("commit", rc);
    return -1;
  }
  return now_ns() - start;
}

// Writes the same key in each transaction and returns the mean nanoseconds per call, so calls must
// be above zero.
double LmdbStore::put_commit(const std::string &key, const std::string &value,
                             int calls, std::string *error) {
  MDB_val k = val_of(key), v = val_of(value);
  const double start = now_ns();
  for (int i = 0; i < calls; ++i) {
    MDB_txn *txn;
    int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
    // A failed begin leaves nothing to abort, and mdb_txn_commit frees the transaction even when
    // it fails.
    if (rc == 0) {
      rc = mdb_put(txn, env_->dbi, &k, &v, 0);
      if (rc == 0)
        rc = mdb_txn_commit(txn);
      else
        mdb_txn_abort(txn);
    }
    if (rc != 0) {
      *error = failed("put and commit", rc);
      return -1;
    }
  }
  return (now_ns() - start) / calls;
}

long long LmdbStore::data_file_bytes() const {
  struct stat st;
  if (stat((dir_ + "/data.mdb").c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

int lmdb_dump_main(const char *dir) {
  MDB_env *env;
  MDB_txn *txn;
  MDB_dbi dbi;
  MDB_cursor *cursor;
  int rc = mdb_env_create(&env);
  // Zero lets LMDB take the map size recorded in the existing environment.
  if (rc == 0) rc = mdb_env_set_mapsize(env, 0);
  if (rc == 0) rc = mdb_env_open(env, dir, MDB_RDONLY, 0644);
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
  if (rc == 0) rc = mdb_cursor_open(txn, dbi, &cursor);
  if (rc != 0) {
    fprintf(stderr, "lmdb dump: %s: %s\n", dir, mdb_strerror(rc));
    return 1;
  }
  MDB_val k, v;
  // Static because stdout keeps using the buffer after this function returns.
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof(buffer));
  // On a fresh cursor MDB_NEXT starts at the first key; MDB_NOTFOUND is the normal end.
  while ((rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) == 0) {
    fwrite(k.mv_data, 1, k.mv_size, stdout);
    putchar(' ');
    fwrite(v.mv_data, 1, v.mv_size, stdout);
    putchar('\n');
  }
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  // The flush brings out write errors that buffering had delayed.
  if (rc != MDB_NOTFOUND || fflush(stdout) != 0) {
    fprintf(stderr, "lmdb dump: %s: %s\n", dir,
            rc != MDB_NOTFOUND ? mdb_strerror(rc) : strerror(errno));
    return 1;
  }
  return 0;
}

int lmdb_open_main(const char *dir, const char *key) {
  const double start = now_ns();
  MDB_env *env;
  MDB_txn *txn;
  MDB_dbi dbi;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_open(env, dir, MDB_RDONLY, 0644);
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
  // Must live until mdb_get returns, as k points into it.
  const std::string name = key;
  MDB_val k = val_of(name), v;
  if (rc == 0) rc = mdb_get(txn, dbi, &k, &v);
  // The clock stops before error handling, teardown and printing; a missing key counts as failure.
  const double elapsed = now_ns() - start;
  if (rc != 0) {
    fprintf(stderr, "lmdb open: %s: %s: %s\n", dir, key, mdb_strerror(rc));
    return 1;
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
  printf("%.0f\n", elapsed);
  return 0;
}

std::string lmdb_version() {
  int major, minor, patch;
  mdb_version(&major, &minor, &patch);
  char buf[48];
  snprintf(buf, sizeof(buf), "LMDB %d.%d.%d", major, minor, patch);
  return buf;
}

}  // namespace zemdb_bench
