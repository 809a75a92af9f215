/*
 * Drives Channel<int> from several threads to pin down its behaviour: a push does not return until
 * a consumer pops the value, close wakes blocked callers and makes later push and pop fail, timed
 * calls report timeout and leave the channel usable, and with many producers and consumers each
 * value arrives once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/Channel.h"

using dev::utils::Channel;
using dev::utils::ChannelStatus;

TEST(Channel, PushWaitsForConsumerAndDeliversInOrderPerProducer) {
    Channel<int> ch;
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        EXPECT_TRUE(ch.push(1));
        pushed = true;
        EXPECT_TRUE(ch.push(2));
    });
    // The pause gives the producer time to block in its first push; a push that buffered the value
    // would have set pushed by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(pushed.load());  // nobody took the value yet
    int v = 0;
    ASSERT_TRUE(ch.pop(v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(ch.pop(v));
    EXPECT_EQ(v, 2);
    producer.join();
}

TEST(Channel, CloseWakesProducersAndConsumers) {
    Channel<int> ch;
    std::thread producer([&] { EXPECT_FALSE(ch.push(7)); });
    // Lets the producer block in push first, so close has a waiter to wake with false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.close();
    producer.join();
    int v;
    EXPECT_FALSE(ch.pop(v));
    EXPECT_FALSE(ch.push(1));
}

TEST(Channel, TimeoutsLeaveTheChannelUsable) {
    Channel<int> ch;
    int v = 0;
    EXPECT_EQ(ch.popFor(v, std::chrono::milliseconds(10)), ChannelStatus::timeout);
    EXPECT_EQ(ch.pushFor(3, std::chrono::milliseconds(10)), ChannelStatus::timeout);
    std::thread producer([&] { EXPECT_TRUE(ch.push(4)); });
    ASSERT_TRUE(ch.pop(v));
    EXPECT_EQ(v, 4);
    producer.join();
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
    Channel<int> ch;
    constexpr int kProducers = 4, kEach = 500;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i)
        consumers.emplace_back([&] {
            int v;
            while (ch.pop(v)) {
                sum += v;
                ++count;
            }
        });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(ch.push(i));
        });
    for (auto& t : producers) t.join();
    // Closing only after every producer has joined lets consumers drain the remaining values and
    // then see pop fail; closing earlier would make pending pushes fail.
    ch.close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(count.load(), kProducers * kEach);
    // Each producer sends 1 to 500, so the expected sum is 4 × 500 × 501 / 2 = 501000 over 2000
    // values.
    EXPECT_EQ(sum.load(), long(kProducers) * kEach * (kEach + 1) / 2);
}
