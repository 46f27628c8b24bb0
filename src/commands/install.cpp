#include "commands/install.h"

#include "commands/environment.h"
#include "commands/lifecycle.h"
#include "commands/suite.h"
#include "install/effects.h"
#include "install/log.h"
#include "install/logged.h"
#include "install/runtime.h"
#include "install/settings.h"
#include "supervise.h"
#include "supervise/supervised_apps.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/text.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace commands {

namespace {

namespace fs = std::filesystem;
using install::layout::Suite;

constexpr std::size_t kMaxFileName = 120;
constexpr int kLastNumber = 999;
constexpr std::string_view kProgressEvent = "download-progress";

std::string system_text(const install::InstallError& error) {
  if (error.is<install::InstallError::Io>()) {
    return error.as<install::InstallError::Io>().message;
  }
  return error.display();
}

// True when something, of any kind, is at `path`.
bool taken(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string unix_seconds() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The candidate names of a download, in the order they are tried: the name, "-1" … "-999",
// then the time-stamped one.
class Candidates {
 public:
  Candidates(fs::path folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

  // The first candidate from `from` on at whose path nothing is; the time-stamped one (not
  // tested) once the numbers are used up.
  int first_free(int from) const {
    for (int n = from; n <= kLastNumber; ++n) {
      if (!taken(path(n))) {
        return n;
      }
    }
    return kLastNumber + 1;
  }

  std::string file_name(int n) const {
    if (n == 0) {
      return name_;
    }
    if (n > kLastNumber) {
      return detail::numbered_name(name_, stamp_);
    }
    return detail::numbered_name(name_, std::to_string(n));
  }

  fs::path path(int n) const { return folder_ / file_name(n); }

  bool is_last(int n) const { return n > kLastNumber; }

 private:
  fs::path folder_;
  std::string name_;
  std::string stamp_ = unix_seconds();
};

// The temporary file of a download, created here so that no existing file is ever written
// over: the usual "{stem}.part", or "{stem}.{k}.part" when a file of that name exists.
// Removed on destruction unless it was moved into place, and only while the name still holds
// the file made here (the download removes it by name on its own failures, and the folder is
// the user's).
class PartFile {
 public:
  static util::Expected<PartFile, std::string> create(const fs::path& destination) {
    const fs::path usual = detail::part_path(destination);
    for (int k = 0; k <= kLastNumber; ++k) {
      fs::path candidate = usual;
      if (k > 0) {
        candidate.replace_filename(fmt::format("{}.{}.part", usual.stem().string(), k));
      }
      const util::UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd) {
        if (errno == EEXIST) {
          continue;
        }
        return std::unexpected(std::string(std::strerror(errno)));
      }
      struct stat info {};
      if (::fstat(fd.get(), &info) != 0) {
        const int error = errno;
        ::unlink(candidate.c_str());
        return std::unexpected(std::string(std::strerror(error)));
      }
      return PartFile(std::move(candidate), info.st_dev, info.st_ino);
    }
    return std::unexpected(std::string(std::strerror(EEXIST)));
  }

  PartFile(PartFile&& other) noexcept
      : path_(std::move(other.path_)),
        device_(other.device_),
        inode_(other.inode_),
        armed_(std::exchange(other.armed_, false)) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    struct stat info {};
    if (armed_ && ::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }

  const fs::path& path() const { return path_; }
  // The file was moved away: nothing is left to remove.
  void kept() { armed_ = false; }

 private:
  PartFile(fs::path path, dev_t device, ino_t inode) : path_(std::move(path)), device_(device), inode_(inode) {}
  fs::path path_;
  dev_t device_;
  ino_t inode_;
  bool armed_ = true;
};

// Moves `from` to `to` unless something is at `to` (EEXIST then). File systems without an
// exclusive rename get a hard link and an unlink, and as a last resort a test and a rename.
int move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return errno;
  }
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) {
    return errno;
  }
  if (taken(to)) {
    return EEXIST;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string cannot_save(const fs::path& destination, int error) {
  return fmt::format("não foi possível salvar em {}: {}", util::utf8_lossy(destination.string()), std::strerror(error));
}

}  // namespace

