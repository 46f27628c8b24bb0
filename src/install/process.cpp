#include "install/process.h"

#include "util/fd.h"
#include "util/files.h"
#include "util/spawn.h"
#include "util/text.h"
#include "util/time.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace install::process {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(util::last_error());
  }
  return Pipe{util::UniqueFd{fds[0]}, util::UniqueFd{fds[1]}};
}

// Reads and writes on `fd` answer at once instead of waiting. Error: the system's.
std::expected<void, std::error_code> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(util::last_error());
  }
  return {};
}

std::string start_failure(int error) { return fmt::format("não foi possível iniciar: {}", std::strerror(error)); }

// Asks for huge pages under the 2 MiB-aligned part of a large buffer, so that filling it
// faults once per 2 MiB rather than once per 4 KiB page; a hint the kernel may ignore.
void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + size) & ~(kHuge - 1);
  if (end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

// A block of memory mapped for one capture, unmapped with its owner.
class Mapping {
 public:
  explicit Mapping(std::size_t capacity) : capacity_(capacity) {
    void* data = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
      throw std::bad_alloc();
    }
    data_ = static_cast<char*>(data);
    prefer_huge_pages(data_, capacity_);
  }
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { release(); }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  void release() {
    if (data_ != nullptr) {
      ::munmap(data_, capacity_);
      data_ = nullptr;
    }
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// What a child writes to one pipe. The bytes are read straight into blocks, so taking more
// never copies what is already in, and each block ends before a lead byte (an incomplete
// sequence at a block's end moves to the next one), so the blocks decode one by one. The text
// is built once at the end, each block let go as soon as it is in: the bytes and the text are
// never both held whole.
class Capture {
 public:
  // Reads what `fd` holds now. False at end of file; an error as unexpected.
  std::expected<bool, std::error_code> drain(int fd) {
    for (;;) {
      if (blocks_.empty() || blocks_.back().size == blocks_.back().memory.capacity()) {
        add_block();
      }
      Block& block = blocks_.back();
      const ssize_t n = ::read(fd, block.memory.data() + block.size, block.memory.capacity() - block.size);
      if (n > 0) {
        block.size += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        return false;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      }
      return std::unexpected(util::last_error());
    }
  }

  // Everything read, decoded as UTF-8 with U+FFFD for each invalid sequence. A block that is
  // valid text is taken as it is; another is decoded and let go at once.
  std::string take_text() {
    std::vector<std::string> decoded(blocks_.size());
    std::size_t size = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      Block& block = blocks_[i];
      if (util::is_valid_utf8(block.view())) {
        size += block.size;
        continue;
      }
      decoded[i] = util::utf8_lossy(block.view());
      block.memory.release();
      size += decoded[i].size();
    }
    std::string text;
    text.reserve(size);
    prefer_huge_pages(text.data(), size);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].memory.data() != nullptr) {
        text.append(blocks_[i].view());
        blocks_[i].memory.release();
      } else {
        text.append(decoded[i]);
        std::string().swap(decoded[i]);
      }
    }
    blocks_.clear();
    return text;
  }

 private:
  struct Block {
    Mapping memory;
    std::size_t size = 0;
    std::string_view view() const { return {memory.data(), size}; }
  };

  // Blocks grow with the output, from a small first one for the usual few lines.
  static constexpr std::size_t kFirstBlock = 16 * 1024;
  static constexpr std::size_t kLargestBlock = 8 * 1024 * 1024;

  // The bytes at the end of `block` that start a sequence it does not hold whole.
  static std::size_t incomplete_tail(const Block& block) {
    for (std::size_t back = 1; back <= 3 && back <= block.size; ++back) {
      const auto c = static_cast<unsigned char>(block.memory.data()[block.size - back]);
      if (c < 0x80) {
        return 0;
      }
      if (c >= 0xC0) {
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return length > back ? back : 0;
      }
    }
    return 0;
  }

  void add_block() {
    const std::size_t capacity =
        blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, blocks_.back().memory.capacity() * 2);
    Block next{Mapping(capacity), 0};
    if (!blocks_.empty()) {
      Block& last = blocks_.back();
      const std::size_t tail = incomplete_tail(last);
      std::memcpy(next.memory.data(), last.memory.data() + last.size - tail, tail);
      last.size -= tail;
      next.size = tail;
    }
    blocks_.push_back(std::move(next));
  }

  std::vector<Block> blocks_;
};

