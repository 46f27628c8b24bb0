/*
 * Writes extracted files on several threads, fed by one reading thread. Jobs pass from submit
 * through the bounded queue to run, which writes each file and marks its record; wait_idle returns
 * once as many jobs are done as were submitted. The failure with the smallest entry index is kept,
 * and entries at or past it are skipped. Window has no lock of its own and tells the reading
 * thread which entries must wait for pending files.
 */
#include "install/tar_writers.h"

#include "util/threads.h"

#include <unistd.h>

#include <string_view>
#include <utility>

namespace install::tar {

namespace {

namespace fs = std::filesystem;

// Calls `each` with the text of every proper prefix of `relative` ("a", "a/b" for "a/b/c").
template <class Each>
void for_each_parent(const std::string& relative, Each&& each) {
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    each(std::string_view(relative).substr(0, slash));
  }
}

}  // namespace

Writers::~Writers() {
  // Cancelling first lets a writer blocked in pop leave its loop; the joins then end before the
  // members the threads use are destroyed.
  queue_.cancel();
  for (auto& thread : threads_) {
    thread.join();
  }
}

void Writers::start(std::size_t count) {
  util::start_threads(threads_, count, [this]() noexcept { run(); });
}

void Writers::submit(Job job) {
  {
    // Counted before the push, since a writer may finish the job before push returns. A refused
    // push counts as done at once, or wait_idle would never return.
    std::lock_guard lock(mutex_);
    ++submitted_;
  }
  if (!queue_.push(std::move(job))) {
    finished_one();
  }
}

void Writers::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return done_ == submitted_; });
}

std::optional<Writers::Failure> Writers::first_failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

void Writers::run() {
  while (auto job = queue_.pop()) {
    for (File& file : job->files) {
      // With entry 12 failed, a job holding 10 to 14 still writes 10 and 11, as one of them may
      // prove the earlier failure.
      Dispatched& record = *file.record;
      // Entries after a failed one are not written: the result is the earlier failure.
      if (record.index >= first_failed_.load(std::memory_order_acquire)) {
        break;
      }
      auto written = maker_.write_whole(record.target, file.data, file.meta);
      if (!written) {
        fail_at(record.index, std::move(written.error()));
        break;
      }
      record.created = true;
    }
    job.reset();
    finished_one();
  }
}

void Writers::fail_at(std::size_t index, InstallError error) {
  std::lock_guard lock(mutex_);
  if (!failure_ || index < failure_->index) {
    failure_ = Failure{index, std::move(error)};
    first_failed_.store(index, std::memory_order_release);
  }
  failed_.store(true, std::memory_order_release);
}

void Writers::finished_one() {
  std::lock_guard lock(mutex_);
  if (++done_ == submitted_) {
    idle_.notify_all();
  }
}

bool Window::conflicts(const std::string& relative, bool is_folder, const std::string* link_target) const {
  if (files_.empty()) {
    return false;
  }
  // With a/b pending, an entry for folder a need not wait, but a file named a must, and so must
  // a/b/c, whose parent is a pending file.
  if (files_.contains(relative) || (!is_folder && folders_.contains(relative))) {
    return true;
  }
  if (link_target != nullptr && files_.contains(*link_target)) {
    return true;
  }
  bool clash = false;
  for_each_parent(relative, [&](std::string_view parent) { clash = clash || files_.contains(std::string(parent)); });
  return clash;
}

Dispatched& Window::add_file(std::size_t index, const std::string& relative, fs::path target) {
  files_.insert(relative);
  for_each_parent(relative, [&](std::string_view parent) { folders_.emplace(parent); });
  return dispatched_.emplace_back(Dispatched{index, std::move(target), false});
}

void Window::add_made(std::size_t index, fs::path path, bool folder) {
  // With no file pending, no earlier entry can still fail, so nothing made now would have to be
  // taken back.
  if (!files_.empty()) {
    made_.push_back({index, std::move(path), folder});
  }
}

void Window::take_back_after(std::size_t index) {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (it->index > index) {
      if (it->folder) {
        ::rmdir(it->path.c_str());
      } else {
        ::unlink(it->path.c_str());
      }
    }
  }
  for (const Dispatched& record : dispatched_) {
    if (record.index > index && record.created) {
      ::unlink(record.target.c_str());
    }
  }
}

void Window::clear() {
  files_.clear();
  folders_.clear();
  dispatched_.clear();
  made_.clear();
}

}  // namespace install::tar
