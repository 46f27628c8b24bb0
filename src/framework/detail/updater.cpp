#include "framework/detail/updater.h"

#include "signature/minisign.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/http.h"
#include "util/json.h"
#include "util/spawn.h"
#include "util/temp_file.h"
#include "util/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace framework::detail::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxPackage = std::uint64_t{1} << 30;

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool identifier_ok(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The key line of the configured public key file.
util::Expected<std::string, std::string> public_key_line(std::string_view pubkey) {
  const auto file = base64_decode(util::trim(pubkey));
  if (!file) {
    return std::unexpected(std::string("chave pública do atualizador inválida"));
  }
  const auto lines = util::split_lines(*file);
  if (lines.size() < 2 || util::trim(lines[1]).empty()) {
    return std::unexpected(std::string("chave pública do atualizador inválida"));
  }
  return std::string(util::trim(lines[1]));
}

util::Expected<util::http::Easy, std::string> handle_for(const std::string& url, const Settings& settings,
                                                         util::http::Options options) {
  if (!address_allowed(url, settings.allow_loopback_http)) {
    return std::unexpected(fmt::format("endereço de atualização recusado (só https): {}", url));
  }
  options.loopback = settings.allow_loopback_http && url.starts_with("http://");
  auto easy = TRY(util::http::Easy::create(url, options));
  // Redirects stay on https (the loopback test server may redirect to itself).
  const char* protocols = settings.allow_loopback_http ? "http,https" : "https";
  const CURLcode rc1 = curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, protocols);
  const CURLcode rc2 = curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (rc1 != CURLE_OK || rc2 != CURLE_OK) {
    return std::unexpected(easy.error_text(rc1 != CURLE_OK ? rc1 : rc2));
  }
  if (!settings.extra_ca.empty()) {
    // Takes the place of the system's bundle file; the system's certificate folder stays trusted.
    curl_blob blob{const_cast<char*>(settings.extra_ca.data()), settings.extra_ca.size(), CURL_BLOB_COPY};
    if (const CURLcode rc = curl_easy_setopt(easy.get(), CURLOPT_CAINFO_BLOB, &blob); rc != CURLE_OK) {
      return std::unexpected(easy.error_text(rc));
    }
  }
  return easy;
}

// Creates a new file that no one else has in `folder`, with exactly `mode` from its first byte.
util::Expected<util::TempFile, std::string> create_unique(const fs::path& folder, std::string_view stem, mode_t mode) {
  auto file = util::TempFile::create_unique(folder, stem, mode);
  if (!file && file.error() == std::errc::file_exists) {
    return std::unexpected(fmt::format("não foi possível criar um arquivo em {}", folder.string()));
  }
  if (!file) {
    return std::unexpected(fmt::format("{}: {}", (folder / stem).string(), file.error().message()));
  }
  return std::move(*file);
}

struct Sink {
  int fd = -1;
  std::uint64_t written = 0;
  const Progress* progress = nullptr;
  CURL* handle = nullptr;
  std::string error;
};

size_t on_package_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->written + n > kMaxPackage) {
    sink->error = fmt::format("pacote de atualização maior que {} bytes", kMaxPackage);
    return 0;
  }
  if (auto ok = util::write_all(sink->fd, std::string_view(data, n)); !ok) {
    sink->error = ok.error().message();
    return 0;
  }
  sink->written += n;
  if (*sink->progress) {
    curl_off_t length = -1;
    curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    try {
      (*sink->progress)(n,
                        length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
    } catch (...) {
      // Progress reports are best effort; the download goes on.
    }
  }
  return n;
}

