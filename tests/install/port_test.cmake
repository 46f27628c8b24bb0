# The PostgreSQL tests and this one all use the ports from 55432 upward.
set_tests_properties(install_port_test PROPERTIES RESOURCE_LOCK pelto_postgres_ports)
