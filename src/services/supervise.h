#pragma once

#include "install/layout.h"
#include "util/json.h"
#include "util/result.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Starts installed apps as background processes, finds them again, reports their state and
// address, stops them with escalation and returns the tail of their output log.
//
// Nothing waits for an app in the foreground: each started app is recorded in a marker file
// in its app folder, and every later question is answered from that marker, a probe of the
// recorded process and `lsof`. Apps outlive the launcher and are recognised at its next
// start. A recorded process counts as the app only while it is alive (a signal-0 probe
// succeeds and it is no zombie) and its start time, as the kernel keeps it, matches the
// marker's `startedAt`: a pid that now belongs to another process is a dead app and is never
// signalled. Every process started here is reaped by a small thread of its own that waits for
// that one pid, so an app that ended fails the probe at once and other waiters of the
// launcher keep their children's exit statuses.
//
// App names are expected to pass `install::valid_app_name`; a name that does not is refused
// ("nome de aplicativo inválido: {}") or reads as not running, so no path leaves `apps/`.
// Every operation runs on the caller's thread and may be called from any thread.
namespace supervise {

// The running state of an app.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string started_at;          // "startedAt": UTC RFC 3339, as in the marker
  std::optional<std::string> url;  // "http://{lan address}:{port}" when both are known

  // {"pid","startedAt","url"} in this order, url null when absent.
  util::json::Json to_json() const;

  bool operator==(const ProcessInfo&) const = default;
};

// The marker `.pelto-process.json` of a started app: compact {"pid":…,"startedAt":…},
// written through `.pelto-process.json.tmp` and a rename.
struct StoredMarker {
  std::uint32_t pid = 0;
  std::string started_at;

  static constexpr const char* kFileName = ".pelto-process.json";

  // Both keys required, other keys ignored. Nothing for text that is not such a JSON object
  // (a key given twice included) and for a pid of 0 or above 2,147,483,647.
  static std::optional<StoredMarker> parse(std::string_view text);
  // `parse` of the file; nothing when it is missing or unreadable.
  static std::optional<StoredMarker> read(const std::filesystem::path& path);

  // The compact JSON text written to the file.
  std::string text() const;

  bool operator==(const StoredMarker&) const = default;
};

// The connector's launch manifest `pelto-launch.json` in its active version folder.
struct LaunchManifest {
  std::string command;            // the program, relative to the version folder
  std::vector<std::string> args;  // empty when the key is missing

  static constexpr const char* kFileName = "pelto-launch.json";

  // `command` required, `args` a list of strings when present, other keys ignored. Errors
  // are the JSON reader's text ("missing field `command`", a type error, a syntax error).
  static util::Expected<LaunchManifest, std::string> parse(std::string_view text);
};

// What `start` decided to run.
struct LaunchSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Set on top of the launcher's own environment, in ascending key order.
  std::map<std::string, std::string> env;
};

// `apps/<app>/.pelto-process.json` under the data root. Pure path arithmetic.
std::filesystem::path marker_path(const install::layout::Suite& suite, std::string_view app);

// What `start` would run for `app`, without running it: for the connector the program of its
// manifest (or `Pelto.Bravik`) in its current version folder, with its `.env` entries and,
// while the local driver API runs, `PELTO_LAUNCHER_URL` and `PELTO_LAUNCHER_TOKEN`; for every
// other app `node dist/main` of the `pelto-node` runtime in `apps/<app>`. Errors: "{}
// ilegível: {}", "{}: comando fora da pasta do app: {}", "{} não foi encontrado em {}",
// "pelto-node ainda não foi instalado nesta máquina". Blocks on small reads.
util::Expected<LaunchSpec, std::string> launch_spec(const install::layout::Suite& suite, std::string_view app);

// Starts `app` unless it runs already, in which case its current state is returned and
// nothing is launched (its log is kept). What an install cut short by a crash left of the
// app's folder is put right first (`install::swap::recover_app`). A launched app gets a new session, the default
// signal mask and dispositions, /dev/null as input, `logs/<app>.log` (truncated) as output
// and error, and no other descriptor of the launcher. Two starts of one app at once are
// serialised: the second sees the first one's process. Errors: those of `launch_spec`, "não
// foi possível abrir o log de {}: {}", "não foi possível iniciar {}: {}", "não foi possível
// registrar {}: {}" (the marker could not be written: the process just launched is killed
// and reaped first, so no untracked copy keeps running). Blocks on `status` and small writes.
util::Expected<ProcessInfo, std::string> start(const install::layout::Suite& suite, std::string_view app);

// What `ensure_running` did: the app's state, and whether a process was launched for it.
struct Started {
  ProcessInfo info;
  bool launched = false;
};

// `start`, telling also whether it launched a process (false: the app ran already).
util::Expected<Started, std::string> ensure_running(const install::layout::Suite& suite, std::string_view app);

// Stops `app` when it runs, with the processes it started itself: the connector is first
// asked to shut itself down; otherwise, or when it declines, SIGTERM to the app's process
// group (the app leads its own session); then probes every 200 ms for up to 10 s and sends
// SIGKILL to the group when the app, or a process left in its group after it ended, is still
// there. A recorded process that leads no group of its own is signalled alone. Removes the marker it found (also a
// stale or unreadable one) in every case that succeeds, under the app's lock and only while the file still holds that
// record: a marker that a concurrent start wrote for a process it launched stays. Error:
// "não foi possível parar o processo {}" when a signal cannot be sent; the marker then stays.
// Blocks up to about 10 s (13 for the connector).
util::Expected<void, std::string> stop(const install::layout::Suite& suite, std::string_view app);

// `stop`, telling also whether it ended a running process (false: the app did not run).
util::Expected<bool, std::string> ensure_stopped(const install::layout::Suite& suite, std::string_view app);

// The app's state when it runs, with its url when both its listening port and the machine's
// network address are known; nothing when it does not run. A marker whose process is gone
// (or is another process now) is removed, with the port remembered for its pid. A port found
// for a live process is remembered, so `lsof` runs once per listening process. Blocks on
// `lsof` and the address probe.
std::optional<ProcessInfo> status(const install::layout::Suite& suite, std::string_view app);

// The TCP port the app's process listens on now, asked of `lsof` every time (nothing
// remembered, the marker never removed). Nothing when the app does not run or listens on
// nothing. Blocks on `lsof`.
std::optional<std::uint16_t> local_port(const install::layout::Suite& suite, std::string_view app);

// The address devices on the local network reach the app at: `status`'s url when it has one,
// else "http://{lan address}:8080", else nothing. Blocks like `status`.
std::optional<std::string> callback_base_url(const install::layout::Suite& suite, std::string_view app);

// The last `n` lines of `logs/<app>.log` joined with "\n", without a final line feed; a
// carriage return before a line feed is dropped. Only the end of the file is read, and bytes
// that are not UTF-8 read as U+FFFD. A missing log is the empty text; a link, FIFO, device
// or socket in its place is refused at once with "não é um arquivo comum"; other errors are
// the system's text. Blocks on the disk.
util::Expected<std::string, std::string> read_log(const install::layout::Suite& suite, std::string_view app,
                                                  std::size_t n);

// The first TCP port that `lsof` reports process `pid` listening on; nothing when `lsof`
// cannot run, overruns its time limit, or reports none. Blocks on `lsof`.
std::optional<std::uint16_t> listening_port(std::uint32_t pid);

// The machine's outbound IPv4 address as dotted text: the local address of a UDP socket
// connected (nothing is sent) to a public address. Nothing without a route.
std::optional<std::string> lan_ip();

}  // namespace supervise
