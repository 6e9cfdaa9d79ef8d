// ctest-labels: tsan
// The engine impairing frames end to end on the loopback driver: a filter, laws and flow starts
// set through the bridge's operations, the generator threads building the tables, and the frames
// the bridge sends out of the other side (plus the flow's counters and text trace) checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/DelayDecision.h"
#include "engine/EngineControl.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/FlowTrace.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "engine/LossDecision.h"
#include "engine/PacketContent.h"
#include "engine/Random.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"
#include "unit/support/ClassifyFrames.h"
#include "unit/support/LoopbackBridge.h"

using host::driver::Loopback;
using namespace loopback_bridge_test;
using namespace classify_test;

namespace {

// Generous: the generator threads build tables on a loaded CI machine.
constexpr int kWaitSeconds = 20;

constexpr int kFlow = 3;
constexpr int kFilter = 10;
constexpr uint16_t kPort = 5000;

// One's-complement sum of big-endian words, for the UDP checksum with its pseudo-header.
uint32_t Sum16(const uint8_t* data, size_t length, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (length & 1) sum += data[length - 1] << 8;
    return sum;
}
uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A UDP/IPv4 frame to port `port` whose IP and UDP checksums are right; `tag` numbers it.
Bytes UdpFrame(uint16_t port, uint32_t tag, size_t payload = 64) {
    Bytes udp = Udp(40000, port, payload);
    for (int k = 0; k < 4; ++k) udp[8 + k] = static_cast<uint8_t>(tag >> (24 - 8 * k));
    Bytes ip = Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), udp);
    uint16_t ipSum = ComputeChecksum(ip.data(), 20);
    ip[10] = ipSum >> 8;
    ip[11] = ipSum & 0xFF;
    uint32_t pseudo = Sum16(ip.data() + 12, 8) + 17 + static_cast<uint32_t>(udp.size());
    uint16_t udpSum = Fold(Sum16(ip.data() + 20, udp.size(), pseudo));
    if (udpSum == 0) udpSum = 0xFFFF;
    ip[20 + 6] = udpSum >> 8;
    ip[20 + 7] = udpSum & 0xFF;
    return FrameMaker().Build(0x0800, ip);
}

// Both checksums of a frame made by UdpFrame verify.
bool ChecksumsValid(const Bytes& frame) {
    const uint8_t* ip = frame.data() + 14;
    if (Fold(Sum16(ip, 20)) != 0) return false;
    size_t udpLength = (ip[20 + 4] << 8) | ip[20 + 5];
    uint32_t pseudo = Sum16(ip + 12, 8) + 17 + static_cast<uint32_t>(udpLength);
    return Fold(Sum16(ip + 20, udpLength, pseudo)) == 0;
}

class ControlDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        savedTrace_ = nTraceLevel.exchange(getenv("CONTROL_TRACE") ? TRACE_GENERAL : 0);
        ResetEngineModel();
        ResetFlowDefinitions();
        sGlobalContext.Reset();
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            for (int side = 0; side < kSideCount; ++side) {
                StopLostTable(flow, side);
                StopDelayTable(flow, side);
                asPacketContentTable[flow][side].RequestStop(true);
            }
        }
        theRandom.Seed(12345);
        dir_ = std::filesystem::temp_directory_path() /
               ("control_dispatch_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        oldDir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);

        loopback_ = InstallLoopbackPair(&handleA_, &handleB_);
        theBridge = std::make_unique<EthernetBridge>();
        bridge_ = theBridge.get();
        ASSERT_TRUE(bridge_->IsDeviceOpen());
        bridge_->fBuildAdapterList();
        ASSERT_TRUE(DefineLoopbackSides(*bridge_));
        ASSERT_TRUE(StartLawThreads());

        // Filter 10: UDP to port 5000, installed for flow 3 on side A from the running
        // configuration.
        sGlobalContext.Update([](sContext& c) {
            sMaskList& f = c.sMaskList[kFilter];
            std::strcpy(f.sBasic.Identification, "udp5000");
            SetItems(f.sBasic.sParam[kSlotIpFrameVersion], {1});
            SetItems(f.sBasic.sParam[kSlotProtocol], {17});
            SetText(f.sBasic.sParam[kSlotDestinationPort], "5000");
            for (int flow = 0; flow < NB_FLOW; ++flow) {
                for (int side = 0; side < kSideCount; ++side) {
                    c.anLawPerte[flow][side] = -1;
                    c.anLawRetard[flow][side] = -1;
                    c.anLawPacket[flow][side] = -1;
                }
            }
            return true;
        });
        ASSERT_TRUE(bridge_->fSetMask(kFilter, kFlow, INTERFACE_A));
        Activate(INTERFACE_A);
        Activate(INTERFACE_B);
    }
    void TearDown() override {
        if (bridge_ != nullptr) bridge_->fStop(kFlow);
        StopLawThreads();
        theBridge.reset();
        Loopback::Uninstall();
        StopFlowTraceWriter();
        std::filesystem::current_path(oldDir_);
        std::filesystem::remove_all(dir_);
        ResetEngineModel();
        ResetFlowDefinitions();
        sGlobalContext.Reset();
        nTraceLevel.store(savedTrace_);
    }
    void Activate(int side) {
        ASSERT_TRUE(bridge_->fActiveInterface(side));
        uint32_t handle = bridge_->fGetSideAdapter(side)->hAdapter;
        ASSERT_TRUE(
            WaitFor([&] { return loopback_->Flags(handle) == kAdapterFlagsTunnel; }, kWaitSeconds));
        // What the service's define and activate operations record; the generators build only
        // for a side that relays.
        abInterfaceDefined[side].store(true);
        anInterfaceActive[side].store(1);
    }

    // Sets one law of the flow on side A in the running configuration and asks for its tables.
    void SetLaw(int kind, int index, const sLawList& law,
                const sPacketImpairment* impairment = nullptr) {
        sGlobalContext.Update([&](sContext& c) {
            if (kind == LAW_KIND_LOSS) {
                c.sLawListPerte[index] = law;
                c.anLawPerte[kFlow][INTERFACE_A] = index;
            } else if (kind == LAW_KIND_DELAY) {
                c.sLawListRetard[index] = law;
                c.anLawRetard[kFlow][INTERFACE_A] = index;
            } else {
                c.sLawListPacket[index] = law;
                c.anLawPacket[kFlow][INTERFACE_A] = index;
                if (impairment != nullptr) c.sParamImpairment[index] = *impairment;
            }
            return true;
        });
    }
    // Starts the flow and, when it has a law, waits until the generators have installed its
    // first table: frames that come before pass unimpaired.
    void StartFlow(bool waitForTable = true) {
        uint64_t installed = LawTablesInstalled();
        sStartFlow start{};
        start.nFlowId = kFlow;
        ASSERT_TRUE(bridge_->fStart(start));
        if (waitForTable) {
            ASSERT_TRUE(WaitFor([&] { return LawTablesInstalled() > installed; }, kWaitSeconds));
        }
    }

    // Injects `count` frames on side A (keeping the loopback's bridge queue short) and waits until
    // every one is accounted for: sent out of B or counted lost. Returns the frames sent out.
    std::vector<Bytes> Run(int count, uint32_t firstTag = 0, size_t extraCopies = 0) {
        std::vector<Bytes> out;
        uint64_t before = loopback_->Counters(handleA_).readByBridge;
        for (int i = 0; i < count; ++i) {
            while (loopback_->QueuedFrames(handleA_) > 8192) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            EXPECT_TRUE(loopback_->InjectFromWire(handleA_, UdpFrame(kPort, firstTag + i)));
        }
        EXPECT_TRUE(
            WaitFor([&] { return loopback_->Counters(handleA_).readByBridge >= before + count; },
                    kWaitSeconds));
        // Everything read is either lost (counted at once) or queued for side B.
        auto lost = [] {
            return CounterRead(sDriverStats.StatInterface[kFlow][INTERFACE_A].PacketLost);
        };
        uint32_t lostBefore = lostAtStart_;
        EXPECT_TRUE(WaitFor(
            [&] {
                for (auto& f : loopback_->TakeSentToWire(handleB_)) out.push_back(std::move(f));
                // The pump counts extra copies in the flow's lost counter too: with copies, only
                // the frames sent out tell when all is done.
                if (extraCopies > 0) return out.size() >= static_cast<size_t>(count) + extraCopies;
                return out.size() + (lost() - lostBefore) >= static_cast<size_t>(count);
            },
            kWaitSeconds));
        lostAtStart_ = lost();
        return out;
    }
    uint32_t LostSoFar() const {
        return CounterRead(sDriverStats.StatInterface[kFlow][INTERFACE_A].PacketLost);
    }
    std::string ReadText(const std::string& name) {
        FlushFlowTraces();
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    std::filesystem::path dir_, oldDir_;
    std::shared_ptr<Loopback> loopback_;
    uint32_t handleA_ = 0, handleB_ = 0;
    EthernetBridge* bridge_ = nullptr;
    uint32_t lostAtStart_ = 0;
    uint32_t savedTrace_ = 0;
};

