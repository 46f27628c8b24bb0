#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace framework {

namespace {

constexpr std::string_view kIndex = "/index.html";

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  const auto it = std::ranges::find(entries_, path, &AssetEntry::path);
  return it == entries_.end() ? nullptr : &*it;
}

const AssetEntry* AssetTable::resolve(std::string_view path) const {
  if (path.empty() || path == "/") {
    return find(kIndex);
  }
  if (const auto* entry = find(path)) {
    return entry;
  }
  const std::string base(path);
  if (const auto* entry = find(base + ".html")) {
    return entry;
  }
  const std::string folder = base.ends_with('/') ? base.substr(0, base.size() - 1) : base;
  if (const auto* entry = find(folder + kIndex.data())) {
    return entry;
  }
  return find(kIndex);
}

util::Expected<std::string, std::string> decompress(const AssetEntry& entry) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) {
    return std::unexpected(std::string("sem memória para descomprimir ") + std::string(entry.path));
  }
  std::string out;
  std::size_t available_in = entry.compressed.size();
  const std::uint8_t* next_in = entry.compressed.data();
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) {
        return std::unexpected(std::string("dados depois do fim do fluxo Brotli em ") + std::string(entry.path));
      }
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      continue;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected(std::string("fluxo Brotli truncado em ") + std::string(entry.path));
    }
    return std::unexpected(std::string("fluxo Brotli inválido em ") + std::string(entry.path) + ": " +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string_view content_type(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string extension(name.substr(dot));
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace framework