util::Expected<void, std::string> verify(const fs::path& file, const std::string& signature,
                                         const std::string& pubkey) {
  const std::string key = TRY(public_key_line(pubkey));
  auto checked = signature::check_file(file, signature, key);
  if (!checked && checked.error().unreadable) {
    return std::unexpected(fmt::format("erro de arquivo: {}", checked.error().unreadable.message()));
  }
  if (!checked) {
    return std::unexpected(fmt::format("assinatura inválida: {}", checked.error().refused));
  }
  return {};
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) {
    text.remove_prefix(1);
  }
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = split(text.substr(plus + 1), '.');
    if (!std::ranges::all_of(build, identifier_ok)) {
      return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier_ok(part) || (all_digits(part) && !number(part))) {
        return std::nullopt;
      }
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) {
    return std::nullopt;
  }
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release ranks above any with one.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool x_num = all_digits(x);
    const bool y_num = all_digits(y);
    if (x_num && y_num) {
      const auto xv = number(x).value_or(0);
      const auto yv = number(y).value_or(0);
      if (xv != yv) return xv < yv ? -1 : 1;
    } else if (x_num != y_num) {
      return x_num ? -1 : 1;  // numeric identifiers rank lower
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

std::string endpoint_url(const Settings& settings) {
  std::string url = settings.endpoint;
  auto replace = [&url](std::string_view from, std::string_view to) {
    for (auto at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size())) {
      url.replace(at, from.size(), to);
    }
  };
  replace("{{target}}", settings.target);
  replace("{{current_version}}", settings.current_version);
  return url;
}

bool address_allowed(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with("https://")) {
    return url.size() > 8;
  }
  return allow_loopback_http && util::http::is_loopback_url(url, util::http::LoopbackScheme::kHttp);
}

util::Expected<std::optional<Offer>, std::string> check(const Settings& settings) {
  const auto current = parse_version(settings.current_version);
  if (!current) {
    return std::unexpected(fmt::format("versão atual inválida: {}", settings.current_version));
  }
  const std::string url = endpoint_url(settings);
  auto easy = TRY(handle_for(url, settings, util::http::Options{}));
  TRY(easy.set_headers({"Accept: application/json"}));
  std::string body;
  auto on_body = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* out = static_cast<std::string*>(user);
    if (out->size() + size * count > (std::size_t{1} << 20)) {
      return 0;
    }
    out->append(data, size * count);
    return size * count;
  };
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(easy.get());
  if (rc != CURLE_OK) {
    return std::unexpected(fmt::format("falha ao consultar atualizações: {}", easy.error_text(rc)));
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status == 204) {
    return std::optional<Offer>();
  }
  if (status != 200) {
    return std::unexpected(fmt::format("servidor de atualização respondeu {}", util::http::status_text(status)));
  }
  auto parsed = util::json::parse_strict(body);
  if (!parsed) {
    return std::unexpected(fmt::format("resposta de atualização ilegível: {}", parsed.error()));
  }
  auto unreadable = [](const std::string& why) {
    return std::unexpected(fmt::format("resposta de atualização ilegível: {}", why));
  };
  auto fields = util::json::Fields::of(*parsed);
  if (!fields) return unreadable(fields.error());
  Offer offer;
  auto version = fields->string("version");
  auto package = fields->string("url");
  auto signature = fields->string("signature");
  auto notes = fields->optional_string("notes");
  auto date = fields->optional_string("pub_date");
  if (!version) return unreadable(version.error());
  if (!package) return unreadable(package.error());
  if (!signature) return unreadable(signature.error());
  if (!notes) return unreadable(notes.error());
  if (!date) return unreadable(date.error());
  const auto offered = parse_version(*version);
  if (!offered) {
    return std::unexpected(fmt::format("versão inválida na resposta de atualização: {}", *version));
  }
  if (compare(*offered, *current) <= 0) {
    return std::optional<Offer>();
  }
  const auto signature_text = base64_decode(*signature);
  if (!signature_text) {
    return unreadable("assinatura não está em base64");
  }
  offer.version = *version;
  offer.url = *package;
  offer.signature = *signature_text;
  offer.body = *notes;
  offer.date = *date;
  return std::optional<Offer>(std::move(offer));
}

std::string Downloaded::readable_path() const { return fmt::format("/proc/self/fd/{}", fd_.get()); }

