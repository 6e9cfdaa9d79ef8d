// ctest-labels: tsan
// The pump's sending rule and shortcuts: by default every frame leaving a side is sent by that
// side's own thread (one sender per side keeps the order on the wire); with straight sends on (for
// measurements), a frame due at once is sent straight out of the other side by the thread that
// received it when nothing is queued or in flight there. The sending side's thread is woken only
// when it waits. Neither may reorder a direction, lose a frame or a wake-up, or miscount; and idle
// adapter threads cost nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/DelayDecision.h"
#include "engine/DelayedPacketQueue.h"
#include "engine/EngineControl.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/NetworkAdapter.h"
#include "host/Clock.h"
#include "host/driver/Loopback.h"
#include "unit/support/ClassifyFrames.h"
#include "unit/support/DelayedFlow.h"
#include "unit/support/LoopbackBridge.h"

using host::driver::Frame;
using host::driver::Loopback;
using namespace loopback_bridge_test;
using namespace classify_test;

namespace {

constexpr int kDelayedFlow = 2;

// CPU time (user and system) of these threads, in milliseconds.
double CpuMs(const std::set<int>& tids) {
    double ticks = 0;
    for (int tid : tids) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command name (which may hold blanks): state is field 3, utime 14.
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stod(field);
        }
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class RelayStraight : public LoopbackBridgeTest {
  protected:
    void SetUp() override {
        savedStraight_ = bSendDueFramesStraight.load();
        LoopbackBridgeTest::SetUp();
    }
    void TearDown() override {
        LoopbackBridgeTest::TearDown();
        bModeInternet.store(1);
        bSendDueFramesStraight.store(savedStraight_);
    }
    // Flow 2 takes UDP frames with port 53 at both ends, on both sides, and delays them by a
    // constant `ms`.
    void DelayPort53(int ms) {
        ASSERT_TRUE(classify_test::DelayPort53(*bridge_, kDelayedFlow, ms));
    }
    // A UDP frame carrying `seq`; port 53 (flow 2, delayed) or 80 (no flow).
    static Frame Numbered(uint32_t seq, bool delayed) {
        uint16_t port = delayed ? 53 : 80;
        Bytes frame = FrameMaker().Build(
            0x0800, Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Udp(port, port, 16)));
        std::memcpy(frame.data() + frame.size() - 4, &seq, 4);
        return frame;
    }
    static uint32_t SeqOf(const Frame& frame) {
        uint32_t seq = 0;
        std::memcpy(&seq, frame.data() + frame.size() - 4, 4);
        return seq;
    }
    // Injects frames 0 to frames - 1 both ways at once (A to B and B to A, one thread each), in
    // rounds of `round` frames, each after a pause once the direction's queue is empty: its first
    // frames come as a sparse stream's. `isDelayed` says which frames go to the delayed flow.
    template <typename IsDelayed>
    void InjectBothWaysInRounds(uint32_t frames, uint32_t round, IsDelayed isDelayed) {
        auto inject = [&](uint32_t handle, const DelayedPacketQueue& queue) {
            for (uint32_t seq = 0; seq < frames; ++seq) {
                if (seq % round == 0) {
                    WaitFor([&] { return queue.Size() == 0; });
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                loopback_->InjectFromWire(handle, Numbered(seq, isDelayed(seq)));
            }
        };
        std::thread toB([&] { inject(handleA_, asDelayedPacketQueue[INTERFACE_B]); });
        std::thread toA([&] { inject(handleB_, asDelayedPacketQueue[INTERFACE_A]); });
        toB.join();
        toA.join();
    }
    // Activates both sides; answers the threads their activation started.
    std::set<int> ActivateBothForThreads() {
        const std::set<int> before = ProcessThreads();
        Activate(INTERFACE_A);
        Activate(INTERFACE_B);
        std::set<int> started;
        for (int tid : ProcessThreads())
            if (before.count(tid) == 0) started.insert(tid);
        return started;
    }
    // A backlog on side A (its reads held while 3000 frames arrive, as when its thread is kept
    // off its core), then, a second after it was read, one lone frame; each relayed.
    void BacklogThenALoneFrame(const std::function<void()>& behind) {
        loopback_->HoldReads(handleA_, true);
        constexpr uint32_t kFrames = 3000;
        for (uint32_t seq = 0; seq < kFrames; ++seq) {
            ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(seq, false)));
        }
        loopback_->HoldReads(handleA_, false);
        ASSERT_EQ(Collect(handleB_, kFrames).size(), kFrames);
        behind();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(kFrames, false)));
        ASSERT_EQ(Collect(handleB_, 1, 5).size(), 1u);
    }

    bool savedStraight_ = true;
};

