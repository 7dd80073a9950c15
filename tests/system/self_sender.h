// self_sender.h: the test process itself as the daemon's peer code would
// describe it, for tests that hand messages to a database in-process.
#ifndef ZEMDB_TESTS_SELF_SENDER_H
#define ZEMDB_TESTS_SELF_SENDER_H

#include <unistd.h>

#include <gtest/gtest.h>

#include "peer.h"

// This process: its pid, start time, user and group.
inline ZemdbdSender self() {
  ZemdbdSender s;
  s.pid = getpid();
  s.uid = getuid();
  s.gid = getgid();
  EXPECT_TRUE(zemdbd_process_start_time(s.pid, &s.start_time));
  return s;
}

#endif  // ZEMDB_TESTS_SELF_SENDER_H
