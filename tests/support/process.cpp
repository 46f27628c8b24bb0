#include "support/process.h"

#include "util/files.h"

#include <chrono>
#include <string>
#include <thread>

namespace testing_support {

bool process_alive(pid_t pid) {
  const auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return false;
  }
  const auto state = stat->find(") ");
  return state != std::string::npos && stat->at(state + 2) != 'Z';
}

bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 100 && process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !process_alive(pid);
}

}  // namespace testing_support
