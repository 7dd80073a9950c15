# gen_version.cmake: writes the header with this build's version-stamp
# values; run by the zemdb_build_stamp target (cmake -P) on every build.
#
# Input: -DOUTPUT, -DTEMPLATE, -DMAJOR, -DMINOR, -DRELEASE, -DBUILD_NUMBER,
# -DLETTER (R or D), -DDIRECTORY (the directory to record), -DBUILDER and
# -DHOST (the values to record; empty: found here); from the environment
# SOURCE_DATE_EPOCH, LOGNAME, USER.
# ZemdbVersion.cmake documents where each value comes from.  The header is
# rewritten only when its content changes.

cmake_minimum_required(VERSION 3.25)

foreach(var OUTPUT TEMPLATE MAJOR MINOR RELEASE BUILD_NUMBER LETTER DIRECTORY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gen_version.cmake: -D${var}=... is required")
  endif()
endforeach()

# The build time.  string(TIMESTAMP) itself takes SOURCE_DATE_EPOCH from the
# environment; it is checked here first because a malformed value must stop
# the build rather than fall back to the clock.  The bound keeps the year at
# four digits (9999-12-31 23:59:59 UTC).
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch STREQUAL "")
  string(REGEX REPLACE "^0+([0-9])" "\\1" digits "${epoch}")
  string(LENGTH "${digits}" len)
  if(NOT epoch MATCHES "^[0-9]+$" OR len GREATER 12
     OR (len EQUAL 12 AND digits STRGREATER "253402300799"))
    message(FATAL_ERROR
      "SOURCE_DATE_EPOCH='${epoch}' is malformed: it must be the build time as "
      "a decimal count of seconds since 1970-01-01 00:00:00 UTC, from 0 to "
      "253402300799 (or unset, to use the clock)")
  endif()
endif()
string(TIMESTAMP build_time "%Y-%m-%d %H:%M:%S UTC" UTC)

if(NOT LETTER MATCHES "^[RD]$")
  message(FATAL_ERROR "gen_version.cmake: -DLETTER is '${LETTER}', not R or D")
endif()

# A name qualifies when it is non-empty printable ASCII without spaces.
function(first_name out)
  foreach(candidate IN LISTS ARGN)
    if(candidate MATCHES "^[!-~]+$")
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "unknown" PARENT_SCOPE)
endfunction()

# A builder or host given by the configuration (checked there) is taken as
# it stands.
if(NOT "${BUILDER}" STREQUAL "")
  set(user "${BUILDER}")
else()
  execute_process(COMMAND id -un
    OUTPUT_VARIABLE id_user OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE id_result ERROR_QUIET)
  if(NOT id_result EQUAL 0)
    set(id_user "")
  endif()
  first_name(user "$ENV{LOGNAME}" "$ENV{USER}" "${id_user}")
endif()

if(NOT "${HOST}" STREQUAL "")
  set(host "${HOST}")
else()
  cmake_host_system_information(RESULT hostname QUERY HOSTNAME)
  first_name(host "${hostname}")
endif()

# As the body of a C++ string literal: plain text as it stands, anything
# else (quotes, backslashes, non-ASCII bytes of a path) one \xHH per byte.
# Each escape ends at the next backslash, so no digit runs into the next.
function(c_literal out value)
  if(value MATCHES "^[A-Za-z0-9 ._/:+@,=~%-]*$")
    set(${out} "${value}" PARENT_SCOPE)
  else()
    string(HEX "${value}" hex)
    string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
    set(${out} "${escaped}" PARENT_SCOPE)
  endif()
endfunction()

c_literal(TIME_LITERAL "${build_time}")
c_literal(USER_LITERAL "${user}")
c_literal(HOST_LITERAL "${host}")
c_literal(DIRECTORY_LITERAL "${DIRECTORY}")

# configure_file leaves an unchanged output untouched.
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
