/*
 * Keeps, for each name, the flags of the operations in progress, under one mutex. An operation
 * registers its flag, reads its own copy without the lock and removes it at its end; `cancel` sets
 * whatever flags are listed at that moment.
 */
#include "commands/cancel.h"

#include <fmt/format.h>

#include <algorithm>

namespace commands {

// Takes no lock: both callers already hold `mutex_`, which is not recursive.
CancelFlag CancelFlags::add(const std::string& key, bool install) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  entries_[key].push_back(Entry{flag, install});
  return flag;
}

CancelFlag CancelFlags::register_flag(const std::string& key) {
  const std::lock_guard lock(mutex_);
  return add(key, false);
}

util::Expected<CancelFlag, std::string> CancelFlags::register_install(const std::string& key) {
  const std::lock_guard lock(mutex_);
  // Test and insertion share one lock, so two installs of one name cannot both pass. A download's
  // entry does not count.
  if (const auto it = entries_.find(key);
      it != entries_.end() && std::ranges::any_of(it->second, [](const Entry& entry) { return entry.install; })) {
    return std::unexpected(fmt::format("já existe uma instalação de {} em andamento", key));
  }
  return add(key, true);
}

util::Expected<void, std::string> CancelFlags::cancel(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::unexpected(fmt::format("nenhuma instalação de {} em andamento", key));
  }
  for (const auto& entry : it->second) {
    entry.flag->store(true);
  }
  return {};
}

void CancelFlags::remove(std::string_view key, const CancelFlag& flag) noexcept {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    return;
  }
  // Compares pointers, not the flags' values.
  std::erase_if(it->second, [&](const Entry& entry) { return entry.flag == flag; });
  // `contains` and `cancel` take the key's presence as something running, so no empty list may
  // stay.
  if (it->second.empty()) {
    entries_.erase(it);
  }
}

bool CancelFlags::contains(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

}  // namespace commands
