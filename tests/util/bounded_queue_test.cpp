#include "util/bounded_queue.h"

#include "support/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Queue = util::BoundedQueue<std::string>;
using testing_support::eventually;

// A producer on a thread of its own whose push may wait for room: `done` once the push
// returned, with its answer in `pushed`.
class Producer {
 public:
  explicit Producer(std::function<bool()> push)
      : thread_([this, push = std::move(push)] {
          tid_ = testing_support::this_thread_id();
          pushed_ = push();
          done_ = true;
        }) {}

  // Waits until the push either returned or sleeps in the queue (nothing else blocks it);
  // true when it sleeps there.
  bool waits_for_room() {
    EXPECT_TRUE(eventually([&] { return done_ || (tid_ != 0 && testing_support::thread_sleeps(tid_)); }));
    return !done_;
  }
  bool pushed() {
    thread_.join();
    return pushed_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> pushed_{false};
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

TEST(BoundedQueue, AClosedQueueIsDrainedInOrderThenEnds) {
  Queue queue(4);
  std::vector<std::string> got;
  std::jthread consumer([&] {
    while (auto item = queue.pop()) {
      got.push_back(*item);
    }
  });
  // Twenty items through a queue of four: the producer waits for room, nothing is lost.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(queue.push(std::to_string(i)));
  }
  queue.close();
  consumer.join();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i], std::to_string(i));
  }
  EXPECT_FALSE(queue.push("late")) << "nothing is added after the end";
  EXPECT_TRUE(queue.pop_for(0ms).ended);
}

TEST(BoundedQueue, PopForTellsAWaitFromTheEnd) {
  Queue queue(2);
  auto popped = queue.pop_for(10ms);
  EXPECT_FALSE(popped.item);
  EXPECT_FALSE(popped.ended) << "an empty open queue only made the consumer wait";
  ASSERT_TRUE(queue.push("a"));
  queue.close();
  popped = queue.pop_for(10ms);
  EXPECT_EQ(popped.item, "a") << "items queued before the close still come";
  EXPECT_FALSE(popped.ended);
  popped = queue.pop_for(10ms);
  EXPECT_FALSE(popped.item);
  EXPECT_TRUE(popped.ended);
}

TEST(BoundedQueue, CancelWakesAWaitingProducerAndDropsTheQueue) {
  Queue queue(1);
  ASSERT_TRUE(queue.push("fills the queue"));
  Producer producer([&] { return queue.push("waits for room"); });
  ASSERT_TRUE(producer.waits_for_room()) << "a push into a full queue returned at once";
  EXPECT_FALSE(queue.cancelled());
  queue.cancel();
  EXPECT_FALSE(producer.pushed()) << "the waiting push failed";
  EXPECT_TRUE(queue.cancelled());
  EXPECT_FALSE(queue.pop()) << "queued items are dropped";
  EXPECT_TRUE(queue.pop_for(0ms).ended);
}

TEST(BoundedQueue, PushOrMergeJoinsTheLastItemWithoutWaitingForRoom) {
  Queue queue(1);
  // Joins while the last item stays under four characters.
  auto join = [](std::string& back, const std::string& item) {
    if (back.size() + item.size() > 4) {
      return false;
    }
    back += item;
    return true;
  };
  ASSERT_TRUE(queue.push_or_merge("ab", join)) << "an empty queue takes the item as it is";
  ASSERT_TRUE(queue.push_or_merge("cd", join)) << "a full queue still takes what joins its last item";
  Producer producer([&] { return queue.push_or_merge("ef", join); });
  EXPECT_TRUE(producer.waits_for_room()) << "what does not join waits for room";
  EXPECT_EQ(queue.pop(), "abcd");
  EXPECT_TRUE(producer.pushed());
  EXPECT_EQ(queue.pop(), "ef");
}

}  // namespace
