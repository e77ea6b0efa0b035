# The build machine's header-only JSON library for the Windows build, without the rest of
# the machine's /usr/include (whose C headers would shadow the target's).
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_inc ${CMAKE_BINARY_DIR}/host-headers)
  if(NOT EXISTS ${_inc}/nlohmann)
    file(MAKE_DIRECTORY ${_inc})
    file(CREATE_LINK /usr/include/nlohmann ${_inc}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_inc})
endif()