// Both directions at once, each in rounds of 14 undelayed frames then 7 delayed ones, the next
// round a little after the direction's queue is empty: so the receiving thread starts each round
// sending straight and keeps switching between sending straight and queuing behind frames that the
// other side's thread is taking or sending. Ethernet mode keeps the arrival order whatever the
// delays; Internet mode lets undelayed frames overtake delayed ones, but each kind keeps its order.
// Every frame leaves once, and the counters are those of the queue path.
TEST_F(RelayStraight, MixedDelaysKeepEachDirectionsOrderAndCounts) {
    constexpr uint32_t kFrames = 4000;
    for (bool internet : {false, true}) {
        SCOPED_TRACE(internet ? "internet" : "ethernet");
        TearDown();
        SetUp();
        bModeInternet.store(internet ? 1 : 0);
        bSendDueFramesStraight.store(true);
        DelayPort53(1);
        Activate(INTERFACE_A);
        Activate(INTERFACE_B);
        const uint64_t straightBefore = bridge_->fGetSideAdapter(INTERFACE_B)->nStraightFrames +
                                        bridge_->fGetSideAdapter(INTERFACE_A)->nStraightFrames;
        auto isDelayed = [](uint32_t seq) { return seq % 21 >= 14; };
        uint32_t delayedCount = 0;
        for (uint32_t seq = 0; seq < kFrames; ++seq) delayedCount += isDelayed(seq) ? 1 : 0;
        InjectBothWaysInRounds(kFrames, 21, isDelayed);
        for (uint32_t handle : {handleB_, handleA_}) {
            SCOPED_TRACE(handle == handleB_ ? "A to B" : "B to A");
            std::vector<Frame> out = Collect(handle, kFrames);
            ASSERT_EQ(out.size(), kFrames);
            std::vector<uint32_t> seqs, delayed, undelayed;
            for (const Frame& f : out) {
                uint32_t seq = SeqOf(f);
                seqs.push_back(seq);
                (isDelayed(seq) ? delayed : undelayed).push_back(seq);
            }
            if (!internet) {
                for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(seqs[i], i) << "position " << i;
            }
            ASSERT_EQ(delayed.size(), delayedCount);
            for (size_t i = 1; i < delayed.size(); ++i) ASSERT_LT(delayed[i - 1], delayed[i]);
            for (size_t i = 1; i < undelayed.size(); ++i) ASSERT_LT(undelayed[i - 1], undelayed[i]);
        }
        // Some frames went straight, some through the queue: both paths were taken.
        const uint64_t straight = bridge_->fGetSideAdapter(INTERFACE_B)->nStraightFrames +
                                  bridge_->fGetSideAdapter(INTERFACE_A)->nStraightFrames -
                                  straightBefore;
        EXPECT_GT(straight, 0u);
        EXPECT_LT(straight, 2u * (kFrames - delayedCount));

        const uint32_t length = static_cast<uint32_t>(Numbered(0, true).size());
        const uint32_t plain = kFrames - delayedCount;
        ASSERT_TRUE(WaitFor([&] {
            return CounterRead(sDriverStats.StatInterface[kTotalRow][INTERFACE_A].PacketSent) ==
                       kFrames + plain &&
                   CounterRead(sDriverStats.StatInterface[kTotalRow][INTERFACE_B].PacketSent) ==
                       kFrames + plain;
        }));
        sGetStats stats{};
        ASSERT_TRUE(bridge_->fGetStats(&stats));
        for (int side : {INTERFACE_A, INTERFACE_B}) {
            SCOPED_TRACE(side);
            const sStatInterface& flow = stats.StatInterface[kDelayedFlow][side];
            const sStatInterface& total = stats.StatInterface[kTotalRow][side];
            EXPECT_EQ(flow.PacketReceived, delayedCount);
            EXPECT_EQ(flow.PacketDelayed, delayedCount);
            EXPECT_EQ(flow.PacketSent, delayedCount);
            EXPECT_EQ(flow.ByteSent, uint64_t{delayedCount} * length);
            // Row 17: every frame once as the side's total, the frames of no flow once more.
            EXPECT_EQ(total.PacketReceived, kFrames + plain);
            EXPECT_EQ(total.PacketSent, kFrames + plain);
            EXPECT_EQ(total.ByteSent, uint64_t{kFrames + plain} * length);
            EXPECT_EQ(total.PacketDelayed, delayedCount);
            EXPECT_EQ(total.PacketLost, 0u);
        }
        sAlarmData alarm{};
        ASSERT_TRUE(bridge_->fAlarm(&alarm));
        EXPECT_EQ(alarm.sAlarmTx[INTERFACE_A].NbPacketLost, 0u);
        EXPECT_EQ(alarm.sAlarmTx[INTERFACE_B].NbPacketLost, 0u);
    }
}