namespace {

// The start of the names of the updater's temporary files: downloads in the temporary folder,
// and new programs beside the one they replace (".pelto-launcher.update-").
constexpr std::string_view kDownloadStem = ".pelto-update-";
std::string copy_stem(const fs::path& executable) { return "." + executable.filename().string() + ".update-"; }

// Removes the files of `folder` whose name starts with `stem` that an update interrupted by the
// end of its process left: regular files of this user, which no process holds locked (an
// update at work holds its file locked until it is renamed into place). Anything else there
// (links, folders, other users' files) is left alone. Best effort: errors are ignored.
void remove_leftovers(const fs::path& folder, std::string_view stem) noexcept {
  try {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (!path.filename().string().starts_with(stem)) {
        continue;
      }
      util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened {};
      struct stat named {};
      if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() ||
          ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        continue;
      }
      // Only while the name still holds the file that was looked at.
      if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        ::unlink(path.c_str());
      }
    }
  } catch (...) {
    // Out of memory while listing: the leftovers wait for the next time.
  }
}

// A new program's file beside the one it replaces, and the lock that marks it as the file of an
// update at work.
struct LockedCopy {
  util::TempFile file;
  // The lock belongs to the open file, which this duplicate keeps open after `keep` closes the
  // file's own descriptor: held until the file is renamed into place and beyond.
  util::UniqueFd lock;
};

// Creates a new program's file in `folder` and locks it. Another launcher's clean-up may find
// the file between its creation and the lock, take it for the leftover of an interrupted update
// and remove it: once the lock is held the name must still hold the file made here, else the
// file goes and another name is tried. With the lock held and the name checked, another
// launcher's clean-up leaves the file alone. The file is this user's alone (0700) until it is
// proven: another user who may read the folder can neither open it nor, by holding a lock on it,
// keep this lock waiting.
util::Expected<LockedCopy, std::string> create_locked(const fs::path& folder, std::string_view stem) {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto file = TRY(create_unique(folder, stem, 0700));
    util::UniqueFd lock(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
      return std::unexpected(fmt::format("{}: {}", file.path().string(), util::last_error().message()));
    }
    if (file.still_ours()) {
      return LockedCopy{std::move(file), std::move(lock)};
    }
  }
  return std::unexpected(
      fmt::format("não foi possível criar um arquivo em {}: outro processo o removeu em cada uma de {} tentativas",
                  folder.string(), kAttempts));
}

// The folder into which the system's package installs the program.
constexpr std::string_view kPackageFolder = "/usr/lib/pelto-launcher";

// True when dpkg lists `program` among the files of an installed package. Asks dpkg-query, the
// reader of dpkg's own database; a system without it, or a query that has not answered within
// a few seconds, counts as no package's.
bool listed_by_dpkg(const fs::path& program) noexcept {
  try {
    // The path is a pattern to dpkg: its wildcard characters stand for themselves.
    std::string pattern;
    for (const char c : program.native()) {
      if (c == '*' || c == '?' || c == '[' || c == '\\') {
        pattern += '\\';
      }
      pattern += c;
    }
    util::ChildSpec query;
    query.argv = {"dpkg-query", "--search", "--", pattern};
    query.program = "/usr/bin/dpkg-query";
    query.out = util::Stream::null();
    query.err = util::Stream::null();
    auto child = util::spawn(query);
    if (!child) {
      return false;
    }
    const auto ended = child->wait_ended_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!ended || !*ended) {
      child->kill_group_and_reap();
      return false;
    }
    const auto status = child->reap();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  } catch (...) {
    return false;
  }
}

// True when `program` is a package's: in the package's own folder, or one that dpkg lists.
bool installed_by_package(const fs::path& program) noexcept {
  return program.parent_path() == kPackageFolder || listed_by_dpkg(program);
}

}  // namespace

