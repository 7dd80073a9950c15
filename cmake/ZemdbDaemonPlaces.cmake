# zemdb_build_daemon_places(DIR TOP DAEMON): where a program or library
# built in directory DIR of the build tree finds the tree's zemdbd: TOP, the
# build tree's top relative to DIR; DAEMON, the daemon relative to TOP (both
# empty where no zemdbd is built).  Relative, so that the build directory's
# name is in no binary.
function(zemdb_build_daemon_places dir top daemon)
  if(NOT EXISTS "${PROJECT_SOURCE_DIR}/sbin/zemdbd/CMakeLists.txt" OR
     NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(${top} "" PARENT_SCOPE)
    set(${daemon} "" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel "${dir}" "${PROJECT_BINARY_DIR}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${top} "${rel}" PARENT_SCOPE)
  set(${daemon} "sbin/zemdbd/zemdbd" PARENT_SCOPE)
endfunction()
