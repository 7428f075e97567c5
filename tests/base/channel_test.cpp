#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fernwick::base {
namespace {

TEST(ChannelTest, SenderWaitsForRoomAndCloseLetsTheReceiverDrain) {
  Channel<int> ch(2);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(ch.Send(i));
      ++sent;
    }
    ch.Close();
  });
  // With room for two, the sender cannot run more than two ahead.
  while (sent.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 2);

  std::vector<int> got;
  while (auto v = ch.Receive()) got.push_back(*v);
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(ch.Send(6));
  EXPECT_FALSE(ch.TryReceive().has_value());
}

// A sender waiting for room goes on once the channel is half empty, not at
// the first value taken, and is never left waiting once it is.
TEST(ChannelTest, ASenderWaitingForRoomWakesAtHalfEmpty) {
  Channel<int> ch(4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(ch.Send(i));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(5));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ch.Receive(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());  // three of four held: not woken yet
  EXPECT_EQ(ch.TryReceive(), 2);
  sender.join();  // two of four held: woken
  EXPECT_TRUE(sent.load());
  for (int want : {3, 4, 5}) EXPECT_EQ(ch.Receive(), want);
}

TEST(ChannelTest, CloseEndsASendWaitingForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.Close();
  });
  EXPECT_FALSE(ch.Send(2));  // would wait for ever without the close
  closer.join();
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

}  // namespace
}  // namespace fernwick::base