sLawList Law(int nLaw, const char* name) {
    sLawList l{};
    std::strncpy(l.Identification, name, sizeof l.Identification - 1);
    l.sParam.nLaw = nLaw;
    return l;
}
sLawList Percent(int nLaw, double d, const char* name) {
    sLawList l = Law(nLaw, name);
    l.sParam.u.tPercent.d = d;
    return l;
}

// Tolerance of a binomial count: five standard deviations.
double Tolerance(int n, double p) {
    return 5 * std::sqrt(n * p * (1 - p)) + 1;
}

TEST_F(ControlDispatch, ConstantDelayHoldsEveryFrameAndTracesIt) {
    sLawList law = Law(LAW_CONSTANT, "twenty");
    law.sParam.u.tFixe.dRetardFixe = 20;
    SetLaw(LAW_KIND_DELAY, 1, law);
    sSetEtherealName name{};
    name.nContext = kFlow;
    std::strcpy(reinterpret_cast<char*>(name.FN), "delay20");
    ASSERT_TRUE(bridge_->fSetEtherealName(&name));
    EXPECT_TRUE(name.bFNChanged);
    StartFlow();

    auto sentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, UdpFrame(kPort, 1)));
    // Not sent before its due time (a lower bound only: how late it leaves is measured by the
    // benchmark).
    std::vector<Bytes> out;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (auto& f : loopback_->TakeSentToWire(handleB_)) out.push_back(std::move(f));
            return !out.empty();
        },
        kWaitSeconds));
    EXPECT_GE(std::chrono::steady_clock::now() - sentAt, std::chrono::milliseconds(20));
    EXPECT_EQ(out[0], UdpFrame(kPort, 1));

    auto frames = Run(200, 100);
    EXPECT_EQ(frames.size(), 200u);
    EXPECT_EQ(LostSoFar(), 0u);
    EXPECT_EQ(CounterRead(sDriverStats.StatInterface[kFlow][INTERFACE_A].PacketDelayed) +
                  CounterRead(sDriverStats.StatInterface[kFlow][INTERFACE_B].PacketDelayed),
              201u);
    // The receiving side's total counts them too.
    EXPECT_EQ(CounterRead(sDriverStats.StatInterface[kTotalRow][INTERFACE_A].PacketDelayed) +
                  CounterRead(sDriverStats.StatInterface[kTotalRow][INTERFACE_B].PacketDelayed),
              201u);

    // Every frame has its capture record and its line, with the delay in whole milliseconds.
    std::string text = ReadText("delay20.txt");
    EXPECT_EQ(Count(text, "A to B\tThe packet has been delayed by 20 ms \r\n"), 201u) << text;
    EXPECT_EQ(std::filesystem::file_size(dir_ / "delay20.pcap"),
              24 + 201 * (16 + UdpFrame(kPort, 0).size()));
}

TEST_F(ControlDispatch, PercentageLossStaysWithinTheBinomialToleranceAtAnyRate) {
    SetLaw(LAW_KIND_LOSS, 4, Percent(LAW_PERCENTAGE, 10, "ten"));
    const uint64_t installed = LawTablesInstalled();
    StartFlow();
    // 120000 frames are six tables' worth: arriving as fast as the loopback takes them, they use
    // tables up faster than the generators rebuild them, and no frame may pass unjudged.
    const int n = 120000;
    auto frames = Run(n);
    double lost = LostSoFar();
    EXPECT_NEAR(lost, 0.1 * n, Tolerance(n, 0.1));
    EXPECT_EQ(frames.size() + LostSoFar(), static_cast<size_t>(n));
    EXPECT_GE(LawTablesInstalled() - installed, 6u);
}

