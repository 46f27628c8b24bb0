// The install path against what a user would run instead, and against the floor of the
// work, as paired runs: in every round each side runs once, in turn (A B C A B C ...), so
// that all sides see the same state of the machine; the report gives each side's median
// and the median of the per-round ratios. Every run's output is checked: digests compared,
// unpacked trees compared with `diff -r` (and their modes), ZIPs tested with `unzip -t`.
//
//   build/bench/install_bench [--quick] [--rounds N] [--only download|unpack|zip]
//
// Needs curl, sha256sum, minisign, tar, gzip, zip, unzip and diff on PATH. The HTTP server
// of the download runs in a process of its own. Best run from a Release build on a quiet
// machine; the load average is printed before and after each measure.

#include "install/archive.h"
#include "install/download.h"
#include "install/process.h"
#include "util/files.h"
#include "util/text.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs `script` with /bin/sh; fails loudly on a non-zero status. Returns its output.
std::string sh(const std::string& script) {
  // The status is the one the shell gives the whole script. With `&&` chains the first failing
  // step decides it, but in a pipeline only the last command counts, so a caller that pipes must
  // check the output itself.
  auto out = install::process::run_with_options("/bin/sh", {"-c", script}, {}, 600000);
  if (out) {
    out = install::process::require_success("sh", std::move(*out));
  }
  if (!out) {
    throw std::runtime_error(script + ": " + out.error().display());
  }
  return out->stdout_text;
}

// Turns a failed `Result` into an exception, so that one `catch` in `main` ends the benchmark. The
// `if constexpr` is what lets `Result<void>` work, as it has no value to move out.
template <class T>
T value_or_throw(install::Result<T> result) {
  if (!result) {
    throw std::runtime_error(result.error().display());
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// One contender of a measure: `reset` prepares a run (untimed), `run` is timed, `check`
// proves the run's output (untimed) and throws when it is wrong.
struct Side {
  std::string name;
  std::function<void()> reset;
  std::function<void()> run;
  std::function<void()> check;
};

// Takes a copy because it sorts: `measure` still needs its own vectors in round order to pair the
// runs. `values` must not be empty. {3, 1, 2} gives 2 and {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs every side once per round, in turn, for `rounds` rounds; prints each side's median
// and the median of the per-round ratios of the first side to each other side.
void measure(const std::string& title, int rounds, const std::vector<Side>& sides) {
  fmt::print("\n{}  (load average before: {})\n", title, load_average());
  // Indexed as `seconds[side][round]`; the ratios below rely on every side having one entry per
  // round.
  std::vector<std::vector<double>> seconds(sides.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      // Outside the clock. The resets used here end with `sync`, so writes left over from the side
      // before are not charged to this one.
      sides[i].reset();
      const auto start = Clock::now();
      sides[i].run();
      seconds[i].push_back(std::chrono::duration<double>(Clock::now() - start).count());
      // Runs after the time is taken, so checking costs the contender nothing. A throw here leaves
      // `measure` at once, without a report.
      sides[i].check();
    }
  }
  for (std::size_t i = 0; i < sides.size(); ++i) {
    std::string runs;
    for (const double s : seconds[i]) {
      runs += fmt::format(" {:.3f}", s);
    }
    fmt::print("  {:<40} median {:7.3f} s   runs:{}\n", sides[i].name, median(seconds[i]), runs);
  }
  for (std::size_t i = 1; i < sides.size(); ++i) {
    std::vector<double> ratios;
    ratios.reserve(static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
      // Divides times of the same round, so a slow spell of the machine that hits both sides
      // mostly cancels out. 2.0 s against 1.6 s gives 1.25: above 1 means the first side was
      // slower.
      ratios.push_back(seconds[0][round] / seconds[i][round]);
    }
    const auto [low, high] = std::ranges::minmax(ratios);
    fmt::print("  {} / {}: median of {} paired ratios {:.2f} (range {:.2f}..{:.2f})\n", sides[0].name, sides[i].name,
               rounds, median(ratios), low, high);
  }
  fmt::print("  (load average after: {})\n", load_average());
}

// Fast, reproducible filler that gzip and Deflate cannot shrink much.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  // The xorshift steps below map zero to zero, so the state must not start there; the
  // multiplication and the + 1 give a non-zero start for the seed 1 used here.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last block may be short: a size of 20 copies 8, 8 and then 4 bytes, never past the end
    // of `out`.
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, size - i));
  }
  return out;
}

