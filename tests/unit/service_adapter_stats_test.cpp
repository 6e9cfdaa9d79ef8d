// ctest-labels: tsan
// The adapter and statistics operations called as the status window calls them (no SOAP
// context), over the loopback driver: refusals, side and record checks, relaying through defined
// and activated sides, counters, alarms, the CPU meter and the unit switch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "host/driver/Loopback.h"
#include "platform/CpuUsage.h"
#include "service/DisplayStats.h"
#include "service/Operations.h"
#include "service/Registration.h"
#include "service/ServiceEvents.h"
#include "tests/unit/support/LoopbackBridge.h"

namespace {

using host::driver::Loopback;
using loopback_bridge_test::InstallLoopbackPair;
using loopback_bridge_test::Side;
using loopback_bridge_test::WaitFor;

constexpr int kRefused = 12;

uint64_t RingTotal(const uint32_t* ring) {
    uint64_t sum = 0;
    for (int i = 0; i < kRingSlots; ++i) sum += ring[i];
    return sum;
}

std::atomic<int> refreshes{0};
std::atomic<int> repaints{0};

// The status window as the service sees it: statistics refreshes and repaints counted, and a CPU
// meter of its own while it is open.
class CountingWindow : public ServiceEventSink {
  public:
    void Open() {
        std::lock_guard<std::mutex> hold(mutex_);
        meter_ = std::make_unique<CCpuUsage>();
    }
    void Close() {
        std::lock_guard<std::mutex> hold(mutex_);
        meter_.reset();
    }
    bool StatusWindowExists() override {
        std::lock_guard<std::mutex> hold(mutex_);
        return meter_ != nullptr;
    }
    void OnRefreshStatistics() override {
        if (StatusWindowExists()) ++refreshes;
    }
    void OnRepaint() override {
        if (StatusWindowExists()) ++repaints;
    }
    int SampleCpuLoad() override {
        std::lock_guard<std::mutex> hold(mutex_);
        return meter_ ? meter_->SampleTotalLoad() : -1;
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<CCpuUsage> meter_;  // guarded by mutex_; the window is open while it exists
};

CountingWindow window;

class AdapterStatsOps : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetEngineModel();
        loopback_ = InstallLoopbackPair(&handleA_, &handleB_);
        // The engine started as the program starts it.
        const EngineStart started = theEngineControl.Start();
        ASSERT_TRUE(started.deviceOpen);
        ASSERT_FALSE(started.restricted);
        unsigned char id[16];
        ASSERT_TRUE(RegisterClient(nullptr, id));
        SetServiceEventSink(&window);
        window.Open();
        ClearDisplayStats(2, 0);
        bUseKibiUnit.store(0);
        refreshes = repaints = 0;
    }
    void TearDown() override {
        for (int side = 0; side < kSideCount; ++side) {
            bool done = false;
            ns_InactiveInterface(nullptr, static_cast<eInterface>(side), &done);
            abInterfaceDefined[side].store(false);
        }
        window.Close();
        SetServiceEventSink(nullptr);
        UnregisterClient();
        theEngineControl.Shutdown();
        theEngineControl.MarkDriverInitialized(false);
        Loopback::Uninstall();
        theEngineControl.RememberAdapters({});
        ResetEngineModel();
    }

