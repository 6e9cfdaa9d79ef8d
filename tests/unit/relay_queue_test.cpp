// ctest-labels: tsan
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/DelayedPacketQueue.h"
#include "engine/Dimensions.h"
#include "engine/NetworkAdapter.h"
#include "host/Clock.h"

namespace {

constexpr uint64_t kMs = 10000;  // 100-ns units per millisecond

// Queues a frame whose first byte is its tag, made at `arrival` with `delay` (both 100 ns).
// Answers Insert's result: whether the head's due time changed.
bool Queue(DelayedPacketQueue& queue, uint8_t tag, uint64_t arrival, uint64_t delay, bool internet,
           uint32_t length = 60) {
    FrameBuffer buffer{};
    buffer.DeviceFlags = kFrameFromNetwork;
    buffer.Length = length;
    buffer.Frame[0] = tag;
    DelayedPacket* record = queue.Allocate(length);
    EXPECT_NE(record, nullptr);
    if (record == nullptr) return false;
    InitDelayedPacket(record, buffer.Length, delay, &buffer, 3);
    record->llArrivalMono = arrival;
    return queue.Insert(record, internet);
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

// The head's due time moves, and the sender must re-arm, exactly when an insertion makes a new
// head or (Ethernet mode) pulls the head forward; a frame due after the head moves nothing.
TEST(RelayQueueTest, InsertionTellsWhenTheHeadsDueTimeMoved) {
    struct Case {
        const char* name;
        bool internet;
        uint64_t delays[3];  // arrivals 100, 101, 102
        bool moved[3];
    } cases[] = {
        {"ethernet, later", false, {1000, 2000, 3000}, {true, false, false}},
        {"ethernet, earlier pulls the head", false, {1000, 2000, 10}, {true, false, true}},
        {"ethernet, earlier than the tail only", false, {1000, 3000, 1500}, {true, false, false}},
        {"internet, earlier becomes the head", true, {1000, 2000, 10}, {true, false, true}},
        {"internet, between", true, {1000, 3000, 1500}, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DelayedPacketQueue queue;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Queue(queue, static_cast<uint8_t>(i), 100 + i, c.delays[i], c.internet),
                      c.moved[i])
                << "insertion " << i;
        queue.Clear();
    }
}

// The queue is bounded by the bytes of its frames, whatever their number, and by the memory of
// its records; a released record's room is usable again, and the chunks of a drained queue go
// back to the system but one per size.
TEST(RelayQueueTest, BoundedByFrameBytesAndMemory) {
    DelayedPacketQueue queue(10 * 1000, DelayedPacketQueue::DefaultMemoryCap());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(Queue(queue, 1, 0, 0, true, 1000) || i > 0);
    EXPECT_EQ(queue.FrameBytes(), 10000u);
    EXPECT_EQ(queue.Allocate(1000), nullptr);
    EXPECT_EQ(queue.Allocate(1), nullptr);
    EXPECT_EQ(TakeAll(queue, 0).size(), 10u);
    EXPECT_EQ(queue.FrameBytes(), 0u);
    // The same bytes in small frames: many more of them.
    size_t small = 0;
    while (queue.Allocate(64) != nullptr) ++small;  // lent out; their chunks go with the queue
    EXPECT_EQ(small, 10000u / 64);
    DelayedPacketQueue tiny(1u << 30, 3 * DelayedPacketQueue::kSlotSizes[0]);
    DelayedPacket* held[3];
    for (auto& record : held) ASSERT_NE(record = tiny.Allocate(60), nullptr);
    EXPECT_EQ(tiny.Allocate(60), nullptr);  // memory cap
    tiny.Release(held, 3);
    // Lengths past the largest record are refused, the largest frame with two tags fits.
    EXPECT_EQ(queue.Allocate(5000), nullptr);
    DelayedPacketQueue roomy;
    DelayedPacket* big = roomy.Allocate(1522);
    ASSERT_NE(big, nullptr);
    EXPECT_GE(big->nCapacity, 1522u);
    roomy.Release(big);
}

TEST(RelayQueueTest, MemoryFollowsTheFramesQueued) {
    DelayedPacketQueue queue;
    EXPECT_EQ(queue.MappedBytes(), 0u);  // an idle queue maps nothing
    std::vector<DelayedPacket*> records;
    for (int i = 0; i < 20000; ++i) records.push_back(queue.Allocate(64));
    for (DelayedPacket* record : records) ASSERT_NE(record, nullptr);
    // 20000 records of 192 bytes: about 4 MiB, not 20000 full-size records (31 MiB).
    EXPECT_LE(queue.MappedBytes(), 4u * DelayedPacketQueue::kChunkBytes);
    EXPECT_EQ(queue.SlotBytes(), 20000u * DelayedPacketQueue::kSlotSizes[0]);
    queue.Release(records.data(), records.size());
    EXPECT_EQ(queue.MappedBytes(), DelayedPacketQueue::kChunkBytes);  // one spare kept
    EXPECT_EQ(queue.SlotBytes(), 0u);
}

// A sanitizer's shadow memory is touched beside every write, and faults in on its own: the page
// fault counts below only say something without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif

// Page faults of the calling thread so far.
long ThreadFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// A chunk's pages are made when it is mapped, so that writing frames into its records faults on
// none; and a stream that keeps some thousand records in flight, taking and releasing them in
// bursts, takes its chunks from the spares: after the first burst it faults on no page at all,
// while the memory stays within twice the chunks in use, plus one.
TEST(RelayQueueTest, ChunksArePopulatedWhenMappedAndKeptUnderAStream) {
    DelayedPacketQueue queue;
    std::vector<DelayedPacket*> records;
    for (int i = 0; i < 2000; ++i) records.push_back(queue.Allocate(1500));
    for (DelayedPacket* record : records) ASSERT_NE(record, nullptr);
    long before = ThreadFaults();
    for (DelayedPacket* record : records) std::memset(record->sFrame.Frame, 0x5a, 1500);
    // A few for the test's own stack or heap at most: 2000 records span 750 pages.
    if (!kShadowMemory) {
        EXPECT_LT(ThreadFaults() - before, 20);
    }
    queue.Release(records.data(), records.size());
    records.clear();
    // 3000 x 1664 bytes, in whole chunks.
    const size_t peak =
        (3000 * 1664 / DelayedPacketQueue::kChunkBytes + 1) * DelayedPacketQueue::kChunkBytes;
    for (int burst = 0; burst < 50; ++burst) {
        if (burst == 2) before = ThreadFaults();  // the first two map the peak's chunks
        for (int i = 0; i < 2000; ++i) records.push_back(queue.Allocate(1500));
        for (DelayedPacket* record : records) {
            ASSERT_NE(record, nullptr);
            std::memset(record->sFrame.Frame, burst, 1500);
        }
        // All but the latest 1000 leave, those with the next burst: never idle.
        const size_t leaving = records.size() - 1000;
        queue.Release(records.data(), leaving);
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(leaving));
        EXPECT_LE(queue.MappedBytes(), 2 * peak + DelayedPacketQueue::kChunkBytes);
    }
    queue.Release(records.data(), records.size());
    if (!kShadowMemory) {
        EXPECT_LT(ThreadFaults() - before, 20);
    }
    EXPECT_EQ(queue.MappedBytes(), DelayedPacketQueue::kChunkBytes);  // idle: one spare kept
}

// The chunk a record lies in.
uintptr_t ChunkOf(const DelayedPacket* record) {
    return reinterpret_cast<uintptr_t>(record) & ~(uintptr_t{DelayedPacketQueue::kChunkBytes} - 1);
}

// Under a steady stream (the oldest record leaves as a new one comes) the new records are carved
// from the chunk being filled, not put in the slots just given back in the older chunks: those
// chunks then empty whole as their generation leaves, instead of each keeping a few records of
// every generation.
TEST(RelayQueueTest, AStreamFillsTheChunkBeingFilledBeforeSlotsGivenBack) {
    DelayedPacketQueue queue;
    const size_t perChunk = DelayedPacketQueue::kChunkBytes / 1664;  // 1500-byte frames
    std::vector<DelayedPacket*> records;
    // Two chunks full and a third begun, with room for more than the stream below takes.
    const size_t queued = 2 * perChunk + 100;
    for (size_t i = 0; i < queued; ++i) records.push_back(queue.Allocate(1500));
    for (DelayedPacket* record : records) ASSERT_NE(record, nullptr);
    const uintptr_t filling = ChunkOf(records.back());
    const uintptr_t oldest = ChunkOf(records.front());
    ASSERT_NE(filling, oldest);
    for (size_t i = 0; i < perChunk / 2; ++i) {
        queue.Release(records[i]);
        records[i] = nullptr;
        DelayedPacket* record = queue.Allocate(1500);
        ASSERT_NE(record, nullptr);
        records.push_back(record);
        ASSERT_EQ(ChunkOf(record), filling) << "record " << i << " of the stream";
    }
    for (DelayedPacket* record : records)
        if (record != nullptr) queue.Release(record);
    EXPECT_EQ(queue.SlotBytes(), 0u);
}

// The VmFlags line of the mapping of /proc/self/smaps that holds `address`; empty when none does.
std::string MappingFlags(const void* address) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2 &&
            line.find(':') > line.find(' ')) {
            inside = at >= start && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

// A chunk is aligned on its size, the size of a huge page, and advised to be one ("hg" in its
// mapping's flags) where the kernel has transparent huge pages: records written and read again a
// delay later then share a few TLB entries instead of one per 4 KiB page.
TEST(RelayQueueTest, ChunksAreAdvisedToBeHugePages) {
    static_assert(DelayedPacketQueue::kChunkBytes == 2u << 20);
    DelayedPacketQueue queue;
    DelayedPacket* record = queue.Allocate(1500);
    ASSERT_NE(record, nullptr);
    // The whole aligned huge page around the record is mapped: the chunk is that page.
    const uintptr_t base =
        reinterpret_cast<uintptr_t>(record) & ~(uintptr_t{DelayedPacketQueue::kChunkBytes} - 1);
    const std::string flags = MappingFlags(reinterpret_cast<const void*>(base));
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(
        MappingFlags(reinterpret_cast<const void*>(base + DelayedPacketQueue::kChunkBytes - 1)),
        flags);
    if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good()) {
        EXPECT_NE((flags + " ").find(" hg "), std::string::npos) << flags;
    }
    queue.Release(record);
}

