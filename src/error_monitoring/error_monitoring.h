#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Reports of the backend's panics to the maker's error-report endpoint, as envelopes of the
// Sentry protocol.
//
// A panic is the fatal fault of a thread's work. Three kinds reach the endpoint:
// - work that died and was caught at the edge of its thread (a command body that threw, an
//   exception at a thread entry): the catcher calls `capture_panic`, or, in the layers below
//   this one (the watchdog, the local API), `util::panic::report`, which `start` connects
//   here; the thread goes on;
// - a fatal start-up error: the caller calls `capture_fatal` and then ends the process;
// - an uncaught exception reaching std::terminate, and the signals SIGSEGV, SIGBUS, SIGFPE,
//   SIGILL and SIGABRT (a failed internal check): handlers installed by `start` report them
//   before the process ends as it would have.
//
// Reports go out on one background thread, one POST each with a 5 s time-out and no retry; the
// answer is never read. Nothing here waits on the network except the fatal ends, which wait a
// short deadline for their report. A report carries the panic message and the thread's name with
// secrets removed (see scrub.h), the stack's return addresses, the release
// "pelto-launcher@{version}" (util/version.h), the environment "production", the host name and the contexts of the
// operating system, the machine and the compiler.
namespace error_monitoring {

inline constexpr std::string_view kEnvironment = "production";

// Where reports go and how long they may take.
struct Settings {
  // The endpoint's origin, "https://host" (a path is kept); empty or without "://" leaves the
  // program without reporting.
  std::string base;
  // 32 lowercase hexadecimal digits: the user part of the DSN and the `sentry_key` query key.
  std::string public_key;
  // The total time-out of one POST.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
  // How long a fatal end waits for its report to be posted before the process goes on ending.
  std::chrono::milliseconds fatal_deadline = std::chrono::seconds(3);
};

// The settings the program was built with: the base from the build setting
// PELTO_ERROR_REPORT_URL and the key from PELTO_ERROR_REPORT_KEY.
Settings build_settings();

namespace detail {
class Client;
}

// Keeps reporting on. Dropping it stops reporting: it waits up to the fatal deadline for the
// reports queued so far, then drops what is left. `run` holds it for the life of the process.
class Guard {
 public:
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

 private:
  friend std::optional<Guard> start(const Settings& settings);
  explicit Guard(std::shared_ptr<detail::Client> client);
  void release() noexcept;

  std::shared_ptr<detail::Client> client_;
};

// Sets up reporting with the build settings; see the overload.
[[nodiscard]] std::optional<Guard> start();

// Sets up reporting to the endpoint of `settings`: starts the sending thread and, once per
// process, installs the std::terminate and fatal-signal handlers in front of those installed
// before. Sends nothing and never waits on the network. Nothing, with no thread and no handler,
// when the base gives no DSN, the DSN does not parse, the HTTP client cannot be built or the
// system refuses the thread; also while another guard is alive. Call it first, on the main
// thread, before any other thread exists, so that every thread's fatal end is covered.
[[nodiscard]] std::optional<Guard> start(const Settings& settings);

// The DSN text for `base` with the built-in public key: "https://KEY@host/9"; nothing when the
// base has no "://" or nothing after it.
std::optional<std::string> dsn(std::string_view base);

// Reports that the work of thread `thread` died of `message`. Returns at once; the report is
// queued before it returns (so a command's answer given afterwards follows its report), and
// dropped when reporting is off or the queue is full. Any thread.
void capture_panic(std::string_view thread, std::string_view message) noexcept;

// Reports that the process is about to end because of `message` on thread `thread`, and waits
// up to the fatal deadline for the report to be posted. For fatal start-up errors, before the
// process ends; the fatal handlers use it too. Any thread.
void capture_fatal(std::string_view thread, std::string_view message) noexcept;

// The name of the calling thread as reports give it: "main" for the process's first thread,
// the thread's system name for the others.
std::string current_thread_name();

// A panic message for an exception: "{type}: {what}" for a std::exception, the type alone for
// anything else.
std::string describe_exception(const std::exception_ptr& error);

}  // namespace error_monitoring
