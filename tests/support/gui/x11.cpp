/*
 * Looks at windows on the X display from outside the program that owns them, and reads pixels off
 * the screen. find_window yields the id that the window queries and request_close take. geometry
 * gives a window's rectangle in root coordinates, the form capture expects, and the resulting
 * picture can be counted for colours or saved as a PNG.
 */
#include "support/gui/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace testing_support {

namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

// Prefers the UTF-8 title of _NET_WM_NAME and falls back to the older WM_NAME. Nothing means that
// neither could be read, which differs from an empty title.
std::optional<std::string> title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so 1024 allows 4096 bytes of title. A missing property
  // leaves the data null and leads to the fallback.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

}  // namespace

// An evenly filled picture gives 1 and an empty capture 0, so a low count tells that little was
// drawn.
std::size_t Capture::colours() const { return std::unordered_set<std::uint32_t>(pixels.begin(), pixels.end()).size(); }

bool Capture::save_png(const std::filesystem::path& path) const {
  std::vector<unsigned char> rgb;
  rgb.reserve(pixels.size() * 3);
  for (const auto pixel : pixels) {
    // Pixels are 0xRRGGBB: 0x336699 becomes the bytes 33, 66, 99.
    rgb.push_back(static_cast<unsigned char>(pixel >> 16));
    rgb.push_back(static_cast<unsigned char>(pixel >> 8));
    rgb.push_back(static_cast<unsigned char>(pixel));
  }
  // The pixbuf borrows the bytes instead of copying them, so the vector has to live until the
  // pixbuf is released. Rows are packed, hence the stride of width * 3.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved != FALSE;
}

X11::X11() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) {
    throw std::runtime_error("no X display (DISPLAY unset?)");
  }
  // A window may go away between two questions about it (a program that ends, a dialog that
  // closes): Xlib's default handler would end the test over that. The calls report failure
  // through their results instead.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

X11::~X11() { XCloseDisplay(as_display(display_)); }

int X11::screen_width() const { return DisplayWidth(as_display(display_), DefaultScreen(as_display(display_))); }
int X11::screen_height() const { return DisplayHeight(as_display(display_), DefaultScreen(as_display(display_))); }

std::optional<X11::Xid> X11::find_window(std::string_view title, std::chrono::milliseconds timeout, bool want_mapped) {
  Display* display = as_display(display_);
  std::optional<Xid> found;
  // The result is not needed here: the found id carries it, and stays empty when the time runs
  // out.
  eventually(
      [&] {
        Window root = DefaultRootWindow(display);
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // The tree is asked for anew in each try, since the window may not exist yet. Only direct
        // children of the root are considered.
        if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) {
          return false;
        }
        // Stops at the first exact title match, in stacking order from the bottom. With
        // want_mapped, a hidden window of the same title is passed over.
        for (unsigned int i = 0; i < count && !found; ++i) {
          if (title_of(display, children[i]) == std::string(title) && (!want_mapped || mapped(children[i]))) {
            found = children[i];
          }
        }
        if (children != nullptr) {
          XFree(children);
        }
        return found.has_value();
      },
      timeout);
  return found;
}

bool X11::mapped(Xid window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(as_display(display_), window, &attributes) == 0) {
    return false;
  }
  // Viewable means that the window and all its ancestors are mapped, so a mapped window inside a
  // hidden parent does not count.
  return attributes.map_state == IsViewable;
}

X11::Geometry X11::geometry(Xid window) {
  Display* display = as_display(display_);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0;
  int y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent; translating the window's own origin
  // gives the one on the screen. A borderless window at (0, 24) in a frame whose origin is at
  // (100, 50) yields (100, 74).
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return Geometry{x, y, attributes.width, attributes.height};
}

std::optional<std::pair<int, int>> X11::min_size(Xid window) {
  XSizeHints hints{};
  long supplied = 0;
  // The minimum fields mean something only when PMinSize is set, so hints without it count as no
  // minimum.
  if (XGetWMNormalHints(as_display(display_), window, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) {
    return std::nullopt;
  }
  return std::pair{hints.min_width, hints.min_height};
}

bool X11::has_icon(Xid window) {
  Display* display = as_display(display_);
  Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The property holds a width, a height and then the pixels, so more than two values means there
  // is image data.
  const bool present = XGetWindowProperty(display, window, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count,
                                          &after, &data) == Success &&
                       count > 2;
  if (data != nullptr) {
    XFree(data);
  }
  if (present) {
    return true;
  }
  // Without a window manager that announces _NET_WM_ICON, GTK gives the icon as a pixmap.
  XWMHints* hints = XGetWMHints(display, window);
  const bool pixmap = hints != nullptr && (hints->flags & IconPixmapHint) != 0;
  if (hints != nullptr) {
    XFree(hints);
  }
  return pixmap;
}

// Asks as a window manager's close button does, leaving the program to run its own close handling.
// Returns without waiting for the window to go.
void X11::request_close(Xid window) {
  Display* display = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Makes the receiver read the data as the longs that are filled in below.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  // No reply is awaited, so without the flush the event could sit in Xlib's output buffer.
  XFlush(display);
}

Capture X11::capture(const Geometry& area) {
  Display* display = as_display(display_);
  // Reads the root window, so the picture shows what is on the screen there, including other
  // windows that overlap the area. An image that cannot be read gives an empty capture.
  XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  Capture capture;
  if (image == nullptr) {
    return capture;
  }
  capture.width = area.width;
  capture.height = area.height;
  capture.pixels.reserve(static_cast<std::size_t>(area.width) * area.height);
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      // Keeps the 24 colour bits: 0xff336699 and 0x00336699 both become 0x336699, so unused high
      // bits do not count as another colour.
      capture.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    }
  }
  XDestroyImage(image);
  return capture;
}

}  // namespace testing_support