TEST_F(ControlDispatch, DuplicatesAreQueuedWithTheFrame) {
    sLawList law = Percent(LAW_DUPLICATION_PERCENTAGE, 100, "twice");
    law.sParam.u.tPercent.nDupMin = 2;
    law.sParam.u.tPercent.nDupMax = 2;
    SetLaw(LAW_KIND_LOSS, 5, law);
    sSetEtherealName name{};
    name.nContext = kFlow;
    std::strcpy(reinterpret_cast<char*>(name.FN), "dup");
    ASSERT_TRUE(bridge_->fSetEtherealName(&name));
    StartFlow();
    const int n = 300;
    auto frames = Run(n, 0, 2 * n);
    ASSERT_EQ(frames.size(), 3u * n);
    EXPECT_EQ(LostSoFar(), 2u * n);  // the extra copies, as the pump counts them
    // Each frame leaves three times in a row, unchanged.
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(frames[3 * i + k], UdpFrame(kPort, i)) << i;
    }
    std::string text = ReadText("dup.txt");
    EXPECT_EQ(Count(text, "The packet has been dupplicated 2 times \r\n"), static_cast<size_t>(n));
}

TEST_F(ControlDispatch, ContentChangeKeepsChecksumsValidAndIsCaptured) {
    sPacketImpairment change{};
    change.nOffsetStart = 14 + 20 + 8;  // the UDP payload
    change.nOffsetLength = 16;
    change.nNumberOfBytes = 0;  // every byte of the zone
    change.nImpairmentMode = INVERT_BITS;
    change.nNumberOfBits = 8;
    change.bRecalculateCRC = 1;
    SetLaw(LAW_KIND_PACKET, 2, Percent(LAW_PERCENTAGE, 50, "half"), &change);
    sSetEtherealName name{};
    name.nContext = kFlow;
    std::strcpy(reinterpret_cast<char*>(name.FN), "content");
    ASSERT_TRUE(bridge_->fSetEtherealName(&name));
    StartFlow();
    const int n = 400;
    auto frames = Run(n);
    ASSERT_EQ(frames.size(), static_cast<size_t>(n));
    int changed = 0;
    for (int i = 0; i < n; ++i) {
        const Bytes original = UdpFrame(kPort, i);
        ASSERT_EQ(frames[i].size(), original.size());
        EXPECT_TRUE(ChecksumsValid(frames[i])) << i;
        if (frames[i] != original) {
            ++changed;
            // Only the zone and the UDP checksum differ.
            for (size_t b = 0; b < original.size(); ++b) {
                bool inZone = b >= 42 && b < 58;
                bool checksum = b == 40 || b == 41;
                if (!inZone && !checksum) {
                    ASSERT_EQ(frames[i][b], original[b]) << i << " " << b;
                }
            }
        }
    }
    EXPECT_NEAR(changed, n / 2, Tolerance(n, 0.5));
    // The trace shows what was sent: one changed line per changed frame, and the capture holds the
    // changed bytes.
    std::string text = ReadText("content.txt");
    EXPECT_EQ(Count(text, "The packet content has been changed from byte 43 to byte 59"),
              static_cast<size_t>(changed))
        << text.substr(0, 2000);
    std::ifstream pcap(dir_ / "content.pcap", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(pcap)), {});
    const size_t record = 16 + frames[0].size();
    ASSERT_EQ(bytes.size(), 24 + n * record);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(
            0, std::memcmp(bytes.data() + 24 + i * record + 16, frames[i].data(), frames[i].size()))
            << i;
    }
}

TEST_F(ControlDispatch, LawChangesAndStopsWhileFramesRun) {
    SetLaw(LAW_KIND_LOSS, 4, Percent(LAW_PERCENTAGE, 10, "ten"));
    StartFlow();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> injected{0};
    std::thread sender([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            if (loopback_->QueuedFrames(handleA_) > 4096) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            loopback_->InjectFromWire(handleA_, UdpFrame(kPort, i));
            injected.fetch_add(1);
        }
    });
    // Joined also when an assertion below leaves the test early.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, sender};
    auto drain = [&] { loopback_->TakeSentToWire(handleB_); };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drain();

    // Change to 50 % while frames run: once the new law's table is in, the flow loses half.
    uint64_t installed = LawTablesInstalled();
    SetLaw(LAW_KIND_LOSS, 6, Percent(LAW_PERCENTAGE, 50, "half"));
    ASSERT_TRUE(bridge_->fStartALaw(kFlow, INTERFACE_A, LAW_KIND_LOSS));
    ASSERT_TRUE(WaitFor([&] { return LawTablesInstalled() > installed; }, kWaitSeconds));
    // The flow's received and lost frames from now until at least `atLeast` were received.
    struct Counts {
        uint64_t received = 0, lost = 0;
    };
    auto collect = [&](uint64_t atLeast) {
        Counts c;
        auto stats = std::make_unique<sGetStats>();
        bridge_->fGetStats(stats.get());
        EXPECT_TRUE(WaitFor(
            [&] {
                bridge_->fGetStats(stats.get());
                c.received += stats->StatInterface[kFlow][INTERFACE_A].PacketReceived;
                c.lost += stats->StatInterface[kFlow][INTERFACE_A].PacketLost;
                return c.received >= atLeast;
            },
            kWaitSeconds));
        return c;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Counts half = collect(4000);
    EXPECT_NEAR(half.lost, 0.5 * half.received, Tolerance(half.received, 0.5));

    // Stop the loss law: from the next decision on nothing is lost, and no table built for the
    // stopped law is installed afterwards.
    ASSERT_TRUE(bridge_->fStopALaw(kFlow, INTERFACE_A, LAW_KIND_LOSS));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    installed = LawTablesInstalled();
    Counts none = collect(4000);
    EXPECT_EQ(none.lost, 0u);
    EXPECT_EQ(LawTablesInstalled(), installed);

    stop = true;
    sender.join();
    drain();
}

