# Each test of this program runs in a process of its own, so the tests hold in any order: run
# them shuffled as well, and count a skipped test as a failed one.
add_test(NAME ${name}_shuffled COMMAND ${name} --gtest_shuffle --gtest_repeat=4)
set_tests_properties(${name}_shuffled PROPERTIES TIMEOUT ${PELTO_TEST_TIMEOUT} ENVIRONMENT
  "PELTO_TEST_FIXTURES_DIR=${PELTO_TEST_FIXTURES_DIR};PELTO_TEST_TIME_FACTOR=${PELTO_TEST_TIME_FACTOR}")
pelto_test_must_run(${name})
pelto_test_must_run(${name}_shuffled)
