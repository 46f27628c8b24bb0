#pragma once

#include "util/result.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// A cancel flag: created unset, set by `cancel_install`, read without a lock by the download
// loop and the install executor.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The registry of the cancel flags of the running installs and downloads, by name (an app or
// runtime name; installs and downloads share the names). One instance lives for the whole run;
// every member may be called from any thread and holds the registry's lock only for one
// insertion, lookup or removal, so the UI thread never waits for an install.
//
// Several operations may hold flags under one name at once (a download of an app while it is
// installed): each keeps its own flag, `cancel` sets all of them, and the end of one operation
// removes only its own flag, so no operation ever loses its way to be cancelled. Two installs
// of one name never run at once: `register_install` refuses the second.
class CancelFlags {
 public:
  CancelFlags() = default;
  CancelFlags(const CancelFlags&) = delete;
  CancelFlags& operator=(const CancelFlags&) = delete;

  // Registers a fresh unset flag under `key` for a download and returns it.
  CancelFlag register_flag(const std::string& key);

  // Registers a fresh unset flag under `key` for an install (of a release or a runtime) and
  // returns it; refused with "já existe uma instalação de {} em andamento" while another
  // install's flag is registered under `key` (its flag stays as it was).
  util::Expected<CancelFlag, std::string> register_install(const std::string& key);

  // Sets every flag registered under `key` (they stay registered); "nenhuma instalação de {}
  // em andamento" when none is.
  util::Expected<void, std::string> cancel(std::string_view key);

  // Removes `flag` from under `key`, when it is still there; other flags under the key stay.
  void remove(std::string_view key, const CancelFlag& flag) noexcept;

  // True when some flag is registered under `key`.
  bool contains(std::string_view key) const;

 private:
  struct Entry {
    CancelFlag flag;
    bool install = false;
  };

  CancelFlag add(const std::string& key, bool install);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Entry>, std::less<>> entries_;
};

// Removes one registration when it goes out of scope, however the scope ends: the guard that
// the cancellable bodies hold from their first act. Only the flag it was made with is removed,
// so the end of an older operation never takes the flag of a newer one under the same name.
class ClearOnDrop {
 public:
  ClearOnDrop(std::shared_ptr<CancelFlags> flags, std::string key, CancelFlag flag)
      : flags_(std::move(flags)), key_(std::move(key)), flag_(std::move(flag)) {}
  ClearOnDrop(const ClearOnDrop&) = delete;
  ClearOnDrop& operator=(const ClearOnDrop&) = delete;
  ~ClearOnDrop() {
    if (flags_) {
      flags_->remove(key_, flag_);
    }
  }

 private:
  std::shared_ptr<CancelFlags> flags_;
  std::string key_;
  CancelFlag flag_;
};

}  // namespace commands