// Source-like text for the small files of an app tree.
std::string text_file(std::size_t size, std::uint64_t seed) {
  static const char* words[] = {"const ", "return ", "function ", "value",          " = ", "(x)", ";\n",
                                "{ ",     " }",      "if ",       "module.exports", " + "};
  std::string out;
  std::uint64_t x = seed + 7;
  while (out.size() < size) {
    // A linear congruential step that relies on unsigned wrap-around. The low bits of such a
    // generator repeat quickly, so the word is picked from bit 33 upwards. The 12 must stay equal
    // to the number of entries in `words`.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    out += words[(x >> 33) % 12];
  }
  // The last word may overshoot, so the text is cut to exactly `size` bytes.
  out.resize(size);
  return out;
}

// An HTTP server for one file, in a child process: the client side and the serving side do
// not share a process, its threads or its allocator.
class ServerProcess {
 public:
  // Returns only once the child has reported its port through the pipe, so `url` is usable as soon
  // as the object exists.
  explicit ServerProcess(const fs::path& file) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      serve(file, pipe_fds[1]);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int port = 0;
    // Blocks until the child writes its port. The parent has closed its own write end by now, so a
    // child that dies first gives end of file, a short read, instead of a wait without end.
    if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) {
      throw std::runtime_error("the server process did not start");
    }
    ::close(pipe_fds[0]);
    port_ = port;
  }
  // A copy would kill and reap the same pid a second time.
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // The child serves until it is killed, so the signal is its normal end; the wait then reaps it,
  // leaving no zombie.
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  // Runs in the child and leaves only through `_exit`, so the child never unwinds into its copy of
  // the parent's stack, where destructors would remove or stop things the parent still uses, nor
  // flushes the parent's buffered output twice.
  [[noreturn]] static void serve(const fs::path& file, int report_fd) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    // `MAP_POPULATE` reads the file in up front, so that page faults on the serving side do not
    // fall into the first timed run.
    const char* body = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0));
    httplib::Server server;
    // The handlers capture locals by reference. That holds because `listen_after_bind` blocks in
    // this same frame for as long as requests are served.
    server.Get("/artifact.bin", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size, "application/octet-stream",
                               [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Hands out at most 1 MiB per call; httplib calls again with the
                                 // next offset until the whole size is sent, so 200 MiB takes 200
                                 // calls.
                                 return sink.write(body + offset, std::min<size_t>(length, 1 << 20));
                               });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (::write(report_fd, &port, sizeof port) != sizeof port) {
      ::_exit(1);
    }
    ::close(report_fd);
    server.listen_after_bind();
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

void bench_download(const fs::path& work, int rounds, std::size_t size) {
  fmt::print("preparing a {} MiB artifact...\n", size >> 20);
  const fs::path source = work / "artifact.bin";
  util::write_file(source, noise(size, 1)).value();
  // `-W` makes a key without a password, as nobody is there to answer a prompt. The pair lives
  // only in the work folder.
  sh(
      fmt::format("cd '{}' && minisign -G -W -f -p key.pub -s key.sec >/dev/null && "
                  "minisign -S -s key.sec -m artifact.bin -x artifact.minisig >/dev/null",
                  work.string()));
  const std::string pub = util::read_file(work / "key.pub").value();
  // The key file starts with a comment line; the key itself is what follows the first newline.
  const std::string public_key(util::trim(pub.substr(pub.find('\n') + 1)));
  const std::string digest = value_or_throw(install::verify::sha256_file(source));
  // Must come after the artifact is written, since the child maps the file at its start. The
  // destructor ends the server even when a run throws.
  const ServerProcess server(source);
  const std::string url = server.url("/artifact.bin");
  const install::download::ArtifactSpec artifact{url, digest, util::read_file(work / "artifact.minisig").value(),
                                                 public_key};

  const fs::path ours = work / "ours.bin";
  const fs::path tools = work / "tools.bin";
  const fs::path floor = work / "floor.bin";
  // Removes the outputs of all three sides, so that each run creates its file anew. A file that is
  // not there yet, as in the first round, is no error.
  auto reset = [&] {
    for (const auto& path : {ours, tools, floor}) {
      fs::remove(path);
    }
    sh("sync");
  };
  auto same_digest = [&](const fs::path& file) {
    if (value_or_throw(install::verify::sha256_file(file)) != digest) {
      throw std::runtime_error(file.string() + ": wrong digest");
    }
  };
  // Filled by the timed run and read by its check, which uses the digest `sha256sum` already
  // printed instead of hashing the file again.
  std::string tools_output;
  const install::download::Progress progress{nullptr, nullptr};
  measure(fmt::format("download {} MiB + SHA-256 + minisign", size >> 20), rounds,
          {
              {"launcher (download_verified)", reset,
               [&] { value_or_throw(install::download::download_verified(artifact, ours, progress)); },
               [&] { same_digest(ours); }},
              {"curl -o + sha256sum + minisign -V", reset,
               [&] {
                 // `--noproxy '*'` keeps a proxy set in the environment out of a loopback
                 // transfer. `minisign -q` adds no chatter to the output that the check reads.
                 tools_output = sh(fmt::format(
                     "curl -sS --noproxy '*' -o '{0}' '{1}' && sha256sum '{0}' && "
                     "minisign -q -V -p '{2}' -m '{0}' -x '{3}'",
                     tools.string(), url, (work / "key.pub").string(), (work / "artifact.minisig").string()));
               },
               [&] {
                 if (!tools_output.starts_with(digest)) {
                   throw std::runtime_error("sha256sum printed another digest: " + tools_output);
                 }
               }},
              {"curl -o file (floor)", reset,
               [&] { sh(fmt::format("curl -sS --noproxy '*' -o '{}' '{}'", floor.string(), url)); },
               [&] { same_digest(floor); }},
          });
  reset();
}

