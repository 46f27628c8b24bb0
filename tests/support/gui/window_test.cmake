# Included by the sibling .cmake file of a test program that opens windows.
# A real window: Xvfb and a session bus of the program's own.
set_target_properties(${name} PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-in-xvfb.sh)
# Under the sanitizers, fontconfig, JavaScriptCore and GLib keep process-lifetime caches that the
# leak checker would report at exit; see lsan.supp.
if(PELTO_SANITIZE)
  set_property(TEST ${name} APPEND PROPERTY
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/gui/lsan.supp:print_suppressions=0")
endif()
