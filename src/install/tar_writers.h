#pragma once

// The writer threads of the tar.gz extraction, the files handed to them, and the window of
// what they hold since they were last idle, so that a failure can take back what came after
// it. Internal to install::download::extract_tar_gz.

#include "install/error.h"
#include "install/file_maker.h"
#include "util/bounded_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace install::tar {

// A file handed to the writers, and whether it was made.
struct Dispatched {
  std::size_t index = 0;  // the entry's place in the archive
  std::filesystem::path target;
  bool created = false;  // set by the writer; read once the writers are idle
};

struct File {
  Dispatched* record = nullptr;
  std::string data;
  FileMeta meta;
};

// Files handed to one writer at once, in archive order: fewer hand-overs between threads.
struct Job {
  std::vector<File> files;
  std::size_t bytes = 0;
};

// The writer threads and what they were given since they were last idle.
class Writers {
 public:
  explicit Writers(const FileMaker& maker) : maker_(maker) {}
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;
  ~Writers();

  // Starts up to `count` threads; with none, the caller writes the files itself.
  void start(std::size_t count);

  bool running() const { return !threads_.empty(); }

  // Hands a file over. Blocks while the queue is full.
  void submit(Job job);

  // True once a writer failed: the caller stops handing out work.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Waits until every file handed over is written or given up.
  void wait_idle();

  struct Failure {
    std::size_t index;
    InstallError error;
  };

  // The failure with the smallest entry index; read when idle.
  std::optional<Failure> first_failure();

 private:
  void run();
  void fail_at(std::size_t index, InstallError error);
  void finished_one();

  static constexpr std::size_t kQueued = 32;

  const FileMaker& maker_;
  util::BoundedQueue<Job> queue_{kQueued};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t submitted_ = 0;
  std::size_t done_ = 0;
  std::optional<Failure> failure_;
  std::atomic<std::size_t> first_failed_{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// Relative paths are compared as their native text.
using PathSet = std::unordered_set<std::string>;

// Files in the writers' hands since they were last idle, and what the reading thread made
// meanwhile, so that a failure can take back what came after it.
class Window {
 public:
  // Whether handling an entry at `relative` must wait for the writers first.
  bool conflicts(const std::string& relative, bool is_folder, const std::string* link_target) const;

  Dispatched& add_file(std::size_t index, const std::string& relative, std::filesystem::path target);

  // Something the reading thread made itself at entry `index`.
  void add_made(std::size_t index, std::filesystem::path path, bool folder);

  bool full() const { return dispatched_.size() >= kLimit; }

  // Removes what entries after `index` made, newest first. Called with the writers idle.
  void take_back_after(std::size_t index);

  // The writers are idle and nothing failed: start afresh.
  void clear();

 private:
  struct Made {
    std::size_t index;
    std::filesystem::path path;
    bool folder;
  };

  // Bounds the bookkeeping; the writers are waited for when it is reached.
  static constexpr std::size_t kLimit = 4096;

  PathSet files_;
  PathSet folders_;
  std::deque<Dispatched> dispatched_;  // a deque: records stay where they are while it grows
  std::vector<Made> made_;
};

}  // namespace install::tar