    bool Define(int side, const char* name, const char* opposite) {
        sDefineInterface d = Side(side, name), o = Side(1 - side, opposite);
        bool defined = false;
        EXPECT_EQ(ns_DefineInterface(nullptr, &d, &o, &defined), 0);
        return defined;
    }
    void DefineAndActivateBoth() {
        sGetDriverInfo info{};
        ASSERT_EQ(ns_GetDriverInfo(nullptr, &info), 0);
        ASSERT_TRUE(Define(0, "ethA", "ethB"));
        ASSERT_TRUE(Define(1, "ethB", "ethA"));
        for (int side = 0; side < kSideCount; ++side) {
            bool active = false;
            ASSERT_EQ(ns_ActiveInterface(nullptr, static_cast<eInterface>(side), &active), 0);
            ASSERT_TRUE(active);
            // Frames reach the bridge once its thread has put the adapter in tunnel mode.
            uint32_t handle = theBridge->fGetSideAdapter(side)->hAdapter;
            ASSERT_TRUE(WaitFor([&] { return loopback_->Flags(handle) == kAdapterFlagsTunnel; }));
        }
    }
    std::vector<uint8_t> Frame(size_t length) {
        std::vector<uint8_t> frame(length, 0x5A);
        const uint8_t header[14] = {2, 0, 0, 0, 0, 0xB, 2, 0, 0, 0, 0, 0xA, 0x88, 0xB5};
        memcpy(frame.data(), header, sizeof header);
        return frame;
    }
    // Sends n frames of `length` bytes into side A and waits until side B sent them all.
    void Relay(int n, size_t length) {
        size_t seen = 0;
        for (int i = 0; i < n; ++i) ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Frame(length)));
        ASSERT_TRUE(WaitFor([&] {
            seen += loopback_->TakeSentToWire(handleB_).size();
            return seen == static_cast<size_t>(n);
        }));
        // The send's counters follow the send itself. No flow runs: each frame counts twice in
        // row 17, as a side total and as the frames no flow took.
        ASSERT_TRUE(WaitFor([&] {
            return CounterRead(sDriverStats.StatInterface[kTotalRow][1].ByteSent) ==
                   static_cast<uint32_t>(2 * n * length);
        }));
    }

    std::shared_ptr<Loopback> loopback_;
    uint32_t handleA_ = 0, handleB_ = 0;
};

TEST_F(AdapterStatsOps, ClientOperationsAreRefusedWithoutAClient) {
    UnregisterClient();
    bool b = false;
    sAlarmData alarm{};
    sGetDriverInfo info{};
    sGetServerInfo server{};
    sDefineInterface d = Side(0, "ethA"), o = Side(1, "ethB");
    EXPECT_EQ(ns_IsDriverInitialized(nullptr, &b), kRefused);
    EXPECT_EQ(ns_GetDriverInfo(nullptr, &info), kRefused);
    EXPECT_EQ(ns_GetAlarm(nullptr, &alarm), kRefused);
    EXPECT_EQ(ns_ActiveInterface(nullptr, INTERFACE_A, &b), kRefused);
    EXPECT_EQ(ns_InactiveInterface(nullptr, INTERFACE_A, &b), kRefused);
    EXPECT_EQ(ns_DefineInterface(nullptr, &d, &o, &b), kRefused);
    EXPECT_EQ(ns_GetServerInfo(nullptr, &server), kRefused);
    EXPECT_EQ(ns_ChangeUnit(nullptr, true, &b), kRefused);
    EXPECT_FALSE(abInterfaceDefined[0].load());
    // The statistics are served while the bridge runs.
    sGetStats stats{};
    EXPECT_EQ(ns_GetFlowStats(nullptr, &stats), 0);
    sGetFlowsLogs logs{};
    EXPECT_EQ(ns_GetFlowsLogs(nullptr, &logs), 0);
    EXPECT_TRUE(logs.bLogsReturned);
}

TEST_F(AdapterStatsOps, BadSidesAndMissingRecordsChangeNothing) {
    sGetDriverInfo info{};
    ASSERT_EQ(ns_GetDriverInfo(nullptr, &info), 0);
    ASSERT_TRUE(Define(0, "ethA", "ethB"));
    for (int side : {-1, 2, 7, 1 << 30}) {
        bool answer = true;
        EXPECT_EQ(ns_ActiveInterface(nullptr, static_cast<eInterface>(side), &answer), 0);
        EXPECT_FALSE(answer) << side;
        answer = true;
        EXPECT_EQ(ns_InactiveInterface(nullptr, static_cast<eInterface>(side), &answer), 0);
        EXPECT_FALSE(answer) << side;
        sDefineInterface d = Side(0, "ethB"), o = Side(1, "ethA");
        d.Interface = static_cast<eInterface>(side);
        answer = true;
        EXPECT_EQ(ns_DefineInterface(nullptr, &d, &o, &answer), 0);
        EXPECT_FALSE(answer) << side;
    }
    sDefineInterface d = Side(1, "ethB");
    bool answer = true;
    EXPECT_EQ(ns_DefineInterface(nullptr, &d, nullptr, &answer), 0);
    EXPECT_FALSE(answer);
    EXPECT_EQ(ns_DefineInterface(nullptr, nullptr, &d, &answer), 0);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(abInterfaceDefined[0].load());
    EXPECT_FALSE(abInterfaceDefined[1].load());
    EXPECT_EQ(anInterfaceActive[0].load(), 0);
    EXPECT_EQ(anInterfaceActive[1].load(), 0);
}

