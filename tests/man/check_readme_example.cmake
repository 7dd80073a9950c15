# check_readme_example.cmake: fails unless a ```c block of the README is
# contrib/example/zemdb_example.c (the file the install test builds) exactly.
cmake_minimum_required(VERSION 3.25)
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(FIND "${readme}" "```c\n${example}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} does not show ${EXAMPLE} as it is; copy it again")
endif()
