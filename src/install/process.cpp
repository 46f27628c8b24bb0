#include "install/process.h"

#include "util/fd.h"
#include "util/files.h"
#include "util/spawn.h"
#include "util/text.h"
#include "util/time.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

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

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string start_failure(int error) { return fmt::format("não foi possível iniciar: {}", std::strerror(error)); }

// Reads what `fd` holds now into `sink`. Returns false at end of file; an error is returned
// as unexpected.
std::expected<bool, std::error_code> drain(int fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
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

}  // namespace

Result<RunOutput> run_with_options(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options, std::uint64_t timeout_ms) {
  const auto deadline = util::deadline_after(Clock::now(), timeout_ms);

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

  util::SpawnSetup setup;
  if (in_pipe) {
    posix_spawn_file_actions_adddup2(setup.actions(), in_pipe->read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(setup.actions(), out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), err_pipe->write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  if (options.cwd) {
    posix_spawn_file_actions_addchdir_np(setup.actions(), options.cwd->c_str());
  }

  std::vector<std::string> argv_texts;
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto argv = util::c_strings(argv_texts);
  auto env_texts = util::child_environment(options.env);
  auto envp = util::c_strings(env_texts);

  pid_t pid = 0;
  const int spawn_error =
      ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (spawn_error != 0) {
    return fail(InstallError::step(program, start_failure(spawn_error)));
  }
  util::Child child(pid);

  // Only the launcher's ends stay open here, so end of file arrives when the child is done.
  out_pipe->write.reset();
  err_pipe->write.reset();
  util::UniqueFd out_fd = std::move(out_pipe->read);
  util::UniqueFd err_fd = std::move(err_pipe->read);
  util::UniqueFd in_fd;
  std::string_view pending_input;
  if (in_pipe) {
    in_pipe->read.reset();
    in_fd = std::move(in_pipe->write);
    pending_input = *options.stdin_bytes;
    if (pending_input.empty()) {
      in_fd.reset();
    }
  }
  for (const auto& fd : {&out_fd, &err_fd, &in_fd}) {
    if (*fd) {
      set_nonblocking(fd->get());
    }
  }

  std::string out_bytes;
  std::string err_bytes;
  for (;;) {
    // An ended child stays unreaped (a zombie) until the end, so its process group's id
    // cannot pass to another process while this run may still signal it.
    const auto ended = child.ended();
    if (!ended) {
      return fail(InstallError::io(ended.error()));
    }
    if (*ended && !out_fd && !err_fd && !in_fd) {
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      // A child that has ended is judged by its own status, whatever still holds its pipes.
      if (*ended) {
        break;
      }
      child.kill_group_and_reap();
      return fail(InstallError::step(program, fmt::format("excedeu {} ms e foi encerrado", timeout_ms)));
    }

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    const auto watch = [&](int fd, short events) {
      if (fd >= 0) {
        fds[count++] = pollfd{fd, events, 0};
      }
    };
    watch(out_fd.get(), POLLIN);
    watch(err_fd.get(), POLLIN);
    watch(in_fd.get(), POLLOUT);
    watch(*ended ? -1 : child.exit_fd(), POLLIN);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left, 200));
    if (::poll(fds.data(), count, wait_ms) < 0 && errno != EINTR) {
      return fail(InstallError::io(util::last_error()));
    }

    for (auto* reader : {&out_fd, &err_fd}) {
      if (!*reader) {
        continue;
      }
      auto open = drain(reader->get(), reader == &out_fd ? out_bytes : err_bytes);
      if (!open) {
        return fail(InstallError::io(open.error()));
      }
      if (!*open) {
        reader->reset();
      }
    }
    if (in_fd) {
      auto written = util::write_some(in_fd.get(), pending_input);
      if (!written) {
        return fail(InstallError::io(written.error()));
      }
      pending_input.remove_prefix(*written);
      if (pending_input.empty()) {
        in_fd.reset();
      }
    }
  }
  const int status = child.reap();

  RunOutput output;
  output.stdout_text = util::utf8_lossy(out_bytes);
  output.stderr_text = util::utf8_lossy(err_bytes);
  if (WIFEXITED(status)) {
    output.code = WEXITSTATUS(status);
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
