// ctest-labels: tsan
// The engine's control surface and event sink: the ordering rules a caller relies on (changes
// serialised whole, published before requested, marks set only on success), the one shutdown
// (captures closed whole, value files freed) and the sink's delivery (in order, never blocking
// the poster, bounded).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/DelayedPacketQueue.h"
#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/FlowTrace.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "engine/LawValueFiles.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"
#include "unit/support/ClassifyFrames.h"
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

// A fresh folder of its own (the prefix and the process id) as the working directory, where the
// traces are written, for the life of the object; then the old working directory again, and the
// folder removed.
struct WorkingFolder {
    explicit WorkingFolder(const std::string& prefix)
        : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))),
          old(std::filesystem::current_path()) {
        std::filesystem::create_directories(path);
        std::filesystem::current_path(path);
    }
    ~WorkingFolder() {
        std::filesystem::current_path(old);
        std::filesystem::remove_all(path);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    const std::filesystem::path path;
    const std::filesystem::path old;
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

    // Flow 3 takes UDP to port 5000 on side A, delayed by delayMs when not 0 (else with no law),
    // both sides relay and the flow runs with its capture and text trace named `capture`;
    // *handleA: side A's adapter.
    void StartTracedFlow(const char* capture, double delayMs, uint32_t* handleA) {
        using namespace classify_test;
        sGlobalContext.Update([&](sContext& c) {
            sMaskList& f = c.sMaskList[10];
            std::strcpy(f.sBasic.Identification, "udp5000");
            SetItems(f.sBasic.sParam[kSlotIpFrameVersion], {1});
            SetItems(f.sBasic.sParam[kSlotProtocol], {17});
            SetText(f.sBasic.sParam[kSlotDestinationPort], "5000");
            c.anMask[kFlow][INTERFACE_A] = 10;
            c.anLawPerte[kFlow][INTERFACE_A] = -1;
            c.anLawRetard[kFlow][INTERFACE_A] = -1;
            c.anLawPacket[kFlow][INTERFACE_A] = -1;
            if (delayMs != 0) {
                sLawList& law = c.sLawListRetard[1];
                std::strcpy(law.Identification, "constant");
                law.sParam.nLaw = LAW_CONSTANT;
                law.sParam.u.tFixe.dRetardFixe = delayMs;
                c.anLawRetard[kFlow][INTERFACE_A] = 1;
            }
            return true;
        });
        ASSERT_TRUE(engine_.ChangeMask(10, kFlow, INTERFACE_A));
        for (int side : {INTERFACE_A, INTERFACE_B}) {
            ASSERT_TRUE(engine_.DefineSide(Side(side, side == INTERFACE_A ? "ethA" : "ethB")));
            ASSERT_TRUE(engine_.ActivateSide(side));
        }
        *handleA = theBridge->fGetSideAdapter(INTERFACE_A)->hAdapter;
        ASSERT_TRUE(WaitFor([&] { return loopback_->Flags(*handleA) == kAdapterFlagsTunnel; }));
        sSetEtherealName name{};
        name.nContext = kFlow;
        std::strcpy(reinterpret_cast<char*>(name.FN), capture);
        ASSERT_TRUE(engine_.SetCaptureName(&name));
        const uint64_t installed = LawTablesInstalled();
        sStartFlow start{};
        start.nFlowId = kFlow;
        ASSERT_TRUE(engine_.StartFlow(start));
        if (delayMs != 0) {
            ASSERT_TRUE(WaitFor([&] { return LawTablesInstalled() > installed; }));
        }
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

    // A definition the bridge refuses takes the side's adapter away in the same call.
    EXPECT_FALSE(engine_.DefineSide(Side(INTERFACE_A, "missing")));
    EXPECT_FALSE(abInterfaceDefined[INTERFACE_A].load());
}

// Whether the flow and side's buffer holds values.
bool HoldsValues(LAWFILEVALUES& buffer) {
    host::MutexLock lock(buffer.cs);
    return buffer.pnValues != nullptr && buffer.nCount > 0;
}

// The one shutdown while frames of a captured flow keep coming: the flow is stopped, its capture
// is a pcap file whose records are all whole and its text trace ends with a whole line, and the
// law value files are freed.
TEST_F(EngineControlTest, ShutdownClosesRunningCapturesWholeAndFreesTheValueFiles) {
    using namespace classify_test;
    const WorkingFolder folder("engine_control_");
    const std::filesystem::path& dir = folder.path;
    std::ofstream(dir / "values.txt") << "5 10 15 20\n";
    ASSERT_TRUE(SetLawFileDirectory(dir.c_str()));
    const int buffer = kFlow * kSideCount + INTERFACE_A;
    ASSERT_TRUE(LoadDelayLawFile(kFlow, INTERFACE_A, "values.txt", 0));
    ASSERT_TRUE(LoadLostLawFile(kFlow, INTERFACE_A, "values.txt", 0, false));
    ASSERT_TRUE(HoldsValues(asDelayFileValues[buffer]));
    ASSERT_TRUE(HoldsValues(asLostFileValues[buffer]));

    // Flow 3 takes UDP to port 5000 on side A, with no law.
    uint32_t handleA = 0;
    ASSERT_NO_FATAL_FAILURE(StartTracedFlow("running", 0, &handleA));

    const Bytes frame = FrameMaker().Build(
        0x0800, Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Udp(40000, 5000, 64)));
    std::atomic<bool> stop{false};
    std::atomic<int> injected{0};
    std::thread sender([&] {
        while (!stop.load()) {
            if (loopback_->QueuedFrames(handleA) < 256 &&
                loopback_->InjectFromWire(handleA, frame)) {
                ++injected;
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
    });
    // Frames are being captured when the shutdown comes.
    ASSERT_TRUE(WaitFor([&] {
        FlushFlowTraces();
        std::error_code error;
        return std::filesystem::file_size(dir / "running.pcap", error) >
               24 + 10 * (16 + frame.size());
    }));
    engine_.Shutdown();
    stop = true;
    sender.join();

    EXPECT_FALSE(engine_.IsFlowRunning(kFlow));
    EXPECT_FALSE(HoldsValues(asDelayFileValues[buffer]));
    EXPECT_FALSE(HoldsValues(asLostFileValues[buffer]));
    std::ifstream in(dir / "running.pcap", std::ios::binary);
    const std::string pcap((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(pcap.size(), 24u);
    uint32_t magic = 0;
    std::memcpy(&magic, pcap.data(), 4);
    EXPECT_EQ(magic, 0xA1B2C3D4u);
    size_t at = 24, records = 0;
    while (at + 16 <= pcap.size()) {
        uint32_t included = 0;
        std::memcpy(&included, pcap.data() + at + 8, 4);
        EXPECT_EQ(included, frame.size()) << "record " << records;
        if (included != frame.size()) break;
        at += 16 + included;
        ++records;
    }
    EXPECT_EQ(at, pcap.size()) << "the last record is cut";
    EXPECT_GT(records, 10u);
    EXPECT_LE(records, static_cast<size_t>(injected.load()));
    std::ifstream textIn(dir / "running.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(textIn)), {});
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

    SetLawFileDirectory("");
}

// The text line of a delayed frame waits for the frame: a frame the full send queue refused and
// a frame the shutdown found still waiting are said dropped, each with its own line, and none of
// them "delayed"; the flow's event line counts the frames dropped at the stop.
TEST_F(EngineControlTest, ShutdownSaysWhichFramesItDroppedNeverThatTheyWereDelayed) {
    using namespace classify_test;
    const WorkingFolder folder("engine_fates_");
    const std::filesystem::path& dir = folder.path;
    const Bytes frame = FrameMaker().Build(
        0x0800, Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Udp(40000, 5000, 64)));
    // Side B's send queue takes 10 frames.
    DelayedPacketQueue& queueB = asDelayedPacketQueue[INTERFACE_B];
    queueB.SetCaps(10 * frame.size(), DelayedPacketQueue::DefaultMemoryCap());
    struct Restore {
        ~Restore() {
            asDelayedPacketQueue[INTERFACE_B].SetCaps(DelayedPacketQueue::kDefaultFrameByteCap,
                                                      DelayedPacketQueue::DefaultMemoryCap());
        }
    } restore;
    uint32_t handleA = 0;
    ASSERT_NO_FATAL_FAILURE(StartTracedFlow("fates", 10000, &handleA));

    for (int i = 0; i < 14; ++i) ASSERT_TRUE(loopback_->InjectFromWire(handleA, frame));
    // Ten queued, four refused (counted in side A's alarm block).
    ASSERT_TRUE(WaitFor([&] {
        return queueB.Size() == 10 && CounterRead(sAlarm.sAlarmTx[INTERFACE_A].NbPacketLost) >= 4;
    }));
    FlushFlowTraces();
    std::ifstream before(dir / "fates.txt", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(before)), {}), "")
        << "the lines wait for the first frame";
    engine_.Shutdown();

    std::ifstream textIn(dir / "fates.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(textIn)), {});
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("\tA to B\tThe packet has been dropped at the stop (never sent)\r\n"), 10u)
        << text;
    EXPECT_EQ(count("\tA to B\tThe packet has been dropped: the send queue was full\r\n"), 4u)
        << text;
    EXPECT_EQ(count("delayed"), 0u) << text;
    EXPECT_EQ(count("\tA to B\t10 packets waiting in the delay queue were dropped at the stop "
                    "(never sent)\r\n"),
              1u)
        << text;
    EXPECT_EQ(count("\r\n"), 15u) << text;
    EXPECT_EQ(queueB.Size(), 0u);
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
