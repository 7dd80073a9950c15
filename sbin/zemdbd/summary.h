// summary.h: what a clean stop leaves for the next start under the root
// (ZEMDBD_SUMMARY_PATH): the read index as it was, and beside each of its
// entries the identity and change time of the tree's entry, so that the
// next start's index build reuses what nobody changed since instead of
// reading it again.  Only the daemon reads it.
#ifndef ZEMDBD_SUMMARY_H
#define ZEMDBD_SUMMARY_H

#include <stddef.h>
#include <stdint.h>

// Host byte order:
//
//   header | index (at index_offset) | stamps (at stamps_offset)
//
// - index: a copy of the live memfd (standin/index.h), its bookkeeping and
//   entries as the daemon kept them;
// - stamps: one per slot of the index: the inode number and the change time
//   (st_ctim, in nanoseconds) of the tree's entry of that name when the
//   daemon stopped (the directory of a node, the file of an attribute);
//   zeros for an unused slot or a removed name.
//
// A start uses it only when it checks out: this version, its sizes and
// every entry's offsets within it, the system root and the tree's
// directory it was written for (st_dev, st_ino), and the checksum.  A
// stop writes it to ZEMDBD_SUMMARY_TEMP once nothing changes any more and
// renames it in place once the tree is stopped; a start unlinks it before
// the tree can change.  So a stop cut short leaves none, and no start
// finds one of a tree that has been served since.  An entry of it is
// reused only while the tree's entry has the same inode and change time:
// a value written or a side entry changed after the stop makes it read
// again.
inline constexpr uint64_t kZemdbdSummaryMagic = 0x4d55535f42444d5aull;  // "ZMDB_SUM"
inline constexpr uint32_t kZemdbdSummaryVersion = 1;
inline constexpr uint64_t kZemdbdSummaryIndexOffset = 4096;

struct ZemdbdSummaryHeader {
  uint64_t magic;
  uint32_t version;
  uint32_t reserved0;
  uint64_t file_size;
  uint64_t index_offset;   // kZemdbdSummaryIndexOffset
  uint64_t index_size;
  uint64_t stamps_offset;  // page-aligned, after the index
  uint64_t root_device, root_inode;
  uint64_t tree_device, tree_inode;
  uint64_t entries;        // live entries of the index
  uint64_t checksum;       // zemdbd_summary_hash of the index, the stamps,
                           // then this header with checksum 0
  uint8_t reserved[40];
};
static_assert(sizeof(ZemdbdSummaryHeader) == 136, "summary header size");

struct ZemdbdSummaryStamp {
  uint64_t inode;
  int64_t ctime_ns;
};
static_assert(sizeof(ZemdbdSummaryStamp) == 16, "summary stamp size");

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
