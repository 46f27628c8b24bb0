# Each test of this program runs in a process of its own, so the tests hold in any order: run
# them shuffled as well, and count a skipped test as a failed one.
add_test(NAME ${name}_shuffled COMMAND ${name} --gtest_shuffle --gtest_repeat=4)
set_tests_properties(${name} ${name}_shuffled PROPERTIES FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT 600)
