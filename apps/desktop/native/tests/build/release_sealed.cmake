# A build configured the way a packager would (a plain release build type, no
# preset) has neither the automation switch nor the developer tools. Only the
# configure step runs: the generated settings header is what the code reads.
#
#   cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch> -P release_sealed.cmake
foreach(build_type Release None)
  set(tree "${WORK_DIR}/${build_type}")
  file(REMOVE_RECURSE "${tree}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${tree}" -G Ninja
            -DCMAKE_BUILD_TYPE=${build_type}
            -DTORVIN_DESK_BUILD_TESTS=OFF -DTORVIN_DESK_BUILD_BENCH=OFF
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring a ${build_type} build failed:\n${out}\n${err}")
  endif()
  file(READ "${tree}/apps/desktop/native/generated/build_config.h" header)
  foreach(define "#define TORVIN_DESK_AUTOMATION 0" "#define TORVIN_DESK_DEVTOOLS 0")
    string(FIND "${header}" "${define}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "a ${build_type} build lacks `${define}`:\n${header}")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${build_type}: no automation switch, no developer tools")
endforeach()
