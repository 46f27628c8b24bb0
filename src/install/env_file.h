#pragma once

#include "install/error.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// An app's `.env`: UTF-8 lines of `KEY=value`, read by the app itself when it starts.
//
// An assignment line is a line whose first non-blank character is not "#" and which holds
// an "="; its key is the text before the first "=" and its value the text after it, both
// without surrounding white space (the key may be empty). There is no quoting, escaping or
// expansion. Every other line (blank, comment, text without "=") is carried over unchanged
// by the writers. A carriage return at the end of a line is not part of it, so files with
// CR LF line ends read like plain ones and are written back with plain line feeds.
//
// The file holds the app's secrets: the writers build the whole new text, write it to a
// temporary file created with mode 0600 in the same folder, and rename that over the file,
// so a crash never leaves it truncated and its content is never readable by others.
//
// No lock is taken: two writers of the same file at the same time can lose one change (the
// last rename wins). All functions block on file I/O and may run on any thread.
namespace install::env_file {

// The assignments of the file at `path`, by key in byte order; when a key is assigned on
// several lines, the last one wins. A missing or unreadable file, or one that is not UTF-8,
// reads as empty.
std::map<std::string, std::string> read_env(const std::filesystem::path& path);

// True when some assignment line has exactly `key` (case-sensitive; an empty value counts);
// false otherwise and when the file cannot be read or is not UTF-8.
bool has_key(const std::filesystem::path& path, std::string_view key);

// Sets every pair in the file: the first assignment line of a key is replaced by
// "{key}={value}" and its later assignment lines are dropped (readers take the last one, so
// a kept later line would undo the change); keys not found are appended in key order. Other
// lines keep their order. A missing file counts as empty and its folder is created. The
// file ends with a line feed and has mode 0600.
// Errors (`Io`), and then nothing is written:
// - a value with a carriage return, a line feed or a NUL (it would add lines to the app's
//   environment) or with white space around it (it would read back without), or a key that
//   would not read back as itself (it holds "=", a line break or a NUL, starts with "#", or
//   has white space around it); a key or value that is not UTF-8 (the file would then read
//   as empty); a value longer than 32 KiB (the app could not be started with it);
// - a file that exists but cannot be read or is not UTF-8 (taking it as empty would erase
//   the app's secrets);
// - a new text larger than the readers take (1 MiB);
// - a folder, write or rename failure.
Result<void> upsert_env(const std::filesystem::path& path, const std::map<std::string, std::string>& pairs);

// Drops every assignment line of each of `keys` and rewrites the file (even when nothing
// was removed), ending with a line feed, with mode 0600. A missing file is left missing and
// is no error. Errors (`Io`), and then nothing is written: a file that exists but cannot be
// read or is not UTF-8; a write or rename failure.
Result<void> remove_keys(const std::filesystem::path& path, const std::vector<std::string>& keys);

}  // namespace install::env_file
