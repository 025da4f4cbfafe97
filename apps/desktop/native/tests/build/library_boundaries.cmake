# Builds each probe of the list that tests/CMakeLists.txt writes: a one-line
# source that includes one header, compiled against one library. A probe that
# must fail has to fail for the reason under test (its header is not on the
# library's include path), not for any other; one that must build is the
# control that shows the probes themselves compile.
#
#   cmake -DBUILD_DIR=<build tree> -DPROBES=<list file> -P library_boundaries.cmake
file(STRINGS "${PROBES}" probes)
set(failures "")
foreach(probe IN LISTS probes)
  string(REPLACE "|" ";" fields "${probe}")
  list(GET fields 0 target)
  list(GET fields 1 library)
  list(GET fields 2 header)
  list(GET fields 3 expect)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target ${target}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "fails")
    string(FIND "${out}" "${header}: No such file" missing)
    if(rc EQUAL 0 OR missing EQUAL -1)
      string(APPEND failures "${library} including ${header} was expected not to find it:\n${out}\n")
    else()
      message(STATUS "${library} cannot include ${header}")
    endif()
  elseif(NOT rc EQUAL 0)
    string(APPEND failures "${library} including ${header} was expected to build:\n${out}\n")
  else()
    message(STATUS "${library} includes ${header}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
