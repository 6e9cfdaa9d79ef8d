// ctest-labels: tsan
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/DelayedPacketQueue.h"

namespace {

constexpr uint64_t kMs = 10000;  // 100-ns units per millisecond

// Queues a frame whose first byte is its tag, made at `arrival` with `delay` (both 100 ns).
void Queue(DelayedPacketQueue& queue, uint8_t tag, uint64_t arrival, uint64_t delay,
           bool internet) {
    FrameBuffer buffer{};
    buffer.DeviceFlags = kFrameFromNetwork;
    buffer.Length = 60;
    buffer.Frame[0] = tag;
    DelayedPacket* record = queue.Allocate();
    ASSERT_NE(record, nullptr);
    InitDelayedPacket(record, buffer.Length, delay, &buffer, 3);
    record->llArrivalMono = arrival;
    queue.Insert(record, internet);
}

struct Sent {
    uint8_t tag;
    uint64_t due;
};

// Takes everything due at `now`, in order.
std::vector<Sent> TakeAll(DelayedPacketQueue& queue, uint64_t now) {
    std::vector<Sent> sent;
    DelayedPacket* records[64];
    size_t n = queue.TakeDue(now, records, 64);
    for (size_t i = 0; i < n; ++i) sent.push_back({records[i]->sFrame.Frame[0], records[i]->Due()});
    queue.Release(records, n);
    return sent;
}

TEST(RelayQueueTest, InternetModeSortsByDueTime) {
    DelayedPacketQueue queue;
    Queue(queue, 30, 1000, 30 * kMs, true);
    Queue(queue, 10, 1001, 10 * kMs, true);
    Queue(queue, 20, 1002, 20 * kMs, true);
    uint64_t due = 0;
    ASSERT_TRUE(queue.HeadDue(&due));
    EXPECT_EQ(due, 1001 + 10 * kMs);
    EXPECT_TRUE(TakeAll(queue, 1000 + 10 * kMs).empty());
    auto sent = TakeAll(queue, 1002 + 20 * kMs);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].tag, 10);
    EXPECT_EQ(sent[1].tag, 20);
    sent = TakeAll(queue, 1000 + 30 * kMs);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, 30);
    EXPECT_FALSE(queue.HeadDue(&due));
}

TEST(RelayQueueTest, EthernetModeKeepsArrivalOrderAndPullsEarlierFramesForward) {
    DelayedPacketQueue queue;
    Queue(queue, 30, 1000, 30 * kMs, false);
    Queue(queue, 10, 1001, 10 * kMs, false);
    Queue(queue, 20, 1002, 20 * kMs, false);
    // The first two leave together when the 10-ms frame is due, the third at its own time.
    auto sent = TakeAll(queue, 1001 + 10 * kMs);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].tag, 30);
    EXPECT_EQ(sent[0].due, 1001 + 10 * kMs);
    EXPECT_EQ(sent[1].tag, 10);
    EXPECT_TRUE(TakeAll(queue, 1002 + 20 * kMs - 1).empty());
    sent = TakeAll(queue, 1002 + 20 * kMs);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, 20);
}

TEST(RelayQueueTest, EqualDueTimesKeepArrivalOrderAndZeroDelayPullsAll) {
    for (bool internet : {true, false}) {
        SCOPED_TRACE(internet ? "internet" : "ethernet");
        DelayedPacketQueue queue;
        Queue(queue, 1, 100, 50, internet);
        Queue(queue, 2, 120, 30, internet);  // same due time 150
        Queue(queue, 3, 130, 0, internet);   // due at once
        auto sent = TakeAll(queue, 130);
        if (internet) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].tag, 3);
            sent = TakeAll(queue, 150);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].tag, 1);
            EXPECT_EQ(sent[1].tag, 2);
        } else {
            ASSERT_EQ(sent.size(), 3u);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].tag, i + 1);
        }
    }
}

TEST(RelayQueueTest, BatchesOfAtMostTheAskedCount) {
    DelayedPacketQueue queue;
    for (int i = 0; i < 5000; ++i) Queue(queue, static_cast<uint8_t>(i), 10, 0, true);
    std::vector<size_t> batches;
    DelayedPacket* records[2048];
    size_t n;
    while ((n = queue.TakeDue(10, records, 2048)) != 0) {
        batches.push_back(n);
        queue.Release(records, n);
    }
    EXPECT_EQ(batches, (std::vector<size_t>{2048, 2048, 904}));
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(RelayQueueTest, PoolIsBoundedAndReusesReleasedSlots) {
    DelayedPacketQueue queue(10 * sizeof(DelayedPacket));
    EXPECT_EQ(queue.SlotLimit(), 10u);
    for (int i = 0; i < 10; ++i) Queue(queue, 1, 0, 0, true);
    EXPECT_EQ(queue.Allocate(), nullptr);
    EXPECT_EQ(TakeAll(queue, 0).size(), 10u);
    DelayedPacket* again = queue.Allocate();
    EXPECT_NE(again, nullptr);
    queue.Release(again);
    EXPECT_EQ(queue.PoolSlots(), 10u);
}

TEST(RelayQueueTest, RecordCopiesOnlyItsOwnBytes) {
    FrameBuffer buffer{};
    buffer.DeviceFlags = kFrameFromNetwork;
    buffer.DriverWord2 = 77;
    buffer.Length = 60;
    for (int i = 0; i < 100; ++i) buffer.Frame[i] = static_cast<uint8_t>(i + 1);
    DelayedPacket record;
    std::memset(&record, 0xEE, sizeof record);
    InitDelayedPacket(&record, buffer.Length, 5, &buffer, 17);
    EXPECT_EQ(record.nLength, 60);
    EXPECT_EQ(record.nFlow, 17);
    EXPECT_EQ(record.llDelay, 5u);
    EXPECT_EQ(record.sFrame.DriverWord2, 77u);
    EXPECT_EQ(std::memcmp(record.sFrame.Frame, buffer.Frame, 60), 0);
    EXPECT_EQ(record.sFrame.Frame[60], 0xEE);
    // A length over the frame area is cut to it.
    buffer.Length = 5000;
    InitDelayedPacket(&record, buffer.Length, 0, &buffer, 0);
    EXPECT_EQ(record.nLength, static_cast<int32_t>(kMaxFrameLength));
    EXPECT_EQ(record.sFrame.Length, kMaxFrameLength);
}

}  // namespace
