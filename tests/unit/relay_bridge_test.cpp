// ctest-labels: tsan
// The bridge and its packet pump over the loopback driver: every frame from side A's wire leaves
// on side B's wire and back, counted in the statistics and alarm blocks.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/NetworkAdapter.h"
#include "host/Clock.h"
#include "host/Mutex.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"
#include "unit/support/LoopbackBridge.h"

using host::driver::Frame;
using host::driver::Loopback;
using namespace loopback_bridge_test;

namespace {

constexpr uint64_t kMs = 10000;  // 100-ns units per millisecond
const sStatInterface kZeroCell{};

Frame MakeFrame(size_t length, uint8_t tag) {
    Frame frame(length, 0);
    for (size_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(i * 7 + tag);
    if (length >= 14) {
        frame[12] = 0x08;  // IPv4, so that a classifier reads it as a plain frame
        frame[13] = 0x00;
    }
    return frame;
}

class RelayBridgeTest : public LoopbackBridgeTest {
  protected:
    void ActivateBoth() {
        Activate(INTERFACE_A);
        Activate(INTERFACE_B);
    }
    sGetStats Stats() {
        sGetStats stats{};
        EXPECT_TRUE(bridge_->fGetStats(&stats));
        return stats;
    }
};

TEST_F(RelayBridgeTest, ShortFramesAreRefusedAndCountedOthersRelayedUnchanged) {
    ActivateBoth();
    struct Case {
        size_t length;
        bool relayed;
    } cases[] = {{20, false}, {33, false}, {34, true}, {60, true}};
    std::vector<Frame> expected;
    uint32_t refusedBytes = 0, allBytes = 0, relayedBytes = 0;
    for (const Case& c : cases) {
        Frame frame = MakeFrame(c.length, static_cast<uint8_t>(c.length));
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, frame));
        allBytes += c.length;
        if (c.relayed) {
            expected.push_back(frame);
            relayedBytes += c.length;
        } else {
            refusedBytes += c.length;
        }
    }
    EXPECT_EQ(Collect(handleB_, expected.size()), expected);
    ASSERT_TRUE(WaitFor([&] {
        sAlarmData alarm{};
        bridge_->fAlarm(&alarm);
        return alarm.sAlarmTx[INTERFACE_B].NbPacketLost == 0 &&
               CounterRead(sDriverStats.StatInterface[kTotalRow][INTERFACE_B].PacketSent) == 4;
    }));
    sAlarmData alarm{};
    ASSERT_TRUE(bridge_->fAlarm(&alarm));
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_A].NbPacketLost, 2u);
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_A].NbByteLost, refusedBytes);

    sGetStats stats = Stats();
    const sStatInterface& a = stats.StatInterface[kTotalRow][INTERFACE_A];
    const sStatInterface& b = stats.StatInterface[kTotalRow][INTERFACE_B];
    // Row 17 holds the side totals (every frame received) plus the NO_FLOW flow's own counts
    // (the relayed frames), so each relayed frame counts twice there.
    EXPECT_EQ(a.PacketReceived, 4u + 2u);
    EXPECT_EQ(a.ByteReceived, allBytes + relayedBytes);
    EXPECT_EQ(a.PacketFiltered, 4u + 2u);
    EXPECT_EQ(a.ByteFiltered, allBytes + relayedBytes);
    EXPECT_EQ(a.PacketSent, 0u);
    EXPECT_EQ(a.PacketLost, 0u);
    EXPECT_EQ(b.PacketSent, 2u + 2u);
    EXPECT_EQ(b.ByteSent, 2 * relayedBytes);
    EXPECT_EQ(b.PacketReceived, 0u);
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        EXPECT_EQ(stats.StatInterface[flow][INTERFACE_A].PacketReceived, 0u) << flow;
    }
}

TEST_F(RelayBridgeTest, BothDirectionsKeepOrderAndTheHostSeesNothing) {
    ActivateBoth();
    std::vector<Frame> toB, toA;
    for (int i = 0; i < 300; ++i) {
        toB.push_back(MakeFrame(60 + i % 1400, static_cast<uint8_t>(i)));
        toA.push_back(MakeFrame(1514 - i % 1400, static_cast<uint8_t>(i + 1)));
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, toB.back()));
        ASSERT_TRUE(loopback_->InjectFromWire(handleB_, toA.back()));
    }
    EXPECT_EQ(Collect(handleB_, toB.size()), toB);
    EXPECT_EQ(Collect(handleA_, toA.size()), toA);
    EXPECT_TRUE(loopback_->TakeHostReceived(handleA_).empty());
    EXPECT_TRUE(loopback_->TakeHostReceived(handleB_).empty());
    EXPECT_EQ(loopback_->Flags(handleA_), kAdapterFlagsTunnel);
}

// A side inactivated at once after its activation, before its working thread has set the adapter
// up: every round leaves the adapter as it was (flags 0, its own filter), never in tunnel mode or
// promiscuous.
TEST_F(RelayBridgeTest, InactivationRightAfterActivationLeavesTheAdapterAsItWas) {
    const uint32_t filter = loopback_->PacketFilter(handleA_);
    ASSERT_EQ(filter & NDIS_PACKET_TYPE_PROMISCUOUS, 0u);
    int left = 0;
    for (int round = 0; round < 300; ++round) {
        ASSERT_TRUE(bridge_->fActiveInterface(INTERFACE_A));
        ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_A));
        if (loopback_->Flags(handleA_) != 0 || loopback_->PacketFilter(handleA_) != filter) ++left;
    }
    EXPECT_EQ(left, 0) << "rounds that left the adapter tunnelled or promiscuous";
}

