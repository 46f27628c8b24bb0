// Release and runtime packages: `install::download::extract_tar_gz` of an archive made from
// the fuzzer's bytes, into a destination inside a watched folder (see `UnpackSite`).
//
// Input that starts like gzip is taken as the whole .tar.gz; any other input is a tar
// stream, whose header checksums are set right (mutations would otherwise only reach the
// checksum test) and which is then compressed with gzip.
#include "install/download.h"
#include "support/fuzz_support.h"
#include "support/unpack_check.h"

#include <zlib.h>

#include <cstring>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;

// Sets the checksum of every 512-byte block that carries the ustar magic.
std::string with_checksums(std::string_view input) {
  std::string tar(input);
  for (std::size_t at = 0; at + kBlock <= tar.size(); at += kBlock) {
    char* header = tar.data() + at;
    if (std::memcmp(header + 257, "ustar", 5) != 0) {
      continue;
    }
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      sum += static_cast<unsigned char>(header[i]);
    }
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
  }
  return tar;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  FUZZ_CHECK(r == Z_STREAM_END, "deflate gave {}", r);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::as_text(data, size);
  const bool is_gzip = input.starts_with("\x1f\x8b");
  const fs::path package = fuzz_support::scratch() / "package.tar.gz";
  fuzz_support::put_file(package, is_gzip ? std::string(input) : gzip(with_checksums(input)));

  const fuzz_support::UnpackSite site(fuzz_support::scratch() / "tar");
  const auto unpacked = install::download::extract_tar_gz(package, site.destination());
  site.check(unpacked ? std::string("unpacked") : "refused: " + unpacked.error().display());
  return 0;
}
