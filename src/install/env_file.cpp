#include "install/env_file.h"

#include "util/files.h"
#include "util/text.h"

#include <fmt/format.h>
#include <cerrno>
#include <optional>
#include <set>

namespace install::env_file {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kEnvMode = 0600;

// The longest value taken. The app gets each pair as one environment string, which Linux
// caps at 128 KiB (the start would fail with E2BIG); URLs, keys and tokens fit with room.
constexpr std::size_t kMaxValueBytes = std::size_t{32} * 1024;

struct Assignment {
  std::string_view key;
  std::string_view value;
};

std::optional<Assignment> as_assignment(std::string_view line) {
  const std::string_view start = util::trim(line);
  if (start.starts_with('#')) {
    return std::nullopt;
  }
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  return Assignment{util::trim(line.substr(0, eq)), util::trim(line.substr(eq + 1))};
}

// The text of the file for reading: nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = util::read_file(path, util::kOwnSmallFile);
  if (!bytes || !util::is_valid_utf8(*bytes)) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The text of the file for a writer: nothing when it is missing, an error when it exists
// but cannot be taken as text, since rewriting it from nothing would lose its content.
Result<std::optional<std::string>> read_for_writing(const fs::path& path) {
  auto bytes = util::read_file(path, util::kOwnSmallFile);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    return fail(InstallError::io(fmt::format("{}: {}", path.string(), bytes.error().message())));
  }
  if (!util::is_valid_utf8(*bytes)) {
    return fail(InstallError::io(fmt::format("{}: o arquivo não está em UTF-8", path.string())));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// True when `text` could not stand on one line of the file as UTF-8 text.
bool unfit_for_a_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos || !util::is_valid_utf8(text);
}

// A pair is refused when writing it would add lines to the app's environment, leave a file
// that the readers no longer take as text, not read back as the same key and value, or keep
// the app from starting. The value never appears in the message: it may be a secret.
Result<void> check_pair(std::string_view key, std::string_view value) {
  if (unfit_for_a_line(key) || key.find('=') != std::string_view::npos || key.starts_with('#') ||
      util::trim(key) != key) {
    return fail(InstallError::io(
        fmt::format("chave de ambiente recusada: {:?} (não pode ter \"=\", quebra de linha, caractere nulo, "
                    "\"#\" no início nem espaços nas pontas, e tem de estar em UTF-8)",
                    key)));
  }
  // Readers take the value without surrounding white space, so such a value would not read
  // back as written.
  if (unfit_for_a_line(value) || util::trim(value) != value) {
    return fail(InstallError::io(
        fmt::format("valor de {} recusado: não pode ter quebra de linha, caractere nulo nem espaços nas pontas, e "
                    "tem de estar em UTF-8",
                    key)));
  }
  if (value.size() > kMaxValueBytes) {
    return fail(InstallError::io(fmt::format("valor de {} recusado: tem mais de {} KiB", key, kMaxValueBytes / 1024)));
  }
  return {};
}

// The lines joined by line feeds, plus one final line feed (so no lines give one line feed).
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      text += '\n';
    }
    text += lines[i];
  }
  text += '\n';
  return text;
}

// Creates the folder when missing, then replaces the file through `{name}.tmp` beside it,
// created afresh with mode 0600 so the secrets are never readable by others, and removed
// when anything fails. A text larger than the readers take is refused: the file would read
// as empty, the app would start without its settings and every later write would fail.
Result<void> write_env(const fs::path& path, const std::string& text) {
  if (text.size() > util::kOwnSmallFile.max_bytes) {
    return fail(InstallError::io(
        fmt::format("{}: {}", path.string(), util::make_error_code(util::FileError::kTooLarge).message())));
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(InstallError::io(fmt::format("{}: {}", path.parent_path().string(), ec.message())));
    }
  }
  if (auto written = util::replace_file(path, text, kEnvMode); !written) {
    return fail(InstallError::io(fmt::format("{}: {}", path.string(), written.error().message())));
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> read_env(const fs::path& path) {
  std::map<std::string, std::string> out;
  const auto text = read_text(path);
  if (!text) {
    return out;
  }
  for (const auto line : util::split_lines(*text)) {
    if (const auto assignment = as_assignment(line)) {
      out.insert_or_assign(std::string(assignment->key), std::string(assignment->value));
    }
  }
  return out;
}

bool has_key(const fs::path& path, std::string_view key) {
  const auto text = read_text(path);
  if (!text) {
    return false;
  }
  for (const auto line : util::split_lines(*text)) {
    if (const auto assignment = as_assignment(line); assignment && assignment->key == key) {
      return true;
    }
  }
  return false;
}

Result<void> upsert_env(const fs::path& path, const std::map<std::string, std::string>& pairs) {
  for (const auto& [key, value] : pairs) {
    if (auto checked = check_pair(key, value); !checked) {
      return checked;
    }
  }
  auto old = read_for_writing(path);
  if (!old) {
    return fail(std::move(old.error()));
  }
  const std::string text = std::move(*old).value_or("");
  std::map<std::string_view, std::string_view> pending(pairs.begin(), pairs.end());
  std::set<std::string_view> replaced;
  std::vector<std::string> lines;
  for (const auto line : util::split_lines(text)) {
    const auto assignment = as_assignment(line);
    if (!assignment) {
      lines.emplace_back(line);
      continue;
    }
    if (const auto it = pending.find(assignment->key); it != pending.end()) {
      lines.push_back(fmt::format("{}={}", it->first, it->second));
      replaced.insert(it->first);
      pending.erase(it);
      continue;
    }
    if (replaced.contains(assignment->key)) {
      continue;
    }
    lines.emplace_back(line);
  }
  for (const auto& [key, value] : pending) {
    lines.push_back(fmt::format("{}={}", key, value));
  }
  return write_env(path, join_lines(lines));
}

Result<void> remove_keys(const fs::path& path, const std::vector<std::string>& keys) {
  auto old = read_for_writing(path);
  if (!old) {
    return fail(std::move(old.error()));
  }
  if (!old->has_value()) {
    return {};
  }
  const std::set<std::string_view> doomed(keys.begin(), keys.end());
  std::vector<std::string> lines;
  for (const auto line : util::split_lines(**old)) {
    if (const auto assignment = as_assignment(line); assignment && doomed.contains(assignment->key)) {
      continue;
    }
    lines.emplace_back(line);
  }
  return write_env(path, join_lines(lines));
}

}  // namespace install::env_file
