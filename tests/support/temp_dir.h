#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with all its content when
// the object is destroyed.
// The content of the file at `path`, or "<unreadable>": for assertions on written files.
std::string read_text(const std::filesystem::path& path);

// The permission bits (07777) of `path` itself, not of what a link there points to; a path
// that cannot be read fails the running test.
mode_t mode_of(const std::filesystem::path& path);

// The names of the entries in `folder`; none when it cannot be read.
std::set<std::string> names_in(const std::filesystem::path& folder);

// `size` bytes that no compressor can shrink, the same for the same `seed` on every run.
std::string noise(std::size_t size, std::uint64_t seed);

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes a FIFO at `path` and runs `reader`, which opens whatever is at that path (to read or
// to write), on a thread of its own. True when it returned within `patient(kPatience)`. One
// still waiting for the FIFO's other end then is let go, so the test fails instead of hanging.
bool returns_despite_fifo(const std::filesystem::path& path, const std::function<void()>& reader);

// While it lives, a write that would make a file of this process larger than `bytes` fails
// with EFBIG (SIGXFSZ ignored): a real failed write, halfway, as a full disk would give.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit();

 private:
  rlimit old_{};
  struct sigaction old_action_ {};
};

// Sets (or, with no value, unsets) one environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  const char* name_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace testing_support