// Ten `mod` folders per `pkg`, a hundred files per `mod`: file 1234 becomes
// pkg001/mod012/file01234.js.
void make_tree(const fs::path& root, int files) {
  const int per_folder = 100;
  for (int i = 0; i < files; ++i) {
    const fs::path folder =
        root / fmt::format("pkg{:03}", i / per_folder / 10) / fmt::format("mod{:03}", i / per_folder);
    // Files come in order, so the first of each hundred creates the folder for the rest.
    if (i % per_folder == 0) {
      fs::create_directories(folder);
    }
    // Sizes range from 200 to 3999 bytes; file 1 gets 200 + 7919 % 3800 = 519. The product is an
    // `int` and would overflow above i = 271181, far beyond the 20000 files used.
    const std::size_t size = 200 + static_cast<std::size_t>((i * 7919) % 3800);
    util::write_file(folder / fmt::format("file{:05}.js", i), text_file(size, static_cast<std::uint64_t>(i))).value();
    // Gives some files an execute bit, so that an unpacker which drops modes is caught by
    // `same_tree`.
    if (i % 7 == 0) {
      fs::permissions(folder / fmt::format("file{:05}.js", i), fs::perms::owner_exec, fs::perm_options::add);
    }
  }
}

// Throws unless the two trees hold the same names, contents and permission bits.
void same_tree(const fs::path& a, const fs::path& b) {
  // `diff` exits non-zero on any difference, which `sh` turns into a throw. It does not compare
  // permission bits; the listings below do.
  sh(fmt::format("diff -r '{}' '{}'", a.string(), b.string()));
  const auto listing = [](const fs::path& root) {
    // Prints relative path, type, mode and size. `find` gives no fixed order, so the lines are
    // sorted, bytewise to be independent of the locale.
    return sh(fmt::format("cd '{}' && find . -printf '%P %y %m %s\\n' | LC_ALL=C sort", root.string()));
  };
  if (listing(a) != listing(b)) {
    throw std::runtime_error(fmt::format("{} and {} differ in names, types or modes", a.string(), b.string()));
  }
}

void bench_unpack(const fs::path& work, int rounds, const fs::path& tree, int files) {
  const fs::path tarball = work / "tree.tar.gz";
  // Packs the contents of the tree and not its folder, so that unpacking into an empty folder
  // gives a tree that compares directly.
  sh(fmt::format("tar czf '{}' -C '{}' .", tarball.string(), tree.string()));

  const fs::path ours = work / "ours-tree";
  const fs::path tools = work / "tools-tree";
  auto reset = [&] {
    fs::remove_all(ours);
    fs::remove_all(tools);
    sh("sync");
  };
  // Carries the byte count from the floor's run to its check.
  std::string inflated;
  measure(
      fmt::format("unpack a tar.gz of {} files", files), rounds,
      {
          {"launcher (extract_tar_gz)", reset,
           [&] { value_or_throw(install::download::extract_tar_gz(tarball, ours)); }, [&] { same_tree(ours, tree); }},
          {"tar xzf", reset,
           [&] { sh(fmt::format("mkdir -p '{0}' && tar xzf '{1}' -C '{0}'", tools.string(), tarball.string())); },
           [&] { same_tree(tools, tree); }},
          {"gzip -dc > /dev/null (floor)", reset,
           [&] { inflated = sh(fmt::format("gzip -dc '{}' | wc -c", tarball.string())); },
           [&] {
             // The pipeline's status is that of `wc`, so a `gzip` that wrote nothing would go
             // unnoticed without this test.
             if (std::stoull(inflated) == 0) {
               throw std::runtime_error("gzip -dc gave nothing");
             }
           }},
      });
  reset();
}