// The activation traces each new thread with its own thread id (not the thread count), and that
// id is the running thread's.
TEST_F(RelayBridgeTest, NewThreadLinesNameTheThreadsId) {
    uint32_t saved = nTraceLevel.exchange(TRACE_FLOW);
    ::testing::internal::CaptureStderr();
    Activate(INTERFACE_A);
    FlushTrace();
    std::string trace = ::testing::internal::GetCapturedStderr();
    nTraceLevel.store(saved);
    for (const char* kind : {"working", "delay"}) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(trace, match,
                                      std::regex(std::string("New ") + kind +
                                                 " thread (\\d+) for interface 0 \\(count 1\\)")))
            << kind;
        int id = std::stoi(match[1]);
        EXPECT_NE(id, getpid());
        EXPECT_TRUE(std::ifstream("/proc/self/task/" + std::to_string(id) + "/stat").good())
            << kind;
    }
    ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_A));
}

// Frames queued for side B as side A's thread would queue them, with the given delays.
void QueueForB(const std::vector<uint64_t>& delays, bool internet) {
    bModeInternet.store(internet ? 1 : 0);
    for (size_t i = 0; i < delays.size(); ++i) {
        FrameBuffer buffer{};
        buffer.DeviceFlags = kFrameFromNetwork;
        Frame frame = MakeFrame(60, static_cast<uint8_t>(i));
        buffer.Length = 60;
        std::memcpy(buffer.Frame, frame.data(), 60);
        DelayedPacket* record = asDelayedPacketQueue[INTERFACE_B].Allocate(60);
        ASSERT_NE(record, nullptr);
        InitDelayedPacket(record, 60, delays[i], &buffer, NO_FLOW);
        asDelayedPacketQueue[INTERFACE_B].Insert(record, internet);
    }
}

TEST_F(RelayBridgeTest, DelayedFramesLeaveInModeOrderAndNoneIsStranded) {
    ActivateBoth();
    struct Case {
        bool internet;
        std::vector<int> order;  // indices of the queued frames, in leaving order
    } cases[] = {{true, {1, 2, 0}}, {false, {0, 1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.internet ? "internet" : "ethernet");
        uint64_t start = host::Monotonic100ns();
        QueueForB({30 * kMs, 10 * kMs, 20 * kMs}, c.internet);
        bridge_->fUpdateOppositeDelay(handleA_);
        std::vector<Frame> sent = Collect(handleB_, 3);
        uint64_t elapsed = host::Monotonic100ns() - start;
        ASSERT_EQ(sent.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i], MakeFrame(60, c.order[i])) << i;
        EXPECT_GE(elapsed, (c.internet ? 30 : 20) * kMs);
    }
    // A head due in less than a millisecond is waited for, not dropped into an infinite wait.
    for (uint64_t delay : {uint64_t{3000}, uint64_t{200}, uint64_t{0}}) {
        QueueForB({delay}, true);
        bridge_->fUpdateOppositeDelay(handleA_);
        EXPECT_EQ(Collect(handleB_, 1).size(), 1u) << delay;
    }
}

TEST_F(RelayBridgeTest, FiveThousandDueFramesLeaveInBatchesOf2048) {
    // Queued while B is inactive, they wait; B's first send phase finds all 5000 due.
    QueueForB(std::vector<uint64_t>(5000, 0), true);
    uint32_t saved = nTraceLevel.exchange(TRACE_FLOW);
    ::testing::internal::CaptureStderr();
    Activate(INTERFACE_B);
    std::vector<Frame> sent = Collect(handleB_, 5000);
    ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_B));
    nTraceLevel.store(saved);
    FlushTrace();
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent.size(), 5000u);
    std::vector<int> batches;
    std::regex line("Intf 1 one packet i\\.e\\. (\\d+) packets to send");
    for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it) {
        batches.push_back(std::stoi((*it)[1]));
    }
    EXPECT_EQ(batches, (std::vector<int>{2048, 2048, 904}));
}

TEST_F(RelayBridgeTest, ReadingDoesNotStarveSending) {
    // 60000 frames wait on B's wire for the bridge (about 30 batches to read), and one frame falls
    // due on B's send queue 2 ms from now: it must leave between two reads, not after the last.
    AdapterFlagsRecord tunnel{handleB_, kAdapterFlagsTunnel};
    ASSERT_TRUE(bridge_->SetAdapterFlags(&tunnel));
    for (int i = 0; i < 60000; ++i) {
        ASSERT_TRUE(loopback_->InjectFromWire(handleB_, MakeFrame(60, 1)));
    }
    QueueForB({2 * kMs}, true);
    uint32_t saved = nTraceLevel.exchange(TRACE_FLOW);
    ::testing::internal::CaptureStderr();
    Activate(INTERFACE_B);
    EXPECT_EQ(Collect(handleB_, 1).size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return loopback_->QueuedFrames(handleB_) == 0; }));
    ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_B));
    nTraceLevel.store(saved);
    FlushTrace();
    std::string trace = ::testing::internal::GetCapturedStderr();
    size_t send = trace.find("Intf 1 one packet i.e. 1 packets to send");
    size_t lastRead = trace.rfind("packets from Intf 1");
    ASSERT_NE(send, std::string::npos);
    ASSERT_NE(lastRead, std::string::npos);
    EXPECT_LT(send, lastRead);
}

