// own_process.h: test suites whose tests each need a process of their own,
// because they call the Linux host here and the host fixes a process's
// system root at its first call.  The system tests' main (own_process.cc)
// runs each of their tests in a fresh process of the program whenever more
// than one test is to run, so the whole program passes as CTest's runs do.
#ifndef ZEMDB_TEST_OWN_PROCESS_H
#define ZEMDB_TEST_OWN_PROCESS_H

namespace zemdb_test {

struct OwnProcessSuite {
  explicit OwnProcessSuite(const char *suite);
};

}  // namespace zemdb_test

// At namespace scope of the test file: ZEMDB_OWN_PROCESS_SUITE(IndexTest);
#define ZEMDB_OWN_PROCESS_SUITE(suite) \
  const ::zemdb_test::OwnProcessSuite zemdb_own_process_##suite(#suite)

#endif  // ZEMDB_TEST_OWN_PROCESS_H