// A larger pipe lets a child that writes much go on with fewer switches to this reader. The
// kernel may refuse it (its per-user limit); the default size then stays.
void widen(int fd) { static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, 1024 * 1024)); }

// The launcher's ends of a child's pipes. Without input the child reads /dev/null, and `input`
// stays closed.
struct ChildPipes {
  util::UniqueFd input;
  util::UniqueFd output;
  util::UniqueFd errors;
};

struct StartedChild {
  util::Child child;
  ChildPipes pipes;
};

// Starts `program` with `args` as `options` say, its output and error into pipes and its input
// from a pipe when `options.stdin_bytes` is given. Only the launcher's ends stay open here, so
// end of file arrives when the child (and whatever it handed its pipes to) is done. Errors:
// `Io` for a pipe that cannot be made or set up (nothing is started then); `Step` (program, "não
// foi possível iniciar: {}").
Result<StartedChild> start_with_pipes(const std::string& program, const std::vector<std::string>& args,
                                      const RunOptions& options) {
  auto out_pipe = make_pipe();
  auto err_pipe = make_pipe();
  if (!out_pipe || !err_pipe) {
    return fail(InstallError::io(out_pipe ? err_pipe.error() : out_pipe.error()));
  }
  std::optional<Pipe> in_pipe;
  if (options.stdin_bytes) {
    auto made = make_pipe();
    if (!made) {
      return fail(InstallError::io(made.error()));
    }
    in_pipe = std::move(*made);
  }
  // The launcher's ends only (each end of a pipe keeps flags of its own): a pump that reads or
  // writes them never waits on one pipe while another is ready, nor past the deadline.
  for (const int fd : {out_pipe->read.get(), err_pipe->read.get(), in_pipe ? in_pipe->write.get() : -1}) {
    if (fd < 0) {
      continue;
    }
    if (auto set = set_nonblocking(fd); !set) {
      return fail(InstallError::io(set.error()));
    }
  }

  util::ChildSpec command;
  command.argv.push_back(program);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.search_path = true;
  command.env = options.env;
  command.cwd = options.cwd;
  if (in_pipe) {
    command.in = util::Stream::descriptor(in_pipe->read.get());
  }
  command.out = util::Stream::descriptor(out_pipe->write.get());
  command.err = util::Stream::descriptor(err_pipe->write.get());
  auto child = util::spawn(command);
  if (!child) {
    return fail(InstallError::step(program, start_failure(child.error().value())));
  }
  StartedChild started{std::move(*child), {}};
  if (in_pipe) {
    started.pipes.input = std::move(in_pipe->write);
  }
  started.pipes.output = std::move(out_pipe->read);
  started.pipes.errors = std::move(err_pipe->read);
  return started;
}

// Moves bytes between the launcher and a running child: writes the input and reads both
// outputs, never blocking on one pipe while another is ready, until every pipe is closed.
class PipePump {
 public:
  PipePump(ChildPipes pipes, std::string_view input) : pipes_(std::move(pipes)), pending_input_(input) {
    if (pending_input_.empty()) {
      pipes_.input.reset();
    }
    widen(pipes_.output.get());
  }

  // The input was written whole and both outputs reached end of file.
  bool done() const { return !pipes_.input && !pipes_.output && !pipes_.errors; }

  // Waits up to `wait_ms` for a pipe to be ready or for `exit_fd` (-1: none) to report the
  // child's end, then moves what the pipes hold and take. Error: a failed poll, read or write.
  std::expected<void, std::error_code> pump(int exit_fd, int wait_ms) {
    if (auto ready = wait_until_ready(exit_fd, wait_ms); !ready) {
      return ready;
    }
    if (auto drained = drain(pipes_.output, output_); !drained) {
      return drained;
    }
    if (auto drained = drain(pipes_.errors, errors_); !drained) {
      return drained;
    }
    return feed_input();
  }

  std::string take_output() { return output_.take_text(); }
  std::string take_errors() { return errors_.take_text(); }

