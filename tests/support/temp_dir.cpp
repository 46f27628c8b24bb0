/*
 * Gives tests disposable folders, temporary process settings and small helpers for checking files.
 * The guard objects save or create something in the constructor and undo it in the destructor, so
 * overlapping guards of one setting must end in reverse order. Signal actions, the file size limit
 * and the environment belong to the whole process, so other threads are affected too.
 */
#include "support/temp_dir.h"

#include "support/timing.h"
#include "util/files.h"
#include "util/text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <stdexcept>
#include <string>

namespace testing_support {

mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed because EXPECT_EQ does not leave the function: after a failed lstat the result is 0,
  // not an indeterminate value.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string noise(std::size_t size, std::uint64_t seed) {
  // The standard fixes this generator's sequence, which it does not do for the distributions; each
  // byte is the low 8 bits of one draw.
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto line : util::split_lines(text)) {
    lines.emplace_back(line);
  }
  return lines;
}

std::string read_text(const std::filesystem::path& path) { return util::read_file(path).value_or("<unreadable>"); }

bool returns_despite_fifo(const std::filesystem::path& path, const std::function<void()>& reader) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << path;
    return false;
  }
  // The future's destructor waits for the thread to end, so leaving early with `reader` still
  // blocked would hang here; it has to be released first.
  auto done = std::async(std::launch::async, reader);
  if (done.wait_for(patient(kPatience)) == std::future_status::ready) {
    // Passes on an exception that `reader` threw.
    done.get();
    return true;
  }
  // It waits in open() for the other end. A peer that comes and goes (O_RDWR is both ends)
  // lets it through: a reader then reads nothing, a writer fails with EPIPE.
  struct sigaction ignore {};
  struct sigaction old {};
  // Ignored before the peer opens, as a writer let through would otherwise end the process with
  // SIGPIPE. The old action returns only after `reader` has finished.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const int peer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (peer >= 0) {
    ::close(peer);
  }
  done.wait();
  ::sigaction(SIGPIPE, &old, nullptr);
  return false;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action_);
  ::getrlimit(RLIMIT_FSIZE, &old_);
  // Only the soft limit changes. The hard one stays, so the destructor can raise the soft one
  // again without privileges.
  rlimit limit = old_;
  limit.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

// The limit goes back first: while it is still low, SIGXFSZ must stay ignored.
FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs a writable string, and `path_` is taken from
  // it afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "pelto-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into `ec`, since an exception leaving a destructor would end the program.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because changing permissions follows them, possibly out of this folder.
    // The iterator enters a folder only on the next increment, after it was made accessible.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

// Only the pointer to the name is kept, so the name must outlive the object, as a literal does.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_old_ = true;
    // Copied, because changing the environment may invalidate what getenv returned.
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Tells a variable that was empty from one that was unset; `old_` is empty for both.
  if (had_old_) {
    ::setenv(name_, old_.c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace testing_support
