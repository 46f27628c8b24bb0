/*
 * Captures what a report needs and writes it out as envelope text. capture_frames takes only raw
 * addresses; turning them into module and function names waits until envelope runs, which
 * Client::post does on the sending thread. describe_this_process collects the facts about machine
 * and build that envelope copies into the event. The panic's message and thread name pass through
 * reportable on their way out, while the origin's fields go in as they were given.
 */
#include "error_monitoring/envelope.h"

#include "error_monitoring/error_monitoring.h"
#include "error_monitoring/scrub.h"
#include "util/text.h"
#include "util/time.h"
#include "util/version.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace error_monitoring {

namespace {

constexpr std::size_t kMaxMessageBytes = 8192;
constexpr std::string_view kSdkName = "pelto.error_monitoring";

std::string compiler_name() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "c++";
#endif
}

std::string host_name() {
  // Zero-filled and offered one byte short, so the name stays terminated even when a long one is
  // cut. On failure the host name is empty.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return util::utf8_lossy(name.data());
}

std::string hex_address(std::uintptr_t address) { return fmt::format("0x{:x}", address); }

// A frame as the protocol takes it: the address, and where the dynamic linker knows them the
// module's load address, its file name (without its folders: they may name the user) and the
// demangled function.
util::json::Json frame_of(std::uintptr_t address) {
  util::json::Json frame = {{"instruction_addr", hex_address(address)}};
  Dl_info info{};
  // Zero means that no loaded module contains the address; the frame then carries the address
  // alone.
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) {
    return frame;
  }
  if (info.dli_fbase != nullptr) {
    frame["image_addr"] = hex_address(reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  }
  if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    frame["package"] = util::utf8_lossy(std::filesystem::path(info.dli_fname).filename().string());
  }
  if (info.dli_sname != nullptr) {
    int status = 0;
    // The demangler allocates its result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    // A C function such as "main" has no mangled form, so demangling fails and the symbol is used
    // as it stands.
    frame["function"] = util::utf8_lossy(status == 0 && demangled ? demangled.get() : info.dli_sname);
  }
  return frame;
}

// The message as it may leave the machine: secrets removed, then cut to its limit on a
// character boundary, and valid UTF-8.
std::string reportable(std::string_view text) {
  // Scrubbing comes before the cut: a secret sliced in two at the limit might no longer be
  // recognised.
  std::string scrubbed = scrub(text);
  if (scrubbed.size() > kMaxMessageBytes) {
    std::size_t cut = kMaxMessageBytes;
    // Bytes of the form 10xxxxxx continue a character. If a two-byte character fills positions
    // 8191 and 8192, the cut moves back from 8192 to 8191 and drops it whole.
    while (cut > 0 && (static_cast<unsigned char>(scrubbed[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    scrubbed.resize(cut);
  }
  return util::utf8_lossy(scrubbed);
}

}  // namespace

// When uname fails, "os" and "device" are left out and the origin is still usable, with "runtime"
// present.
Origin describe_this_process(std::string dsn, std::string release, std::string environment) {
  Origin origin{std::move(dsn), std::move(release), std::move(environment), host_name(), util::json::Json::object()};
  struct utsname system {};
  if (::uname(&system) == 0) {
    origin.contexts["os"] = {{"type", "os"},
                             {"name", util::utf8_lossy(system.sysname)},
                             {"kernel_version", util::utf8_lossy(system.release)}};
    origin.contexts["device"] = {{"type", "device"}, {"arch", util::utf8_lossy(system.machine)}};
  }
  origin.contexts["runtime"] = {{"type", "runtime"}, {"name", compiler_name()}, {"version", __VERSION__}};
  return origin;
}

std::vector<std::uintptr_t> capture_frames(int skip) {
  // The 8 spare slots make up for skipped frames: with a skip of 7 the loop starts at index 8, and
  // 72 slots still yield the full 64.
  std::array<void*, kMaxFrames + 8> raw{};
  const int count = ::backtrace(raw.data(), static_cast<int>(raw.size()));
  std::vector<std::uintptr_t> frames;
  // The extra 1 drops the frame of capture_frames itself, so `skip` counts from its caller.
  for (int i = std::max(skip + 1, 0); i < count && static_cast<int>(frames.size()) < kMaxFrames; ++i) {
    frames.push_back(reinterpret_cast<std::uintptr_t>(raw[static_cast<std::size_t>(i)]));
  }
  return frames;
}

void warm_up_frames() {
  std::array<void*, 2> raw{};
  // The captured addresses are thrown away; what matters is that the first call to backtrace,
  // which may load a library and allocate, has already happened.
  static_cast<void>(::backtrace(raw.data(), static_cast<int>(raw.size())));
}

std::string new_event_id() {
  std::array<char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so the loop continues from where the last
  // call stopped.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  // A version-4 UUID without its dashes.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the UUID variant: 0xFF turns into 0xBF, so the 17th digit is 8, 9,
  // a or b.
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return util::hex_lower(std::string_view(bytes.data(), bytes.size()));
}

std::string envelope(const Panic& panic, const Origin& origin, std::string_view event_id,
                     std::chrono::system_clock::time_point sent_at) {
  using util::json::Json;
  Json exception = {{"type", "panic"},
                    {"value", reportable(panic.message)},
                    {"thread_id", panic.thread_id},
                    {"mechanism", {{"type", "panic"}, {"handled", false}}}};
  // Without captured frames the exception has no "stacktrace" key at all, rather than an empty
  // list.
  if (!panic.frames.empty()) {
    // The protocol lists frames from the outermost call to the innermost one.
    Json frames = Json::array();
    for (auto it = panic.frames.rbegin(); it != panic.frames.rend(); ++it) {
      frames.push_back(frame_of(*it));
    }
    exception["stacktrace"] = {{"frames", std::move(frames)}};
  }
  const Json event = {
      {"event_id", event_id},
      {"timestamp", util::rfc3339_utc(panic.when)},
      {"platform", "native"},
      {"level", "fatal"},
      {"release", origin.release},
      {"environment", origin.environment},
      {"server_name", origin.server_name},
      {"exception", {{"values", Json::array({std::move(exception)})}}},
      {"threads",
       {{"values",
         Json::array(
             {{{"id", panic.thread_id}, {"name", reportable(panic.thread)}, {"crashed", true}, {"current", true}}})}}},
      {"contexts", origin.contexts},
      {"sdk", {{"name", kSdkName}, {"version", util::launcher_version()}}},
  };
  // The payload is serialised before the item header, which must state its length in bytes.
  // Compact JSON has no raw line breaks, so it stays on the one line the envelope gives it.
  const std::string payload = util::json::compact(event);
  const Json header = {{"event_id", event_id}, {"dsn", origin.dsn}, {"sent_at", util::rfc3339_utc(sent_at)}};
  // The length counts the payload alone, without the "\n" written after it.
  const Json item = {{"type", "event"}, {"length", payload.size()}};
  return fmt::format("{}\n{}\n{}\n", util::json::compact(header), util::json::compact(item), payload);
}

}  // namespace error_monitoring