 private:
  // Waits up to `wait_ms` for an open pipe or `exit_fd` to be ready; a signal ends the wait early.
  std::expected<void, std::error_code> wait_until_ready(int exit_fd, int wait_ms) const {
    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    const auto watch = [&](int fd, short events) {
      if (fd >= 0) {
        fds[count++] = pollfd{fd, events, 0};
      }
    };
    watch(pipes_.output.get(), POLLIN);
    watch(pipes_.errors.get(), POLLIN);
    watch(pipes_.input.get(), POLLOUT);
    watch(exit_fd, POLLIN);
    if (::poll(fds.data(), count, wait_ms) < 0 && errno != EINTR) {
      return std::unexpected(util::last_error());
    }
    return {};
  }

  // Reads what `fd` holds now into `capture`, closing it at end of file.
  static std::expected<void, std::error_code> drain(util::UniqueFd& fd, Capture& capture) {
    if (!fd) {
      return {};
    }
    auto open = capture.drain(fd.get());
    if (!open) {
      return std::unexpected(open.error());
    }
    if (!*open) {
      fd.reset();
    }
    return {};
  }

  // Writes what the input pipe takes now, closing it once the input is written whole.
  std::expected<void, std::error_code> feed_input() {
    if (!pipes_.input) {
      return {};
    }
    auto written = util::write_some(pipes_.input.get(), pending_input_);
    if (!written) {
      return std::unexpected(written.error());
    }
    pending_input_.remove_prefix(*written);
    if (pending_input_.empty()) {
      pipes_.input.reset();
    }
    return {};
  }

  ChildPipes pipes_;
  std::string_view pending_input_;
  Capture output_;
  Capture errors_;
};

enum class Outcome { kEnded, kOverran };

// Pumps `pipes` until `child` has ended and every pipe is closed, or `deadline` passes. A child
// that has ended by the deadline counts as ended, whatever still holds its pipes. The child
// stays unreaped (a zombie once ended), so its process group's id cannot pass to another
// process while the run may still signal it. Error: `Io`.
Result<Outcome> pump_until_ended(util::Child& child, PipePump& pipes, Clock::time_point deadline) {
  for (;;) {
    const auto ended = child.ended();
    if (!ended) {
      return fail(InstallError::io(ended.error()));
    }
    if (*ended && pipes.done()) {
      return Outcome::kEnded;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return *ended ? Outcome::kEnded : Outcome::kOverran;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left, 200));
    if (auto pumped = pipes.pump(*ended ? -1 : child.exit_fd(), wait_ms); !pumped) {
      return fail(InstallError::io(pumped.error()));
    }
  }
}

}  // namespace

Result<RunOutput> run_with_options(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options, std::uint64_t timeout_ms) {
  const auto deadline = util::deadline_after(Clock::now(), timeout_ms);
  auto started = TRY(start_with_pipes(program, args, options));
  PipePump pipes(std::move(started.pipes), options.stdin_bytes ? std::string_view(*options.stdin_bytes) : "");
  if (TRY(pump_until_ended(started.child, pipes, deadline)) == Outcome::kOverran) {
    started.child.kill_group_and_reap();
    return fail(InstallError::step(program, fmt::format("excedeu {} ms e foi encerrado", timeout_ms)));
  }
  const auto status = started.child.reap();
  if (!status) {
    return fail(InstallError::io(status.error()));
  }

  RunOutput output;
  output.stdout_text = pipes.take_output();
  output.stderr_text = pipes.take_errors();
  if (WIFEXITED(*status)) {
    output.code = WEXITSTATUS(*status);
  }
  return output;
}

std::optional<std::string> last_meaningful_line(const std::string& stderr_text) {
  const auto lines = util::split_lines(stderr_text);
  const auto last =
      std::find_if(lines.rbegin(), lines.rend(), [](std::string_view line) { return !util::trim(line).empty(); });
  if (last == lines.rend()) {
    return std::nullopt;
  }
  return std::string(*last);
}

Result<RunOutput> require_success(const std::string& step, RunOutput output) {
  if (output.code == 0) {
    return output;
  }
  const std::string status = output.code ? fmt::format("Some({})", *output.code) : "None";
  const std::string line = last_meaningful_line(output.stderr_text).value_or("sem saída de erro");
  return fail(InstallError::step(step, fmt::format("código {}: {}", status, line)));
}

}  // namespace install::process
