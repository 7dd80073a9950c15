# ZemdbVersion.cmake: the version stamp compiled into libzemdb.so.1, and the
# build step that refreshes its generated header on every build.
#
# What the stamp records and where each value comes from:
#   major, minor, release  the project's version (project(zemdb VERSION ...))
#   build number           the cache setting ZEMDB_BUILD_NUMBER (0 by default;
#                          a release pipeline sets it), 0 to 4294967295
#   letter                 "R" when the build is optimised, "D"
#                          (development) when it is not: decided from the
#                          compiler flags of the configuration,
#                          CMAKE_CXX_FLAGS then CMAKE_CXX_FLAGS_<CONFIG>,
#                          whose last -O option counts; -O0, -Og or none
#                          is unoptimised, any other -O level optimised.
#                          So Release, RelWithDebInfo and MinSizeRel give
#                          "R", Debug "D", and a configuration without
#                          flags of its own (a package build's "None")
#                          what the flags it is given say
#   build time             the clock in UTC when the library is built, or the
#                          time given by SOURCE_DATE_EPOCH (seconds since the
#                          epoch, decimal) in the build's environment; an
#                          empty SOURCE_DATE_EPOCH counts as unset, a
#                          malformed one stops the build
#   builder                the cache setting ZEMDB_STAMP_BUILDER when it
#                          is set, else LOGNAME, else USER, else `id -un`,
#                          else "unknown"
#   build host             the cache setting ZEMDB_STAMP_HOST when it is
#                          set, else the host's name (gethostname), else
#                          "unknown"
#   directory              the cache setting ZEMDB_STAMP_DIRECTORY when it
#                          is set, else the library's object directory,
#                          absolute (where libzemdb.so.1 is built)
# The three ZEMDB_STAMP_ settings are empty by default; a package build sets
# them to fixed values, so that two builds by different users on different
# hosts in different directories give the same bytes.  A value set there
# must qualify as a name (ZEMDB_STAMP_DIRECTORY: be an absolute path of
# printable ASCII), or the configuration stops.
# A name qualifies only when it is non-empty printable ASCII without spaces;
# otherwise the next source is tried.  Values longer than their field are
# cut by zemdb_data.cc, never inside a UTF-8 character; it also holds the
# copyright notice and composes the identification, banner and location.

include_guard(GLOBAL)

set(ZEMDB_BUILD_NUMBER 0 CACHE STRING
    "Build number recorded in the library's version stamp (0 to 4294967295)")
set(ZEMDB_STAMP_BUILDER "" CACHE STRING
    "Builder recorded in the version stamp (empty: the login name)")
set(ZEMDB_STAMP_HOST "" CACHE STRING
    "Build host recorded in the version stamp (empty: the host's name)")
set(ZEMDB_STAMP_DIRECTORY "" CACHE STRING
    "Directory recorded in the version stamp (empty: the library's object directory)")

# Sets out to R when the flags (a command line) optimise, D otherwise: the
# last -O option counts, and -O0, -Og or none is no optimisation.
function(_zemdb_letter_for_flags out flags)
  separate_arguments(args UNIX_COMMAND "${flags}")
  set(level "")
  foreach(arg IN LISTS args)
    if(arg MATCHES "^-O(.*)$")
      set(level "${CMAKE_MATCH_1}")
      if(level STREQUAL "")
        set(level 1)
      endif()
    endif()
  endforeach()
  if(level STREQUAL "" OR level STREQUAL "0" OR level STREQUAL "g")
    set(${out} D PARENT_SCOPE)
  else()
    set(${out} R PARENT_SCOPE)
  endif()
endfunction()

# zemdb_stamp_letter(<var>): sets <var> to the stamp's letter for the
# configuration being built, as a generator expression where one build tree
# holds several configurations.  The tests compare the stamp with it.
function(zemdb_stamp_letter out)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(result "")
    foreach(config IN LISTS CMAKE_CONFIGURATION_TYPES)
      string(TOUPPER "${config}" upper)
      _zemdb_letter_for_flags(letter
        "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
      string(APPEND result "$<$<CONFIG:${config}>:${letter}>")
    endforeach()
  else()
    string(TOUPPER "${CMAKE_BUILD_TYPE}" upper)
    _zemdb_letter_for_flags(result
      "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Fails the configuration unless the ZEMDB_STAMP_ setting var is empty or a
# usable value: printable ASCII without spaces, and for the directory an
# absolute path.
function(_zemdb_check_stamp_setting var)
  set(value "${${var}}")
  if(value STREQUAL "")
    return()
  endif()
  if(NOT value MATCHES "^[!-~]+$")
    message(FATAL_ERROR "${var} is '${value}'; it must be printable ASCII "
                        "without spaces (or empty, for the default)")
  endif()
  if(var STREQUAL "ZEMDB_STAMP_DIRECTORY" AND NOT value MATCHES "^/")
    message(FATAL_ERROR "${var} is '${value}'; it must be an absolute path "
                        "(or empty, for the default)")
  endif()
endfunction()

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
  foreach(setting ZEMDB_STAMP_BUILDER ZEMDB_STAMP_HOST ZEMDB_STAMP_DIRECTORY)
    _zemdb_check_stamp_setting(${setting})
  endforeach()
  zemdb_stamp_letter(letter)
  if(ZEMDB_STAMP_DIRECTORY STREQUAL "")
    set(directory "$<TARGET_FILE_DIR:zemdb>")
  else()
    set(directory "${ZEMDB_STAMP_DIRECTORY}")
  endif()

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
            "-DLETTER=${letter}"
            "-DBUILDER=${ZEMDB_STAMP_BUILDER}"
            "-DHOST=${ZEMDB_STAMP_HOST}"
            "-DDIRECTORY=${directory}"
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