// The default rule: every second frame delayed, both directions at once, in rounds that start
// after a pause (where straight sends would take over): each side's frames leave in arrival
// order (Ethernet mode) and all from one thread, that side's own. A second sending thread could
// keep the order here and still reorder on a real link (per-CPU backlogs and transmit queues).
TEST_F(RelayStraight, EachSidesFramesLeaveFromItsOwnThreadInOrder) {
    EXPECT_FALSE(bSendDueFramesStraight.load()) << "straight sends are on by default";
    bModeInternet.store(0);
    DelayPort53(1);
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    constexpr uint32_t kFrames = 3000;
    InjectBothWaysInRounds(kFrames, 20, [](uint32_t seq) { return seq % 2 == 1; });
    for (uint32_t handle : {handleB_, handleA_}) {
        SCOPED_TRACE(handle == handleB_ ? "A to B" : "B to A");
        std::vector<Frame> out = Collect(handle, kFrames);
        ASSERT_EQ(out.size(), kFrames);
        for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(SeqOf(out[i]), i) << "position " << i;
    }
    const std::vector<int> outOfA = loopback_->SendingThreads(handleA_);
    const std::vector<int> outOfB = loopback_->SendingThreads(handleB_);
    EXPECT_EQ(outOfA.size(), 1u) << "side A's frames left from several threads";
    EXPECT_EQ(outOfB.size(), 1u) << "side B's frames left from several threads";
    EXPECT_NE(outOfA, outOfB);
}

// Receive stamps that go back in reading order (a stamp taken on another core, or converted from
// the calendar clock around a preemption): in Internet mode, whose queue is sorted by due time,
// frames with the same delay still leave in the order they were read.
TEST_F(RelayStraight, ArrivalsGoingBackDoNotReorderEqualDelays) {
    ASSERT_EQ(bModeInternet.load(), 1);
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    constexpr uint32_t kFrames = 2000;
    const uint64_t base = host::Monotonic100ns() - 100000;  // 10 ms ago
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        // Each odd frame stamped 5 us before the even one read just before it.
        const uint64_t stamp = base + uint64_t{seq} * 10 + (seq % 2 == 0 ? 50 : 0);
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(seq, false), stamp));
    }
    std::vector<Frame> out = Collect(handleB_, kFrames);
    ASSERT_EQ(out.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(SeqOf(out[i]), i) << "position " << i;
}

// The scheduling policy of each thread of this process (field 41 of its stat line).
std::vector<int> Policies() {
    std::vector<int> policies;
    for (int tid : ProcessThreads()) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i) {
            if (i == 41) policies.push_back(std::stoi(field));
        }
    }
    return policies;
}

