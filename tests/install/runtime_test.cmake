# Runs unprivileged: PostgreSQL's pg_ctl refuses root, and a read-only folder must be able to
# stop a removal.
pelto_test_unprivileged(install_runtime_test)
pelto_test_must_run(install_runtime_test)