TEST(RelayQueueTest, ArrivalIsTheReceiveStampUnlessFutureOrAncient) {
    constexpr uint64_t kSecond = 1000 * kMs;
    const uint64_t now = 100 * kSecond;
    struct Case {
        uint64_t stamp;
        uint64_t arrival;
    } cases[] = {
        {0, now},                        // no stamp
        {now - 3 * kMs, now - 3 * kMs},  // a frame read 3 ms after it came in
        {now, now},                      // just now
        {now - kSecond, now - kSecond},  // the oldest taken
        {now - kSecond - 1, now},        // older: a step of the calendar clock
        {now + 1, now},                  // in the future: likewise
        {uint64_t{1} << 63, now},        // absurd
    };
    for (const Case& c : cases) {
        FrameBuffer buffer{};
        SetReceiveStamp(&buffer, c.stamp);
        EXPECT_EQ(ReceiveStamp(buffer), c.stamp);
        EXPECT_EQ(ArrivalOf(buffer, now), c.arrival) << c.stamp;
    }

    // A queued frame is due a delay after its stamp, not after it was handled; the fallbacks
    // read the clock.
    DelayedPacketQueue queue;
    FrameBuffer buffer{};
    buffer.Length = 60;
    const uint64_t stamp = host::Monotonic100ns() - 5 * kMs;
    SetReceiveStamp(&buffer, stamp);
    DelayedPacket* record = queue.Allocate(60);
    ASSERT_NE(record, nullptr);
    InitDelayedPacket(record, 60, 10 * kMs, &buffer, 0);
    EXPECT_EQ(record->Due(), stamp + 10 * kMs);
    queue.Release(record);
    for (uint64_t bad : {uint64_t{0}, host::Monotonic100ns() + kSecond, uint64_t{1}}) {
        SetReceiveStamp(&buffer, bad);
        record = queue.Allocate(60);
        ASSERT_NE(record, nullptr);
        const uint64_t before = host::Monotonic100ns();
        InitDelayedPacket(record, 60, 10 * kMs, &buffer, 0);
        const uint64_t after = host::Monotonic100ns();
        EXPECT_GE(record->llArrivalMono, before) << bad;
        EXPECT_LE(record->llArrivalMono, after) << bad;
        queue.Release(record);
    }

    // The frame path hands down the arrival its delay decision counted from: a stamp that has
    // since passed the age limit does not move the frame to the clock.
    const uint64_t decided = host::Monotonic100ns() - kSecond + kMs;
    SetReceiveStamp(&buffer, decided - 2 * kSecond);
    WakeNeeds needs;
    ASSERT_TRUE(QueueForSending(queue, &buffer, 60, 10 * kMs, 0, &needs, decided));
    EXPECT_TRUE(needs.rearm);
    uint64_t due = 0;
    ASSERT_TRUE(queue.HeadDue(&due));
    EXPECT_EQ(due, decided + 10 * kMs);
}

