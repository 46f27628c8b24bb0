#pragma once

#include "install/error.h"
#include "install/layout.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace install::archive {

// The stamp of a code archive's name: the UTC time as "%Y-%m-%dT%H-%M-%SZ".
std::string stamp(std::chrono::system_clock::time_point when);

// Saves `apps/<app>` as `backups/<app>/{app}_{version}_{stamp}.zip` and returns its path.
// Every file and folder below the app folder gets an entry (the app's `.env` included),
// files compressed with Deflate level 6 and recorded with their permission bits (without
// the set-user, set-group and sticky bits), folders as 0755; every entry carries the time
// the writer was set up. Symbolic links are followed while they stay inside the app
// folder and do not lead back into a folder being walked; other links are stored as link
// entries (a relative text found below a followed folder link is rewritten to lead to the
// same place from where the entry will stand); sockets, pipes and devices are left out.
// ZIP64 records are used where sizes, offsets or the number of entries need them.
//
// Entries are written in the walk's order while up to four threads read and deflate the
// files ahead; files over 16 MiB are deflated as they are read, so memory stays bounded
// (about 64 MiB of content ahead) whatever the app holds. The backup folder is 0700 and the
// archive 0600 from its first byte, since it holds the app's secrets. A failure removes the
// partly written archive, so it never counts for pruning; the error is that of the first
// failing entry in the walk's order.
//
// Errors: `InvalidApp`; `Step` "archive" with "{} não existe" (no app folder), an invalid
// version or stamp, or "o arquivo {} mudou enquanto era copiado" (a file whose size or
// modification time changed while it was read: its copy could be torn); `Io` for
// listing, reading and writing (a full disk reads "No space left on device"). Blocks on the
// disk.
Result<std::filesystem::path> archive_app(const layout::Suite& suite, std::string_view app, std::string_view version,
                                          std::string_view stamp_text);

// Leaves at most three `.zip` files (lowercase extension) in `backups/<app>`: removes the
// smallest names first, in byte order, never `just_written`. Returns the removed paths in
// removal order; a missing folder removes nothing. Errors: `InvalidApp`; `Io` (listing, a
// removal; archives removed before it stay removed). Blocks on the disk.
Result<std::vector<std::filesystem::path>> prune_archives(const layout::Suite& suite, std::string_view app,
                                                          const std::filesystem::path& just_written);

// Puts `apps/<app>` back from a code archive. The archive is unpacked into a sibling
// folder first and moved into place by renames only once it unpacked whole, so a damaged
// archive leaves the app folder as it was. Unlike `extract_zip`, symbolic links are put
// back wherever they point, as `archive_app` found them. Errors: `InvalidApp`, those of `extract_zip`,
// `Io` for the folders. Blocks on the disk.
Result<void> restore_app(const layout::Suite& suite, std::string_view app, const std::filesystem::path& archive);

// Unpacks the ZIP `archive` into `destination` in the archive's order, entries compressed
// with Stored, Deflate or Zstandard among others. Files get the permission bits the archive
// records (without set-user, set-group and sticky bits; under the process umask), a `.env`
// at the top at most 0600; folders the process's defaults. Symbolic links are created only
// when they point inside the destination. Refused with `Step` "restore", "entrada de ZIP
// recusada: {}" (the stored name): backslashes, absolute names, "..", names made only of
// "." parts, escaping links and entries that would be written through a link. Stops at
// the first failure; entries already written stay. Other errors: `Io` (files, content),
// `Step` "archive" with the ZIP reader's text. Blocks on the disk.
Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace install::archive
