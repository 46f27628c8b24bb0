#include "support/fuzz_support.h"

#include "support/temp_dir.h"
#include "util/files.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

namespace fs = std::filesystem;

void broken(const char* condition, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "\n== property broken at %s:%d: %s\n== %s\n", file, line, condition, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

// PELTO_FUZZ_TMPDIR, when set, names the folder for the scratch folder in place of TMPDIR: the
// scripts point it at tmpfs, while the wrapper that runs the target as an unprivileged user
// sets TMPDIR to a folder on disk.
bool use_fuzz_tmpdir() {
  const char* folder = std::getenv("PELTO_FUZZ_TMPDIR");
  return folder != nullptr && *folder != '\0' && ::setenv("TMPDIR", folder, 1) == 0;
}

struct Scratch {
  bool moved = use_fuzz_tmpdir();  // before `dir`, which is made under TMPDIR
  testing_support::TempDir dir;
};

}  // namespace

const fs::path& scratch() {
  // Destroyed at exit, which libFuzzer reaches when a run ends without a finding.
  static const Scratch made;
  return made.dir.path();
}

void reset_dir(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    // A folder without write or search permission: open it up, then try again.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    ec.clear();
    fs::remove_all(path, ec);
  }
  FUZZ_CHECK(!ec, "cannot clear {}: {}", path.string(), ec.message());
  fs::create_directories(path, ec);
  FUZZ_CHECK(!ec, "cannot create {}: {}", path.string(), ec.message());
}

void put_file(const fs::path& path, std::string_view bytes) {
  const auto written = util::write_file(path, bytes);
  FUZZ_CHECK(written.has_value(), "cannot write {}: {}", path.string(), written.error().message());
}

std::string get_file(const fs::path& path) {
  auto text = util::read_file(path);
  FUZZ_CHECK(text.has_value(), "cannot read {}: {}", path.string(), text.error().message());
  return std::move(*text);
}

}  // namespace fuzz_support
