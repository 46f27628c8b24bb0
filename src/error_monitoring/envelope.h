#pragma once

#include "util/json.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace error_monitoring {

// One panic as it was caught, before anything of it is written down.
struct Panic {
  std::string thread;   // the name of the thread whose work died
  std::string message;  // the panic message as the program wrote it, secrets and all
  long thread_id = 0;   // the kernel's id of that thread
  std::chrono::system_clock::time_point when;
  std::vector<std::uintptr_t> frames;  // return addresses of its stack, innermost first
};

// What every report of this process says about where it comes from.
struct Origin {
  std::string dsn;
  std::string release;
  std::string environment;
  std::string server_name;    // the machine's host name
  util::json::Json contexts;  // "os", "device" and "runtime"
};

// The origin of this process's reports: the host name, the operating system's name and kernel,
// the machine's architecture and the compiler the program was built with.
Origin describe_this_process(std::string dsn, std::string release, std::string environment);

// At most this many frames of a stack are kept.
inline constexpr int kMaxFrames = 64;

// The return addresses of the calling thread's stack, innermost first, without the innermost
// `skip` frames (the capture's own).
std::vector<std::uintptr_t> capture_frames(int skip);

// Loads what walking a stack needs, so that a later walk allocates nothing and may run in a
// signal handler. Called once, before any handler is installed.
void warm_up_frames();

// A new event id: 32 lowercase hexadecimal digits from the system's random generator.
std::string new_event_id();

// One envelope of the Sentry protocol carrying the event of `panic`, three lines each ended by
// "\n": the envelope header {"event_id", "dsn", "sent_at"}, the item header {"type": "event",
// "length": bytes of the payload}, and the event: level "fatal", one exception of type "panic"
// whose value is the message, the thread, the stack trace, the release, the environment, the
// server name and the contexts. The message and the thread name are scrubbed of secrets,
// and the message is cut to 8 KiB.
std::string envelope(const Panic& panic, const Origin& origin, std::string_view event_id,
                     std::chrono::system_clock::time_point sent_at);

}  // namespace error_monitoring