std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress_emitter(const AppHandle& app,
                                                                                  std::string platform) {
  return [events = app.events, platform = std::move(platform)](std::uint64_t downloaded,
                                                               std::optional<std::uint64_t> total) {
    if (!events) {
      return;
    }
    try {
      events->emit(kProgressEvent, DownloadProgress{platform, downloaded, total}.to_json());
    } catch (...) {
      // A lost progress event changes nothing of the download.
    }
  };
}

util::Expected<install::executor::Outcome, std::string> install_release_blocking(const AppHandle& app,
                                                                                 const InstallRequest& request,
                                                                                 CancelFlag flag,
                                                                                 std::string_view public_key) {
  const auto& plan = request.plan;
  const ClearOnDrop clear(app.cancel_flags, plan.app, flag);
  const Suite suite = TRY(commands::suite());
  const auto pause = app.maintenance.pause(plan.app);
  install::log::write(suite, fmt::format("install_release {} {} -> {} ({} passos)", plan.app,
                                         plan.from_version.value_or("nada"), plan.to_version, plan.steps.size()));
  if (auto ensured = suite.ensure(); !ensured) {
    std::string text = system_text(ensured.error());
    install::log::write(suite, fmt::format("  suite.ensure FALHOU: {}", text));
    return std::unexpected(std::move(text));
  }
  if (auto prepared = ensure_app_environment(suite, plan.app); !prepared) {
    install::log::write(suite, fmt::format("  ensure_app_environment FALHOU: {}", prepared.error()));
    return std::unexpected(std::move(prepared.error()));
  }

  auto effects = std::make_unique<install::effects::RealEffects>(
      suite, std::make_shared<supervise::SupervisedApps>(),
      install::download::ArtifactSpec{request.url, request.sha256, request.signature}, request.release_id,
      progress_emitter(app, plan.app), flag, std::string(public_key));
  install::log::Logged logged(std::move(effects), suite);
  auto outcome = install::executor::run(plan, logged);
  install::log::write(suite, fmt::format("install_release {} terminou em {}{}", plan.app,
                                         install::executor::status_log_name(outcome.status),
                                         outcome.error ? fmt::format(" — {}", *outcome.error) : std::string()));
  if (install::valid_app_name(plan.app) && supervise::status(suite, plan.app)) {
    set_desired(suite, plan.app, true);
  }
  return outcome;
}

util::Expected<void, std::string> install_runtime_blocking(const AppHandle& app, const std::string& platform,
                                                           const RuntimeRequest& request, CancelFlag flag,
                                                           std::string_view public_key) {
  const ClearOnDrop clear(app.cancel_flags, platform, flag);
  const install::runtime::Runtime* runtime = nullptr;
  for (const auto* candidate : install::runtime::ALL) {
    if (candidate->artifact == platform) {
      runtime = candidate;
    }
  }
  if (runtime == nullptr) {
    return std::unexpected(fmt::format("{} não é um runtime conhecido", platform));
  }
  const Suite suite = TRY(commands::suite());
  install::log::write(suite, fmt::format("install_runtime {} {}", platform, request.version));
  if (auto ensured = suite.ensure(); !ensured) {
    std::string text = system_text(ensured.error());
    install::log::write(suite, fmt::format("  suite.ensure FALHOU: {}", text));
    return std::unexpected(std::move(text));
  }
  const install::download::Progress progress{progress_emitter(app, platform), flag};
  auto installed = install::runtime::install(
      suite, *runtime, install::download::ArtifactSpec{request.url, request.sha256, request.signature}, request.version,
      request.release_id, progress, public_key);
  if (!installed) {
    std::string text = installed.error().display();
    install::log::write(suite, fmt::format("  {} FALHOU: {}", platform, text));
    return std::unexpected(std::move(text));
  }
  install::log::write(suite, fmt::format("  {} instalado", platform));
  return {};
}

