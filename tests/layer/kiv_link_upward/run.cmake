# Configures and builds the link check's test tree in a fresh directory and prints what the build
# said; fails when the build does.
#   cmake -DSRC=<this dir> -DBIN=<build dir> -DKIV_AREAS=<areas, ','> -DKIV_LINK_CHECK=<file>
#         -DCXX=<compiler> -P run.cmake
string(REPLACE "," ";" areas "${KIV_AREAS}")
file(REMOVE_RECURSE ${BIN})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${BIN} -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
                        "-DKIV_AREAS=${areas}" -DKIV_LINK_CHECK=${KIV_LINK_CHECK}
                RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the test tree did not configure:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BIN} RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the link check refused the tree (order, bottom first: ${KIV_AREAS})")
endif()
