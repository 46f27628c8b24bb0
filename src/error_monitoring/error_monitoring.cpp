#include "error_monitoring/error_monitoring.h"

#include "error_monitoring/client.h"
#include "error_monitoring/dsn.h"
#include "error_monitoring/envelope.h"
#include "error_monitoring/fatal_hooks.h"
#include "util/http.h"
#include "util/panic.h"
#include "util/text.h"
#include "util/version.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <utility>

namespace error_monitoring {

namespace {

// The client that reports of this process go to, and how long its fatal ends wait.
struct Current {
  std::mutex mutex;
  std::shared_ptr<detail::Client> client;
  std::chrono::milliseconds fatal_deadline{0};
};

Current& current() {
  static Current instance;
  return instance;
}

std::pair<std::shared_ptr<detail::Client>, std::chrono::milliseconds> current_client() {
  Current& state = current();
  std::lock_guard lock(state.mutex);
  return {state.client, state.fatal_deadline};
}

std::string type_name(const std::type_info* type) {
  if (type == nullptr) {
    return "exceção desconhecida";
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? demangled.get() : type->name();
}

Panic panic_here(std::string_view thread, std::string_view message) {
  Panic panic;
  panic.thread = thread;
  panic.message = message;
  panic.thread_id = static_cast<long>(::syscall(SYS_gettid));
  panic.when = std::chrono::system_clock::now();
  // Leaves out the frames of this function and of the capture function that called it.
  panic.frames = capture_frames(2);
  return panic;
}

// The reporter of the layers below (util::panic): a panic of the calling thread.
void capture_panic_here(std::string_view message) noexcept {
  try {
    capture_panic(current_thread_name(), message);
  } catch (...) {
    // Out of memory while naming the thread: this report is lost.
  }
}

}  // namespace

Guard::Guard(std::shared_ptr<detail::Client> client) : client_(std::move(client)) {}

Guard::Guard(Guard&& other) noexcept : client_(std::move(other.client_)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
  }
  return *this;
}

Guard::~Guard() { release(); }

void Guard::release() noexcept {
  if (!client_) {
    return;
  }
  std::chrono::milliseconds deadline{0};
  {
    Current& state = current();
    std::lock_guard lock(state.mutex);
    if (state.client == client_) {
      state.client.reset();
      detail::set_signal_reporting(false, state.fatal_deadline);
    }
    deadline = state.fatal_deadline;
  }
  static_cast<void>(client_->flush(deadline));
  client_->stop(deadline);
  client_.reset();
}

std::optional<Guard> start() { return start(build_settings()); }

std::optional<Guard> start(const Settings& settings) {
  try {
    const auto text = dsn_text(settings.base, settings.public_key);
    if (!text || !parse_dsn(*text)) {
      return std::nullopt;
    }
    const std::string url = envelope_url(settings.base, settings.public_key);
    util::http::Options options;
    options.total_timeout = settings.request_timeout;
    // A report to an endpoint on this machine goes straight to it, past any proxy.
    options.loopback = util::http::is_loopback_url(settings.base, util::http::LoopbackScheme::kHttpOrHttps);
    if (!util::http::Easy::create(url, options)) {
      return std::nullopt;
    }
    if (!detail::open_wake_channel()) {
      return std::nullopt;
    }
    Current& state = current();
    std::lock_guard lock(state.mutex);
    if (state.client) {
      return std::nullopt;
    }
    detail::Client::Config config{
        .url = url,
        .origin = describe_this_process(*text, fmt::format("pelto-launcher@{}", util::launcher_version()),
                                        std::string(kEnvironment)),
        .request_timeout = settings.request_timeout,
        .loopback = options.loopback,
    };
    auto client = detail::Client::start(std::move(config));
    if (!client) {
      return std::nullopt;
    }
    state.client = client;
    state.fatal_deadline = settings.fatal_deadline;
    detail::set_signal_reporting(true, settings.fatal_deadline);
    detail::install_fatal_hooks();
    util::panic::set_reporter(&capture_panic_here);
    return Guard(std::move(client));
  } catch (const std::exception&) {
    // Out of memory: the program runs without reporting, as for any other failed start.
    return std::nullopt;
  }
}

std::optional<std::string> dsn(std::string_view base) { return dsn_text(base, build_settings().public_key); }

void capture_panic(std::string_view thread, std::string_view message) noexcept {
  try {
    const auto [client, deadline] = current_client();
    if (client) {
      static_cast<void>(client->submit(panic_here(thread, message)));
    }
  } catch (...) {
    // Out of memory: the report is lost, the caller goes on.
  }
}

void capture_fatal(std::string_view thread, std::string_view message) noexcept {
  detail::mark_fatal_reported_here();
  try {
    const auto [client, deadline] = current_client();
    if (client && client->submit(panic_here(thread, message))) {
      static_cast<void>(client->flush(deadline));
    }
  } catch (...) {
    // Out of memory: the report is lost, the process ends as it would have.
  }
}

std::string current_thread_name() {
  if (::syscall(SYS_gettid) == ::getpid()) {
    return "main";
  }
  std::array<char, 64> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) {
    return "<sem nome>";
  }
  return util::utf8_lossy(name.data());
}

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) {
    return "exceção desconhecida";
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return type_name(abi::__cxa_current_exception_type()) + ": " + exception.what();
  } catch (...) {
    return type_name(abi::__cxa_current_exception_type());
  }
}

}  // namespace error_monitoring