TEST_F(RelayBridgeTest, DenseDueStreamDoesNotStarveReception) {
    // B must send a frame every 2.5 us for 1 s, starting 30 ms from now: each of its passes
    // finds its next frame due within the last stretch of a wait, or already due when B falls
    // behind. Frames arriving on B meanwhile must reach A while the stream still runs.
    // What a loaded machine may change is when this thread looks: it may see the stream start,
    // inject, and see the frames on A some hundreds of milliseconds late. The stream lasts 1 s
    // so that such lateness still finds it running; and B's queue is read only after the frames
    // were seen on A (it only shrinks once the stream is queued), so that a queue still holding
    // frames then held them when the frames crossed: lateness can only make this check fail,
    // never make it pass.
    constexpr int kStream = 400000;
    const uint64_t start = host::Monotonic100ns() + 30 * kMs;
    for (int i = 0; i < kStream; ++i) {
        FrameBuffer buffer{};
        buffer.DeviceFlags = kFrameFromNetwork;
        buffer.Length = 60;
        DelayedPacket* record = asDelayedPacketQueue[INTERFACE_B].Allocate(60);
        ASSERT_NE(record, nullptr);
        InitDelayedPacket(record, 60, 0, &buffer, NO_FLOW);
        record->llArrivalMono = start;
        record->llDelay = static_cast<uint64_t>(i) * 25;
        asDelayedPacketQueue[INTERFACE_B].Insert(record, true);
    }
    ActivateBoth();
    ASSERT_TRUE(WaitFor([] { return asDelayedPacketQueue[INTERFACE_B].Size() < kStream - 1000; }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(loopback_->InjectFromWire(handleB_, MakeFrame(80, i)));
    EXPECT_EQ(Collect(handleA_, 10).size(), 10u);
    EXPECT_GT(asDelayedPacketQueue[INTERFACE_B].Size(), 0u);
    EXPECT_EQ(Collect(handleB_, kStream, 30).size(), static_cast<size_t>(kStream));
}

// Whether a thread of this process may take a real-time priority.
bool MayTakeRealTime() {
    bool taken = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        taken = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return taken;
}

// The ids of the process's threads.
std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// The time (ns) a thread of the process has run on a core.
uint64_t RunTimeNs(const std::string& id) {
    std::ifstream in("/proc/self/task/" + id + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

// A real-time working thread that reads a flood without a pause gives its core up (the
// breather), so that ordinary threads beside it get one, but each time only after reading for
// 2 ms (kBusyBoundNs) since its last pause or the start of its reads: at least once over a flood,
// and at most once per 2 ms it ran, not at every read. So does a thread at the ordinary policy
// that the flood's backlog made real-time. Its run time is read from the kernel (that of the
// side's threads together, an upper bound of its own); a real-time thread is not kept off its core
// by the ordinary threads of a loaded machine. The frames are refused as too short, so that a read
// is much shorter than 2 ms: pausing at every read shows.
TEST_F(RelayBridgeTest, AFloodedRealTimeThreadPausesOncePerBusyStretch) {
    if (!MayTakeRealTime()) GTEST_SKIP() << "no real-time priority for this process";
    constexpr uint64_t kBusyBoundNs = 2'000'000;
    const int savedPriority = nAdapterThreadPriority.load();
    const int savedBacklog = nBacklogThreadPriority.load();
    const struct {
        const char* name;
        int priority;  // nAdapterThreadPriority
        int backlog;   // nBacklogThreadPriority
    } cases[] = {
        {"real-time from its start", 1, 0},
        {"real-time while it has a backlog", 0, 1},
    };
    for (const auto& c : cases) {
        nAdapterThreadPriority.store(c.priority);
        nBacklogThreadPriority.store(c.backlog);
        AdapterFlagsRecord tunnel{handleA_, kAdapterFlagsTunnel};
        ASSERT_TRUE(bridge_->SetAdapterFlags(&tunnel)) << c.name;
        // Frames too short to relay: each is read and counted, and costs little more.
        for (size_t i = 0; i < host::driver::kLoopbackQueueLimit; ++i)
            ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(20, 1)));
        const std::set<std::string> before = ThreadIds();
        const uint64_t pausedBefore = bridge_->fGetSideAdapter(INTERFACE_A)->nBreathers.load();
        Activate(INTERFACE_A);
        std::vector<std::string> sideThreads;
        for (const std::string& id : ThreadIds())
            if (before.count(id) == 0) sideThreads.push_back(id);
        ASSERT_TRUE(WaitFor([&] { return loopback_->QueuedFrames(handleA_) == 0; })) << c.name;
        uint64_t ranNs = 0;
        for (const std::string& id : sideThreads) ranNs += RunTimeNs(id);
        const uint64_t pauses =
            bridge_->fGetSideAdapter(INTERFACE_A)->nBreathers.load() - pausedBefore;
        EXPECT_FALSE(sideThreads.empty()) << c.name;
        EXPECT_GE(pauses, 1u) << c.name << ": after running " << ranNs / 1000 << " us";
        EXPECT_LE(pauses, ranNs / kBusyBoundNs + 1)
            << c.name << ": after running " << ranNs / 1000 << " us";
        ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_A)) << c.name;
    }
    nAdapterThreadPriority.store(savedPriority);
    nBacklogThreadPriority.store(savedBacklog);
}

