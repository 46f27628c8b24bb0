// The entry point of every test program: GoogleTest's, with an exit status that lets CTest show
// a program whose tests skipped themselves as skipped rather than passed. A program that must
// really run (PELTO_TEST_MUST_RUN=1) fails instead when a test skipped itself or none ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// The status CTest takes for "skipped" (the program's SKIP_RETURN_CODE).
constexpr int kSkipped = 77;

bool must_run() {
  const char* value = std::getenv("PELTO_TEST_MUST_RUN");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  if (const int failed = RUN_ALL_TESTS(); failed != 0) {
    return failed;
  }
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  const bool skipped = unit.skipped_test_count() > 0;
  if (must_run() && (skipped || unit.test_to_run_count() == 0)) {
    std::fprintf(stderr, "every test of this program must run here: %d skipped, %d selected\n",
                 unit.skipped_test_count(), unit.test_to_run_count());
    return 1;
  }
  return skipped ? kSkipped : 0;
}
