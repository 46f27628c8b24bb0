#pragma once

#include <exception>
#include <string>
#include <string_view>

// Where the fatal fault of a thread's work goes (a loop pass or a connection that threw, caught
// at the edge of its thread, which then carries on). Error reporting installs its reporter once
// at start-up (error_monitoring::start), so that the layers below it report without knowing
// it; until then, and in a program that reports nothing, a panic goes only where its catcher
// logs it.
namespace util::panic {

// Reports `message` as a panic of the calling thread. Must not throw.
using Reporter = void (*)(std::string_view message) noexcept;

// Installs `reporter` (nullptr: none) for every thread. Any thread.
void set_reporter(Reporter reporter) noexcept;

// Hands `message` to the installed reporter, if any; returns at once. Any thread.
void report(std::string_view message) noexcept;

// The text of a caught exception: "erro inesperado: {what}", or "erro inesperado" for one that
// is not a std::exception; empty when even that cannot be built.
std::string describe(std::exception_ptr error) noexcept;

}  // namespace util::panic
