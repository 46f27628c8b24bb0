// Download + SHA-256 + signature, tar.gz unpacking and ZIP archiving, each timed against
// the command-line tools doing the same work on the same data in the same run.
//
//   build/bench/install_bench [--quick]
//
// Needs curl, sha256sum, minisign, tar and zip on PATH. Prints one line per measure and
// the ratio launcher/tools (below 1.0: the launcher is faster).

#include "install/archive.h"
#include "install/download.h"
#include "install/process.h"
#include "util/files.h"
#include "util/text.h"

#include <httplib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs `script` with /bin/sh and fails loudly on a non-zero status.
void sh(const std::string& script) {
  auto out = install::process::run_with_options("/bin/sh", {"-c", script}, {}, 600000);
  if (out) {
    out = install::process::require_success("sh", std::move(*out));
  }
  if (!out) {
    throw std::runtime_error(script + ": " + out.error().display());
  }
}

template <class T>
T value_or_throw(install::Result<T> result) {
  if (!result) {
    throw std::runtime_error(result.error().display());
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

struct Timings {
  double ours = 1e300;
  double tools = 1e300;
};

// Best of `rounds` timings of each side, the two sides taking turns so that both see the
// same state of the machine; `reset` runs before every timing.
Timings compare(int rounds, const std::function<void()>& reset, const std::function<void()>& ours,
                const std::function<void()>& tools) {
  auto time = [&](const std::function<void()>& work) {
    reset();
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  Timings best;
  for (int i = 0; i < rounds; ++i) {
    best.ours = std::min(best.ours, time(ours));
    best.tools = std::min(best.tools, time(tools));
  }
  return best;
}

void report(const std::string& what, const Timings& t) {
  fmt::print("{:<44} launcher {:7.3f} s   tools {:7.3f} s   ratio {:.2f}\n", what, t.ours, t.tools, t.ours / t.tools);
}

// Fast, reproducible filler that gzip and Deflate cannot shrink much.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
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
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    out += words[(x >> 33) % 12];
  }
  out.resize(size);
  return out;
}

void bench_download(const fs::path& work, int rounds, std::size_t size) {
  fmt::print("preparing a {} MB artifact...\n", size >> 20);
  const std::string body = noise(size, 1);
  const fs::path source = work / "artifact.bin";
  util::write_file(source, body).value();
  sh(
      fmt::format("cd '{}' && minisign -G -W -f -p key.pub -s key.sec >/dev/null && "
                  "minisign -S -s key.sec -m artifact.bin -x artifact.minisig >/dev/null",
                  work.string()));
  const std::string pub = util::read_file(work / "key.pub").value();
  const std::string public_key(util::trim(pub.substr(pub.find('\n') + 1)));
  const install::download::ArtifactSpec artifact{"", value_or_throw(install::verify::sha256_file(source)),
                                             util::read_file(work / "artifact.minisig").value()};

  httplib::Server server;
  server.Get("/artifact.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset, std::min<size_t>(length, 1 << 20));
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/artifact.bin", port);

  install::download::ArtifactSpec ours_spec = artifact;
  ours_spec.url = url;
  const fs::path ours_dest = work / "ours.bin";
  const fs::path tools_dest = work / "tools.bin";
  const install::download::Progress progress{nullptr, nullptr};
  auto clean = [&] {
    fs::remove(ours_dest);
    fs::remove(tools_dest);
    sh("sync");
  };
  const Timings timings = compare(
      rounds, clean,
      [&] { value_or_throw(install::download::download_verified(ours_spec, ours_dest, progress, public_key)); },
      [&] {
        sh(
            fmt::format("curl -sS --noproxy '*' -o '{0}' '{1}' && sha256sum '{0}' >/dev/null && "
                        "minisign -q -V -p '{2}' -m '{0}' -x '{3}'",
                        tools_dest.string(), url, (work / "key.pub").string(), (work / "artifact.minisig").string()));
      });
  server.stop();
  thread.join();
  clean();
  report("download + SHA-256 + signature (curl)", timings);
}

void make_tree(const fs::path& root, int files) {
  const int per_folder = 100;
  for (int i = 0; i < files; ++i) {
    const fs::path folder =
        root / fmt::format("pkg{:03}", i / per_folder / 10) / fmt::format("mod{:03}", i / per_folder);
    if (i % per_folder == 0) {
      fs::create_directories(folder);
    }
    const std::size_t size = 200 + static_cast<std::size_t>((i * 7919) % 3800);
    util::write_file(folder / fmt::format("file{:05}.js", i), text_file(size, static_cast<std::uint64_t>(i))).value();
  }
}

void bench_unpack_and_archive(const fs::path& work, int rounds, int files) {
  fmt::print("preparing a tree of {} small files...\n", files);
  const install::layout::Suite suite{work / "suite"};
  const fs::path tree = suite.app_dir("pelto-bench");
  make_tree(tree, files);
  const fs::path tarball = work / "tree.tar.gz";
  sh(fmt::format("tar czf '{}' -C '{}' .", tarball.string(), tree.string()));

  const fs::path ours_dest = work / "ours-tree";
  const fs::path tools_dest = work / "tools-tree";
  auto clean_trees = [&] {
    fs::remove_all(ours_dest);
    fs::remove_all(tools_dest);
    sh("sync");
  };
  const Timings unpack = compare(
      rounds, clean_trees, [&] { value_or_throw(install::download::extract_tar_gz(tarball, ours_dest)); },
      [&] { sh(fmt::format("mkdir -p '{0}' && tar xzf '{1}' -C '{0}'", tools_dest.string(), tarball.string())); });
  clean_trees();
  report(fmt::format("unpack tar.gz of {} files (tar xzf)", files), unpack);

  const fs::path tools_zip = work / "tools.zip";
  auto clean_zips = [&] {
    fs::remove_all(suite.backups_dir());
    fs::remove(tools_zip);
  };
  const Timings zip = compare(
      rounds, clean_zips,
      [&] { value_or_throw(install::archive::archive_app(suite, "pelto-bench", "1.0.0", "2026-01-01T00-00-00Z")); },
      [&] { sh(fmt::format("cd '{}' && zip -r -6 -q '{}' .", tree.string(), tools_zip.string())); });
  clean_zips();
  report(fmt::format("archive {} files to ZIP (zip -r -6)", files), zip);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  std::string pattern = (fs::temp_directory_path() / "pelto-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  int status = 0;
  try {
    const int rounds = quick ? 1 : 5;
    bench_download(work, rounds, quick ? (std::size_t{20} << 20) : (std::size_t{200} << 20));
    bench_unpack_and_archive(work, rounds, quick ? 2000 : 20000);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench failed: {}\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