// The context switches a thread of the process made by waiting (voluntary ones).
uint64_t WaitsOf(const std::string& id) {
    std::ifstream in("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stoull(line.substr(line.find(':') + 1));
    }
    return 0;
}

// The poll before a wait (nRelayPollNs): a working thread whose last frame came less than the
// bound ago finds the next frame without sleeping, and stops looking once the bound has passed
// with no frame, so that an idle side costs nothing. Side A's threads are told apart by their
// ids (the working and the delay thread; the delay thread sleeps throughout, as no frame is
// queued); the bounds are long, so that a loaded machine cannot end a poll early by keeping the
// thread off its core.
class RelayPollTest : public RelayBridgeTest {
  protected:
    void SetUp() override {
        RelayBridgeTest::SetUp();
        savedPoll_ = nRelayPollNs.load();
    }
    void TearDown() override {
        nRelayPollNs.store(savedPoll_);
        RelayBridgeTest::TearDown();
    }
    // Activates both sides, side A first; side A's new threads.
    std::vector<std::string> ActivateBothAndFindSideA() {
        const std::set<std::string> before = ThreadIds();
        Activate(INTERFACE_A);
        std::vector<std::string> threads;
        for (const std::string& id : ThreadIds())
            if (before.count(id) == 0) threads.push_back(id);
        Activate(INTERFACE_B);
        return threads;
    }
    static uint64_t Sum(const std::vector<std::string>& ids, uint64_t (*of)(const std::string&)) {
        uint64_t total = 0;
        for (const std::string& id : ids) total += of(id);
        return total;
    }
    // Relays one frame from A's wire to B's.
    void RelayOne(uint8_t tag) {
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(60, tag)));
        ASSERT_EQ(Collect(handleB_, 1).size(), 1u);
    }
    uint64_t savedPoll_ = 0;
};

TEST_F(RelayPollTest, AFrameDuringThePollIsReadWithoutAWait) {
    nRelayPollNs.store(5'000'000'000);  // 5 s
    const std::vector<std::string> sideA = ActivateBothAndFindSideA();
    ASSERT_FALSE(sideA.empty());
    RelayOne(1);
    // The working thread is looking now; frames a few ms apart are read without a wait.
    const uint64_t waits = Sum(sideA, WaitsOf);
    const uint64_t hits = bridge_->fGetSideAdapter(INTERFACE_A)->nPollHits.load();
    for (uint8_t tag = 2; tag < 7; ++tag) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RelayOne(tag);
    }
    // Each found by the poll; the threads' own count of waits agrees (a wait for a lock the
    // test's calls hold now and then may count).
    EXPECT_EQ(bridge_->fGetSideAdapter(INTERFACE_A)->nPollHits.load(), hits + 5);
    EXPECT_LT(Sum(sideA, WaitsOf) - waits, 5u);
    // An inactivation ends the poll at once (both events set).
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_A));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(RelayPollTest, ThePollStopsAtItsBoundAndAnIdleSideNeverPolls) {
    constexpr uint64_t kBoundNs = 20'000'000;  // 20 ms
    nRelayPollNs.store(kBoundNs);
    const std::vector<std::string> sideA = ActivateBothAndFindSideA();
    ASSERT_FALSE(sideA.empty());
    // No frame yet: the side sleeps.
    uint64_t ran = Sum(sideA, RunTimeNs);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(Sum(sideA, RunTimeNs) - ran, kBoundNs / 4) << "ns run while idle";
    // After a frame the working thread looks for at most the bound, then sleeps.
    RelayOne(1);
    ran = Sum(sideA, RunTimeNs);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(Sum(sideA, RunTimeNs) - ran, 5 * kBoundNs) << "ns run after the last frame";
}

