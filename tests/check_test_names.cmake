# check_test_names.cmake: every test of the build tree has a readable name:
# no parameter printed as raw bytes ("# GetParam() = 16-byte object <...>"),
# which differ between compilers, and no bare index ("Errnos/Foo.Bar/3")
# where a row could say what it is.
# Usage: cmake -DCTEST=... -DBUILD=... -P check_test_names.cmake
execute_process(COMMAND "${CTEST}" -N --test-dir "${BUILD}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed: ${rc}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(bad 0)
foreach(line IN LISTS lines)
  if(line MATCHES "Test +#[0-9]+: (.*)$")
    set(name "${CMAKE_MATCH_1}")
    string(STRIP "${name}" name)
    if(name MATCHES "GetParam|[ <>]" OR name MATCHES "/[0-9]+$")
      message("unreadable test name: ${name}")
      math(EXPR bad "${bad} + 1")
    endif()
  endif()
endforeach()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} test names print a parameter's bytes or a bare index")
endif()