void bench_zip(const fs::path& work, int rounds, const install::layout::Suite& suite, const fs::path& tree, int files) {
  const fs::path tools = work / "tools.zip";
  const fs::path store = work / "store.zip";
  // The archive's path is known only once `archive_app` returns it, so the run stores it here for
  // the check.
  fs::path ours;
  auto reset = [&] {
    fs::remove_all(suite.backups_dir());
    fs::remove(tools);
    fs::remove(store);
    sh("sync");
  };
  // `unzip -t` reads every entry and compares its CRC without writing files.
  auto tested = [&](const fs::path& zip) { sh(fmt::format("unzip -tq '{}' >/dev/null", zip.string())); };
  // Lives outside the lambdas, so that the costly full comparison happens in the first round only.
  bool round_tripped = false;
  measure(fmt::format("ZIP {} files with Deflate 6", files), rounds,
          {
              {"launcher (archive_app)", reset,
               [&] {
                 // The name must be the one `main` passes to `app_dir` when it builds the tree;
                 // otherwise the sides would not pack the same files.
                 ours = value_or_throw(
                     install::archive::archive_app(suite, "pelto-bench", "1.0.0", "2026-01-01T00-00-00Z"));
               },
               [&] {
                 tested(ours);
                 if (!round_tripped) {
                   // Once: the archive unpacked by another reader is the tree again.
                   const fs::path back = work / "unzipped";
                   fs::remove_all(back);
                   sh(fmt::format("mkdir -p '{0}' && cd '{0}' && unzip -q '{1}'", back.string(), ours.string()));
                   same_tree(back, tree);
                   fs::remove_all(back);
                   round_tripped = true;
                 }
               }},
              {"zip -r -6", reset,
               [&] { sh(fmt::format("cd '{}' && zip -r -6 -q '{}' .", tree.string(), tools.string())); },
               [&] { tested(tools); }},
              {"zip -r -0 (store only, floor)", reset,
               [&] { sh(fmt::format("cd '{}' && zip -r -0 -q '{}' .", tree.string(), store.string())); },
               [&] { tested(store); }},
          });
  reset();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int rounds = 7;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      // At least one round, since `median` needs a value; text that is no number counts as 0 and
      // so becomes 1. A flag without its value falls through to the usage message.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      fmt::print(stderr, "usage: {} [--quick] [--rounds N] [--only download|unpack|zip]\n", argv[0]);
      return 2;
    }
  }
  // `mkdtemp` replaces the X's in place, so `pattern` holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "pelto-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  ::umask(022);
  int status = 0;
  try {
    fmt::print("{} cores; rounds per measure: {}\n", std::thread::hardware_concurrency(), rounds);
    if (only.empty() || only == "download") {
      bench_download(work, rounds, quick ? (std::size_t{20} << 20) : (std::size_t{200} << 20));
    }
    if (only.empty() || only == "unpack" || only == "zip") {
      const int files = quick ? 2000 : 20000;
      fmt::print("preparing a tree of {} small files...\n", files);
      const install::layout::Suite suite{work / "suite"};
      // One tree serves both measures. It sits where the suite keeps this app, so `archive_app`
      // finds it while `tar` and `zip` get it as a plain path.
      const fs::path tree = suite.app_dir("pelto-bench");
      make_tree(tree, files);
      if (only.empty() || only == "unpack") {
        bench_unpack(work, rounds, tree, files);
      }
      if (only.empty() || only == "zip") {
        bench_zip(work, rounds, suite, tree, files);
      }
    }
  } catch (const std::exception& e) {
    // Everything thrown by a tool, a run or a check ends up here, after unwinding has stopped the
    // server, so the folder below is still removed.
    fmt::print(stderr, "bench failed: {}\n", e.what());
    status = 1;
  }
  // With an error code, a failed removal neither throws nor changes the exit status.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