TEST(RelayQueueTest, ArrivalsThatStepBackKeepBothModesSorted) {
    // Stamped frames and frames whose stamp fell back to the clock interleave: an arrival may be
    // earlier than the one queued before it. Tag i is the i-th insertion.
    const uint64_t arrivals[] = {1000, 400, 2000, 1500, 1500, 300, 5000};
    const uint64_t delays[] = {10 * kMs, 10 * kMs, 2 * kMs, 10 * kMs, 0, 0, 1 * kMs};
    for (bool internet : {true, false}) {
        DelayedPacketQueue queue;
        for (uint8_t i = 0; i < 7; ++i) Queue(queue, i, arrivals[i], delays[i], internet);
        auto sent = TakeAll(queue, 1000 * kMs);
        ASSERT_EQ(sent.size(), 7u);
        for (size_t i = 1; i < sent.size(); ++i)
            EXPECT_LE(sent[i - 1].due, sent[i].due) << "internet " << internet << " at " << i;
        if (internet) {
            // Each by its own due time: arrival plus delay.
            for (const Sent& s : sent) EXPECT_EQ(s.due, arrivals[s.tag] + delays[s.tag]);
        } else {
            // Insertion order; a record older than the tail is taken as arriving with it (tag 5
            // with no delay is due at 2000, not at 300 behind the records pulled to 2000).
            const uint64_t dues[] = {2000, 2000, 2000, 2000, 2000, 2000, 5000 + 1 * kMs};
            for (size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(sent[i].tag, i);
                EXPECT_EQ(sent[i].due, dues[i]) << i;
            }
        }
    }
}

