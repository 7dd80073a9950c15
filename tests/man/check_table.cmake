# check_table.cmake: fails unless zemdb(3)'s table of the version stamp, as
# man(1) renders it with groff at WIDTH columns, has every field name apart
# from its content: at least two spaces between them on one line.
cmake_minimum_required(VERSION 3.25)
# -P-cbu: plain characters, no bold or underline by overstrike or escape.
execute_process(COMMAND "${GROFF}" -t -mandoc -Tascii -P-cbu -rLL=${WIDTH}n
                        "${PAGE}"
                OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "groff failed (${rc}): ${err}")
endif()
foreach(field magic letter major minor release version image_kind user
        build_time ident banner location host directory name build)
  if(NOT text MATCHES "\n +[0-9]+ +[0-9]+ +${field}  +[^ \n]")
    message(FATAL_ERROR "at ${WIDTH} columns the row of ${field} runs "
                        "together or lacks its content:\n${text}")
  endif()
endforeach()
