#pragma once

#include "util/fd.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The self-updater: asks the update endpoint whether a newer program is published, downloads
// it, proves its minisign signature with the configured key, and puts it in place of the
// running executable so that a failed or interrupted update leaves the old one whole.
//
// The endpoint answers 204 when there is no update, or 200 with a JSON object: `version`
// (semantic version, an optional "v" in front), `url` (the new executable), `signature` (the
// base64 of the minisign signature file over it), and optionally `notes` and `pub_date`.
// Every function blocks on the network or the disk; any thread.
namespace framework::detail::updater {

// A semantic version (SemVer 2.0.0): numbers without leading zeros, dot-separated
// pre-release identifiers, build metadata (ignored in comparisons).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
};

std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b`.
int compare(const Version& a, const Version& b);

struct Settings {
  std::string endpoint;         // with "{{target}}" and "{{current_version}}"
  std::string pubkey;           // base64 of a minisign public key file
  std::string current_version;  // "1.5.3"
  std::string target = "linux";
  bool allow_loopback_http = false;
  // PEM text of one more certificate authority trusted for the endpoint and the package; empty
  // (the system's authorities only) unless a test build sets one.
  std::string extra_ca;
  // The file the update replaces.
  std::filesystem::path executable;
};

// A newer program on offer.
struct Offer {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;  // the signature file's text, decoded
};

// The endpoint with its placeholders replaced.
std::string endpoint_url(const Settings& settings);

// True when `url` may be fetched: https, or plain http to this machine
// (`util::http::is_loopback_url`) when `allow_loopback_http` is set.
bool address_allowed(std::string_view url, bool allow_loopback_http);

// Asks the endpoint. Nothing when it answers 204, or offers a version that is not strictly
// newer than the running one. Fails with a text for a refused address, a transport failure,
// another status, or an answer that cannot be read.
util::Expected<std::optional<Offer>, std::string> check(const Settings& settings);

// Progress of a download: the bytes of this piece, and the announced total when known.
using Progress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// A downloaded and verified program: an open file without a name (made in the temporary folder
// with mode 0600), which the system takes back with the object or with the process.
class Downloaded {
 public:
  Downloaded(util::UniqueFd fd, std::string signature) : fd_(std::move(fd)), signature_(std::move(signature)) {}
  Downloaded(const Downloaded&) = delete;
  Downloaded& operator=(const Downloaded&) = delete;

  int fd() const { return fd_.get(); }
  // A path that opens the file (through /proc/self/fd) while the object lives.
  std::string readable_path() const;
  const std::string& signature() const { return signature_; }

 private:
  util::UniqueFd fd_;
  std::string signature_;
};

// Removes what updates interrupted by the end of their process left: named downloads in the
// temporary folder and new programs never renamed into place beside `settings.executable`,
// when they belong to this user and no running update holds them. `download` and `install` do
// it too. Blocks on the file system; any thread.
void remove_leftovers(const Settings& settings) noexcept;

// Whether this program can put a new version in place of itself: its folder takes new files
// from this user (with the process's effective ids; a read-only file system refuses root too).
// Fails with the text to show when it cannot: that the system's package manager updates it when
// the program is a package's (in the package's folder, or listed by dpkg-query as an installed
// package's file), else that the launcher's folder does not take writes, with the system's
// reason. Other errors (a folder that is gone) are left to the install, which meets them.
// Blocks on the file system, and for a refused program outside the package's folder on
// dpkg-query (a few seconds at most); any thread.
util::Expected<void, std::string> can_replace_itself(const Settings& settings);

// Downloads the offer's program and checks its signature with the configured key; the file is
// removed again when the check fails ("assinatura inválida: …"). A program that cannot replace
// itself (`can_replace_itself`) is refused before any request goes out.
util::Expected<std::unique_ptr<Downloaded>, std::string> download(const Settings& settings, const Offer& offer,
                                                                  const Progress& progress);

// Writes the downloaded program beside `settings.executable` (mode 0700 while it is written,
// so that no other user can open it), checks the signature of what was written, gives it mode
// 0755 and renames it over the executable. On any failure the executable is untouched, the new
// file removed and the download kept for another try. A program that cannot replace itself
// (`can_replace_itself`) is refused before anything is written.
util::Expected<void, std::string> install(const Settings& settings, const Downloaded& downloaded);

}  // namespace framework::detail::updater
