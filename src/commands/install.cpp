/*
 * Turns a request from the UI into a finished install or a saved file. The three long bodies first
 * arrange for their cancel flag to be cleared, and write to the log only once the data root is
 * known, so an earlier refusal leaves no log line. They share `progress_emitter` and pass their
 * flag down to the download, which is how `cancel_install` reaches them from another thread.
 * Saving a file chains `Candidates`, `create_part_file` and `keep_new`: pick a free name, download
 * under a temporary one, move it into place, and pick again when the name was taken meanwhile.
 */
#include "commands/install.h"
#include "commands/install_detail.h"

#include "commands/common.h"
#include "commands/environment.h"
#include "commands/lifecycle.h"
#include "commands/suite.h"
#include "install/effects.h"
#include "install/log.h"
#include "install/logged.h"
#include "install/runtime.h"
#include "install/settings.h"
#include "services/supervise.h"
#include "services/supervise/supervised_apps.h"
#include "util/temp_file.h"
#include "util/text.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace commands {

namespace {

namespace fs = std::filesystem;
using install::layout::Suite;

// In bytes, measured after trimming and before a number is added, so a saved name can be somewhat
// longer: 120 bytes become 124 with "-999".
constexpr std::size_t kMaxFileName = 120;
// Bounds both the numbered final names and the numbered temporary names.
constexpr int kLastNumber = 999;
constexpr std::string_view kProgressEvent = "download-progress";

// True when something, of any kind, is at `path`.
bool taken(const fs::path& path) {
  // `lstat` does not follow links, so a link whose target is gone still counts as taken. Any
  // failure counts as free; that is only a first guess, since `keep_new` has the last word on the
  // final name.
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
    // A search that resumes passes the number after the one that failed: when 2 was taken
    // meanwhile, `from` is 3 and lower numbers are not tried again.
    for (int n = from; n <= kLastNumber; ++n) {
      if (!taken(path(n))) {
        return n;
      }
    }
    // 1000 stands for the time-stamped name; `file_name` and `is_last` recognise it by being above
    // `kLastNumber`.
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
  // Read once per download, so number 1000 yields the same name in the log, in the move into place
  // and in the result, even when seconds pass between them.
  std::string stamp_ = unix_seconds();
};

// Creates the temporary file of a download so that no existing file is ever written over: the
// usual "{stem}.part", or "{stem}.{k}.part" when something has that name or when it is the
// destination itself (a file named "{stem}.part" is never written under its final name). The
// download writes through the descriptor of this creation, and `keep_new` puts that very file in
// place, so whatever someone puts at its name meanwhile (a link to another file, another file) is
// never written to nor saved; the folder is the user's, and only the file made here is removed.
util::Expected<util::TempFile, std::error_code> create_part_file(const fs::path& destination) {
  const fs::path usual = detail::part_path(destination);
  // For "report.zip" the tries are "report.part", "report.1.part", "report.2.part" and so on. For
  // a destination named "report.part" the usual name is the destination itself, so k starts at 1
  // with "report.1.part".
  for (int k = usual == destination ? 1 : 0; k <= kLastNumber; ++k) {
    fs::path candidate = usual;
    if (k > 0) {
      candidate.replace_filename(fmt::format("{}.{}.part", usual.stem().string(), k));
    }
    auto part = util::TempFile::create_new(std::move(candidate));
    // Only an existing file is worth another name; an error such as a missing permission would
    // repeat for each of them and is returned at once.
    if (part || part.error() != std::errc::file_exists) {
      return part;
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::string cannot_save(const fs::path& destination, std::error_code error) {
  return fmt::format("não foi possível salvar em {}: {}", util::utf8_lossy(destination.string()), error.message());
}

}  // namespace

std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress_emitter(const AppHandle& app,
                                                                                  std::string platform) {
  // Captures the sink and the name by value, not `app`, so the callback does not depend on the
  // caller's references staying alive.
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
                                                                                 const CancelFlag& flag) {
  const auto& plan = request.plan;
  const ClearOnDrop clear(app.cancel_flags, plan.app, flag);
  const Suite suite = TRY(commands::suite());
  // Held in a named local so that the pause lasts past the `set_desired` call below; an unnamed
  // temporary would end it on this line.
  const auto pause = app.maintenance.pause(plan.app);
  install::log::write(suite, fmt::format("install_release {} {} -> {} ({} passos)", plan.app,
                                         plan.from_version.value_or("nada"), plan.to_version, plan.steps.size()));
  if (auto ensured = suite.ensure(); !ensured) {
    std::string text = common::system_text(ensured.error());
    install::log::write(suite, fmt::format("  suite.ensure FALHOU: {}", text));
    return std::unexpected(std::move(text));
  }
  // Runs after `suite.ensure`, which creates the folders, and before the plan: a failure here
  // returns with no step of the plan started.
  if (auto prepared = ensure_app_environment(suite, plan.app); !prepared) {
    install::log::write(suite, fmt::format("  ensure_app_environment FALHOU: {}", prepared.error()));
    return std::unexpected(std::move(prepared.error()));
  }

  auto effects = std::make_unique<install::effects::RealEffects>(
      suite, std::make_shared<supervise::SupervisedApps>(),
      install::download::ArtifactSpec{request.url, request.sha256, request.signature, app.artifact_public_key},
      request.release_id, progress_emitter(app, plan.app), flag);
  // Takes ownership of the real effects, so the plan reaches them only through the logging layer.
  install::log::Logged logged(std::move(effects), suite);
  auto outcome = install::executor::run(plan, logged);
  install::log::write(suite, fmt::format("install_release {} terminou em {}{}", plan.app,
                                         install::executor::status_log_name(outcome.status),
                                         outcome.error ? fmt::format(" — {}", *outcome.error) : std::string()));
  // Asks whether the app runs now instead of looking at the outcome, so an app that runs after a
  // failed or rolled-back install is recorded too. When it does not run, the earlier record stays
  // as it was. The name is checked first because `status` is asked only about valid names.
  if (install::valid_app_name(plan.app) && supervise::status(suite, plan.app)) {
    set_desired(suite, plan.app, true);
  }
  return outcome;
}

util::Expected<void, std::string> install_runtime_blocking(const AppHandle& app, const std::string& platform,
                                                           const RuntimeRequest& request, const CancelFlag& flag) {
  const ClearOnDrop clear(app.cancel_flags, platform, flag);
  const install::runtime::Runtime* runtime = nullptr;
  for (const auto* candidate : install::runtime::ALL) {
    // Matches the package name in `artifact`, which is separate from the folder name in `dir`. A
    // name that matches no entry leaves the pointer null and ends the command before the data root
    // is looked up.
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
    std::string text = common::system_text(ensured.error());
    install::log::write(suite, fmt::format("  suite.ensure FALHOU: {}", text));
    return std::unexpected(std::move(text));
  }
  const install::download::Progress progress{progress_emitter(app, platform), flag};
  auto installed = install::runtime::install(
      suite, *runtime,
      install::download::ArtifactSpec{request.url, request.sha256, request.signature, app.artifact_public_key},
      request.version, request.release_id, progress);
  if (!installed) {
    std::string text = installed.error().display();
    install::log::write(suite, fmt::format("  {} FALHOU: {}", platform, text));
    return std::unexpected(std::move(text));
  }
  install::log::write(suite, fmt::format("  {} instalado", platform));
  return {};
}

util::Expected<SavedArtifact, std::string> download_artifact_blocking(const AppHandle& app,
                                                                      const ArtifactRequest& request,
                                                                      const CancelFlag& flag) {
  const ClearOnDrop clear(app.cancel_flags, request.platform, flag);
  if (!install::valid_app_name(request.platform)) {
    return std::unexpected(install::InstallError(install::InstallError::InvalidApp{request.platform}).display());
  }
  // The accepted characters do not include a slash, so the name stays a single component inside
  // the chosen folder.
  const auto name = detail::checked_file_name(request.file_name);
  if (!name) {
    return std::unexpected(fmt::format("nome de arquivo inválido: {}", request.file_name));
  }
  std::error_code ec;
  if (!fs::is_directory(request.directory, ec)) {
    return std::unexpected(fmt::format("a pasta {} não existe", request.directory));
  }
  const Candidates candidates(fs::path(request.directory), *name);
  // Nothing is reserved by this choice: it names the temporary file and the log line, and the loop
  // after the download may move on to another number.
  int chosen = candidates.first_free(0);
  const Suite suite = TRY(commands::suite());
  const std::string& platform = request.platform;
  install::log::write(suite, fmt::format("download_artifact {} -> {}", platform, candidates.path(chosen).string()));

  // The temporary name comes from the first choice and stays the same even when the final name
  // changes later.
  auto part = create_part_file(candidates.path(chosen));
  if (!part) {
    std::string text =
        fmt::format("não foi possível salvar em {}: {}", candidates.path(chosen).string(), part.error().message());
    install::log::write(suite, fmt::format("download_artifact {} FALHOU: {}", platform, text));
    return std::unexpected(std::move(text));
  }
  const install::download::Progress progress{progress_emitter(app, platform), flag};
  // Holds two answers: whether the download succeeded, and, inside, whether it came without a
  // signature. `!unsigned_download` tests the first and `*unsigned_download` reads the second.
  const auto unsigned_download = install::download::download_checked(
      install::download::ArtifactSpec{request.url, request.sha256, request.signature, app.artifact_public_key},
      part->fd(), progress);
  if (!unsigned_download) {
    std::string text = unsigned_download.error().display();
    install::log::write(suite, fmt::format("download_artifact {} FALHOU: {}", platform, text));
    return std::unexpected(std::move(text));
  }

  // The name was free a moment ago; whatever came there since is left alone and the next free
  // name is taken.
  for (;;) {
    const auto kept = part->keep_new(candidates.path(chosen));
    if (kept) {
      break;
    }
    // Gives up on an error that another name would not cure, and on the time-stamped name, which
    // has no successor. Otherwise `chosen` grows with each round, so the loop ends at 1000 at the
    // latest. With "report.zip" taken during the download, the next try is "report-1.zip" if that
    // is free.
    if (kept.error() != std::errc::file_exists || candidates.is_last(chosen)) {
      return std::unexpected(cannot_save(candidates.path(chosen), kept.error()));
    }
    chosen = candidates.first_free(chosen + 1);
  }
  const fs::path destination = candidates.path(chosen);

  {
    // Taken before the load and held through the save, so that a change another holder of the
    // guard makes in between is not overwritten with old values.
    const auto guard = install::settings::write_guard();
    auto settings = install::settings::Settings::load(suite);
    settings.last_download_dir = request.directory;
    // The result is dropped on purpose: the file is already in place, and a folder that could not
    // be remembered must not turn the download into an error.
    static_cast<void>(install::settings::Settings::save(settings, suite));
    install::log::write(suite, fmt::format("download_artifact {} salvo em {}", platform, destination.string()));
  }
  // The name returned is the one finally used, which can differ from the requested one. The last
  // field is the negated flag, so it is true when a signature came with the file.
  return SavedArtifact{destination.string(), candidates.file_name(chosen), !*unsigned_download};
}

util::Expected<void, std::string> cancel_install(const AppHandle& app, std::string_view platform) {
  // A handle without a registry can have nothing registered, so it gets the same answer as an
  // unknown name.
  if (!app.cancel_flags) {
    return std::unexpected(fmt::format("nenhuma instalação de {} em andamento", platform));
  }
  return app.cancel_flags->cancel(platform);
}

namespace detail {

std::optional<std::string> checked_file_name(std::string_view file_name) {
  const std::string_view name = util::trim(file_name);
  // Refusing a leading dot rules out hidden files as well as "." and "..", and leaves
  // `numbered_name` and `part_path` a stem that is not empty.
  if (name.empty() || name.size() > kMaxFileName || name.front() == '.') {
    return std::nullopt;
  }
  // Explicit ASCII ranges do not depend on the locale; inner spaces, slashes and each byte of an
  // accented letter are refused. " report.zip " passes as "report.zip", while "my report.zip" does
  // not.
  for (const char c : name) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) {
      return std::nullopt;
    }
  }
  return std::string(name);
}

// Splits at the last dot so the extension survives: "app.tar.gz" with "2" gives "app.tar-2.gz",
// and "README" gives "README-2".
std::string numbered_name(std::string_view name, std::string_view number) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return fmt::format("{}-{}", name, number);
  }
  return fmt::format("{}-{}.{}", name.substr(0, dot), number, name.substr(dot + 1));
}

// Replaces what follows the last dot: "app.tar.gz" gives "app.tar.part", "README" gives
// "README.part". Different destinations can share a result, as "report.zip" and "report.pdf" do,
// and "report.part" maps to itself; `create_part_file` resolves both cases by numbering.
fs::path part_path(const fs::path& destination) {
  fs::path part = destination;
  const std::string name = destination.filename().string();
  const auto dot = name.rfind('.');
  part.replace_filename(dot == std::string::npos ? name + ".part" : name.substr(0, dot) + ".part");
  return part;
}

}  // namespace detail

}  // namespace commands
