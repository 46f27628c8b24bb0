#pragma once

#include <sys/types.h>

#include <filesystem>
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
