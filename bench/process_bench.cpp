// A child writing 100 MiB to the process runner, against the same child writing into a
// pipe that `cat` drains to /dev/null: `cat file` captured by `install::process::run_with_options`
// (A) and `cat file | cat > /dev/null` (B), run alternately, A B A B ..., in the same minutes.
// Each A runs in a fresh process of its own, so that its peak memory is its own.
//
//   build/bench/process_bench [--pairs N] [--mib N]
//
// Two kinds of output: text (valid UTF-8) and random bytes (mostly invalid UTF-8, which the
// runner replaces by U+FFFD). Prints each side's median time, the median of the pair ratios
// A/B, and A's median peak memory. Each side's output is checked: A's text has the expected
// size (and the expected replacements), B exits with status 0.

#include "install/process.h"
#include "util/files.h"
#include "util/text.h"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  double peak_mib = 0;  // A only
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// This process's peak resident memory (VmHWM), in MiB.
double peak_mib() {
  const std::string status = util::read_file("/proc/self/status").value_or("");
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) {
    return 0;
  }
  return std::strtod(status.c_str() + at + 6, nullptr) / 1024;
}

// A: the runner captures `cat file`, in a fresh process; its time and peak memory come back
// through a pipe.
Run run_ours(const fs::path& file, std::size_t expected_size) {
  int report[2];
  if (::pipe(report) != 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // A forked process starts with its parent's high-water mark: bring it down to what this
    // one holds now.
    (void)util::write_file("/proc/self/clear_refs", "5");
    const auto start = Clock::now();
    const auto out = install::process::run_with_options("cat", {file.string()}, {}, 600000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool ok = out && out->code == 0 && out->stdout_text.size() == expected_size;
    const Run run{ok ? seconds : -1, peak_mib()};
    (void)!::write(report[1], &run, sizeof run);
    ::_exit(0);
  }
  ::close(report[1]);
  Run run{};
  const auto got = ::read(report[0], &run, sizeof run);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  if (got != sizeof run || run.seconds < 0) {
    throw std::runtime_error("the runner's output was not as expected");
  }
  return run;
}

// B: `cat file | cat > /dev/null` through the shell.
Run run_tools(const fs::path& file) {
  const std::string script = fmt::format("cat '{}' | cat > /dev/null", file.string());
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    throw std::runtime_error("cannot start /bin/sh");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the pipeline failed");
  }
  return {seconds, 0};
}

// Writes `bytes` to `file` and lets them go, so that the processes forked for A do not carry
// them; measures; removes the file.
void measure(const std::string& what, std::string bytes, const fs::path& file, int pairs) {
  util::write_file(file, bytes).value();
  // The runner decodes the output block by block; its text is the whole decoded at once.
  const std::size_t expected = util::utf8_lossy(bytes).size();
  std::string().swap(bytes);
  std::vector<double> ours;
  std::vector<double> tools;
  std::vector<double> ratios;
  std::vector<double> peaks;
  for (int i = 0; i < pairs; ++i) {
    const Run a = run_ours(file, expected);
    const Run b = run_tools(file);
    ours.push_back(a.seconds);
    tools.push_back(b.seconds);
    ratios.push_back(a.seconds / b.seconds);
    peaks.push_back(a.peak_mib);
  }
  fmt::print(
      "{:<22} runner {:.3f} s   cat | cat {:.3f} s   ratio (median of {} pairs) {:.2f}x   runner peak {:.0f} MiB"
      " (output {:.0f} MiB)\n",
      what, median(ours), median(tools), pairs, median(ratios), median(peaks),
      static_cast<double>(expected) / (1 << 20));
  fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 7;
  std::size_t mib = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pairs") == 0) {
      pairs = std::max(5, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--mib") == 0) {
      mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    }
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("pelto-process-bench-{}", ::getpid());
  fs::create_directories(dir);
  try {
    const std::size_t size = mib << 20;
    std::string text;
    text.reserve(size);
    const std::string line = "2026-12-15T20:31:07.482913055+00:00 serviço no ar, porta 3017\n";
    while (text.size() < size) {
      text.append(line, 0, std::min(line.size(), size - text.size()));
    }
    measure("text (valid UTF-8)", std::move(text), dir / "text", pairs);
    std::string noise(size, '\0');
    std::mt19937_64 generator(13);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t word = generator();
      std::memcpy(noise.data() + i, &word, 8);
    }
    measure("random bytes", std::move(noise), dir / "noise", pairs);
  } catch (const std::exception& e) {
    fmt::print(stderr, "process_bench: {}\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