TEST_F(ControlDispatch, StoppedFlowPassesFramesAndStartsAgain) {
    SetLaw(LAW_KIND_LOSS, 4, Percent(LAW_PERCENTAGE, 100, "all"));
    // Before the start the flow takes no frame.
    auto frames = Run(50);
    EXPECT_EQ(frames.size(), 50u);
    StartFlow();
    frames = Run(50, 50);
    EXPECT_EQ(frames.size(), 0u);
    EXPECT_EQ(LostSoFar(), 50u);
    ASSERT_TRUE(bridge_->fStop(kFlow));
    frames = Run(50, 100);
    EXPECT_EQ(frames.size(), 50u);
    EXPECT_EQ(LostSoFar(), 50u);
    StartFlow();
    frames = Run(50, 150);
    EXPECT_EQ(frames.size(), 0u);
    EXPECT_EQ(LostSoFar(), 100u);
}

// A capture records while its flow runs, also after the client that named it unregistered; it
// ends when the flow stops or another capture is named for the flow, and a later session's start
// of the flow, naming nothing, neither writes its files again nor truncates them. For a user's
// flow and for the catch-all flow (which takes the frames while flow 3 is not running, once it has
// a definition on side A).
class ControlDispatchCapture : public ControlDispatch, public ::testing::WithParamInterface<int> {};

TEST_P(ControlDispatchCapture, ACaptureRecordsWhileItsFlowRuns) {
    const int flow = GetParam();
    if (flow == kFlow) {
        SetLaw(LAW_KIND_DELAY, 1, Law(LAW_CONSTANT, "none"));
    } else {
        ASSERT_TRUE(bridge_->fSetMask(kFilter, flow, INTERFACE_A));
    }
    const size_t record = 16u + UdpFrame(kPort, 0).size();
    auto nameCapture = [&](const char* base) {
        sSetEtherealName name{};
        name.nContext = flow;
        std::strcpy(reinterpret_cast<char*>(name.FN), base);
        ASSERT_TRUE(bridge_->fSetEtherealName(&name));
    };
    // The catch-all flow has no law: no table to wait for.
    auto startFlow = [&] {
        sStartFlow start{};
        start.nFlowId = flow;
        if (flow == kFlow) {
            StartFlow();
        } else {
            ASSERT_TRUE(bridge_->fStart(start));
        }
    };
    nameCapture("first");
    startFlow();
    Run(20);
    theEngineControl.EndClientCaptures();  // the client unregisters, leaving the flow running
    Run(5, 20);
    ASSERT_TRUE(bridge_->fStop(flow));  // the capture ends with the flow
    const std::string pcap = ReadText("first.pcap");
    const std::string text = ReadText("first.txt");
    EXPECT_EQ(pcap.size(), 24u + 25u * record);
    EXPECT_EQ(Count(text, "(no impairment)\r\n"), 25u);

    startFlow();  // a second client's session
    Run(7, 25);
    EXPECT_EQ(ReadText("first.pcap"), pcap);
    EXPECT_EQ(ReadText("first.txt"), text);

    // Naming the same capture again leaves it recording; another name ends it.
    nameCapture("second");
    ASSERT_TRUE(bridge_->fStop(flow));
    startFlow();
    Run(3, 32);
    nameCapture("second");
    Run(2, 35);
    nameCapture("third");
    Run(4, 37);
    EXPECT_EQ(ReadText("second.pcap").size(), 24u + 5u * record);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "third.pcap"));
    ASSERT_TRUE(bridge_->fStop(flow));
}

