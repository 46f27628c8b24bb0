#pragma once

#include "install/error.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace install::steps {

// Default time-outs of the steps that carry "timeout_ms", in milliseconds.
inline constexpr std::uint64_t kMigrateTimeoutMs = 600'000;
inline constexpr std::uint64_t kRunScriptTimeoutMs = 300'000;
inline constexpr std::uint64_t kHealthcheckTimeoutMs = 60'000;

struct Backup {
  bool operator==(const Backup&) const = default;
};
// `service` names the app whose process is stopped; it is passed on unchecked.
struct Stop {
  std::string service;
  bool operator==(const Stop&) const = default;
};
struct Archive {
  bool operator==(const Archive&) const = default;
};
struct Extract {
  bool operator==(const Extract&) const = default;
};
struct Swap {
  bool operator==(const Swap&) const = default;
};
struct Migrate {
  std::uint64_t timeout_ms = kMigrateTimeoutMs;
  bool operator==(const Migrate&) const = default;
};
// `path` is relative to the root of the unpacked release, exactly as the plan carries it.
struct RunScript {
  std::string path;
  std::uint64_t timeout_ms = kRunScriptTimeoutMs;
  bool operator==(const RunScript&) const = default;
};
struct Start {
  std::string service;
  bool operator==(const Start&) const = default;
};
struct Healthcheck {
  std::string url;
  std::uint64_t timeout_ms = kHealthcheckTimeoutMs;
  bool operator==(const Healthcheck&) const = default;
};

// One step of an install plan; the alternatives are in the order of the "kind" values.
using InstallStep = std::variant<Backup, Stop, Archive, Extract, Swap, Migrate, RunScript, Start, Healthcheck>;

// The "kind" value of the step: "backup", "stop", ..., "run_script", ..., "healthcheck".
std::string_view kind_of(const InstallStep& step);

// Reads one step from a JSON object tagged by "kind". Keys that the kind does not list are
// ignored; an absent "timeout_ms" takes its default. Errors: "missing field `{}`", the
// reader's type error (also for a "timeout_ms" that is not a plain unsigned 64-bit integer),
// and "unknown variant `{}`, expected one of ..." listing the nine kinds. Keys given twice
// are refused by `util::json::parse_strict` before the value gets here.
util::Expected<InstallStep, std::string> read_step(const util::json::Json& value);

// The full path of a run_script step's script inside `artifact_dir`: `artifact_dir` joined
// with `script`, not normalised further and not looked up on disk. Refuses, with
// `ScriptPath{script, reason}`, a text outside 1..200 bytes, one with a backslash, an
// absolute one, one with a ".." component, one whose last name is not a .js, .mjs or .cjs
// file, and one whose joined path would leave `artifact_dir`. Never touches the disk.
Result<std::filesystem::path> resolve_script(const std::filesystem::path& artifact_dir, std::string_view script);

// True when a healthcheck may poll `url`: plain http to this machine, as
// `util::http::is_loopback_url` reads it with the "http://" scheme alone (the host exactly
// "127.0.0.1", "localhost" or "[::1]" as written, a port of 1 to 65535 if any, no user part).
// Never fails; any thread may call it.
bool is_loopback_url(std::string_view url);

}  // namespace install::steps
