#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Archives built byte by byte for tests, names kept exactly as given so that hostile
// names (absolute, "..", backslashes, escaping links) reach the reader unchanged.
namespace testing_support {

struct TarEntry {
  enum class Type { kFile, kFolder, kSymlink, kHardlink, kFifo, kCharDevice, kBlockDevice };
  std::string name;
  Type type = Type::kFile;
  std::string data;      // file content
  unsigned mode = 0644;  // permission bits, set-user/set-group/sticky included
  std::string link;      // target of a symbolic or hard link
  unsigned device = 0;   // device number of a device node

  static TarEntry file(std::string name, std::string data, unsigned mode = 0644) {
    return {std::move(name), Type::kFile, std::move(data), mode, {}};
  }
  static TarEntry folder(std::string name, unsigned mode = 0755) {
    return {std::move(name), Type::kFolder, {}, mode, {}};
  }
  static TarEntry symlink(std::string name, std::string target) {
    return {std::move(name), Type::kSymlink, {}, 0777, std::move(target)};
  }
  static TarEntry hardlink(std::string name, std::string target) {
    return {std::move(name), Type::kHardlink, {}, 0644, std::move(target)};
  }
  // A FIFO, or a character or block device node with `device` as its number.
  static TarEntry special(std::string name, Type type, unsigned device = 0) {
    return {std::move(name), type, {}, 0666, {}, device};
  }
};

// Writes a gzip-compressed pax tar holding `entries` in order. Throws std::runtime_error.
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);

struct ZipEntry {
  enum class Method : std::uint16_t { kStored = 0, kZstd = 93 };
  std::string name;
  std::string data;  // the content; for a symbolic link, its target
  // The full Unix mode (file type included); absent: an entry made on MS-DOS, without one.
  std::optional<std::uint32_t> unix_mode = 0100644;
  Method method = Method::kStored;
};

// The bytes of a ZIP archive holding `entries` in order (local headers, central
// directory, end record). Throws std::runtime_error.
std::string zip_bytes(const std::vector<ZipEntry>& entries);
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// A small tmpfs mounted at `where` for the object's lifetime, for archives that fill a disk.
// `mounted()` is false where this process may not mount (not root, or a container without
// the right to); the caller then skips with a clear message.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path where, std::string_view size);
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk();
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace testing_support
