#pragma once

#include <cstdio>
#include <exception>

namespace framework::detail {

// Runs `body` and swallows whatever it throws, for code called back from C libraries (GTK,
// WebKit, GLib), whose frames an exception must never cross. The fault goes to standard
// error, since there is nobody to hand it to.
template <class Body>
void guarded(const char* where, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pelto: erro inesperado em %s: %s\n", where, error.what());
  } catch (...) {
    std::fprintf(stderr, "pelto: erro inesperado em %s\n", where);
  }
}

}  // namespace framework::detail
