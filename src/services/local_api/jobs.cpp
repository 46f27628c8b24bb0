/*
 * Keeps one table entry per driver request, so that of several callers only the one told `created`
 * starts the work. `finish` then clears the entry, or leaves a failure that the next claim reports
 * and removes.
 */
#include "services/local_api/jobs.h"

namespace local_api {

std::string Jobs::key(std::string_view package, std::string_view target) {
  std::string key;
  key.reserve(package.size() + 1 + target.size());
  key.append(package).append("|").append(target);
  return key;
}

Jobs::Claim Jobs::claim(const std::string& key, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const auto job = jobs_.find(key);
  if (job == jobs_.end()) {
    jobs_.emplace(key, Job::running(now));
    return Claim::created;
  }
  const auto created = job->second.created();
  // The limit is inclusive: a job 599 s old still answers `downloading`, one of 600 s is dropped.
  if (!created || now - *created >= kJobLifetime) {
    jobs_.erase(job);
    return Claim::failed;
  }
  return Claim::downloading;
}

void Jobs::finish(const std::string& key, bool ok) {
  const std::lock_guard lock(mutex_);
  if (ok) {
    jobs_.erase(key);
  } else {
    jobs_.insert_or_assign(key, Job::failed());
  }
}

}  // namespace local_api