TEST(RelayQueueTest, RecordCopiesOnlyItsOwnBytes) {
    FrameBuffer buffer{};
    buffer.DeviceFlags = kFrameFromNetwork;
    buffer.DriverWord2 = 77;
    buffer.Length = 60;
    for (int i = 0; i < 100; ++i) buffer.Frame[i] = static_cast<uint8_t>(i + 1);
    DelayedPacket record;
    std::memset(&record, 0xEE, sizeof record);
    record.nCapacity = kMaxFrameLength;
    InitDelayedPacket(&record, buffer.Length, 5, &buffer, NO_FLOW);
    EXPECT_EQ(record.nLength, 60);
    EXPECT_EQ(record.nFlow, NO_FLOW);
    EXPECT_EQ(record.llDelay, 5u);
    EXPECT_EQ(record.sFrame.DriverWord2, 77u);
    EXPECT_EQ(std::memcmp(record.sFrame.Frame, buffer.Frame, 60), 0);
    EXPECT_EQ(record.sFrame.Frame[60], 0xEE);
    // A length over the record's capacity is cut to it.
    buffer.Length = 5000;
    InitDelayedPacket(&record, buffer.Length, 0, &buffer, 0);
    EXPECT_EQ(record.nLength, static_cast<int32_t>(kMaxFrameLength));
    EXPECT_EQ(record.sFrame.Length, kMaxFrameLength);
}

