// Channel ends: the receiver sees when every sender is gone, a sender sees
// when the receiver is gone.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/channel.hpp"

TEST(ChannelEnds, DisconnectedOnlyOnceEverySenderIsGoneAndNothingIsLeft) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_FALSE(rx.disconnected());
    {
        Sender<int> copy = tx;
        Sender<int> moved = std::move(copy);
        Sender<int> assigned;
        assigned = moved;
        tx.reset();
        EXPECT_FALSE(rx.disconnected());  // `moved` and `assigned` live
        moved.send(1);
        assigned = Sender<int>();  // dropped by assignment
        EXPECT_FALSE(rx.disconnected());
    }
    // No sender, one value waiting.
    EXPECT_FALSE(rx.disconnected());
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(rx.disconnected());
}

TEST(ChannelEnds, SendersOnManyThreadsAllCountedAndSenderSeesTheReceiverGo) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([t = tx, i] {
            for (int k = 0; k < 100; ++k) t.send(i * 100 + k);
        });
    tx.reset();
    for (auto& t : threads) t.join();
    int got = 0;
    while (rx.try_recv()) ++got;
    EXPECT_EQ(got, 800);
    EXPECT_TRUE(rx.disconnected());

    auto [tx2, rx2] = make_channel<int>();
    EXPECT_FALSE(tx2.closed());
    { Receiver<int> gone = std::move(rx2); }
    EXPECT_TRUE(tx2.closed());
    EXPECT_FALSE(tx2.send(3));
    EXPECT_TRUE(Sender<int>().closed());
}
