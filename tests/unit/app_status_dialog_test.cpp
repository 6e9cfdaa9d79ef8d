// ctest-labels: tsan
// The status dialog's start and timer over the loopback driver, without a window: the adapters
// remembered in the settings looked up by their texts and the previous context restored through
// the service operations, the message box when a side cannot be defined, the restricted start,
// the one-second timer's statistics pull in the headless run, the exit request, the close question
// and the routing of message boxes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/DialogServiceEvents.h"
#include "app/HeadlessDialog.h"
#include "app/PellixServer.h"
#include "app/StatusDialogModel.h"
#include "engine/EngineControl.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/GlobalContext.h"
#include "host/driver/Loopback.h"
#include "service/DisplayStats.h"
#include "service/Operations.h"
#include "service/Registration.h"
#include "tests/unit/support/LoopbackBridge.h"

namespace {

using host::driver::Loopback;
using loopback_bridge_test::InstallLoopbackPair;
using loopback_bridge_test::WaitFor;

constexpr const char* kTextA = "ethA (1000 Mb/s) 02-00-00-00-00-0A ethA ";
constexpr const char* kTextB = "ethB (1000 Mb/s) 02-00-00-00-00-0B ethB ";

sInterfaceInfo Adapter(const char* name, uint32_t throughput, unsigned char last) {
    sInterfaceInfo info{};
    SetFieldText(info.FriendlyName, name);
    ConnectionNameToDriverName(name, info.DriverName);
    const unsigned char mac[6] = {0x00, 0x1b, 0x21, 0xa0, 0x0f, last};
    std::memcpy(info.EthernetAddr, mac, sizeof mac);
    info.Throughput = throughput;
    return info;
}

TEST(AdapterTexts, DisplayTextLookupAndAddressBytes) {
    sGetDriverInfo list{};
    list.NumberOfInterface = 4;
    list.InterfaceInfo[0] = Adapter("eth0", 1000000000u, 0x01);
    list.InterfaceInfo[1] = Adapter("wlan0", 0, 0x02);           // speed not reported
    list.InterfaceInfo[2] = Adapter("eth2", 4294967295u, 0x03);  // "unknown" speed
    list.InterfaceInfo[3] = Adapter("eth0", 1000000000u, 0x01);  // the same text again
    EXPECT_EQ(AdapterDisplayText(0, list), "eth0 (1000 Mb/s) 00-1B-21-A0-0F-01 eth0 ");
    EXPECT_EQ(AdapterDisplayText(1, list), "wlan0 (MAC 00-1B-21-A0-0F-02) wlan0 ");
    EXPECT_EQ(AdapterDisplayText(2, list), "eth2 (4294 Mb/s) 00-1B-21-A0-0F-03 eth2 ");
    EXPECT_EQ(MacBytesText(1, list), "00 1B 21 A0 0F 02");
    for (int outside : {-1, 4, 8, 1000}) {
        EXPECT_EQ(AdapterDisplayText(outside, list), "") << outside;
        EXPECT_EQ(MacBytesText(outside, list), "") << outside;
    }

    const struct {
        const char* text;
        int index;
    } lookups[] = {
        {"eth0 (1000 Mb/s) 00-1B-21-A0-0F-01 eth0 ", 0},  // the first of two equal texts
        {"wlan0 (MAC 00-1B-21-A0-0F-02) wlan0 ", 1},
        {"eth0 (100 Mb/s) 00-1B-21-A0-0F-01 eth0 ", -1},   // a speed the adapter no longer has
        {"ETH0 (1000 Mb/s) 00-1B-21-A0-0F-01 eth0 ", -1},  // case counts
        {"eth0 (1000 Mb/s) 00-1B-21-A0-0F-01 eth0", -1},   // so does the final blank
        {"", -1},
    };
    for (const auto& lookup : lookups) {
        EXPECT_EQ(FindAdapterByText(lookup.text, list), lookup.index) << lookup.text;
    }
    // A count beyond the list's 8 entries reads no further than they go.
    list.NumberOfInterface = 1000;
    EXPECT_EQ(FindAdapterByText("nothing", list), -1);
    list.NumberOfInterface = -3;
    EXPECT_EQ(FindAdapterByText("eth0 (1000 Mb/s) 00-1B-21-A0-0F-01 eth0 ", list), -1);
}

class StatusDialogStart : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The headless run receives the close signals only while every thread blocks them.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }
    void SetUp() override {
        ResetEngineModel();
        sGlobalContext.Reset();
        loopback_ = InstallLoopbackPair(&handleA_, &handleB_);
        // The engine started as the program starts it.
        const EngineStart started = theEngineControl.Start();
        ASSERT_TRUE(started.deviceOpen);
        ASSERT_FALSE(started.restricted);
        RegisterDialogServiceEvents();
        TheDialogServiceEvents().SetDialogRunning(true);
        theStatusModel.SetMessageObserver([this](const StatusMessage& message) {
            std::lock_guard<std::mutex> lock(mu_);
            messages_.push_back(message.caption + "|" + message.text);
        });
    }
    void TearDown() override {
        theStatusModel.SetMessageObserver(nullptr);
        theStatusModel.StopRefreshTimer();
        for (eInterface side : {INTERFACE_A, INTERFACE_B}) {
            bool done = false;
            unsigned char id[16];
            RegisterClient(nullptr, id);
            ns_InactiveInterface(nullptr, side, &done);
            abInterfaceDefined[side].store(false);
        }
        UnregisterClient();
        TheDialogServiceEvents().SetDialogRunning(false);
        theEngineControl.Shutdown();
        theEngineControl.MarkDriverInitialized(false);
        Loopback::Uninstall();
        theEngineControl.RememberAdapters({});
        sGlobalContext.Reset();
        ResetEngineModel();
    }

    void Remember(const char* a, const char* b) {
        sGlobalContext.Update([&](sContext& next) {
            SetFieldText(next.sConfiguration.DriverNameA, a);
            SetFieldText(next.sConfiguration.DriverNameB, b);
            return true;
        });
    }
    std::pair<int, int> Indices() const {
        const sConfiguration& c = sGlobalContext.Load()->sConfiguration;
        return {c.nDriverA, c.nDriverB};
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }

    std::shared_ptr<Loopback> loopback_;
    uint32_t handleA_ = 0, handleB_ = 0;
    std::mutex mu_;
    std::vector<std::string> messages_;  // guarded by mu_
};

