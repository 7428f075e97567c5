/*
 * Checks that a bounded queue refuses a value when full and hands values out in order, and that
 * one call can wait on two queues of different types.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace fernwick::base {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, KeepsOrderAndCapacity) {
  Queue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(q.PopFor(10ms), std::nullopt);
}

TEST(QueueTest, ReceiveEitherTakesWhicheverArrives) {
  Queue<int> numbers;
  Queue<std::string> words;
  for (int round = 0; round < 50; ++round) {
    // The thread reads round by reference, so it has to be joined before the loop moves on.
    std::thread sender([&] {
      if (round % 2 == 0) {
        numbers.Push(round);
      } else {
        words.Push(std::to_string(round));
      }
    });
    // The index of the result tells which queue delivered: 0 for numbers, 1 for words.
    auto got = ReceiveEither(numbers, words);
    sender.join();
    if (round % 2 == 0) {
      ASSERT_EQ(got.index(), 0u);
      EXPECT_EQ(std::get<0>(got), round);
    } else {
      ASSERT_EQ(got.index(), 1u);
      EXPECT_EQ(std::get<1>(got), std::to_string(round));
    }
  }
  // A value already waiting is taken without blocking.
  words.Push("ready");
  EXPECT_EQ(std::get<1>(ReceiveEither(numbers, words)), "ready");
}

}  // namespace
}  // namespace fernwick::base
