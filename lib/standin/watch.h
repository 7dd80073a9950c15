// standin/watch.h: the client's side of subscribing to zemdbd's watch
// socket (standin/wire.h), for zemdb watch and zemdb-run's change recorder.
#ifndef ZEMDB_STANDIN_WATCH_H
#define ZEMDB_STANDIN_WATCH_H

#include <stdint.h>

// Sends the ZemdbdWatchRequest for prefix (a full name, "" for everything)
// and flags (kZemdbdWatchJson or 0) on s, connected to ZEMDBD_WATCH_PATH,
// and reads the daemon's answer: 0 when events follow on s, else the errno
// value it answered (EAGAIN: too many watchers; EINVAL: a bad request).
// -1 when the daemon did not answer, or prefix does not fit the request.
// A daemon that refuses answers at once and may hang up before the request
// went: its answer counts all the same.
__attribute__((visibility("hidden"))) int zemdb_linux_watch_subscribe(
    int s, const char *prefix, uint32_t flags);

#endif  // ZEMDB_STANDIN_WATCH_H
