#include "util/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Queue = util::BoundedQueue<std::string>;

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
  std::atomic<bool> second_pushed{true};
  std::jthread producer([&] { second_pushed = queue.push("waits for room"); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(queue.cancelled());
  queue.cancel();
  producer.join();
  EXPECT_FALSE(second_pushed) << "the waiting push failed";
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
  std::atomic<bool> pushed{false};
  std::jthread producer([&] { pushed = queue.push_or_merge("ef", join); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed) << "what does not join waits for room";
  EXPECT_EQ(queue.pop(), "abcd");
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue.pop(), "ef");
}

}  // namespace
