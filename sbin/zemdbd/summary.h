// summary.h: what a clean stop leaves for the next start under the root
// (ZEMDBD_SUMMARY_PATH): each entry of the tree as the read index held it,
// with the identity and change time of its directory or file, so that the
// next start's index build reuses what nobody changed since instead of
// reading it again.  Only the daemon reads it.
#ifndef ZEMDBD_SUMMARY_H
#define ZEMDBD_SUMMARY_H

#include <stddef.h>
#include <stdint.h>

// Host byte order:
//
//   header | records (from kZemdbdSummaryRecordsOffset to file_size)
//
// A record is each node and attribute of the tree as the stop's walk met it
// (zemdbd_scan_tree), in that order: a ZemdbdSummaryRecord, then the full
// name, then the value.  The next start walks the tree in the same order
// and reads the records as it goes, so that each entry's is the one at hand
// (or a few further on, where entries were removed since).  Its inode and
// change time are those of the entry's directory (a node) or file (an
// attribute) when the daemon stopped; both 0 for one changed just before,
// which is read again whatever it says.
//
// A start uses it only when it checks out: this version, its size, the
// system root and the tree's directory it was written for (st_dev,
// st_ino), and the checksum.  A stop writes it to ZEMDBD_SUMMARY_TEMP once
// nothing changes any more and renames it in place once the tree is
// stopped; a start unlinks it before the tree can change.  So a stop cut
// short leaves none, and no start finds one of a tree that has been served
// since.  A record is reused only while the tree's entry has the same
// inode and change time: a value written or a side entry changed after
// the stop makes it read again, and a record's type only while its
// directory is unchanged and holds no side entry that is a regular file
// (whose text changes in place).  Entries changed since the stopped
// daemon's index was built are compared with the tree by the stop, so
// that a change by hand the index was never told of is read again too.
inline constexpr uint64_t kZemdbdSummaryMagic = 0x4d55535f42444d5aull;  // "ZMDB_SUM"
// 3: the stop compares what changed since the index was built with the
// tree; a summary of an earlier stop, which took the index's word for it,
// is not used.
inline constexpr uint32_t kZemdbdSummaryVersion = 3;
inline constexpr uint64_t kZemdbdSummaryRecordsOffset = 4096;
// The checksum is taken over the records in chunks of this size (the last
// one shorter), then over the header.
inline constexpr size_t kZemdbdSummaryChunk = 2u << 20;

struct ZemdbdSummaryHeader {
  uint64_t magic;
  uint32_t version;
  uint32_t reserved0;
  uint64_t file_size;
  uint64_t records;        // how many
  uint64_t root_device, root_inode;
  uint64_t tree_device, tree_inode;
  uint64_t checksum;       // zemdbd_summary_hash of the records, then of
                           // this header with checksum 0
  uint8_t reserved[56];
};
static_assert(sizeof(ZemdbdSummaryHeader) == 128, "summary header size");

struct ZemdbdSummaryRecord {
  uint64_t inode;
  int64_t ctime_ns;
  uint32_t value_length;  // at most kZemdbdWriteMax
  uint16_t name_length;   // 1 to 255
  uint8_t kind;           // ZEMDB_INDEX_NODE or ZEMDB_INDEX_ATTRIBUTE
  uint8_t type;
};
static_assert(sizeof(ZemdbdSummaryRecord) == 24, "summary record size");

// The checksum, continued from h over n bytes (n a multiple of 8 but for
// the last part).
inline uint64_t zemdbd_summary_hash(uint64_t h, const void *data, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}
inline constexpr uint64_t kZemdbdSummarySeed = 0xcbf29ce484222325ull;

#endif  // ZEMDBD_SUMMARY_H