util::Expected<void, std::string> can_replace_itself(const Settings& settings) {
  const fs::path& program = settings.executable;
  const fs::path folder = program.parent_path();
  // With the ids the rename would be made with; a read-only file system says EROFS, to root
  // too, whom modes do not stop.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0) {
    return {};
  }
  const int error = errno;
  if (error != EACCES && error != EPERM && error != EROFS) {
    // A folder that cannot be reached at all: the install says so when it writes there.
    return {};
  }
  if (installed_by_package(program)) {
    return std::unexpected(fmt::format(
        "o launcher em {} foi instalado pelo sistema e não pode se atualizar sozinho: atualize-o pelo gerenciador de "
        "pacotes do sistema",
        program.string()));
  }
  return std::unexpected(
      fmt::format("a pasta do launcher ({}) não aceita escrita ({}): ele não pode se atualizar sozinho",
                  folder.string(), std::system_category().message(error)));
}

void remove_leftovers(const Settings& settings) noexcept {
  std::error_code ec;
  if (const fs::path temporary = fs::temp_directory_path(ec); !ec) {
    remove_leftovers(temporary, kDownloadStem);
  }
  if (!settings.executable.empty()) {
    remove_leftovers(settings.executable.parent_path(), copy_stem(settings.executable));
  }
}

util::Expected<std::unique_ptr<Downloaded>, std::string> download(const Settings& settings, const Offer& offer,
                                                                  const Progress& progress) {
  // Nothing is fetched for an update that could not be put in place.
  TRY(can_replace_itself(settings));
  util::http::Options options;
  // A large package on a slow line may take long; a stalled one ends after a minute.
  options.total_timeout = std::chrono::hours(2);
  auto easy = TRY(handle_for(offer.url, settings, options));
  curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  remove_leftovers(folder, kDownloadStem);
  // Nameless once opened: whatever ends the process, the system takes the file back.
  auto file = std::make_unique<Downloaded>(TRY(create_unique(folder, kDownloadStem, 0600)).unlink_and_release(),
                                           offer.signature);
  Sink sink{file->fd(), 0, &progress, easy.get(), {}};
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_package_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(easy.get());
  if (!sink.error.empty()) {
    return std::unexpected(fmt::format("falha ao baixar a atualização: {}", sink.error));
  }
  if (rc != CURLE_OK) {
    return std::unexpected(fmt::format("falha ao baixar a atualização: {}", easy.error_text(rc)));
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return std::unexpected(
        fmt::format("falha ao baixar a atualização: servidor respondeu {}", util::http::status_text(status)));
  }
  TRY(verify(file->readable_path(), file->signature(), settings.pubkey));
  return file;
}

util::Expected<void, std::string> install(const Settings& settings, const Downloaded& downloaded) {
  TRY(can_replace_itself(settings));
  const fs::path target = settings.executable;
  const fs::path folder = target.parent_path();
  const std::string stem = copy_stem(target);
  remove_leftovers(folder, stem);
  // The copy's lock stays held until the end, past the rename.
  auto copy = TRY(create_locked(folder, stem));
  util::TempFile& file = copy.file;
  const fs::path& path = file.path();

  // Copied piece by piece: a program may be larger than a whole-file read allows. The buffer is
  // left as it comes (no zeros written first): only what `pread` filled is used.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(downloaded.fd(), buffer.get(), kPiece, offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(fmt::format("atualização baixada: {}", util::last_error().message()));
    }
    if (n == 0) {
      break;
    }
    offset += n;
    if (auto written = file.write(std::string_view(buffer.get(), static_cast<std::size_t>(n))); !written) {
      return std::unexpected(fmt::format("{}: {}", path.string(), written.error().message()));
    }
  }
  // What is renamed into place is exactly what was proven.
  TRY(verify(path, downloaded.signature(), settings.pubkey));
  if (::fchmod(file.fd(), 0755) != 0) {
    return std::unexpected(fmt::format("{}: {}", path.string(), util::last_error().message()));
  }
  // Flushed to the disk before the rename.
  if (auto kept = file.keep(target); !kept) {
    return std::unexpected(fmt::format("{}: {}", target.string(), kept.error().message()));
  }
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) {
    ::fsync(dir.get());
  }
  return {};
}

}  // namespace framework::detail::updater
