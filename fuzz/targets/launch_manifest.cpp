// The connector's launch manifest `pelto-launch.json`, read where `supervise::start` reads it:
// `supervise::launch_spec` of the connector whose current version folder holds a manifest of
// any bytes. A program it accepts is an existing file inside the version folder; a manifest
// that reads, written back as JSON, reads as the same manifest.
#include "install/layout.h"
#include "services/supervise.h"
#include "support/fuzz_support.h"
#include "util/json.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
using supervise::LaunchManifest;
using util::json::Json;

namespace {

struct Connector {
  install::layout::Suite suite;
  fs::path version_dir;
};

// A data root whose connector has version 1.0.0 as its current version, holding the default
// program, a program in a subfolder and a plain file.
const Connector& connector() {
  static const Connector made = [] {
    Connector c{install::layout::Suite{fuzz_support::scratch() / "launch-root"}, {}};
    c.version_dir = c.suite.versions_dir(install::layout::kConnector) / "1.0.0";
    fuzz_support::reset_dir(c.version_dir / "bin");
    fuzz_support::put_file(c.version_dir / "Pelto.Bravik", "#!/bin/sh\n");
    fuzz_support::put_file(c.version_dir / "bin" / "x", "#!/bin/sh\n");
    fuzz_support::put_file(c.version_dir / "notes.txt", "text\n");
    fuzz_support::put_file(c.suite.app_dir(install::layout::kConnector) / "current", "1.0.0");
    fuzz_support::put_file(c.suite.app_env_file(install::layout::kConnector), "SARN_URL=http://10.0.0.2:8080\n");
    return c;
  }();
  return made;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != "." && relative.is_relative();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const Connector& c = connector();
  fuzz_support::put_file(c.version_dir / LaunchManifest::kFileName, text);

  const auto manifest = LaunchManifest::parse(text);
  const auto launch = supervise::launch_spec(c.suite, install::layout::kConnector);
  if (!manifest) {
    FUZZ_CHECK(!launch && launch.error().starts_with("pelto-launch.json ilegível: "),
               "a manifest that does not read gave {}", launch ? "a launch" : launch.error());
    return 0;
  }
  Json value = Json::object();
  value["command"] = manifest->command;
  value["args"] = manifest->args;
  const std::string written = util::json::compact(value);
  const auto again = LaunchManifest::parse(written);
  FUZZ_CHECK(again && again->command == manifest->command && again->args == manifest->args,
             "manifest written as {} reads back differently", written);

  if (!launch) {
    return 0;
  }
  FUZZ_CHECK(inside(launch->program, c.version_dir), "program {} lies outside the version folder",
             launch->program.string());
  struct stat info {};
  FUZZ_CHECK(::stat(launch->program.c_str(), &info) == 0 && S_ISREG(info.st_mode), "program {} is not a file",
             launch->program.string());
  FUZZ_CHECK(launch->args == manifest->args, "arguments changed on the way");
  FUZZ_CHECK(launch->cwd == c.version_dir, "working folder {}", launch->cwd.string());
  return 0;
}