// A link's frames re-timed at a new rate. Flow 3's frames were scheduled at 500 per frame: A is on
// the link at `now` (900), B waits for it (its copy C with it), D found the link idle and waited
// for its own ready time (a seam in the schedule), E waited for D. Each is due 2000 after it takes
// the link. X, of flow 5, is queued between D and E. The link serialises 10 bytes in 1000 / rate.
TEST(RelayQueueTest, ALinksWaitingFramesAreRetimedAtTheNewRateInTheModesOrder) {
    struct Frame {
        char tag;
        int flow;
        uint64_t ready, start, due;
    };
    const Frame frames[] = {{'A', 3, 400, 500, 2500},  {'B', 3, 600, 1000, 3000},
                            {'C', 3, 600, 1000, 3000}, {'D', 3, 2000, 2000, 4000},
                            {'X', 5, 2050, 0, 4200},   {'E', 3, 2100, 2500, 4500}};
    struct Row {
        const char* name;
        bool internet;
        uint32_t rate;
        uint64_t end;       // the link's new next free time
        const char* order;  // the send order, then each frame's due time in that order
        uint64_t dues[6];
    };
    const Row rows[] = {
        // B keeps its start (A ends then), D its ready time; E follows D at once.
        {"faster, internet", true, 10, 2200, "ABCDEX", {2500, 3000, 3000, 4000, 4100, 4200}},
        // X stays before E and leaves with it.
        {"faster, ethernet", false, 10, 2200, "ABCDXE", {2500, 3000, 3000, 4000, 4100, 4100}},
        // B now ends when D is ready; E waits for D to end.
        {"slower, internet", true, 1, 4000, "ABCDXE", {2500, 3000, 3000, 4000, 4200, 5000}},
        {"slower, ethernet", false, 1, 4000, "ABCDXE", {2500, 3000, 3000, 4000, 4200, 5000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DelayedPacketQueue queue;
        for (const Frame& f : frames) {
            FrameBuffer buffer{};
            buffer.Length = 60;
            buffer.Frame[0] = static_cast<uint8_t>(f.tag);
            DelayedPacket* record = queue.Allocate(60);
            ASSERT_NE(record, nullptr);
            const LinkStamp link{f.ready, f.start, 0, 10};
            InitDelayedPacket(record, 60, f.due - f.ready, &buffer, f.flow, f.ready,
                              f.flow == 3 ? link : LinkStamp{});
            queue.Insert(record, row.internet);
        }
        LinkRetiming retiming;
        retiming.flow = 3;
        retiming.now = 900;
        retiming.rate = row.rate;
        retiming.serialise = [](uint32_t bytes, uint32_t rate) -> uint64_t {
            return uint64_t{bytes} * 100 / rate;
        };
        std::vector<uint64_t> ends;
        retiming.retimed = [](void* context, uint64_t end, uint32_t bytes) {
            EXPECT_EQ(bytes, 10u);
            static_cast<std::vector<uint64_t>*>(context)->push_back(end);
        };
        retiming.context = &ends;
        bool headEarlier = true;
        EXPECT_EQ(queue.RetimeLink(retiming, row.internet, &headEarlier), row.end);
        EXPECT_FALSE(headEarlier);
        // B, D and E hold the link; the copy and the frame already on it do not.
        ASSERT_EQ(ends.size(), 3u);
        EXPECT_EQ(ends.back(), row.end);
        const auto sent = TakeAll(queue, 100000);
        ASSERT_EQ(sent.size(), 6u);
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].tag, row.order[i]) << i;
            EXPECT_EQ(sent[i].due, row.dues[i]) << i;
        }
    }
    // Nothing waits for the link: nothing moves, and the link keeps its schedule.
    DelayedPacketQueue queue;
    Queue(queue, 1, 100, 50, false);
    LinkRetiming retiming;
    retiming.flow = 3;
    retiming.now = 900;
    retiming.rate = 1;
    retiming.serialise = [](uint32_t, uint32_t) -> uint64_t { return 1; };
    bool headEarlier = true;
    EXPECT_EQ(queue.RetimeLink(retiming, false, &headEarlier), 0u);
    EXPECT_FALSE(headEarlier);
}

}  // namespace