TEST_F(StatusDialogStart, BothAdaptersFoundWithoutClientApplyTheSettingsAndMarkRelaying) {
    Remember(kTextA, kTextB);
    sGlobalContext.Update([](sContext& next) {
        next.sConfiguration.nEchantillon = 7;
        return true;
    });
    int launches = 0;
    theStatusModel.OnInitDialog(true, [&] { ++launches; });
    EXPECT_EQ(Indices(), std::make_pair(0, 1));
    EXPECT_EQ(AdapterDisplayText(1, theEngineControl.RememberedAdapters()),
              kTextB);  // the list was read
    // No client is registered: the two definitions are refused like a client's request would
    // be, so no side is bound, and no failure is reported; the stored settings hold and relaying
    // is marked as running.
    EXPECT_FALSE(abInterfaceDefined[0].load());
    EXPECT_FALSE(abInterfaceDefined[1].load());
    EXPECT_EQ(bRelayingActive.load(), 1);
    EXPECT_EQ(sGlobalContext.Load()->sConfiguration.nEchantillon, 7);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(theStatusModel.RefreshTimerId(), 1);
    EXPECT_EQ(theStatusModel.Text(IDC_CLIENT), "(No Client Connected)");
    EXPECT_EQ(theStatusModel.Text(IDC_ADAPTER_A), "A Interface: not selected");
}