// The bridge's refusals: a side that cannot be activated (no adapter bound) is not marked active,
// and a side whose redefinition fails is no longer marked defined. Each is asked twice.
TEST_F(AdapterStatsOps, RefusedActivationAndRedefinitionLeaveTheSideUnmarked) {
    sGetDriverInfo info{};
    ASSERT_EQ(ns_GetDriverInfo(nullptr, &info), 0);
    for (int round = 0; round < 2; ++round) {
        bool active = true;
        EXPECT_EQ(ns_ActiveInterface(nullptr, INTERFACE_B, &active), 0);
        EXPECT_FALSE(active) << round;
        EXPECT_EQ(anInterfaceActive[1].load(), 0) << round;
    }
    ASSERT_TRUE(Define(0, "ethA", "ethB"));
    ASSERT_TRUE(abInterfaceDefined[0].load());
    for (const char* name : {"nosuch", "ethA0"}) {
        EXPECT_FALSE(Define(0, name, "ethB")) << name;
        EXPECT_FALSE(abInterfaceDefined[0].load()) << name;
        EXPECT_EQ(anInterfaceActive[0].load(), 0) << name;
    }
    // Defined again, it activates.
    ASSERT_TRUE(Define(0, "ethA", "ethB"));
    bool active = false;
    EXPECT_EQ(ns_ActiveInterface(nullptr, INTERFACE_A, &active), 0);
    EXPECT_TRUE(active);
    EXPECT_EQ(anInterfaceActive[0].load(), 1);
}

