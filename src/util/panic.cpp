/*
 * Keeps one process-wide reporter in an atomic pointer and calls it on the reporting thread;
 * describe() rethrows a caught exception to learn its type.
 */
#include "util/panic.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

namespace util::panic {

namespace {

std::atomic<Reporter> installed{nullptr};

}  // namespace

void set_reporter(Reporter reporter) noexcept { installed.store(reporter); }

void report(std::string_view message) noexcept {
  // Loaded once, so the pointer tested is the one called.
  if (const Reporter reporter = installed.load()) {
    reporter(message);
  }
}

std::string describe(std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
      return fmt::format("erro inesperado: {}", e.what());
    } catch (...) {
      return "erro inesperado";
    }
  } catch (...) {
    return {};
  }
}

}  // namespace util::panic
