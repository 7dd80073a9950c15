// flood_main.cc: zemdb_flood, the unprivileged flood of zemdb_bench on its
// own, to time any command against a daemon while it runs.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "flood.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr,
            "usage: zemdb_flood SYSCTL_SOCKET SECONDS\n"
            "Floods the socket as user 65534 for SECONDS (needs root): %d\n"
            "connections sending writes back to back, and non-blocking\n"
            "connects keeping the listen backlog full.\n",
            zemdb_bench::Flood::kConnections);
    return 2;
  }
  zemdb_bench::Flood flood;
  std::string error;
  if (!flood.start(argv[1], "hw.product.zem.config.flood", &error)) {
    fprintf(stderr, "zemdb_flood: %s\n", error.c_str());
    return 1;
  }
  fprintf(stderr, "zemdb_flood: flooding %s\n", argv[1]);
  // SIGTERM and SIGINT end the wait early; the flood ends with it.
  struct sigaction sa = {};
  sa.sa_handler = [](int) {};
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sleep(static_cast<unsigned>(atoi(argv[2])));
  long answered = 0;
  flood.stop(&answered);
  printf("%ld writes answered\n", answered);
  return 0;
}
