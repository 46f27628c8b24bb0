/*
 * Exercises the pool that runs blocking tasks on its own threads: when it grows, when it reuses or
 * ends a worker, how it queues at its limit and what its destructor waits for. Tasks report back
 * through promises and atomics owned by the test, which therefore have to outlive the tasks that
 * use them.
 */
#include "framework/pool.h"

#include "support/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::kPatience;
using testing_support::patient;

TEST(BlockingPool, ABlockedTaskNeverHoldsUpTheOthers) {
  framework::BlockingPool pool;
  std::promise<void> release;
  // Shared, so that the task can hold a copy of its own and still be copied itself.
  auto released = release.get_future().share();
  ASSERT_TRUE(pool.spawn([released] { released.wait(); }));
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(pool.spawn([&ran] { ran.set_value(std::this_thread::get_id()); }));
  auto id = ran.get_future();
  ASSERT_EQ(id.wait_for(patient(kPatience)), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  // The first task still occupies its worker here, so the second one needed a new thread.
  EXPECT_EQ(pool.threads(), 2u);
  // Must come before the pool goes out of scope, as its destructor waits for the blocked task.
  release.set_value();
}

TEST(BlockingPool, IdleWorkersAreReusedAndEndAfterTheirKeepAlive) {
  framework::BlockingPool pool({.max_threads = 512, .keep_alive = patient(500ms)});
  for (int i = 0; i < 10; ++i) {
    std::promise<pid_t> ran_on;
    ASSERT_TRUE(pool.spawn([&ran_on] { ran_on.set_value(testing_support::this_thread_id()); }));
    const pid_t worker = ran_on.get_future().get();
    // Nothing else here takes the pool's lock: asleep, the worker waits for the next task.
    ASSERT_TRUE(eventually([&] { return testing_support::thread_sleeps(worker); })) << "task " << i;
  }
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(BlockingPool, AtTheLimitTasksWaitInTheQueue) {
  framework::BlockingPool pool({.max_threads = 2, .keep_alive = 10s});
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    // The tasks refer to counters declared after the pool, which are destroyed before it. The wait
    // for all eight below keeps them alive long enough.
    ASSERT_TRUE(pool.spawn([&] {
      most = std::max(most.load(), ++running);
      std::this_thread::sleep_for(20ms);
      --running;
      ++finished;
    }));
  }
  EXPECT_TRUE(eventually([&] { return finished == 8; })) << finished;
  EXPECT_LE(most, 2);
}

TEST(BlockingPool, AThrowingTaskDoesNotEndItsWorkerAndTheDestructorWaits) {
  // Declared outside the block so that it outlives the pool, whose destructor still has the second
  // task to finish.
  std::atomic<int> done{0};
  {
    // With a single thread allowed, the second task can run only if the pool survives the
    // exception of the first.
    framework::BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
    ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool.spawn([&done] {
      std::this_thread::sleep_for(50ms);
      ++done;
    }));
  }
  EXPECT_EQ(done, 1);
}

TEST(BlockingPool, MayBeDestroyedByItsOwnTask) {
  auto pool = std::make_shared<framework::BlockingPool>();
  std::promise<void> gone;
  auto* raw = pool.get();
  ASSERT_TRUE(raw->spawn([owner = std::move(pool), &gone]() mutable {
    owner.reset();  // the last owner: the pool is destroyed on its own worker
    gone.set_value();
  }));
  // A destructor that waited for its own worker would never return, and this wait would run out.
  // The task also uses its captures after the pool has ended, so the running closure must not be
  // stored inside the pool.
  EXPECT_EQ(gone.get_future().wait_for(patient(kPatience)), std::future_status::ready);
}

}  // namespace