// Whether this process may use real-time scheduling (the calling thread keeps its policy).
bool MayUseRealTime() {
    sched_param probe{};
    probe.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &probe) != 0) return false;
    probe.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &probe);
    return true;
}

long RealTimeThreads() {
    const std::vector<int> policies = Policies();
    return std::count(policies.begin(), policies.end(), SCHED_FIFO);
}

// A working thread that finds a backlog in its receive queue runs at a real-time priority until it
// has been a while without one; lone frames then find it back at the ordinary policy.
TEST_F(RelayStraight, ABacklogGetsItsThreadARealTimePriorityForAWhile) {
    if (!MayUseRealTime()) GTEST_SKIP() << "this process may not use real-time scheduling";
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    ASSERT_EQ(RealTimeThreads(), 0);
    BacklogThenALoneFrame([&] {
        EXPECT_EQ(RealTimeThreads(), 1);
        // A quiet second later it gives the priority back by itself, idle as it is.
        EXPECT_TRUE(WaitFor([&] { return RealTimeThreads() == 0; }, 5));
    });
    EXPECT_EQ(RealTimeThreads(), 0);
}

// Threads given a real-time priority of their own keep it through a backlog and after it: the
// backlog's priority is only for threads at the ordinary policy. The sending lanes of the side
// that relayed the backlog start with it, at the adapter threads' policy.
TEST_F(RelayStraight, AThreadAlreadyRealTimeKeepsItsPolicyAfterABacklog) {
    if (!MayUseRealTime()) GTEST_SKIP() << "this process may not use real-time scheduling";
    const int saved = nAdapterThreadPriority.exchange(5);
    struct Restore {
        int saved;
        ~Restore() { nAdapterThreadPriority.store(saved); }
    } restore{saved};
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    const long threads = RealTimeThreads();
    ASSERT_GT(threads, 0);
    const long withLanes = threads + RelaySendLanes();
    BacklogThenALoneFrame([&] { EXPECT_EQ(RealTimeThreads(), withLanes); });
    // Whatever would give the policy back has run once the frame is through; a little more time
    // for the thread to finish its round.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(RealTimeThreads(), withLanes);
}

