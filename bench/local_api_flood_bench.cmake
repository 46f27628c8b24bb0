# The replacement rounds wait until the server has read the connector's head, as the tests do:
# the tests' loopback client, which reads the kernel's table of TCP sockets.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/loopback_client.cpp
                               ${PROJECT_SOURCE_DIR}/tests/support/timing.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
