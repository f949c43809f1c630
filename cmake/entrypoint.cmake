# quarlen-logs-entrypoint, the container entrypoint: its own small program
# on the lowest layer (src/entrypoint/ uses src/base/ and, to check the
# agents' settings before anything starts, the agent's settings reader,
# qla_settings), built, linked and checked like the agent. Included from
# CMakeLists.txt after the libraries and the tests are defined.
file(GLOB QLA_ENTRYPOINT_SRC CONFIGURE_DEPENDS src/entrypoint/*.cpp)
add_executable(quarlen-logs-entrypoint ${QLA_ENTRYPOINT_SRC})
target_link_libraries(quarlen-logs-entrypoint PRIVATE qla_base qla_settings)
qla_link_static(quarlen-logs-entrypoint)
install(TARGETS quarlen-logs-entrypoint RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(QLA_TESTS AND QLA_HARDEN)
  set(_no_fortify "")
  if(QLA_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_no_fortify --no-fortify)
  endif()
  add_test(NAME hardening_entrypoint
           COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/check_hardening.py ${_no_fortify}
                   $<TARGET_FILE:quarlen-logs-entrypoint>)
endif()