// A thread refused real-time priority (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) stays as it is, and the
// operator reads once what would grant it.
TEST(RealTimePriority, ARefusalIsSaidOnceWithWhatGrantsIt) {
    char path[] = "/tmp/pellix-rtprio-XXXXXX";
    const int out = mkstemp(path);
    ASSERT_GE(out, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out, 2);
        nTraceLevel.store(TRACE_GENERAL);
        rlimit none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &header, caps) != 0) _exit(3);
        caps[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
        caps[CAP_TO_INDEX(CAP_SYS_NICE)].permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
        if (syscall(SYS_capset, &header, caps) != 0) _exit(4);
        const bool first = TakeRealTimePriority(10);
        const bool second = TakeRealTimePriority(10);
        _exit(!first && !second && sched_getscheduler(0) == SCHED_OTHER ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::ifstream in(path);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    close(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    const std::string line = "may not use real-time priority 10";
    const size_t at = said.find(line);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;  // once
    EXPECT_NE(said.find("CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least 10"), std::string::npos)
        << said;
}

// Frames the other side's thread has taken from its queue and not sent yet hold its send marker:
// a frame due at once that arrives meanwhile is queued behind them, not sent straight past them.
TEST_F(RelayStraight, FramesInFlightAreNeverOvertaken) {
    bSendDueFramesStraight.store(true);
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    DelayedPacketQueue& toB = asDelayedPacketQueue[INTERFACE_B];
    // This thread plays side B's thread between taking frames and sending them.
    ASSERT_TRUE(WaitFor([&] { return toB.TryBeginSending(); }));
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(7, false)));
    ASSERT_TRUE(WaitFor([&] { return toB.Size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(loopback_->TakeSentToWire(handleB_).empty());
    // Done sending: whoever leaves frames queued behind the marker wakes the side's thread.
    toB.EndSending();
    bridge_->fGetSideAdapter(INTERFACE_B)->hPacketEvent->Set();
    std::vector<Frame> out = Collect(handleB_, 1, 5);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(SeqOf(out[0]), 7u);
    EXPECT_EQ(bridge_->fGetSideAdapter(INTERFACE_B)->nStraightFrames.load(), 0u);
    // With nothing queued or in flight, the next one goes straight. Side B's thread gives the
    // marker back only after its send returned, which may be after the frame reached the wire.
    ASSERT_TRUE(WaitFor([&] {
        if (!toB.TryBeginSending()) return false;
        toB.EndSending();
        return toB.Size() == 0;
    }));
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(8, false)));
    ASSERT_EQ(Collect(handleB_, 1, 5).size(), 1u);
    EXPECT_EQ(bridge_->fGetSideAdapter(INTERFACE_B)->nStraightFrames.load(), 1u);
}

// A frame sent straight that the driver refuses is counted as the send phase counts it: sent for
// its flow when taken, in the sending side's alarm block instead of its totals.
TEST_F(RelayStraight, RefusedStraightFrameGoesToTheSendersAlarm) {
    bSendDueFramesStraight.store(true);
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    const Frame frame = Numbered(1, false);
    loopback_->RefuseSendLength(handleB_, static_cast<uint32_t>(frame.size()));
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, frame));
    ASSERT_TRUE(WaitFor([&] {
        sAlarmData alarm{};
        bridge_->fAlarm(&alarm);
        return alarm.sAlarmTx[INTERFACE_B].NbPacketLost == 1;
    }));
    EXPECT_EQ(bridge_->fGetSideAdapter(INTERFACE_B)->nStraightFrames.load(), 1u);
    sAlarmData alarm{};
    ASSERT_TRUE(bridge_->fAlarm(&alarm));
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_B].NbByteLost, frame.size());
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_A].NbPacketLost, 0u);
    sGetStats stats{};
    ASSERT_TRUE(bridge_->fGetStats(&stats));
    // The flow's own row (no flow: row 17) counts it sent; the side's totals do not.
    EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_B].PacketSent, 1u);
    EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_B].ByteSent, frame.size());
}

// A side whose thread is not running (inactive) gets nothing straight: its frames wait in its
// queue and leave, in order, with the next activation.
TEST_F(RelayStraight, InactiveSideGetsNothingStraight) {
    bSendDueFramesStraight.store(true);
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_B));
    for (uint32_t seq = 0; seq < 5; ++seq) {
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(seq, false)));
    }
    ASSERT_TRUE(WaitFor([] { return asDelayedPacketQueue[INTERFACE_B].Size() == 5; }));
    EXPECT_TRUE(loopback_->TakeSentToWire(handleB_).empty());
    Activate(INTERFACE_B);
    std::vector<Frame> out = Collect(handleB_, 5, 5);
    ASSERT_EQ(out.size(), 5u);
    for (uint32_t seq = 0; seq < 5; ++seq) EXPECT_EQ(SeqOf(out[seq]), seq);
}

// Lone frames both ways at once, one round at a time, every frame through the queue: the sending
// side's thread is woken only when it waits, so a wake-up lost between its last look at the queue
// and its wait would leave a frame behind (nothing else wakes it for a frame due at once).
TEST_F(RelayStraight, NoWakeUpIsLostWhenOnlyWaitingThreadsAreWoken) {
    bSendDueFramesStraight.store(false);
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    constexpr uint32_t kRounds = 3000;
    for (uint32_t round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(round, false)));
        ASSERT_TRUE(loopback_->InjectFromWire(handleB_, Numbered(round, false)));
        ASSERT_EQ(Collect(handleB_, 1, 5).size(), 1u) << "round " << round;
        ASSERT_EQ(Collect(handleA_, 1, 5).size(), 1u) << "round " << round;
    }
}

