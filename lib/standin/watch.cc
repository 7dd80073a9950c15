// standin/watch.cc: subscribing to zemdbd's watch socket, the request and
// its answer, for every client of that socket.
#include "standin/watch.h"

#include <string.h>
#include <sys/socket.h>

#include "standin/retry.h"
#include "standin/wire.h"

int zemdb_linux_watch_subscribe(int s, const char *prefix, uint32_t flags) {
  ZemdbdWatchRequest req;
  memset(&req, 0, sizeof(req));
  const size_t length = strlen(prefix);
  if (length >= sizeof(req.prefix)) return -1;
  req.magic = kZemdbdWatchMagic;
  req.flags = flags;
  memcpy(req.prefix, prefix, length);
  const bool sent =
      zemdb_retry([&] { return send(s, &req, sizeof(req), MSG_NOSIGNAL); }) ==
      static_cast<ssize_t>(sizeof(req));
  ZemdbdWatchAnswer answer;
  if (zemdb_retry([&] { return recv(s, &answer, sizeof(answer), 0); }) !=
          static_cast<ssize_t>(sizeof(answer)) ||
      (!sent && answer.error == 0))
    return -1;
  return answer.error;
}
