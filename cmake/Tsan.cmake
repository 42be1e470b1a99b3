# The ThreadSanitizer run of the network servers (`make tsan`, see the
# README): in a tree configured with -DKELVANE_SANITIZE=thread, the tests of
# the local API server, the health probe, the servers' shared helpers and
# the expvar server. The expvar server's tests live in the agent's
# application package, whose test binary links the whole agent; here they
# get a binary of their own (the server and its tests only), label
# expvar_server.
if(KELVANE_BUILD_TESTS AND KELVANE_SANITIZE MATCHES "thread")
  add_executable(kelvane_expvar_server_test
    ${PROJECT_SOURCE_DIR}/cmd/agent/app/http_server.cpp
    ${PROJECT_SOURCE_DIR}/cmd/agent/app/http_server_test.cpp)
  set_target_properties(kelvane_expvar_server_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(kelvane_expvar_server_test PRIVATE ${KELVANE_WARNINGS})
  target_link_libraries(kelvane_expvar_server_test PRIVATE kelvane::util kelvane_gtest $<TARGET_LINKER_FILE:GTest::gtest_main>)
  gtest_discover_tests(kelvane_expvar_server_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "expvar_server."
    PROPERTIES LABELS expvar_server TIMEOUT 120)
endif()
