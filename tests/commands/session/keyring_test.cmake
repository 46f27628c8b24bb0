# The program talks to a real keyring: gnome-keyring on a private D-Bus session bus.
set_target_properties(${name} PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-with-keyring.sh)
pelto_test_must_run(${name})
