# initdb and pg_ctl refuse to run as root: the program runs as an unprivileged user. CMake
# before 3.29 puts a target's CROSSCOMPILING_EMULATOR in front of its test command.
set_target_properties(install_postgres_test PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-unprivileged.sh)
# The cluster takes a port from 55432 upward, as the port test does.
set_tests_properties(install_postgres_test PROPERTIES RESOURCE_LOCK pelto_postgres_ports)