INSTANTIATE_TEST_SUITE_P(ControlDispatch, ControlDispatchCapture,
                         ::testing::Values(kFlow, OTHER_FLOW), [](const auto& test) {
                             return test.param == OTHER_FLOW ? std::string("CatchAllFlow")
                                                             : "Flow" + std::to_string(test.param);
                         });

TEST_F(ControlDispatch, ControlOperationsAnswerAsDocumented) {
    // Flows outside 0..16 start and stop nothing.
    EXPECT_TRUE(bridge_->fStop(-1));
    EXPECT_TRUE(bridge_->fStop(NB_FLOW));
    sStartFlow start{};
    start.nFlowId = 40;
    EXPECT_TRUE(bridge_->fStart(start));
    for (int flow = 0; flow < NB_FLOW; ++flow) EXPECT_FALSE(abFlowActive[flow].load()) << flow;
    // A flow without a capture name runs without files.
    StartFlow(false);
    EXPECT_TRUE(abFlowActive[kFlow].load());
    EXPECT_TRUE(std::filesystem::is_empty(dir_));

    // Capture names: one file-name component only.
    sSetEtherealName name{};
    name.nContext = kFlow;
    for (const char* bad : {"../escape", "a/b", ".."}) {
        std::memset(name.FN, 0, sizeof name.FN);
        std::strcpy(reinterpret_cast<char*>(name.FN), bad);
        name.bFNChanged = true;
        EXPECT_FALSE(bridge_->fSetEtherealName(&name)) << bad;
        EXPECT_FALSE(name.bFNChanged);
    }
    name.nContext = NB_FLOW;
    std::strcpy(reinterpret_cast<char*>(name.FN), "ok");
    EXPECT_FALSE(bridge_->fSetEtherealName(&name));
    // A name filling the whole array is bounded by it.
    name.nContext = kFlow;
    std::memset(name.FN, 'n', sizeof name.FN);
    EXPECT_FALSE(bridge_->fSetEtherealName(&name));  // 255 characters: longer than a name may be

    // Tables naming a flow above 16 are refused; the delay table is marked all the same.
    auto delay = std::make_unique<DELAYTABLE>();
    delay->nContext = NB_FLOW;
    delay->nInterface = 0;
    EXPECT_EQ(bridge_->fSetDelay(delay.get()), 0);
    EXPECT_EQ(delay->nMagic, kDelayTableMagic);
    EXPECT_EQ(delay->bInUse, 1);
    auto lost = std::make_unique<LOSTTABLE>();
    lost->nContext = 2;
    lost->nInterface = 2;
    EXPECT_EQ(bridge_->fSetLost(lost.get()), 0);
    lost->nInterface = 1;
    auto done = host::Event::Create(host::Event::ResetMode::Manual);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(bridge_->fSetLost(lost.get(), nullptr, done.get()), 1);
    EXPECT_TRUE(done->IsSet());

    // Law operations: invalid side stops nothing but answers true; invalid kind refused.
    EXPECT_TRUE(bridge_->fStopALaw(kFlow, 5, LAW_KIND_LOSS));
    EXPECT_FALSE(bridge_->fStartALaw(kFlow, INTERFACE_A, 3));
    EXPECT_TRUE(bridge_->fStartAMask(kFlow, INTERFACE_A));
    EXPECT_TRUE(bridge_->fStopAMask(kFlow, INTERFACE_A));

    // Statistics twice: the second answer is all zero.
    ASSERT_EQ(Run(10).size(), 10u);
    auto first = std::make_unique<sGetStats>();
    auto second = std::make_unique<sGetStats>();
    ASSERT_TRUE(bridge_->fGetStats(first.get()));
    EXPECT_EQ(first->StatInterface[kFlow][INTERFACE_A].PacketReceived, 10u);
    ASSERT_TRUE(bridge_->fGetStats(second.get()));
    for (int row = 0; row < kStatRows; ++row) {
        for (int side = 0; side < kSideCount; ++side) {
            EXPECT_EQ(second->StatInterface[row][side].PacketReceived, 0u);
            EXPECT_EQ(second->StatInterface[row][side].PacketSent, 0u);
        }
    }
}

}  // namespace
