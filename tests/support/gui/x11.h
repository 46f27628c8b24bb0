#pragma once

#include "support/timing.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A picture taken from the screen: `width * height` pixels as 0xRRGGBB.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  // How many different colours the picture holds.
  std::size_t colours() const;
  // Writes the picture as a PNG file.
  bool save_png(const std::filesystem::path& path) const;
};

// A connection of its own to the test's X display (DISPLAY), for looking at windows from the
// outside as a user or a window manager would.
class X11 {
 public:
  using Xid = unsigned long;

  struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  X11();
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;
  ~X11();

  int screen_width() const;
  int screen_height() const;

  // A top-level window whose title is `title`, waiting up to `patient(timeout)` for one that
  // is mapped (or any, with `mapped` false).
  std::optional<Xid> find_window(std::string_view title, std::chrono::milliseconds timeout, bool mapped = true);

  bool mapped(Xid window);
  Geometry geometry(Xid window);
  // The minimum size in the window's WM_NORMAL_HINTS, when it sets one.
  std::optional<std::pair<int, int>> min_size(Xid window);
  // True when the window carries an icon (_NET_WM_ICON).
  bool has_icon(Xid window);

  // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
  void request_close(Xid window);

  // The screen's pixels inside `geometry`.
  Capture capture(const Geometry& area);

 private:
  void* display_ = nullptr;
};

}  // namespace testing_support