TEST_F(StatusDialogStart, AdapterNotFoundOrNamedTwiceRestoresNothingAndShowsNoMessage) {
    const struct {
        const char* a;
        const char* b;
        std::pair<int, int> indices;
    } cases[] = {
        {"ethA (100 Mb/s) 02-00-00-00-00-0A ethA ", kTextB, {-1, 1}},  // speed changed
        {kTextA, "", {0, -1}},                                         // nothing stored
        {kTextA, kTextA, {0, -1}},                                     // the same adapter twice
    };
    for (const auto& c : cases) {
        bRelayingActive.store(0);
        Remember(c.a, c.b);
        int launches = 0;
        theStatusModel.OnInitDialog(true, [&] { ++launches; });
        EXPECT_EQ(Indices(), c.indices) << c.a << "|" << c.b;
        EXPECT_EQ(bRelayingActive.load(), 0);
        EXPECT_EQ(launches, 1);  // the client is launched all the same
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(StatusDialogStart, WithAClientTheSidesAreDefined) {
    unsigned char id[16];
    ASSERT_TRUE(RegisterClient(nullptr, id));
    Remember(kTextA, kTextB);
    theStatusModel.RestorePreviousContext();
    EXPECT_TRUE(abInterfaceDefined[0].load());
    EXPECT_TRUE(abInterfaceDefined[1].load());
    EXPECT_EQ(Indices(), std::make_pair(0, 1));
    EXPECT_EQ(bRelayingActive.load(), 1);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(StatusDialogStart, AFailedDefinitionClearsItsSideAndIsShown) {
    unsigned char id[16];
    ASSERT_TRUE(RegisterClient(nullptr, id));
    Remember(kTextA, kTextB);
    // Side B runs on ethA: neither side can be given its remembered adapter while it runs. Both
    // definitions fail, both indices go back to -1, the flows are not started and the user is
    // told.
    sDefineInterface b = loopback_bridge_test::Side(INTERFACE_B, "ethA");
    sDefineInterface a = loopback_bridge_test::Side(INTERFACE_A, "ethB");
    bool done = false;
    theEngineControl.RememberAdapters([] {
        sGetDriverInfo list{};
        theBridge->GetDriverInfo(&list);
        return list;
    }());
    ASSERT_EQ(ns_DefineInterface(nullptr, &b, &a, &done), 0);
    ASSERT_TRUE(done);
    ASSERT_EQ(ns_ActiveInterface(nullptr, INTERFACE_B, &done), 0);
    ASSERT_TRUE(done);
    theStatusModel.RestorePreviousContext();
    EXPECT_EQ(Indices(), std::make_pair(-1, -1));
    EXPECT_EQ(bRelayingActive.load(), 0);
    EXPECT_EQ(Messages(), std::vector<std::string>{
                              "Pellix Server|An error has occured when restoring the previous "
                              "context.\nThe relaying process has been stopped."});
}

TEST_F(StatusDialogStart, RestrictedStartMarksRelayingOffAndLaunchesNoClient) {
    theEngineControl.MarkDriverInitialized(false);
    bRelayingActive.store(1);
    Remember(kTextA, kTextB);
    int launches = 0;
    theStatusModel.OnInitDialog(false, [&] { ++launches; });
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(bRelayingActive.load(), 0);
    EXPECT_EQ(Indices(), std::make_pair(-1, -1));  // no lookup
    EXPECT_EQ(theStatusModel.Text(IDC_ACTIVITY_AB), "No packet handled from A to B");
    EXPECT_EQ(theStatusModel.Text(IDC_ADAPTER_B), "B Interface: not selected");
}

TEST_F(StatusDialogStart, InactivateBothSidesOnlyWhenAsked) {
    unsigned char id[16];
    ASSERT_TRUE(RegisterClient(nullptr, id));
    Remember(kTextA, kTextB);
    theStatusModel.RestorePreviousContext();
    for (eInterface side : {INTERFACE_A, INTERFACE_B}) {
        bool active = false;
        ASSERT_EQ(ns_ActiveInterface(nullptr, side, &active), 0);
        ASSERT_TRUE(active);
    }
    theStatusModel.InactivateBothSides(false);
    EXPECT_EQ(anInterfaceActive[0].load(), 1);
    EXPECT_EQ(anInterfaceActive[1].load(), 1);
    theStatusModel.InactivateBothSides(true);
    EXPECT_EQ(anInterfaceActive[0].load(), 0);
    EXPECT_EQ(anInterfaceActive[1].load(), 0);
}

// The headless run's ticks are the window's timer: with no client registered and relaying on,
// each pulls the engine's statistics into the display statistics.
TEST_F(StatusDialogStart, HeadlessTimerPullsStatisticsWithoutAClient) {
    unsigned char id[16];
    ASSERT_TRUE(RegisterClient(nullptr, id));
    Remember(kTextA, kTextB);
    theStatusModel.RestorePreviousContext();
    for (eInterface side : {INTERFACE_A, INTERFACE_B}) {
        bool active = false;
        ASSERT_EQ(ns_ActiveInterface(nullptr, side, &active), 0);
        ASSERT_TRUE(active);
        const uint32_t handle = theBridge->fGetSideAdapter(side)->hAdapter;
        ASSERT_TRUE(WaitFor([&] { return loopback_->Flags(handle) == kAdapterFlagsTunnel; }));
    }
    UnregisterClient();
    ASSERT_EQ(bRelayingActive.load(), 1);
    ClearDisplayStats(2, 0);
    theStatusModel.StartRefreshTimer();

    std::vector<uint8_t> frame(100, 0x5A);
    const uint8_t header[14] = {2, 0, 0, 0, 0, 0xB, 2, 0, 0, 0, 0, 0xA, 0x88, 0xB5};
    std::memcpy(frame.data(), header, sizeof header);
    CHeadlessDialog dialog;
    int ticks = 0;
    double received = 0;
    // The first pull after a reset only primes the counters; frames relayed after it are brought
    // in by a later one. The run ends then (or after 20 ticks).
    dialog.DoModal([&] {
        theStatusModel.TimerTick();
        if (++ticks == 1) {
            for (int i = 0; i < 5; ++i) loopback_->InjectFromWire(handleA_, frame);
            size_t sent = 0;
            EXPECT_TRUE(WaitFor([&] {
                sent += loopback_->TakeSentToWire(handleB_).size();
                return sent == 5;
            }));
            return;
        }
        received = CopyDisplayStats().side[0].dTotalPacketReceived;
        if (received > 0 || ticks == 20) dialog.EndDialog();
    });
    EXPECT_GT(received, 0) << ticks << " ticks";

    // A registered client's own polling feeds the statistics: the timer pulls nothing.
    ASSERT_TRUE(RegisterClient(nullptr, id));
    ClearDisplayStats(2, 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(loopback_->InjectFromWire(handleA_, frame));
    for (int i = 0; i < 3; ++i) theStatusModel.TimerTick();
    EXPECT_EQ(CopyDisplayStats().side[0].dTotalPacketReceived, 0);
    // Nor does it take the engine's counters from the client: once five more frames are relayed
    // and counted (each twice in row 17), ticks leave them for the client's next poll.
    const uint32_t counted = CounterRead(sDriverStats.StatInterface[kTotalRow][1].PacketSent);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(loopback_->InjectFromWire(handleA_, frame));
    ASSERT_TRUE(WaitFor([&] {
        return CounterRead(sDriverStats.StatInterface[kTotalRow][1].PacketSent) >= counted + 10;
    }));
    for (int i = 0; i < 3; ++i) theStatusModel.TimerTick();
    EXPECT_GE(CounterRead(sDriverStats.StatInterface[kTotalRow][1].PacketSent), counted + 10);
    EXPECT_EQ(CopyDisplayStats().side[0].dTotalPacketReceived, 0);
    // A stopped timer pulls nothing either.
    UnregisterClient();
    theStatusModel.StopRefreshTimer();
    for (int i = 0; i < 3; ++i) theStatusModel.TimerTick();
    EXPECT_EQ(CopyDisplayStats().side[0].dTotalPacketReceived, 0);
}

TEST_F(StatusDialogStart, ExitRequestEndsTheHeadlessRunWithoutAskingAndStopsTheTimer) {
    theApp.m_bClosing = false;
    CHeadlessDialog dialog;
    pModalDialog = &dialog;
    theStatusModel.StartRefreshTimer();
    std::thread exit([] { theStatusModel.OnExitServer(); });
    EXPECT_EQ(dialog.DoModal(), 0);
    exit.join();
    pModalDialog = nullptr;
    EXPECT_EQ(theStatusModel.RefreshTimerId(), 0);
    EXPECT_TRUE(theStatusModel.ExitRequested());
    EXPECT_FALSE(theApp.m_bClosing.load());  // not a client's request: no client is ended
}

// The window's close: the question is asked only while a client is registered and the close may
// be refused; "No" changes nothing, going on sets the closing flag and stops the refresh timer.
// The window's sink shows each side's out-of-sequence and fragment counts in that side's field,
// and nothing while no window runs.
TEST(StatusCounts, EachSidesCountsGoToItsOwnFields) {
    DialogServiceEvents& sink = TheDialogServiceEvents();
    const int fields[] = {IDC_SIDE_A_DESEQUENCED, IDC_SIDE_B_DESEQUENCED, IDC_SIDE_A_FRAGMENTED,
                          IDC_SIDE_B_FRAGMENTED};
    sink.SetDialogRunning(true);
    sink.OnShowCounts("11", "22", "33", "44");
    sink.SetDialogRunning(false);
    sink.OnShowCounts("55", "66", "77", "88");
    const char* shown[] = {"11", "22", "33", "44"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(theStatusModel.Text(fields[i]), shown[i]) << fields[i];
}

TEST(StatusClose, AskedWithAClientWhenRefusableAndOnlyGoingOnCloses) {
    StatusDialogModel model;
    unsigned char id[16];
    for (bool client : {false, true}) {
        if (client) {
            ASSERT_TRUE(RegisterClient(nullptr, id));
        }
        for (bool canVeto : {false, true}) {
            const StatusDialogModel::CloseQuestion question = model.CloseQuestionFor(canVeto);
            EXPECT_EQ(question.ask, client && canVeto) << client << canVeto;
            if (!question.ask) continue;
            EXPECT_EQ(question.message.caption, "Pellix Server - Version 7.0");
            EXPECT_EQ(question.message.text,
                      "There is a Pellix Client currently connected. Would you like to close "
                      "Pellix Server anyway ?");
        }
    }
    theApp.m_bClosing = false;
    model.StartRefreshTimer();
    EXPECT_FALSE(model.AnswerClose(false));
    EXPECT_FALSE(theApp.m_bClosing.load());
    EXPECT_EQ(model.RefreshTimerId(), 1);
    EXPECT_TRUE(model.AnswerClose(true));
    EXPECT_TRUE(theApp.m_bClosing.load());
    EXPECT_EQ(model.RefreshTimerId(), 0);
    UnregisterClient();
    theApp.m_bClosing = false;
}

TEST(StatusMessages, GoToTheObserverTheWindowOrStderr) {
    StatusDialogModel model;
    // No window: stderr (and the trace), line breaks as blanks.
    testing::internal::CaptureStderr();
    model.MessageBox("Caption", "first\nsecond");
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Caption: first second\n", 0), 0u);

    // A window: the message waits for the UI thread, which takes it with the other updates.
    int posts = 0;
    model.AttachView([&] { ++posts; });
    model.TakeUpdates();
    model.MessageBox("Caption", "shown");
    EXPECT_EQ(posts, 2);
    StatusDialogModel::Updates updates = model.TakeUpdates();
    ASSERT_EQ(updates.messages.size(), 1u);
    EXPECT_EQ(updates.messages[0].text, "shown");

    // An observer sees it instead.
    std::vector<std::string> seen;
    model.SetMessageObserver([&](const StatusMessage& m) { seen.push_back(m.text); });
    model.MessageBox("Caption", "observed");
    EXPECT_EQ(seen, std::vector<std::string>{"observed"});
    EXPECT_TRUE(model.TakeUpdates().messages.empty());

    // The exit request reaches the window as an update.
    model.OnExitServer();
    EXPECT_TRUE(model.TakeUpdates().exit);
    model.DetachView();
}

}  // namespace
