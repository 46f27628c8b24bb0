// The tail of an app's output log.

#include "services/supervise_detail.h"

#include "util/fd.h"
#include "util/files.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace supervise {

namespace {

// The log is read backwards in blocks of this size until enough lines are in, and never more
// than the cap from its end: a log of gigabytes must not fill the memory to show its tail.
constexpr std::size_t kLogBlock = std::size_t{64} * 1024;
constexpr std::size_t kLogTailCap = std::size_t{8} * 1024 * 1024;

}  // namespace

util::Expected<std::string, std::string> read_log(const install::layout::Suite& suite, std::string_view app,
                                                  std::size_t n) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(detail::invalid_app(app));
  }
  const std::filesystem::path path = suite.app_log_file(app);
  // O_NONBLOCK: a FIFO in the log's place would otherwise hold the open until a writer came;
  // only a regular file is read, for which the flag changes nothing. A link there is not
  // followed (ELOOP): the log is the launcher's own file.
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) {
      return std::string();
    }
    if (errno == ELOOP) {
      return std::unexpected(util::make_error_code(util::FileError::kNotRegular).message());
    }
    return std::unexpected(util::last_error().message());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(util::last_error().message());
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(std::error_code(EISDIR, std::generic_category()).message());
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(util::make_error_code(util::FileError::kNotRegular).message());
  }
  if (n == 0) {
    return std::string();
  }

  // Read blocks from the end until the text before the last line holds `n` line feeds (the
  // one ending the last line does not separate anything), or the start or the cap is reached.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string tail;
  std::size_t offset = size;
  std::size_t line_feeds = 0;
  bool last_byte_checked = false;
  while (offset > 0 && tail.size() < kLogTailCap) {
    const std::size_t length = std::min({kLogBlock, offset, kLogTailCap - tail.size()});
    std::string block(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t r = ::pread(fd.get(), block.data() + got, length - got, static_cast<off_t>(offset - length + got));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0) {
        return std::unexpected(util::last_error().message());
      }
      if (r == 0) {
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    block.resize(got);
    offset -= length;
    std::size_t counted = std::ranges::count(block, '\n');
    if (!last_byte_checked && !block.empty()) {
      last_byte_checked = true;
      if (block.back() == '\n') {
        --counted;
      }
    }
    line_feeds += counted;
    tail.insert(0, block);
    if (line_feeds >= n) {
      break;
    }
  }
  std::string_view text = tail;
  if (offset > 0 && line_feeds < n) {
    // The cap cut a line: drop its partial start when a whole line follows.
    if (const auto first = text.find('\n'); first != std::string_view::npos && first + 1 < text.size()) {
      text.remove_prefix(first + 1);
    }
  }

  const auto lines = util::split_lines(text);
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string joined;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) {
      joined.push_back('\n');
    }
    joined.append(lines[i]);
  }
  return util::utf8_lossy(joined);
}

}  // namespace supervise