// Adapter threads with nothing to do block: over 200 ms of idleness, after traffic, their CPU time
// hardly grows (a generous bound, far below what one thread that polls or spins would use).
TEST_F(RelayStraight, IdleAdapterThreadsCostNothing) {
    const std::set<int> adapterThreads = ActivateBothForThreads();
    ASSERT_GE(adapterThreads.size(), 4u);
    for (uint32_t seq = 0; seq < 200; ++seq) {
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(seq, seq % 2 == 0)));
    }
    ASSERT_EQ(Collect(handleB_, 200, 5).size(), 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double start = CpuMs(adapterThreads);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(CpuMs(adapterThreads) - start, 40.0);
}

// The default rule keeps no copy of a frame that leaves at once: the thread that read it sends it
// from its read buffer, and neither send queue hands out a record, while a delayed frame still
// takes one. Both ways at once, in order.
TEST_F(RelayStraight, FramesDueAtOnceLeaveFromTheReadBufferWithoutAQueueRecord) {
    DelayPort53(1);
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    const uint64_t recordsA = asDelayedPacketQueue[INTERFACE_A].Allocations();
    const uint64_t recordsB = asDelayedPacketQueue[INTERFACE_B].Allocations();
    const uint64_t straightB = bridge_->fGetSideAdapter(INTERFACE_B)->nStraightFrames.load();
    constexpr uint32_t kFrames = 2000;
    std::thread toA([&] {
        for (uint32_t seq = 0; seq < kFrames; ++seq)
            loopback_->InjectFromWire(handleB_, Numbered(seq, false));
    });
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(seq, false)));
    }
    toA.join();
    for (uint32_t handle : {handleB_, handleA_}) {
        std::vector<Frame> out = Collect(handle, kFrames);
        ASSERT_EQ(out.size(), kFrames);
        for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(SeqOf(out[i]), i) << "position " << i;
    }
    EXPECT_EQ(asDelayedPacketQueue[INTERFACE_A].Allocations(), recordsA);
    EXPECT_EQ(asDelayedPacketQueue[INTERFACE_B].Allocations(), recordsB);
    EXPECT_EQ(bridge_->fGetSideAdapter(INTERFACE_B)->nStraightFrames.load() - straightB, kFrames);
    // A delayed frame waits in a record of its own.
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Numbered(kFrames, true)));
    ASSERT_EQ(Collect(handleB_, 1, 5).size(), 1u);
    EXPECT_EQ(asDelayedPacketQueue[INTERFACE_B].Allocations(), recordsB + 1);
}

// The server's "RelayRealTime" setting: on, every adapter thread (working and delay threads of
// both sides) runs real-time from its start, idle as it is, and so do the sending lanes a backlog
// starts; off, none does, not even after a backlog.
TEST_F(RelayStraight, TheRelayRealTimeSettingGivesTheThreadsTheirPolicy) {
    if (!MayUseRealTime()) GTEST_SKIP() << "this process may not use real-time scheduling";
    const int savedPriority = nAdapterThreadPriority.load();
    const int savedBacklog = nBacklogThreadPriority.load();
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        EngineControl::SetRelayRealTime(on);
        // The working and delay threads of both sides (and, with traces to stderr, the trace
        // writer, which keeps the ordinary policy).
        const std::set<int> adapterThreads = ActivateBothForThreads();
        ASSERT_GE(adapterThreads.size(), 4u);
        auto realTime = [&] {
            long count = 0;
            for (int tid : adapterThreads) count += sched_getscheduler(tid) == SCHED_FIFO ? 1 : 0;
            return count;
        };
        // Each thread sets its policy as it starts.
        EXPECT_TRUE(WaitFor([&] { return realTime() == (on ? 4 : 0); }, 5)) << realTime();
        // The lanes of the side that relays the backlog start with it: every thread of the
        // process counted.
        BacklogThenALoneFrame([&] { EXPECT_EQ(RealTimeThreads(), on ? 4 + RelaySendLanes() : 0); });
        ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_A));
        ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_B));
    }
    nAdapterThreadPriority.store(savedPriority);
    nBacklogThreadPriority.store(savedBacklog);
}

}  // namespace