util::Expected<SavedArtifact, std::string> download_artifact_blocking(const AppHandle& app,
                                                                      const ArtifactRequest& request, CancelFlag flag,
                                                                      std::string_view public_key) {
  const ClearOnDrop clear(app.cancel_flags, request.platform, flag);
  if (!install::valid_app_name(request.platform)) {
    return std::unexpected(install::InstallError(install::InstallError::InvalidApp{request.platform}).display());
  }
  const auto name = detail::checked_file_name(request.file_name);
  if (!name) {
    return std::unexpected(fmt::format("nome de arquivo inválido: {}", request.file_name));
  }
  std::error_code ec;
  if (!fs::is_directory(request.directory, ec)) {
    return std::unexpected(fmt::format("a pasta {} não existe", request.directory));
  }
  const Candidates candidates(fs::path(request.directory), *name);
  int chosen = candidates.first_free(0);
  const Suite suite = TRY(commands::suite());
  const std::string& platform = request.platform;
  install::log::write(suite, fmt::format("download_artifact {} -> {}", platform, candidates.path(chosen).string()));

  auto part = PartFile::create(candidates.path(chosen));
  if (!part) {
    std::string text = fmt::format("não foi possível salvar em {}: {}", candidates.path(chosen).string(), part.error());
    install::log::write(suite, fmt::format("download_artifact {} FALHOU: {}", platform, text));
    return std::unexpected(std::move(text));
  }
  const install::download::Progress progress{progress_emitter(app, platform), flag};
  const auto unsigned_download = install::download::download_checked(
      install::download::ArtifactSpec{request.url, request.sha256, request.signature}, part->path(), progress,
      public_key);
  if (!unsigned_download) {
    std::string text = unsigned_download.error().display();
    install::log::write(suite, fmt::format("download_artifact {} FALHOU: {}", platform, text));
    return std::unexpected(std::move(text));
  }

  // The name was free a moment ago; whatever came there since is left alone and the next free
  // name is taken.
  for (;;) {
    const int error = move_without_replacing(part->path(), candidates.path(chosen));
    if (error == 0) {
      part->kept();
      break;
    }
    if (error != EEXIST || candidates.is_last(chosen)) {
      return std::unexpected(cannot_save(candidates.path(chosen), error));
    }
    chosen = candidates.first_free(chosen + 1);
  }
  const fs::path destination = candidates.path(chosen);

  {
    const auto guard = install::settings::write_guard();
    auto settings = install::settings::Settings::load(suite);
    settings.last_download_dir = request.directory;
    static_cast<void>(install::settings::Settings::save(settings, suite));
    install::log::write(suite, fmt::format("download_artifact {} salvo em {}", platform, destination.string()));
  }
  return SavedArtifact{destination.string(), candidates.file_name(chosen), !*unsigned_download};
}

util::Expected<void, std::string> cancel_install(const AppHandle& app, std::string_view platform) {
  if (!app.cancel_flags) {
    return std::unexpected(fmt::format("nenhuma instalação de {} em andamento", platform));
  }
  return app.cancel_flags->cancel(platform);
}

namespace detail {

std::optional<std::string> checked_file_name(std::string_view file_name) {
  const std::string_view name = util::trim(file_name);
  if (name.empty() || name.size() > kMaxFileName || name.front() == '.') {
    return std::nullopt;
  }
  for (const char c : name) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) {
      return std::nullopt;
    }
  }
  return std::string(name);
}

std::string numbered_name(std::string_view name, std::string_view number) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return fmt::format("{}-{}", name, number);
  }
  return fmt::format("{}-{}.{}", name.substr(0, dot), number, name.substr(dot + 1));
}

fs::path part_path(const fs::path& destination) {
  fs::path part = destination;
  const std::string name = destination.filename().string();
  const auto dot = name.rfind('.');
  part.replace_filename(dot == std::string::npos ? name + ".part" : name.substr(0, dot) + ".part");
  return part;
}

}  // namespace detail

}  // namespace commands
