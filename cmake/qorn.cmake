# Helpers shared by every folder's CMakeLists.

# Writes a source that puts the file version into the ".qorn_version" section of the binary.
function(qorn_version_source target out_var)
  set(_v ${QORN_VERSION_${target}})
  if(NOT _v)
    message(FATAL_ERROR "no file version for ${target} in cmake/versions.cmake")
  endif()
  list(GET _v 0 a)
  list(GET _v 1 b)
  list(GET _v 2 c)
  list(GET _v 3 d)
  set(QORN_FV_A ${a})
  set(QORN_FV_B ${b})
  set(QORN_FV_C ${c})
  set(QORN_FV_D ${d})
  set(QORN_FV_NAME ${target})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_file_version.c)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/file_version.c.in ${_out} @ONLY)
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()

# A deliverable shared library: file name <name>.so, dynamic exports exactly as listed in EXPORTS
# (one name a line, '#' starts a comment), file version from cmake/versions.cmake.
function(qorn_add_deliverable name)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;LIBS" ${ARGN})
  qorn_version_source(${name} _vsrc)
  add_library(${name} SHARED ${ARG_SOURCES} ${_vsrc})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME ${name})
  file(STRINGS ${ARG_EXPORTS} _lines)
  set(_map "{\n")
  set(_globals "")
  foreach(_l IN LISTS _lines)
    string(REGEX REPLACE "#.*" "" _l "${_l}")
    string(STRIP "${_l}" _l)
    if(_l)
      string(APPEND _globals "    ${_l};\n")
    endif()
  endforeach()
  if(_globals)
    string(APPEND _map "  global:\n${_globals}")
  endif()
  string(APPEND _map "  local: *;\n};\n")
  set(_mapfile ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(WRITE ${_mapfile} "${_map}")
  # -Bsymbolic: calls inside the library reach its own functions even when the host
  # process exports functions of the same names.
  target_link_options(${name} PRIVATE -Wl,--version-script=${_mapfile} -Wl,-Bsymbolic)
  if(NOT QORN_SANITIZE AND NOT QORN_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${_mapfile})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY QORN_DELIVERABLES "${name}|${ARG_EXPORTS}")
  install(TARGETS ${name} LIBRARY DESTINATION ${QORN_INSTALL_DIR})
endfunction()

# A test executable under CTest. Test executables export their symbols so that the platform
# test seams they define are found by every library loaded into the process.
function(qorn_add_test name)
  cmake_parse_arguments(ARG "" "DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_BINARY_DIR}/tests)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON RUNTIME_OUTPUT_DIRECTORY ${ARG_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qorn_test_support GTest::gtest_main GTest::gmock
    Threads::Threads)
  # NO_PRETTY_VALUES: parameterised cases are named by index, not by the raw bytes of their
  # parameter records (padding made those names differ from build to build).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 120)
endfunction()
