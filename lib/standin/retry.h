// standin/retry.h: the one wrapper for system calls that a signal may
// interrupt, for the library's Linux host, zemdbd, the tool and zemdb-run.
#ifndef ZEMDB_STANDIN_RETRY_H
#define ZEMDB_STANDIN_RETRY_H

#include <errno.h>

// The rule, written once: a call that fails with EINTR was interrupted by a
// signal before it did anything, and is made again at once, as often as it
// takes; any other result (success, or another errno, which the caller
// reads as the call left it) is the call's.  Every retried call goes
// through this wrapper, never through a loop written at its site:
//   n = zemdb_retry([&] { return read(fd, buf, size); });
// A call whose EINTR the caller must see is not wrapped: the daemon's
// epoll_pwait (a signal is how it learns to stop), the tool's flock under
// an alarm (the timeout), and non-blocking calls whose caller goes back to
// its event loop on EINTR as on EAGAIN.  call returns a negative value on
// failure, as read(2), connect(2) and waitpid(2) do.
template <typename Call>
inline auto zemdb_retry(Call call) -> decltype(call()) {
  for (;;) {
    const auto rc = call();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

#endif  // ZEMDB_STANDIN_RETRY_H
