# Runs unprivileged: PostgreSQL's pg_ctl refuses root, and a read-only folder must be able to
# stop a removal.
set_target_properties(install_runtime_test PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-unprivileged.sh)
