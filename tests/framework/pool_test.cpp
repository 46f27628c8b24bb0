#include "framework/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, ABlockedTaskNeverHoldsUpTheOthers) {
  framework::BlockingPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(pool.spawn([released] { released.wait(); }));
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(pool.spawn([&ran] { ran.set_value(std::this_thread::get_id()); }));
  auto id = ran.get_future();
  ASSERT_EQ(id.wait_for(5s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  EXPECT_EQ(pool.threads(), 2u);
  release.set_value();
}

TEST(BlockingPool, IdleWorkersAreReusedAndEndAfterTheirKeepAlive) {
  framework::BlockingPool pool({.max_threads = 512, .keep_alive = 200ms});
  for (int i = 0; i < 10; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.spawn([&done] { done.set_value(); }));
    done.get_future().wait();
    std::this_thread::sleep_for(20ms);  // the worker goes back to waiting
  }
  EXPECT_EQ(pool.threads(), 1u);
  for (int i = 0; i < 100 && pool.threads() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, AtTheLimitTasksWaitInTheQueue) {
  framework::BlockingPool pool({.max_threads = 2, .keep_alive = 10s});
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      most = std::max(most.load(), ++running);
      std::this_thread::sleep_for(20ms);
      --running;
      ++finished;
    }));
  }
  for (int i = 0; i < 250 && finished < 8; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(finished, 8);
  EXPECT_LE(most, 2);
}

TEST(BlockingPool, AThrowingTaskDoesNotEndItsWorkerAndTheDestructorWaits) {
  std::atomic<int> done{0};
  {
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
  EXPECT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