// Keeps the engine's log lines (the operator's lines) while registered.
class LogLines : public EngineEventSink {
  public:
    bool OnLogLine(const char* text, bool) override {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.emplace_back(text);
        return true;
    }
    bool ShowsLogList() override { return true; }
    std::string All() {
        FlushEngineEvents();
        std::lock_guard<std::mutex> hold(mutex_);
        std::string all;
        for (const std::string& line : lines_) all += line + "\n";
        lines_.clear();
        return all;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

// Every refusal of a side or capture operation writes its reason in an operator line, with the
// flows and sides numbered as the requests number them.
TEST_F(AdapterStatsOps, RefusalsSayWhyInTheLog) {
    sGetDriverInfo info{};
    ASSERT_EQ(ns_GetDriverInfo(nullptr, &info), 0);
    LogLines log;
    SetEngineEventSink(&log);
    auto capture = [](int flow, const char* name) {
        sSetEtherealName request{}, answer{};
        request.nContext = flow;
        std::strncpy(reinterpret_cast<char*>(request.FN), name, sizeof request.FN - 1);
        EXPECT_EQ(ns_SetEtherealName(nullptr, &request, &answer), 0);
        return answer.bFNChanged;
    };
    auto activate = [](int side) {
        bool active = true;
        EXPECT_EQ(ns_ActiveInterface(nullptr, static_cast<eInterface>(side), &active), 0);
        return active;
    };
    const struct {
        const char* name;
        std::function<bool()> refused;  // the operation, true when it answered false
        const char* line;
    } cases[] = {
        {"a side without an adapter", [&] { return !activate(1); },
         "ns_ActiveInterface refused: side B: the side has no adapter: define it first "
         "(ns-DefineInterface)"},
        {"a side out of range", [&] { return !activate(7); },
         "ns_ActiveInterface refused: side 7 is neither INTERFACE-A nor INTERFACE-B"},
        {"an adapter the server does not have", [&] { return !Define(0, "nosuch", "ethB"); },
         "ns_DefineInterface refused: side A: no adapter named 'nosuch' (the adapters: 'ethA', "
         "'ethB')"},
        {"a missing record",
         [&] {
             sDefineInterface d = Side(0, "ethA");
             bool defined = true;
             EXPECT_EQ(ns_DefineInterface(nullptr, &d, nullptr, &defined), 0);
             return !defined;
         },
         "ns_DefineInterface refused: both records are needed"},
        {"a capture name that leaves the directory, flow 0", [&] { return !capture(0, "../x"); },
         "ns_SetEtherealName refused: capture name '../x' of flow 0: \"..\" or \".\" could name "
         "a file outside the working directory"},
        {"a capture name with a folder, flow 16", [&] { return !capture(16, "a/b"); },
         "ns_SetEtherealName refused: capture name 'a/b' of flow 16: \"/\" in a name"},
        {"restricted mode",
         [&] {
             theEngineControl.MarkDriverInitialized(false);
             const bool refused = !Define(0, "ethA", "ethB");
             theEngineControl.MarkDriverInitialized(true);
             return refused;
         },
         "ns_DefineInterface refused: side A: no packet driver (restricted mode)"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.refused()) << c.name;
        const std::string said = log.All();
        EXPECT_NE(said.find(c.line), std::string::npos) << c.name << ":\n" << said;
    }
    SetEngineEventSink(nullptr);
}

// A client's disconnection stops relaying, each time.
TEST_F(AdapterStatsOps, DisconnectionMarksRelayingOff) {
    for (int round = 0; round < 2; ++round) {
        if (round > 0) {
            unsigned char id[16];
            ASSERT_TRUE(RegisterClient(nullptr, id));
        }
        sStartFlow start{};
        start.nFlowId = -1;
        bool started = false;
        ASSERT_EQ(ns_StartFlow(nullptr, start, &started), 0);
        ASSERT_EQ(bRelayingActive.load(), 1);
        bool disconnected = false;
        EXPECT_EQ(ns_DisconnectFromServer(nullptr, false, &disconnected), 0);
        EXPECT_TRUE(disconnected) << round;
        EXPECT_EQ(bRelayingActive.load(), 0) << round;
        EXPECT_EQ(nClientConnected.load(), 0) << round;
    }
}

TEST_F(AdapterStatsOps, DriverNamesAreReadWithinTheirFields) {
    sGetDriverInfo info{};
    ASSERT_EQ(ns_GetDriverInfo(nullptr, &info), 0);
    // A name that fills all 128 bytes with no terminating zero, followed by the wifi flag.
    sDefineInterface d{}, o = Side(1, "ethB");
    d.Interface = INTERFACE_A;
    memset(d.DriverName, 'e', sizeof d.DriverName);
    d.bWifi = true;
    bool answer = true;
    EXPECT_EQ(ns_DefineInterface(nullptr, &d, &o, &answer), 0);
    EXPECT_FALSE(answer);
}

TEST_F(AdapterStatsOps, RestrictedModeAnswersZerosAndKeepsTheList) {
    sGetDriverInfo info{};
    ASSERT_EQ(ns_GetDriverInfo(nullptr, &info), 0);
    EXPECT_TRUE(info.bDriverInfoReturned);
    EXPECT_EQ(info.NumberOfInterface, 2);
    EXPECT_STREQ(reinterpret_cast<char*>(info.InterfaceInfo[1].FriendlyName), "ethB");

    theEngineControl.MarkDriverInitialized(false);
    sGetDriverInfo restricted{};
    ASSERT_EQ(ns_GetDriverInfo(nullptr, &restricted), 0);
    EXPECT_FALSE(restricted.bDriverInfoReturned);
    EXPECT_EQ(restricted.NumberOfInterface, 0);
    EXPECT_EQ(restricted.VersionIdentificator[0], 0);
    EXPECT_EQ(restricted.InterfaceInfo[0].FriendlyName[0], 0);
    const sGetDriverInfo kept = theEngineControl.RememberedAdapters();
    EXPECT_EQ(kept.NumberOfInterface, 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(kept.InterfaceInfo[1].FriendlyName), "ethB");
    sAlarmData alarm{};
    ASSERT_EQ(ns_GetAlarm(nullptr, &alarm), 0);
    EXPECT_FALSE(alarm.bAlarmReturned);
    bool answer = true;
    EXPECT_EQ(ns_IsDriverInitialized(nullptr, &answer), 0);
    EXPECT_FALSE(answer);
    abInterfaceDefined[0].store(true);
    EXPECT_FALSE(Define(0, "ethA", "ethB"));
    EXPECT_FALSE(abInterfaceDefined[0].load());
    answer = true;
    EXPECT_EQ(ns_ActiveInterface(nullptr, INTERFACE_A, &answer), 0);
    EXPECT_FALSE(answer);
    theEngineControl.MarkDriverInitialized(true);
}

TEST_F(AdapterStatsOps, ActivatedSidesRelayAndInactivationStopsThem) {
    DefineAndActivateBoth();
    EXPECT_EQ(repaints.load(), 2);
    bool active = false;
    EXPECT_EQ(ns_ActiveInterface(nullptr, INTERFACE_A, &active), 0);
    EXPECT_TRUE(active);
    EXPECT_EQ(repaints.load(), 2);  // already active: the bridge is not asked again
    Relay(5, 100);

    bool inactive = false;
    EXPECT_EQ(ns_InactiveInterface(nullptr, INTERFACE_A, &inactive), 0);
    EXPECT_TRUE(inactive);
    EXPECT_EQ(anInterfaceActive[0].load(), 0);
    EXPECT_EQ(repaints.load(), 3);
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Frame(100)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(loopback_->TakeSentToWire(handleB_).empty());
    // Inactivating a side that is not active repaints nothing.
    EXPECT_EQ(ns_InactiveInterface(nullptr, INTERFACE_A, &inactive), 0);
    EXPECT_EQ(repaints.load(), 3);
}

TEST_F(AdapterStatsOps, FlowStatsCountWhatWasRelayedThenStartAgainFromZero) {
    DefineAndActivateBoth();
    sGetStats stats{};
    ASSERT_EQ(ns_GetFlowStats(nullptr, &stats), 0);  // the first poll after the reset primes
    EXPECT_TRUE(stats.bStatsReturned);
    EXPECT_EQ(refreshes.load(), 0);

    Relay(7, 200);
    stats = {};
    ASSERT_EQ(ns_GetFlowStats(nullptr, &stats), 0);
    EXPECT_TRUE(stats.bStatsReturned);
    EXPECT_EQ(stats.StatInterface[kTotalRow][0].PacketReceived, 2 * 7u);
    EXPECT_EQ(stats.StatInterface[kTotalRow][0].ByteReceived, 2 * 1400u);
    EXPECT_EQ(stats.StatInterface[kTotalRow][1].PacketSent, 2 * 7u);
    EXPECT_EQ(stats.StatInterface[kTotalRow][1].ByteSent, 2 * 1400u);
    EXPECT_EQ(stats.StatInterface[kTotalRow][0].PacketSent, 0u);
    EXPECT_EQ(refreshes.load(), 1);
    sDisplayStatsRecord shown = CopyDisplayStats();
    EXPECT_EQ(shown.side[1].dTotalPacketSent, 14);
    EXPECT_EQ(shown.side[0].dTotalPacketReceived, 14);
    EXPECT_EQ(RingTotal(shown.side[1].anByteSentRing), 2 * 1400u);

    stats = {};
    ASSERT_EQ(ns_GetFlowStats(nullptr, &stats), 0);
    EXPECT_EQ(stats.StatInterface[kTotalRow][0].PacketReceived, 0u);
    EXPECT_EQ(stats.StatInterface[kTotalRow][1].ByteSent, 0u);
}

TEST_F(AdapterStatsOps, WithoutTheStatusWindowStatisticsStayInTheEngine) {
    DefineAndActivateBoth();
    window.Close();
    Relay(3, 100);
    sGetStats stats{};
    ASSERT_EQ(ns_GetFlowStats(nullptr, &stats), 0);
    EXPECT_FALSE(stats.bStatsReturned);
    EXPECT_EQ(stats.StatInterface[kTotalRow][1].PacketSent, 0u);
    EXPECT_EQ(CounterRead(sDriverStats.StatInterface[kTotalRow][1].PacketSent), 2 * 3u);
    sGetServerInfo server{};
    ASSERT_EQ(ns_GetServerInfo(nullptr, &server), 0);
    EXPECT_FALSE(server.bServerInfoReturned);
}

TEST_F(AdapterStatsOps, AlarmCountsARefusedSendAndIsNotCleared) {
    DefineAndActivateBoth();
    loopback_->FailNextSend(handleB_);
    ASSERT_TRUE(loopback_->InjectFromWire(handleA_, Frame(120)));
    ASSERT_TRUE(WaitFor([] { return CounterRead(sAlarm.sAlarmTx[1].NbPacketLost) == 1; }));
    sAlarmData first{}, second{};
    ASSERT_EQ(ns_GetAlarm(nullptr, &first), 0);
    EXPECT_TRUE(first.bAlarmReturned);
    EXPECT_EQ(first.sAlarmTx[1].NbPacketLost, 1u);
    EXPECT_EQ(first.sAlarmTx[1].NbByteLost, 120u);
    ASSERT_EQ(ns_GetAlarm(nullptr, &second), 0);
    // Field by field: the record has padding after its flag.
    EXPECT_EQ(first.bAlarmReturned, second.bAlarmReturned);
    for (int side = 0; side < kSideCount; ++side) {
        const sAlarmReceive &r1 = first.sAlarmRx[side], &r2 = second.sAlarmRx[side];
        const sAlarmSend &t1 = first.sAlarmTx[side], &t2 = second.sAlarmTx[side];
        EXPECT_EQ(std::tie(r1.NbAllocErrors, r1.NbExchangeErrors, r1.NbPacketLost, r1.NbByteLost,
                           r1.lNbFlowLost),
                  std::tie(r2.NbAllocErrors, r2.NbExchangeErrors, r2.NbPacketLost, r2.NbByteLost,
                           r2.lNbFlowLost));
        EXPECT_EQ(std::tie(t1.NbPacketsUnsentNICErrors, t1.NbExchangeErrors, t1.NbPacketLost,
                           t1.NbByteLost),
                  std::tie(t2.NbPacketsUnsentNICErrors, t2.NbExchangeErrors, t2.NbPacketLost,
                           t2.NbByteLost));
    }
}

TEST_F(AdapterStatsOps, ServerInfoAndUnitSwitch) {
    sGetServerInfo server{};
    ASSERT_EQ(ns_GetServerInfo(nullptr, &server), 0);
    EXPECT_TRUE(server.bServerInfoReturned);
    EXPECT_EQ(server.nCPUUsage, 0);  // the first sample primes the meter
    server = {};
    ASSERT_EQ(ns_GetServerInfo(nullptr, &server), 0);
    EXPECT_TRUE(server.bServerInfoReturned);
    EXPECT_GE(server.nCPUUsage, 0);
    EXPECT_LE(server.nCPUUsage, 100);

    bool changed = false;
    EXPECT_EQ(ns_ChangeUnit(nullptr, true, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(bUseKibiUnit.load(), 1);
    EXPECT_EQ(refreshes.load(), 1);
    changed = false;
    EXPECT_EQ(ns_ChangeUnit(nullptr, true, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(refreshes.load(), 1);  // no change, no refresh
    EXPECT_EQ(ns_ChangeUnit(nullptr, false, &changed), 0);
    EXPECT_EQ(bUseKibiUnit.load(), 0);
    EXPECT_EQ(refreshes.load(), 2);
}

}  // namespace
