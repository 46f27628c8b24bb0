#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

// Time in the tests. A passing run waits for what it expects to happen, never for a fixed
// time; the only fixed durations left are ceilings, which a passing run does not reach, and
// durations that are themselves under test. Both stretch by one factor, so that the same tests
// pass on a loaded machine or under the sanitizers, which run several times slower.
namespace testing_support {

// How much slower than a quiet machine the tests may run: PELTO_TEST_TIME_FACTOR when it holds
// a positive number, else 1. Read once; any thread.
double time_factor();

// `duration` stretched by `time_factor()`. For a budget that a passing run has to fit in: a
// ceiling on a wait, or a time limit handed to the code under test on a success path. A limit
// that a test wants to see run out stays as it is.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> patient(std::chrono::duration<Rep, Period> duration) {
  return std::chrono::ceil<std::chrono::duration<Rep, Period>>(std::chrono::duration<double, Period>(duration) *
                                                               time_factor());
}

// The ceiling on a wait for something that a passing run sees happen, before stretching. Only
// a failing run ever waits this long.
inline constexpr std::chrono::seconds kPatience{30};

// `patient(limit)` in whole milliseconds, for code under test that takes its time limits as
// numbers.
std::uint64_t patient_ms(std::chrono::milliseconds limit = kPatience);

// Polls `probe` every 20 ms until it answers true or `patient(limit)` passes; true when it did.
// `probe` runs on the calling thread.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit = kPatience);

// The calling thread's id in the kernel, for `thread_sleeps`.
pid_t this_thread_id();

// The thread `tid` of this process sleeps in the kernel (state S): it waits on a lock, a
// condition or input. A thread that blocks on nothing else is then where the test wants it;
// false while it runs and once it has ended.
bool thread_sleeps(pid_t tid);

}  // namespace testing_support