// A real-time working thread on the core of the thread that sends it frames: while it polls, the
// sender cannot run there. After a poll that found nothing it sleeps at its next waits instead of
// polling after every frame, which would cost the whole bound per frame. Side A's working thread
// and the test's own thread are held on one CPU; the run time is the kernel's count.
TEST_F(RelayPollTest, ARealTimePollThatFoundNothingLetsASenderOnItsCoreRun) {
    if (!MayTakeRealTime()) GTEST_SKIP() << "no real-time priority for this process";
    constexpr uint64_t kBoundNs = 20'000'000;  // 20 ms
    nRelayPollNs.store(kBoundNs);
    const int savedPriority = nAdapterThreadPriority.exchange(1);
    const std::vector<std::string> sideA = ActivateBothAndFindSideA();
    nAdapterThreadPriority.store(savedPriority);
    ASSERT_FALSE(sideA.empty());
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    for (const std::string& id : sideA)
        ASSERT_EQ(sched_setaffinity(std::stoi(id), sizeof one, &one), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    RelayOne(1);  // the first poll after it finds nothing: the sender was kept off the core
    const uint64_t ran = Sum(sideA, RunTimeNs);
    constexpr int kFrames = 20;
    for (int tag = 2; tag < 2 + kFrames; ++tag) RelayOne(static_cast<uint8_t>(tag));
    const uint64_t after = Sum(sideA, RunTimeNs);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    // A poll of the whole bound per frame would be kFrames bounds.
    EXPECT_LT(after - ran, 3 * kBoundNs) << "ns run for " << kFrames << " frames";
}

// The bridge's start and end: its events made (again after an end), and at the end the sessions
// the classifier tracked freed.
TEST_F(RelayBridgeTest, InitializeAndTerminate) {
    EXPECT_EQ(bridge_->fInitialize(), 0);
    IPPORTENTRY* entry = static_cast<IPPORTENTRY*>(SipAlloc(sizeof(IPPORTENTRY)));
    ASSERT_NE(entry, nullptr);
    {
        host::MutexLock lock(asDataInterface[INTERFACE_B].sSessions.mtxSessions);
        asDataInterface[INTERFACE_B].sSessions.apFtpData[3] = entry;
    }
    EXPECT_EQ(bridge_->fTerminate(), 1);
    EXPECT_EQ(asDataInterface[INTERFACE_B].sSessions.apFtpData[3], nullptr);
    EXPECT_EQ(bridge_->fInitialize(), 0);
    EXPECT_EQ(bridge_->fTerminate(), 1);
}

TEST_F(RelayBridgeTest, FailedBatchIsCountedInTheSendersAlarm) {
    ActivateBoth();
    loopback_->FailNextSend(handleB_);
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(100, 1)));
    sAlarmData alarm{};
    ASSERT_TRUE(WaitFor([&] {
        bridge_->fAlarm(&alarm);
        return alarm.sAlarmTx[INTERFACE_B].NbPacketLost == 1;
    }));
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_B].NbByteLost, 100u);
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_A].NbPacketLost, 0u);
    // The next frame goes through.
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(100, 2)));
    EXPECT_EQ(Collect(handleB_, 1), std::vector<Frame>{MakeFrame(100, 2)});
    sGetStats stats = Stats();
    // Per-flow sent counts are added when a frame is taken from the queue, totals only on success.
    EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_B].PacketSent, 2u + 1u);
}

// One batch of four frames whose second the driver refuses (as the kernel refuses a frame over
// the link's MTU): the three others leave and count as sent, the refused one in the alarm block.
TEST_F(RelayBridgeTest, BatchSentInPartCountsWhatLeftAndWhatWasRefused) {
    const std::vector<size_t> lengths = {100, 200, 120, 140};
    for (size_t i = 0; i < lengths.size(); ++i) {
        FrameBuffer buffer{};
        buffer.DeviceFlags = kFrameFromNetwork;
        buffer.Length = static_cast<uint32_t>(lengths[i]);
        Frame frame = MakeFrame(lengths[i], static_cast<uint8_t>(i));
        std::memcpy(buffer.Frame, frame.data(), frame.size());
        DelayedPacket* record = asDelayedPacketQueue[INTERFACE_B].Allocate(buffer.Length);
        ASSERT_NE(record, nullptr);
        InitDelayedPacket(record, buffer.Length, 0, &buffer, NO_FLOW);
        asDelayedPacketQueue[INTERFACE_B].Insert(record, true);
    }
    loopback_->RefuseSendLength(handleB_, 200);
    Activate(INTERFACE_B);
    EXPECT_EQ(Collect(handleB_, 3),
              (std::vector<Frame>{MakeFrame(100, 0), MakeFrame(120, 2), MakeFrame(140, 3)}));
    sAlarmData alarm{};
    ASSERT_TRUE(WaitFor([&] {
        bridge_->fAlarm(&alarm);
        return alarm.sAlarmTx[INTERFACE_B].NbPacketLost != 0;
    }));
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_B].NbPacketLost, 1u);
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_B].NbByteLost, 200u);
    sGetStats stats = Stats();
    EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_B].PacketSent, 3u + 4u);  // + NO_FLOW row
    EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_B].ByteSent, 360u + 560u);
}

// Reading a cell of the statistics takes every one of its counters and leaves each at 0.
TEST(StatisticsCellTest, EveryCounterIsReadThenCleared) {
    using Field = xsd__unsignedLong sStatInterface::*;
    const Field kFields[] = {
        &sStatInterface::PacketLost,        &sStatInterface::PacketDelayed,
        &sStatInterface::PacketDesequenced, &sStatInterface::ByteLost,
        &sStatInterface::PacketReceived,    &sStatInterface::ByteReceived,
        &sStatInterface::PacketSent,        &sStatInterface::ByteSent,
        &sStatInterface::PacketFiltered,    &sStatInterface::ByteFiltered,
        &sStatInterface::PacketFragmented,  &sStatInterface::TriggerState,
        &sStatInterface::PacketImpaired,
    };
    static_assert(sizeof(kFields) / sizeof(kFields[0]) * sizeof(xsd__unsignedLong) ==
                  sizeof(sStatInterface));
    sStatInterface cell{};
    for (size_t k = 0; k < std::size(kFields); ++k) CounterAdd(cell.*kFields[k], 1000 + k);
    const sStatInterface taken = TakeStatCell(cell);
    for (size_t k = 0; k < std::size(kFields); ++k) {
        EXPECT_EQ(taken.*kFields[k], 1000 + k) << "field " << k;
        EXPECT_EQ(CounterRead(cell.*kFields[k]), 0u) << "field " << k;
    }
}

