/*
 * Turns WebKit's DMA-BUF renderer off through its environment variable when the given folder lists
 * no name beginning with "renderD"; a folder that cannot be read counts as having none, and a
 * variable already set, even to an empty value, stays.
 */
#include "framework/renderer.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace framework {

namespace {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

}  // namespace

void choose_renderer(const std::filesystem::path& dri) {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr && !has_render_node(dri)) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
}

}  // namespace framework
