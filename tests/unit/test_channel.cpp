/*
 * Checks the bounded string channel that make_channel returns as a sender half and a receiver
 * half. The halves are copied into threads, and every copy works on the same queue. The tests
 * cover first-in first-out order (empty strings included), refusal without loss when the channel
 * is full, and timed receive and send that give up only on an empty or full channel. They also
 * cover blocking on both sides and a long two-thread stream through a room of three.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "channel.h"

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndEveryStringWithinItsRoom)
{
    // A room of three holds "a", "" and "c", so a fourth string must wait until one is taken.
    auto [tx, rx] = make_channel(3);
    tx.send("a");
    tx.send("");
    tx.send("c");
    std::string extra = "d";
    // try_send takes its argument by reference, so the check that follows shows a refused string
    // is neither moved from nor cleared.
    EXPECT_FALSE(tx.try_send(extra)) << "a full channel refuses without dropping";
    EXPECT_EQ(extra, "d") << "a refused string stays with the caller";
    EXPECT_EQ(rx.receive(), "a");
    EXPECT_EQ(rx.receive(), "");
    // After two receives there is room again, and the kept string queues behind "c".
    EXPECT_TRUE(tx.try_send(extra));
    EXPECT_EQ(rx.receive(), "c");
    EXPECT_EQ(rx.receive(), "d");
}

TEST(Channel, TimedReceiveGivesUpOnlyWhenEmpty)
{
    auto [tx, rx] = make_channel(5);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.receive_for(10ms).has_value());
    // An empty wait must last the whole timeout and may not return early.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 10ms);
    tx.send("x");
    auto got = rx.receive_for(10ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "x");
}

TEST(Channel, SendWaitsForRoomAndReceiveWaitsForAString)
{
    auto [tx, rx] = make_channel(1);
    tx.send("first");
    std::atomic<bool> second_sent{false};
    // The copied sender feeds the same queue as tx, so "second" arrives behind "first".
    std::thread sender([&, tx = tx] {
        tx.send("second");
        second_sent = true;
    });
    // For 50ms a sender that did not block would have had time to set the flag.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second_sent) << "the sender must wait while the channel is full";
    EXPECT_EQ(rx.receive(), "first");
    EXPECT_EQ(rx.receive(), "second");
    sender.join();
    EXPECT_TRUE(second_sent);

    std::atomic<bool> received{false};
    std::thread receiver([&, rx = rx] {
        EXPECT_EQ(rx.receive(), "late");
        received = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(received) << "the receiver must wait while the channel is empty";
    tx.send("late");
    receiver.join();
}

TEST(Channel, BoundedSendGivesUpOnAFullChannel)
{
    auto [tx, rx] = make_channel(1);
    tx.send("a");
    EXPECT_FALSE(tx.send_for("b", 20ms));
    EXPECT_EQ(rx.receive(), "a");
    EXPECT_TRUE(tx.send_for("b", 20ms));
    EXPECT_EQ(rx.receive(), "b");
}

TEST(Channel, ManyStringsBetweenTwoThreadsArriveInOrder)
{
    auto [tx, rx] = make_channel(3);
    // Twenty thousand strings through a room of three force many hand-offs between the threads, so
    // any lost wake-up or reordering shows as a mismatch or a hang.
    constexpr int n = 20000;
    std::thread producer([tx = tx] {
        for (int i = 0; i < n; ++i)
            tx.send(std::to_string(i));
    });
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(rx.receive(), std::to_string(i));
    producer.join();
}
