// ctest-labels: tsan
// The engine's control surface and event sink: the ordering rules a caller relies on (changes
// serialised whole, published before requested, marks set only on success) and the sink's
// delivery (in order, never blocking the poster, bounded).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"
#include "unit/support/LoopbackBridge.h"

using namespace loopback_bridge_test;
using namespace std::chrono_literals;

namespace {

constexpr int kFlow = 3;

// A one-shot gate a callback waits at until the test opens it.
class Gate {
  public:
    void Arrive() {
        std::unique_lock<std::mutex> lock(m_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool WaitArrived() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, 5s, [&] { return arrived_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool open_ = false;
};

// The engine started through the surface over the loopback driver's "ethA" and "ethB".
class EngineControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedTrace_ = nTraceLevel.load();
        nTraceLevel.store(0);
        uint32_t a = 0, b = 0;
        loopback_ = InstallLoopbackPair(&a, &b);
        const EngineStart started = engine_.Start();
        ASSERT_TRUE(started.deviceOpen);
        ASSERT_FALSE(started.restricted);
        ASSERT_TRUE(started.generatorsRunning);
    }
    void TearDown() override {
        engine_.Shutdown();
        host::driver::Loopback::Uninstall();
        ResetEngineModel();
        ResetFlowDefinitions();
        sGlobalContext.Reset();
        nTraceLevel.store(savedTrace_);
    }

    EngineControl engine_;
    std::shared_ptr<host::driver::Loopback> loopback_;
    uint32_t savedTrace_ = 0;
};

TEST_F(EngineControlTest, LawChangeDuringAContextInstallIsAppliedAfterItAndKept) {
    auto next = std::make_unique<sContext>();
    next->anLawPerte[kFlow][INTERFACE_A] = 2;
    next->anLawRetard[kFlow][INTERFACE_A] = 4;
    Gate loading;
    std::thread install([&] {
        EXPECT_TRUE(engine_.InstallContext(*next, [&](const sContext&) {
            loading.Arrive();
            return true;
        }));
    });
    ASSERT_TRUE(loading.WaitArrived());

    std::atomic<bool> changed{false};
    std::thread change([&] {
        LawChange c;
        c.kind = LAW_KIND_LOSS;
        c.flow = kFlow;
        c.side = INTERFACE_A;
        c.law = 7;
        EXPECT_EQ(engine_.ChangeLaw(c), LawChangeResult::kChanged);
        changed = true;
    });
    std::this_thread::sleep_for(50ms);
    // The context is half installed (the running configuration is cleared): the change waits.
    EXPECT_FALSE(changed.load());
    EXPECT_EQ(engine_.Configuration()->anLawPerte[kFlow][INTERFACE_A], 0);
    loading.Open();
    install.join();
    change.join();

    ContextSnapshot running = engine_.Configuration();
    EXPECT_EQ(running->anLawPerte[kFlow][INTERFACE_A], 7);
    EXPECT_EQ(running->anLawRetard[kFlow][INTERFACE_A], 4);
}

TEST_F(EngineControlTest, LawChangeStoresOnlyWhatItsStepsReached) {
    sGlobalContext.Update([](sContext& c) {
        c.anLawPerte[kFlow][INTERFACE_A] = 5;
        c.sLawListPerte[9].sParam.u.tPercent.d = 1.0;
        return true;
    });
    auto change = [](int law, bool prepared) {
        LawChange c;
        c.kind = LAW_KIND_LOSS;
        c.flow = kFlow;
        c.side = INTERFACE_A;
        c.law = law;
        c.prepare = [prepared](const sContext& current) {
            // The configuration the change starts from is the one in force.
            EXPECT_EQ(current.anLawPerte[kFlow][INTERFACE_A], 5);
            return prepared;
        };
        c.parameters = [](sContext& next) { next.sLawListPerte[9].sParam.u.tPercent.d = 42.0; };
        return c;
    };
    // Refused: nothing stored, the parameters untouched.
    EXPECT_EQ(engine_.ChangeLaw(change(9, false)), LawChangeResult::kRefused);
    EXPECT_EQ(engine_.ChangeLaw(change(100, true)), LawChangeResult::kRefused);
    EXPECT_EQ(engine_.Configuration()->anLawPerte[kFlow][INTERFACE_A], 5);
    EXPECT_EQ(engine_.Configuration()->sLawListPerte[9].sParam.u.tPercent.d, 1.0);
    // Law 0 stops the law and writes no parameters.
    LawChange none = change(0, true);
    none.prepare = nullptr;
    EXPECT_EQ(engine_.ChangeLaw(none), LawChangeResult::kChanged);
    EXPECT_EQ(engine_.Configuration()->anLawPerte[kFlow][INTERFACE_A], 0);
    EXPECT_EQ(engine_.Configuration()->sLawListPerte[9].sParam.u.tPercent.d, 1.0);
    // A law with parameters stores both.
    LawChange nine = change(9, true);
    nine.prepare = nullptr;
    EXPECT_EQ(engine_.ChangeLaw(nine), LawChangeResult::kChanged);
    EXPECT_EQ(engine_.Configuration()->anLawPerte[kFlow][INTERFACE_A], 9);
    EXPECT_EQ(engine_.Configuration()->sLawListPerte[9].sParam.u.tPercent.d, 42.0);
}

TEST_F(EngineControlTest, FailedContextLoadLeavesTheConfigurationAndFiltersInPlace) {
    sGlobalContext.Update([](sContext& c) {
        c.anLawPerte[kFlow][INTERFACE_A] = 5;
        return true;
    });
    // A filter installed earlier for the catch-all flow.
    ASSERT_TRUE(theBridge->fSetMask(1, OTHER_FLOW, INTERFACE_A));
    ASSERT_TRUE(abMaskDefined[OTHER_FLOW][INTERFACE_A]);
    auto next = std::make_unique<sContext>();
    next->anLawPerte[kFlow][INTERFACE_A] = 8;
    EXPECT_FALSE(engine_.InstallContext(*next, [](const sContext&) { return false; }));
    EXPECT_EQ(engine_.Configuration()->anLawPerte[kFlow][INTERFACE_A], 5);
    EXPECT_TRUE(abMaskDefined[OTHER_FLOW][INTERFACE_A]);
}

TEST_F(EngineControlTest, SideAndRelayingMarksFollowWhatTheBridgeDid) {
    EXPECT_FALSE(engine_.DefineSide(Side(INTERFACE_A, "missing")));
    EXPECT_FALSE(abInterfaceDefined[INTERFACE_A].load());
    EXPECT_FALSE(engine_.ActivateSide(5));

    ASSERT_TRUE(engine_.DefineSide(Side(INTERFACE_A, "ethA")));
    EXPECT_TRUE(abInterfaceDefined[INTERFACE_A].load());
    ASSERT_TRUE(engine_.ActivateSide(INTERFACE_A));
    EXPECT_EQ(anInterfaceActive[INTERFACE_A].load(), 1);
    EXPECT_TRUE(engine_.InactivateSide(INTERFACE_A));
    EXPECT_EQ(anInterfaceActive[INTERFACE_A].load(), 0);

    sStartFlow start{};
    start.nFlowId = kFlow;
    EXPECT_TRUE(engine_.StartFlow(start));
    EXPECT_EQ(bRelayingActive.load(), 1);
    EXPECT_TRUE(abFlowActive[kFlow].load());
    // -1 is "all flows" to the client: the mark goes, the flows keep running.
    EXPECT_TRUE(engine_.StopFlow(-1));
    EXPECT_EQ(bRelayingActive.load(), 0);
    EXPECT_TRUE(abFlowActive[kFlow].load());
    EXPECT_TRUE(engine_.StopFlow(kFlow));
    EXPECT_FALSE(abFlowActive[kFlow].load());
}

// ---- event sink ----

struct CollectingSink : EngineEventSink {
    bool OnLogLine(const char* text, bool timed) override {
        if (first) {
            first = false;
            gate.Arrive();
        }
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(std::string(timed ? "timed " : "") + text);
        return false;  // kept out of the trace
    }
    void OnUserMessage(const char* text) override {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(std::string("user ") + text);
    }
    bool first = true;
    Gate gate;
    std::mutex m;
    std::vector<std::string> lines;
};

TEST(EngineEvents, PostsNeverWaitOnTheSinkAndArriveInOrderWithinTheBound) {
    CollectingSink sink;
    SetEngineEventSink(&sink);
    ASSERT_TRUE(StartEngineEvents());
    AddLogLine("blocked");
    ASSERT_TRUE(sink.gate.WaitArrived());
    // The sink is stuck in its first line: posting still returns, up to the bound, then drops.
    const uint64_t dropped = DroppedEngineEvents();
    TellUser("driver missing");
    for (size_t i = 1; i < kMaxPendingEvents + 9; ++i) LogLine("line %zu", i);
    EXPECT_EQ(DroppedEngineEvents() - dropped, 10u);
    sink.gate.Open();
    FlushEngineEvents();
    StopEngineEvents();
    SetEngineEventSink(nullptr);

    ASSERT_EQ(sink.lines.size(), kMaxPendingEvents + 1);
    EXPECT_EQ(sink.lines[0], "blocked");
    EXPECT_EQ(sink.lines[1], "driver missing");
    EXPECT_EQ(sink.lines[2], "user driver missing");
    EXPECT_EQ(sink.lines[3], "line 1");
    EXPECT_EQ(sink.lines.back(), "line " + std::to_string(kMaxPendingEvents - 2));
}

TEST(EngineEvents, TimedLinesCarryTheLocalTimeAndLongLinesAreCut) {
    CollectingSink sink;
    sink.first = false;
    SetEngineEventSink(&sink);
    AddTimedLogLine("client denied");
    AddLogLine(std::string(5000, 'x').c_str());
    SetEngineEventSink(nullptr);
    ASSERT_EQ(sink.lines.size(), 2u);
    int h = -1, m = -1, s = -1;
    char rest[64] = {};
    ASSERT_EQ(sscanf(sink.lines[0].c_str(), "timed %02dh%02dmn%02ds %63[^\n]", &h, &m, &s, rest), 4)
        << sink.lines[0];
    EXPECT_STREQ(rest, "client denied");
    EXPECT_EQ(sink.lines[1].size(), kMaxEventText);
}

}  // namespace
