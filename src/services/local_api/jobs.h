#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The driver job table of the local API: which driver requests are being worked on.
namespace local_api {

using Clock = std::chrono::steady_clock;

// A running job older than this answers "failed" once, so a request the UI never answered
// does not stay "downloading" forever.
inline constexpr std::chrono::seconds kJobLifetime{600};

// A driver job: running since the monotonic instant it was created (which never changes),
// or failed.
class Job {
 public:
  static Job running(Clock::time_point created) { return Job(created); }
  static Job failed() { return Job(std::nullopt); }

  bool is_failed() const { return !created_.has_value(); }
  // The creation instant of a running job; nothing for a failed one.
  std::optional<Clock::time_point> created() const { return created_; }

 private:
  explicit Job(std::optional<Clock::time_point> created) : created_(created) {}
  std::optional<Clock::time_point> created_;
};

// The jobs by key ("{package}|{target}"), behind one mutex that is held only while a key is
// looked up, inserted or removed. Every member function may be called from any thread.
class Jobs {
 public:
  enum class Claim {
    created,      // there was no job: a running one was recorded now
    downloading,  // a running job younger than `kJobLifetime`
    failed,       // a failed job, or a running one `kJobLifetime` old or older: now removed
  };

  // The job of `key` at the instant `now`, as described by `Claim`. Of concurrent claims of
  // one key without a job, exactly one is `created`.
  Claim claim(const std::string& key, Clock::time_point now);

  // With `ok` the job of `key` is removed (if any); without it a failed job replaces whatever
  // was there.
  void finish(const std::string& key, bool ok);

  static std::string key(std::string_view package, std::string_view target);

 private:
  std::mutex mutex_;
  std::map<std::string, Job, std::less<>> jobs_;
};

}  // namespace local_api