TEST_F(RelayBridgeTest, StatisticsAreReadAndClearedTheAlarmIsNot) {
    ActivateBoth();
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(20, 1)));
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(64, 2)));
    Collect(handleB_, 1);
    // Row 17 counts the relayed frame twice (NO_FLOW's row and the side total); the total's byte
    // count is the last increment of the send, so the statistics are complete once it is there.
    ASSERT_TRUE(WaitFor([&] {
        sStatInterface& sentB = sDriverStats.StatInterface[kTotalRow][INTERFACE_B];
        return CounterRead(sentB.PacketSent) == 2 && CounterRead(sentB.ByteSent) == 2 * 64;
    }));
    // Nothing ever writes the flow log block.
    sGetFlowsLogs logs{};
    ASSERT_TRUE(bridge_->fGetDriverFlowsLogs(&logs));
    const sLogs kZeroLog{};
    for (const auto& row : logs.aFlowsLogs) {
        for (const auto& cell : row) {
            for (const sLogs& entry : cell.aLogs) {
                EXPECT_EQ(std::memcmp(&entry, &kZeroLog, sizeof entry), 0);
            }
        }
    }
    sGetStats first = Stats();
    EXPECT_EQ(first.StatInterface[kTotalRow][INTERFACE_A].PacketReceived, 3u);
    sGetStats second = Stats();
    for (const auto& row : second.StatInterface) {
        for (const sStatInterface& cell : row) {
            EXPECT_EQ(std::memcmp(&cell, &kZeroCell, sizeof cell), 0);
        }
    }
    sAlarmData alarm1{}, alarm2{};
    ASSERT_TRUE(bridge_->fAlarm(&alarm1));
    ASSERT_TRUE(bridge_->fAlarm(&alarm2));
    EXPECT_EQ(alarm1.sAlarmTx[INTERFACE_A].NbPacketLost, 1u);
    EXPECT_EQ(alarm1.sAlarmTx[INTERFACE_A].NbByteLost, 20u);
    EXPECT_EQ(alarm2.sAlarmTx[INTERFACE_A].NbPacketLost, 1u);
    EXPECT_EQ(alarm2.sAlarmTx[INTERFACE_A].NbByteLost, 20u);
}

TEST_F(RelayBridgeTest, FramesTheBackEndCouldNotDeliverAreCountedInTheAlarmBlock) {
    ActivateBoth();
    // Too long to be a wire frame: the back-end drops it before the bridge sees it.
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(1600, 1)));
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(60, 2)));
    EXPECT_EQ(Collect(handleB_, 1).size(), 1u);
    sAlarmData alarm{};
    ASSERT_TRUE(bridge_->fAlarm(&alarm));
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_A].NbPacketLost, 1u);
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_B].NbPacketLost, 0u);
    // Counted once: a second reading finds nothing new.
    sGetStats stats = Stats();
    EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_A].PacketLost, 1u);
    EXPECT_EQ(Stats().StatInterface[kTotalRow][INTERFACE_A].PacketLost, 0u);
    // A reader of the statistics alone (a client or the status window that never asks for the
    // alarm block) finds the drops since the last reading too.
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(1600, 3)));
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(1601, 4)));
    stats = Stats();
    EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_A].PacketLost, 2u);
    EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_A].PacketReceived, 2u);
    EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_B].PacketLost, 0u);
}

TEST_F(RelayBridgeTest, DropsOfAnAdapterOnBothSidesAreCountedOnceOnSideA) {
    // Both sides' maps name ethA (a binding the defining rules refuse, but the maps are shared
    // with every other writer). Its back-end drops frames while statistics and alarm blocks are
    // read: each drop is counted once, on side A, also one that comes between the reading of
    // side A and that of side B.
    ASSERT_TRUE(loopback_->SetFlags(handleA_, kAdapterFlagsTunnel));
    const int savedB = asInterfaceMap[INTERFACE_B].nAdapter.load();
    asInterfaceMap[INTERFACE_B].nAdapter.store(asInterfaceMap[INTERFACE_A].nAdapter.load());
    std::atomic<bool> stop{false};
    uint64_t injected = 0;
    std::thread wire([&] {
        const Frame oversize = MakeFrame(1600, 1);
        for (; !stop.load() && injected < 200000; ++injected)
            loopback_->InjectFromWire(handleA_, oversize);
    });
    uint64_t lost[kSideCount] = {0, 0}, alarmLost[kSideCount] = {0, 0};
    auto read = [&] {
        sGetStats stats = Stats();
        sAlarmData alarm{};
        EXPECT_TRUE(bridge_->fAlarm(&alarm));
        for (int side = 0; side < kSideCount; ++side) {
            lost[side] += stats.StatInterface[kTotalRow][side].PacketLost;
            alarmLost[side] = alarm.sAlarmTx[side].NbPacketLost;
        }
    };
    for (int i = 0; i < 2000; ++i) read();
    stop.store(true);
    wire.join();
    read();
    asInterfaceMap[INTERFACE_B].nAdapter.store(savedB);
    ASSERT_TRUE(loopback_->SetFlags(handleA_, 0));
    EXPECT_EQ(lost[INTERFACE_A], injected);
    EXPECT_EQ(lost[INTERFACE_B], 0u);
    EXPECT_EQ(alarmLost[INTERFACE_A], injected);
    EXPECT_EQ(alarmLost[INTERFACE_B], 0u);
}

