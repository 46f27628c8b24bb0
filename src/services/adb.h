#pragma once

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Android devices over USB through the Android Debug Bridge program `adb`: finding the
// program, listing devices, installing an APK on one device and restarting adb's server.
// No state is kept between calls: every operation finds adb anew and runs its programs on the
// calling thread, so several operations may run at once.
namespace adb {

// One connected device, as `adb devices -l` prints it.
struct AdbDevice {
  std::string serial;
  // adb's state word ("device", "unauthorized", "offline", ...), or "no-permissions" when the
  // user may not access the device.
  std::string state;
  // The "model:" field with every "_" shown as a space.
  std::optional<std::string> model;

  bool operator==(const AdbDevice&) const = default;
};

// The answer of the device listing.
struct AdbScan {
  // Full path of the adb used (invalid UTF-8 replaced by U+FFFD); absent when none was found.
  std::optional<std::string> adb_path;
  // The adb lies inside the launcher executable's folder.
  bool bundled = false;
  // In the order adb printed them.
  std::vector<AdbDevice> devices;

  bool operator==(const AdbScan&) const = default;
};

// {"serial", "state", "model"} in that order; an absent model is null.
util::json::Json to_json(const AdbDevice& device);
// {"adbPath", "bundled", "devices"} in that order; an absent path is null.
util::json::Json to_json(const AdbScan& scan);

inline constexpr std::uint64_t kDevicesTimeoutMs = 15'000;
inline constexpr std::uint64_t kInstallTimeoutMs = 300'000;
inline constexpr std::uint64_t kKillServerTimeoutMs = 15'000;
// A server start that hangs (a wedged USB stack, a stale server on the port) must not hold a
// worker of the command layer forever.
inline constexpr std::uint64_t kStartServerTimeoutMs = 15'000;

// What the operations take from outside the environment. `current()` is what the program
// uses; tests build their own to place the launcher's folder and shorten the waits.
struct Context {
  // The folder of the running launcher executable; absent when it cannot be determined.
  std::optional<std::filesystem::path> launcher_dir;
  // Searched last, in order.
  std::vector<std::filesystem::path> fixed_dirs{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  std::uint64_t devices_timeout_ms = kDevicesTimeoutMs;
  std::uint64_t install_timeout_ms = kInstallTimeoutMs;
  std::uint64_t kill_server_timeout_ms = kKillServerTimeoutMs;
  std::uint64_t start_server_timeout_ms = kStartServerTimeoutMs;

  // The launcher's folder from /proc/self/exe and the default places and waits.
  static Context current();
};

// The path of the first "adb" that is a regular file (symbolic links followed) in: the
// launcher's folder; each entry of PATH; ANDROID_HOME/platform-tools;
// ANDROID_SDK_ROOT/platform-tools; under HOME (or USERPROFILE when HOME is unset)
// platform-tools, Library/Android/sdk/platform-tools and Android/Sdk/platform-tools;
// LOCALAPPDATA/Android/Sdk/platform-tools; the fixed folders. An unset or empty variable is
// skipped, and so is every place that is not an absolute path (an empty or relative PATH
// entry), because it would name the working folder: adb is never run from there nor from the
// Downloads folder, where a downloaded file could pose as it. Reads the disk; any thread.
std::optional<std::filesystem::path> locate();
std::optional<std::filesystem::path> locate(const Context& context);

// Runs `adb start-server` with standard input, output and error on /dev/null and waits for
// it, at most `timeout_ms`; past that the program and its process group are killed. The
// server adb forks leaves the group, so it keeps running. Every result is ignored: a failed
// start shows in the adb run that follows. The child gets default signal dispositions and no
// descriptor of the launcher but /dev/null, and only it is reaped. Blocks the calling thread.
void iniciar_servidor(const std::filesystem::path& adb_path, std::uint64_t timeout_ms = kStartServerTimeoutMs);

// The devices that `adb devices -l` lists. No adb found is not an error: the scan then has no
// path and no devices. Errors: the display text of a run that could not start or timed out;
// adb's exit status is not looked at. Blocks on the server start and the listing.
util::Expected<AdbScan, std::string> scan();
util::Expected<AdbScan, std::string> scan(const Context& context);

// The devices of the text `adb devices -l` prints, in its order. Header lines, adb's own
// "*" messages and lines without a state are skipped.
std::vector<AdbDevice> parse_devices(std::string_view listing);

// Installs (or replaces) the APK at `apk_path` on the device `serial`; adb receives the path
// made absolute. Errors: "ADB não encontrado nesta máquina", "o arquivo {} não existe mais"
// (checked before the server starts), the display text of a run that could not start or
// timed out, or `explicar_falha` of adb's output when the exit status is not 0 or the output
// lacks "Success". Blocks up to the install time-out.
util::Expected<void, std::string> install(const std::string& serial, const std::filesystem::path& apk_path);
util::Expected<void, std::string> install(const Context& context, const std::string& serial,
                                          const std::filesystem::path& apk_path);

// The Portuguese advice for a failed install whose output (standard output, a line feed,
// standard error) is `output`: the message of the first known failure it names, else its last
// non-blank line trimmed, else "o ADB não conseguiu instalar o app".
std::string explicar_falha(std::string_view output);

// Stops adb's server (any outcome ignored) and starts it again. Error: "ADB não encontrado
// nesta máquina". Blocks on both runs.
util::Expected<void, std::string> restart();
util::Expected<void, std::string> restart(const Context& context);

}  // namespace adb
