# initdb and pg_ctl refuse to run as root: the program runs as an unprivileged user.
set_target_properties(commands_postgres_test PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-unprivileged.sh)
# The cluster takes a port from 55432 upward, as the other PostgreSQL tests do.
set_tests_properties(commands_postgres_test PROPERTIES RESOURCE_LOCK pelto_postgres_ports)
