# ZemdbVersion.cmake: the version stamp compiled into libzemdb.so.1, and the
# build step that refreshes its generated header on every build.
#
# What the stamp records and where each value comes from:
#   major, minor, release  the project's version (project(zemdb VERSION ...))
#   build number           the cache setting ZEMDB_BUILD_NUMBER (0 by default;
#                          a release pipeline sets it), 0 to 4294967295
#   letter                 "R" in a release build (Release, RelWithDebInfo,
#                          MinSizeRel), "D" (development) in any other
#                          configuration, Debug included
#   build time             the clock in UTC when the library is built, or the
#                          time given by SOURCE_DATE_EPOCH (seconds since the
#                          epoch, decimal) in the build's environment; an
#                          empty SOURCE_DATE_EPOCH counts as unset, a
#                          malformed one stops the build
#   builder                LOGNAME, else USER, else `id -un`, else "unknown"
#   build host             the host's name (gethostname), else "unknown"
#   directory              the library's object directory, absolute (where
#                          libzemdb.so.1 is built)
# A name qualifies only when it is non-empty printable ASCII without spaces;
# otherwise the next source is tried.  Values longer than their field are
# cut by zemdb_data.cc, never inside a UTF-8 character; it also holds the
# copyright notice and composes the identification, banner and location.

include_guard(GLOBAL)

set(ZEMDB_BUILD_NUMBER 0 CACHE STRING
    "Build number recorded in the library's version stamp (0 to 4294967295)")

# Fails the configuration unless value is a decimal integer in 0..max; sets
# out to it without leading zeros (a C literal with one would be octal).
function(_zemdb_check_number out what value max)
  if(NOT value MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${what} must be a decimal integer, not '${value}'")
  endif()
  string(REGEX REPLACE "^0+([0-9])" "\\1" digits "${value}")
  string(LENGTH "${digits}" len)
  string(LENGTH "${max}" max_len)
  if(len GREATER max_len OR (len EQUAL max_len AND digits STRGREATER max))
    message(FATAL_ERROR "${what} is ${value}; it must be at most ${max}")
  endif()
  set(${out} "${digits}" PARENT_SCOPE)
endfunction()

# zemdb_version_sources(<var>): sets <var> in the caller's scope to the
# sources that define the exported data, and adds the target that
# regenerates the stamp's header before every build of the library (target
# zemdb, made in the calling directory after the call).  The object
# directory the stamp records is the one the library is built in.
function(zemdb_version_sources out_var)
  _zemdb_check_number(build "ZEMDB_BUILD_NUMBER" "${ZEMDB_BUILD_NUMBER}"
                      4294967295)
  set(minor "${PROJECT_VERSION_MINOR}")
  if(minor STREQUAL "")
    set(minor 0)
  endif()
  set(patch "${PROJECT_VERSION_PATCH}")
  if(patch STREQUAL "")
    set(patch 0)
  endif()
  _zemdb_check_number(major "The project's major version"
                      "${PROJECT_VERSION_MAJOR}" 255)
  _zemdb_check_number(minor "The project's minor version" "${minor}" 65535)
  _zemdb_check_number(patch "The project's patch version" "${patch}" 65535)

  # One header per configuration where a build tree holds several.
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(stamp_dir "${CMAKE_CURRENT_BINARY_DIR}/zemdb_stamp/$<CONFIG>")
  else()
    set(stamp_dir "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(header "${stamp_dir}/zemdb_build_stamp.h")
  set(data "${CMAKE_CURRENT_SOURCE_DIR}/zemdb_data.cc")
  # A custom target is always out of date, so every build runs the script;
  # the script rewrites the header only when its content changes, so an
  # unchanged stamp (SOURCE_DATE_EPOCH set) recompiles and relinks nothing.
  add_custom_target(zemdb_build_stamp
    COMMAND "${CMAKE_COMMAND}"
            "-DOUTPUT=${header}"
            "-DTEMPLATE=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/zemdb_build_stamp.h.in"
            "-DMAJOR=${major}"
            "-DMINOR=${minor}"
            "-DRELEASE=${patch}"
            "-DBUILD_NUMBER=${build}"
            "-DCONFIG=$<CONFIG>"
            "-DDIRECTORY=$<TARGET_FILE_DIR:zemdb>"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gen_version.cmake"
    BYPRODUCTS "${header}"
    COMMENT "Refreshing the version stamp"
    VERBATIM)
  set_source_files_properties("${data}" PROPERTIES
    INCLUDE_DIRECTORIES "${stamp_dir}")
  # The compiler's dependency file names the header too; OBJECT_DEPENDS
  # takes no per-configuration path.
  if(NOT multi_config)
    set_source_files_properties("${data}" PROPERTIES OBJECT_DEPENDS "${header}")
  endif()
  # The library target is made after this call returns.
  cmake_language(DEFER CALL add_dependencies zemdb zemdb_build_stamp)
  set(${out_var} "${data}" PARENT_SCOPE)
endfunction()
