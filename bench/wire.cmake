# Lets a build directory pick up bench/ before the top-level CMakeLists.txt
# does: cmake -DCMAKE_PROJECT_INCLUDE=<repo>/bench/wire.cmake ...
if(NOT TARGET measure_desk)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/bench-measure)
endif()
