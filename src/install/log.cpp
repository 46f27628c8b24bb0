#include "install/log.h"

#include "util/fd.h"
#include "util/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace install::log {

void write(const layout::Suite& suite, std::string_view text) noexcept {
  try {
    std::error_code ec;
    std::filesystem::create_directories(suite.logs_dir(), ec);
    util::UniqueFd fd{::open(suite.launcher_log().c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666)};
    // Only into a regular file: a FIFO or device put in the log's place must not take the
    // lines (or, without O_NONBLOCK, hold every thread that logs).
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return;
    }
    std::string line = util::now_rfc3339();
    line += ' ';
    line += text;
    line += '\n';
    ssize_t n = 0;
    do {
      n = ::write(fd.get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
  } catch (...) {
    // Out of memory while building the line: the line is lost, the caller goes on.
  }
}

}  // namespace install::log
