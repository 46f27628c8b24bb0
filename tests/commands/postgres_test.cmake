pelto_test_unprivileged(commands_postgres_test)
pelto_test_must_run(commands_postgres_test)
# The cluster takes a port from 55432 upward; one program at a time starts clusters there.
set_tests_properties(commands_postgres_test PROPERTIES RESOURCE_LOCK pelto_postgres_ports)
