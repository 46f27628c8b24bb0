#pragma once

#include "util/result.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace framework {

// One file of the built web UI: its absolute path ("/index.html") and its bytes compressed
// with Brotli. Generated at build time; the bytes live in the executable's read-only data.
struct AssetEntry {
  std::string_view path;
  std::span<const unsigned char> compressed;
};

// The built web UI compiled into the executable, served to the window as application pages.
// Read-only after construction, so any thread may read it.
class AssetTable {
 public:
  constexpr explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  std::span<const AssetEntry> entries() const { return entries_; }

  // The entry whose path equals `path` exactly, or nullptr.
  const AssetEntry* find(std::string_view path) const;

  // The entry that answers a request for `path` (already without query and fragment): the
  // root "/" (or an empty path) is "/index.html"; a path the table lacks is tried with
  // ".html" added, then with "/index.html" added, then "/index.html" itself. Nullptr only when
  // the table has no "/index.html" either.
  const AssetEntry* resolve(std::string_view path) const;

 private:
  std::span<const AssetEntry> entries_;
};

// The served bytes of `entry`: its Brotli stream decompressed in full. Fails with a text when
// the stream is damaged or truncated. Any thread.
util::Expected<std::string, std::string> decompress(const AssetEntry& entry);

// The content type that the extension of `path` calls for: the page, scripts, style sheets,
// pictures, fonts, JSON and text; "application/octet-stream" for anything else. Text types
// carry "; charset=utf-8".
std::string_view content_type(std::string_view path);

}  // namespace framework