TEST_F(RelayBridgeTest, CountersLoseNoIncrementWhileReadAndCleared) {
    ActivateBoth();
    constexpr int kFrames = 20000;
    uint64_t received = 0, sent = 0;
    auto drain = [&] {
        sGetStats stats = Stats();
        received += stats.StatInterface[kTotalRow][INTERFACE_A].PacketReceived;
        sent += stats.StatInterface[kTotalRow][INTERFACE_B].PacketSent;
    };
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) drain();
    });
    Frame frame = MakeFrame(64, 0);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, frame));
        if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_TRUE(WaitFor([&] {
        return loopback_->Counters(handleB_).sentByBridge +
                   loopback_->Counters(handleA_).queueFullDropped ==
               static_cast<uint64_t>(kFrames);
    }));
    done.store(true);
    reader.join();
    uint64_t relayed = kFrames - loopback_->Counters(handleA_).queueFullDropped;
    EXPECT_GT(relayed, 0u);
    // The driver counts a frame as sent before the working thread adds it to the statistics:
    // the last increments may still be on their way.
    WaitFor([&] {
        drain();
        return received >= 2 * relayed && sent >= 2 * relayed;
    });
    // Each relayed frame counts twice in row 17: once as a side total, once as NO_FLOW's.
    EXPECT_EQ(received, 2 * relayed);
    EXPECT_EQ(sent, 2 * relayed);
}

TEST_F(RelayBridgeTest, FullSendQueueRefusesAndCountsInTheReceiversAlarm) {
    // Room for the bytes of five 50-byte frames.
    asDelayedPacketQueue[INTERFACE_B].SetCaps(5 * 50, DelayedPacketQueue::DefaultMemoryCap());
    // Only A runs: its frames wait on B's queue, which nothing drains.
    Activate(INTERFACE_A);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(50, i)));
    sAlarmData alarm{};
    ASSERT_TRUE(WaitFor([&] {
        bridge_->fAlarm(&alarm);
        return alarm.sAlarmTx[INTERFACE_A].NbPacketLost == 3;
    }));
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_A].NbByteLost, 150u);
    EXPECT_EQ(asDelayedPacketQueue[INTERFACE_B].Size(), 5u);
    // Waiting frames stay queued across an inactivation and leave once B runs.
    Activate(INTERFACE_B);
    bridge_->fWakeUpOppositeAdapter(handleA_);
    EXPECT_EQ(Collect(handleB_, 5).size(), 5u);
    asDelayedPacketQueue[INTERFACE_B].SetCaps(DelayedPacketQueue::kDefaultFrameByteCap,
                                              DelayedPacketQueue::DefaultMemoryCap());
}

TEST_F(RelayBridgeTest, SideWithoutOppositeAdapterDropsAndCountsWithoutCrashing) {
    // Only side A is bound in a fresh model.
    bridge_.reset();
    ResetEngineModel();
    bridge_ = std::make_unique<EthernetBridge>();
    bridge_->fBuildAdapterList();
    auto a = Side(INTERFACE_A, "ethA");
    ASSERT_TRUE(bridge_->fDefinedInterface(&a));
    EXPECT_FALSE(bridge_->fActiveInterface(INTERFACE_B));
    EXPECT_FALSE(bridge_->fInactiveInterface(INTERFACE_B));
    EXPECT_EQ(bridge_->fGetOppositeAdapter(handleA_), 0u);
    Activate(INTERFACE_A);
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(60, 1)));
    sAlarmData alarm{};
    ASSERT_TRUE(WaitFor([&] {
        bridge_->fAlarm(&alarm);
        return alarm.sAlarmTx[INTERFACE_A].NbPacketLost == 1;
    }));
    EXPECT_TRUE(bridge_->fInactiveInterface(INTERFACE_A));
}

TEST_F(RelayBridgeTest, ActivationLifecycleAndBindingRules) {
    const uint32_t savedFilter = loopback_->PacketFilter(handleA_);
    Activate(INTERFACE_A);
    ASSERT_TRUE(bridge_->fActiveInterface(INTERFACE_A));  // already running: nothing more
    EXPECT_EQ(loopback_->PacketFilter(handleA_), NDIS_PACKET_TYPE_PROMISCUOUS);
    // The running adapter cannot be taken by side B, nor side A moved to another adapter.
    auto aOnB = Side(INTERFACE_B, "ethA");
    EXPECT_FALSE(bridge_->fDefinedInterface(&aOnB));
    auto bOnA = Side(INTERFACE_A, "ethB");
    EXPECT_FALSE(bridge_->fDefinedInterface(&bOnA));
    EXPECT_EQ(bridge_->fGetInterfaceIndex(handleA_), INTERFACE_A);
    EXPECT_EQ(bridge_->fGetInterfaceIndex(handleB_), INTERFACE_B);

    ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_A));
    EXPECT_EQ(loopback_->Flags(handleA_), 0u);
    EXPECT_EQ(loopback_->PacketFilter(handleA_), savedFilter);
    // Back in normal mode the host gets the wire's frames again.
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, MakeFrame(60, 9)));
    EXPECT_EQ(loopback_->TakeHostReceived(handleA_).size(), 1u);

    // Inactive, an adapter still is one side's only: B's definition on ethA is refused with
    // its reason, and both sides keep their adapters.
    std::string why;
    EXPECT_FALSE(bridge_->fDefinedInterface(&aOnB, &why));
    EXPECT_NE(why.find("is side A's"), std::string::npos) << why;
    EXPECT_EQ(bridge_->fGetInterfaceIndex(handleA_), INTERFACE_A);
    EXPECT_EQ(bridge_->fGetInterfaceIndex(handleB_), INTERFACE_B);
    // A second activation after an inactivation starts a new pair that relays.
    ActivateBoth();
    ASSERT_TRUE(loopback_->InjectFromWire(handleB_, MakeFrame(70, 3)));
    EXPECT_EQ(Collect(handleA_, 1).size(), 1u);
    EXPECT_TRUE(bridge_->fInactiveInterface(INTERFACE_A));
    EXPECT_TRUE(bridge_->fInactiveInterface(INTERFACE_B));
    EXPECT_TRUE(bridge_->fInactiveInterface(INTERFACE_B));  // idempotent
}

