# CPack runs this after it has installed the desk's files into its staging
# directory and before it builds the package. With the build setting
# TORVIN_DESK_BUNDLED_CLI (handed to CPack as CPACK_TORVIN_DESK_BUNDLED_CLI)
# it adds that CLI, installed by npm, to the staged resource directory, and
# Node.js to the package's Depends. Without the setting it does nothing.
if(NOT CPACK_TORVIN_DESK_BUNDLED_CLI)
  return()
endif()

# The staged files of the one component, under the packaging prefix.
file(GLOB _staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT _staged)
  set(_staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
endif()
set(_resources "${_staged}/${CPACK_TORVIN_DESK_RESOURCE_DESTINATION}")
set(_depends_file "${CPACK_TEMPORARY_DIRECTORY}/bundled-cli-depends")

execute_process(
  COMMAND node "${CPACK_TORVIN_DESK_BUNDLE_TOOL}" "${CPACK_TORVIN_DESK_BUNDLED_CLI}" "${_resources}" "${_depends_file}"
  RESULT_VARIABLE _bundled)
if(NOT _bundled EQUAL 0)
  message(FATAL_ERROR "The CLI ${CPACK_TORVIN_DESK_BUNDLED_CLI} could not be bundled (see above); no package is built.")
endif()
file(READ "${_depends_file}" _node_depends)
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${_node_depends}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_node_depends}")
endif()