TEST(RelayEngineModelTest, StartUpState) {
    EXPECT_EQ(asDataInterface[INTERFACE_A].nInterface, 0);
    EXPECT_EQ(asDataInterface[INTERFACE_B].nInterface, 1);
    EXPECT_EQ(asInterfaceMap[INTERFACE_A].nAdapter.load(), -1);
    EXPECT_EQ(asInterfaceMap[INTERFACE_B].nAdapter.load(), -1);
    EXPECT_EQ(bModeInternet.load(), 1);
    for (int flow = 0; flow < NB_FLOW; ++flow) EXPECT_FALSE(abFlowActive[flow].load());
}

TEST(RelayAdapterListTest, ListFiltersNamesAndInfo) {
    ResetEngineModel();
    auto loopback = Loopback::Install();
    std::string longName(70, 'n');
    loopback->AddAdapter("first", {2, 0, 0, 0, 0, 1}, 0, 0, 10'000'000'000ULL);
    loopback->AddAdapter("zeromac", {0, 0, 0, 0, 0, 0});
    loopback->AddAdapter("serial", {2, 0, 0, 0, 0, 3}, 5);
    loopback->AddAdapter("wlan", {2, 0, 0, 0, 0, 4}, 16, 9, 54'000'000ULL);
    for (int i = 0; i < 6; ++i) loopback->AddAdapter("x" + std::to_string(i), {2, 0, 0, 0, 1, 5});
    loopback->AddAdapter(longName, {2, 0, 0, 0, 0, 6});
    {
        EthernetBridge bridge;
        bridge.fBuildAdapterList();
        ASSERT_EQ(bridge.AdapterCount(), 9u);
        EXPECT_EQ(bridge.Adapter(0)->strFriendlyName, "first");
        EXPECT_EQ(bridge.Adapter(1)->strFriendlyName, "wlan");
        EXPECT_TRUE(bridge.Adapter(1)->bWlan);
        EXPECT_EQ(bridge.fGetLinkSpeed(1), 54'000'000);
        EXPECT_EQ(bridge.fGetLinkSpeed(99), -1);

        sGetDriverInfo info{};
        ASSERT_TRUE(bridge.GetDriverInfo(&info));
        EXPECT_STREQ(info.VersionIdentificator, "TRS_700");
        EXPECT_EQ(info.NumberOfInterface, 8);
        EXPECT_EQ(std::memcmp(info.InterfaceInfo[0].EthernetAddr, "\x02\0\0\0\0\x01", 6), 0);
        EXPECT_EQ(info.InterfaceInfo[0].Throughput, 0xFFFFFFFEu);  // 10 Gb/s does not fit
        EXPECT_EQ(info.InterfaceInfo[1].Throughput, 54'000'000u);
        EXPECT_EQ(DriverNameToText(info.InterfaceInfo[0].DriverName), "first");
        EXPECT_EQ(info.InterfaceInfo[0].DriverName[10], 0);

        // Names are matched exactly, case included.
        auto upper = Side(INTERFACE_A, "FIRST");
        EXPECT_FALSE(bridge.fDefinedInterface(&upper));
        auto wlan = Side(INTERFACE_A, "wlan");
        EXPECT_TRUE(bridge.fDefinedInterface(&wlan));
        auto bad = Side(5, "first");
        EXPECT_FALSE(bridge.fDefinedInterface(&bad));
        // A WLAN adapter is never set promiscuous.
        ASSERT_TRUE(bridge.fActiveInterface(INTERFACE_A));
        ASSERT_TRUE(WaitFor(
            [&] { return loopback->Flags(bridge.Adapter(1)->hAdapter) == kAdapterFlagsTunnel; }));
        EXPECT_NE(loopback->PacketFilter(bridge.Adapter(1)->hAdapter),
                  NDIS_PACKET_TYPE_PROMISCUOUS);
        // Destroyed with a side running: the bridge stops and joins it.
    }
    {
        unsigned char name[128];
        ConnectionNameToDriverName(longName, name);
        EXPECT_EQ(DriverNameToText(name), longName.substr(0, 63));
        EXPECT_EQ(name[126], 0);
        EXPECT_EQ(name[127], 0);
    }
    {
        Loopback::Install();  // a fresh loopback with no adapter
        EthernetBridge none;
        none.fBuildAdapterList();
        sGetDriverInfo info{};
        EXPECT_TRUE(none.GetDriverInfo(&info));
        EXPECT_EQ(info.NumberOfInterface, 0);
        EXPECT_STREQ(info.VersionIdentificator, "TRS_700");
    }
    Loopback::Uninstall();
    ResetEngineModel();
}

}  // namespace
