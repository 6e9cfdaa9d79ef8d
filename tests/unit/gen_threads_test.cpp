// ctest-labels: tsan
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/DataInterface.h"
#include "engine/DelayDecision.h"
#include "engine/EngineEvents.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "engine/LawValueFiles.h"
#include "engine/Random.h"
#include "host/Mutex.h"

namespace {

using namespace std::chrono_literals;

// A list index of each kind that the tests put their laws at.
constexpr int kLawIndex = 3;

// Waits until `done` holds or about five seconds have passed.
template <class DONE>
bool WaitFor(DONE done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

sLawList LossLaw(const char* name, int law, double d, double n = 0) {
    sLawList entry{};
    std::strncpy(entry.Identification, name, sizeof(entry.Identification) - 1);
    entry.sParam.nLawType = LAW_CATEGORY_LOSS;
    entry.sParam.nLaw = law;
    entry.sParam.u.tPercent.d = d;
    entry.sParam.u.tPercent.n = n;
    return entry;
}

// The generators running on direct installers, one flow and side made usable, and an adapter
// side of the test's own to consume the tables.
class GeneratorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sGlobalContext.Reset();
        abFlowActive[kFlow].store(true);
        abInterfaceDefined[kSide].store(true);
        anInterfaceActive[kSide].store(1);
        StopLostTable(kFlow, kSide);
        StopDelayTable(kFlow, kSide);
        asPacketContentTable[kFlow][kSide].RequestStop(true);
        di_ = std::make_unique<DATAINTERFACE>();
        di_->nInterface = kSide;
        ASSERT_TRUE(StartLawThreads());
        replayedAtStart_ = LawTablesReplayed();
    }
    void TearDown() override {
        StopLawThreads();
        abFlowActive[kFlow].store(false);
        abInterfaceDefined[kSide].store(false);
        anInterfaceActive[kSide].store(0);
        sGlobalContext.Reset();
    }

    // Publishes `law` as the flow and side's loss law, then asks for its tables.
    static void SetLossLaw(const sLawList& law) {
        sGlobalContext.Update([&](sContext& c) {
            c.sLawListPerte[kLawIndex] = law;
            c.anLawPerte[kFlow][kSide] = kLawIndex;
            return true;
        });
        RequestLawTables(kFlow, kSide, LAW_KIND_LOSS);
    }

    eLostStatus Decide() {
        int duplicates = 0;
        return S_GetLostStatusAt(di_.get(), kFlow, &duplicates, 0);
    }

    // A loss table of the law in force is built ahead, waiting for the one in use to be used up.
    static bool NextTableReady() {
        GLOBALLOSTTABLE& b = asGlobalLostTable[kFlow * 2 + kSide];
        host::MutexLock lock(b.mInstall);
        for (int t = 0; t < kTableSlots; ++t) {
            if (b.anSlotState[t] == SLOT_READY && b.anSlotGeneration[t] == b.nGeneration) {
                return true;
            }
        }
        return false;
    }

    // No slot of `block` is being built: every build begun so far has ended, its table installed,
    // kept or discarded (a finished build is installed under mInstall too), and the notices of
    // its installs delivered.
    template <class BLOCK>
    static bool NoBuildInProgress(BLOCK& block) {
        {
            host::MutexLock lock(block.mInstall);
            for (int t = 0; t < kTableSlots; ++t) {
                if (block.anSlotState[t] == SLOT_BUILDING) return false;
            }
        }
        FlushEngineEvents();
        return true;
    }

    // Frames until one meets a table (the first table of a request).
    bool WaitForLossTable() {
        return WaitFor([&] {
            LOSTSTATE& state = di_->asLostState[kFlow];
            bool reset = false;
            LOSTTABLE* current = asLostTable[kFlow][kSide].Adopt(state.pLostTable, &reset);
            if (reset) state.nNbLostUsed = 0;
            return current != nullptr;
        });
    }

    // Frames until one meets a table of the law named `name` (the first table of a request,
    // once a table of the law before it may still be in use).
    bool WaitForLossTableOf(const char* name) {
        return WaitFor([&] {
            LOSTSTATE& state = di_->asLostState[kFlow];
            bool reset = false;
            LOSTTABLE* current = asLostTable[kFlow][kSide].Adopt(state.pLostTable, &reset);
            if (reset) state.nNbLostUsed = 0;
            return current != nullptr && std::strcmp(current->szLawName, name) == 0;
        });
    }

    struct Counts {
        int kept = 0;
        int lost = 0;
        int none = 0;
        int duplicated = 0;
    };
    Counts Run(int frames) {
        Counts c;
        for (int i = 0; i < frames; ++i) {
            switch (Decide()) {
                case LOST_STATUS_KEPT:
                    ++c.kept;
                    break;
                case LOST_STATUS_LOST:
                    ++c.lost;
                    break;
                case LOST_STATUS_DUPLICATE:
                    ++c.duplicated;
                    break;
                default:
                    ++c.none;
                    break;
            }
        }
        return c;
    }

    static constexpr int kFlow = 5;
    static constexpr int kSide = 1;
    std::unique_ptr<DATAINTERFACE> di_;
    uint64_t replayedAtStart_ = 0;
};

// Binomial tolerance: five standard deviations of `frames` draws at share p.
double Tolerance(int frames, double p) {
    return 5.0 * std::sqrt(frames * p * (1.0 - p));
}

TEST_F(GeneratorTest, PercentageLossHoldsAcrossTablesWithoutUnimpairedFrames) {
    SetLossLaw(LossLaw("ten", LAW_PERCENTAGE, 10.0));
    ASSERT_TRUE(WaitForLossTable());
    // Let table 1 be built ahead, then run many tables back to back on this thread: every frame
    // meets a table and the share is the law's.
    ASSERT_TRUE(WaitFor(NextTableReady));
    constexpr int kFrames = 1000000;
    const Counts c = Run(kFrames);
    EXPECT_EQ(c.none, 0);
    EXPECT_NEAR(c.lost, kFrames * 0.10, Tolerance(kFrames, 0.10));
    EXPECT_EQ(c.lost + c.kept, kFrames);
}

TEST_F(GeneratorTest, FramesFasterThanRebuildsStillMeetTablesOfTheLaw) {
    SetLossLaw(LossLaw("ten", LAW_PERCENTAGE, 10.0));
    ASSERT_TRUE(WaitForLossTable());
    const uint64_t replayedBefore = LawTablesReplayed();
    Counts c;
    {
        // The percentage builders need this lock: while the test holds it, no table is rebuilt,
        // so the frames outrun the generators by several tables.
        host::MutexLock hold(acsPercent[kFlow][kSide]);
        c = Run(5 * kLawTableValues);
    }
    const Counts after = Run(5 * kLawTableValues);
    const int frames = 10 * kLawTableValues;
    EXPECT_EQ(c.none + after.none, 0);
    EXPECT_GT(LawTablesReplayed(), replayedBefore);
    EXPECT_NEAR(c.lost + after.lost, frames * 0.10, Tolerance(frames, 0.10));
}

TEST_F(GeneratorTest, LateWakeUpNeverTakesTheTableKeptForReplay) {
    SetLossLaw(LossLaw("ten", LAW_PERCENTAGE, 10.0));
    ASSERT_TRUE(WaitForLossTable());
    ASSERT_TRUE(WaitFor(NextTableReady));
    GLOBALLOSTTABLE& block = asGlobalLostTable[kFlow * 2 + kSide];
    host::MutexLock hold(acsPercent[kFlow][kSide]);
    // The table built ahead goes in; the other slot starts the next one and waits for the lock.
    EXPECT_EQ(Run(kLawTableValues).none, 0);
    int inUse = -1;
    ASSERT_TRUE(WaitFor([&] {
        host::MutexLock lock(block.mInstall);
        inUse = block.nLastInstalled;
        return inUse >= 0 && block.anSlotState[1 - inUse] == SLOT_BUILDING;
    }));
    // A wake-up of the slot in use (late, or from elsewhere) must not take it for a rebuild:
    // it is what the next frames replay while the other slot is busy.
    block.ahEventThread[inUse]->Set();
    // Time for the woken thread to (wrongly) take the slot: there is no state to await when it
    // rightly leaves it alone.
    std::this_thread::sleep_for(20ms);
    const Counts c = Run(3 * kLawTableValues);
    EXPECT_EQ(c.none, 0);
    EXPECT_NEAR(c.lost, 3 * kLawTableValues * 0.1, Tolerance(3 * kLawTableValues, 0.1));
}

TEST_F(GeneratorTest, OneInNRunsOnAcrossTableHandOvers) {
    // 20480 = 3 x 6826 + 2: each table starts at another phase of the count.
    SetLossLaw(LossLaw("third", LAW_ONE_OUT_OF_N, 3.0));
    ASSERT_TRUE(WaitForLossTable());
    int position = 0;
    for (int table = 0; table < 4; ++table) {
        // The next table is built ahead before this one is used up.
        ASSERT_TRUE(WaitFor(NextTableReady));
        for (int i = 0; i < kLawTableValues; ++i, ++position) {
            const eLostStatus s = Decide();
            ASSERT_EQ(s, (position % 3 == 2) ? LOST_STATUS_LOST : LOST_STATUS_KEPT)
                << "frame " << position;
        }
    }
    EXPECT_EQ(LawTablesReplayed(), replayedAtStart_);
}

TEST_F(GeneratorTest, LawChangesWhileFramesRunEndWithTheLastLaw) {
    std::atomic<bool> running{true};
    std::atomic<int> frames{0};
    std::atomic<bool> lastLawSet{false};
    std::atomic<int> lostOnLastLaw{0};
    std::thread adapter([&] {
        while (running.load()) {
            const eLostStatus s = Decide();
            frames.fetch_add(1, std::memory_order_relaxed);
            if (s == LOST_STATUS_LOST && lastLawSet.load()) lostOnLastLaw.fetch_add(1);
        }
    });
    for (int round = 0; round < 40; ++round) {
        SetLossLaw(round % 2 == 0 ? LossLaw("all", LAW_PERCENTAGE, 100.0)
                                  : LossLaw("none", LAW_ONE_OUT_OF_N, 1e9));
        // Changes at varied spacing: some land while a build of the law before is under way.
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 5)));
    }
    SetLossLaw(LossLaw("all", LAW_PERCENTAGE, 100.0));
    lastLawSet.store(true);
    // The frames run on across the last change until they have lost several tables' worth (the
    // checks below judge what they met, so the wait's own outcome is not asserted).
    WaitFor([&] { return lostOnLastLaw.load() >= 3 * kLawTableValues; });
    running.store(false);
    adapter.join();
    EXPECT_GT(frames.load(), 0);
    // Every table from now on is of the last law: every frame lost, and the tables carry its name.
    ASSERT_TRUE(WaitForLossTable());
    for (int i = 0; i < 3 * kLawTableValues; ++i) {
        ASSERT_EQ(Decide(), LOST_STATUS_LOST) << "frame " << i;
        const LOSTTABLE* t = di_->asLostState[kFlow].pLostTable;
        if (t != nullptr) {
            ASSERT_STREQ(t->szLawName, "all");
        }
    }
}

// Names of the loss tables installed, in order.
std::mutex gInstalledNamesLock;
std::vector<std::string> gInstalledNames;
struct RecordingSink : EngineEventSink {
    RecordingSink(int flow, int side) : flow_(flow), side_(side) {}
    const int flow_, side_;
    void OnTableInstalled(eLawKind kind, int flow, int side, const char* lawName) override {
        if (kind != LAW_KIND_LOSS || flow != flow_ || side != side_) return;
        std::lock_guard<std::mutex> lock(gInstalledNamesLock);
        gInstalledNames.emplace_back(lawName);
    }
};

TEST_F(GeneratorTest, LawChangeDuringBuildIsNeverUndone) {
    RecordingSink recording(kFlow, kSide);
    SetEngineEventSink(&recording);
    // The sink goes before `recording` does, on every way out of the test; never while the
    // names' lock is held (a delivery holds the sink's lock while it takes the names' lock).
    struct SinkReset {
        ~SinkReset() { SetEngineEventSink(nullptr); }
    } resetSink;
    size_t requestedAt = 0;
    {
        host::MutexLock hold(acsPercent[kFlow][kSide]);
        // The old law's builds read their law and then wait here...
        SetLossLaw(LossLaw("old", LAW_PERCENTAGE, 100.0));
        ASSERT_TRUE(
            WaitFor([] { return asGlobalLostTable[kFlow * 2 + kSide].anTableUse[0].load() == 1; }));
        // ...while the law changes.
        {
            std::lock_guard<std::mutex> lock(gInstalledNamesLock);
            requestedAt = gInstalledNames.size();
        }
        sLawList next = LossLaw("new", LAW_UNIFORM, 0);
        next.sParam.u.tUniform.dBeta = 100;
        next.sParam.u.tUniform.dSeuil = 50;
        SetLossLaw(next);
    }
    ASSERT_TRUE(WaitForLossTable());
    // The old law's builds have ended, and any install of theirs has been heard.
    ASSERT_TRUE(WaitFor([] { return NoBuildInProgress(asGlobalLostTable[kFlow * 2 + kSide]); }));
    SetEngineEventSink(nullptr);
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(gInstalledNamesLock);
        names = gInstalledNames;
    }
    ASSERT_GT(names.size(), requestedAt);
    for (size_t i = requestedAt; i < names.size(); ++i) {
        EXPECT_EQ(names[i], "new") << "install " << i;
    }
}

TEST_F(GeneratorTest, StopDuringBuildInstallsNothing) {
    SetLossLaw(LossLaw("ten", LAW_PERCENTAGE, 10.0));
    ASSERT_TRUE(WaitForLossTable());
    ASSERT_TRUE(WaitFor([] {
        const GLOBALLOSTTABLE& b = asGlobalLostTable[kFlow * 2 + kSide];
        return b.anTableUse[0].load() == 0 && b.anTableUse[1].load() == 0;
    }));
    {
        host::MutexLock hold(acsPercent[kFlow][kSide]);
        // A law change starts two builds, which wait here for the percentage lock...
        SetLossLaw(LossLaw("twenty", LAW_PERCENTAGE, 20.0));
        ASSERT_TRUE(WaitFor([] {
            const GLOBALLOSTTABLE& b = asGlobalLostTable[kFlow * 2 + kSide];
            return b.anTableUse[0].load() == 1;
        }));
        // ...and the law is stopped while they are in progress.
        WithdrawLawTables(kFlow, kSide, LAW_KIND_LOSS);
    }
    // The builds in progress have ended (and have not installed, checked below).
    ASSERT_TRUE(WaitFor([] { return NoBuildInProgress(asGlobalLostTable[kFlow * 2 + kSide]); }));
    const Counts c = Run(3 * kLawTableValues);
    EXPECT_EQ(c.none, 3 * kLawTableValues);
    EXPECT_EQ(di_->asLostState[kFlow].pLostTable, nullptr);
}

TEST_F(GeneratorTest, FlowStopInstallsNothingAndStartRebuilds) {
    SetLossLaw(LossLaw("all", LAW_PERCENTAGE, 100.0));
    ASSERT_TRUE(WaitForLossTable());
    abFlowActive[kFlow].store(false);
    ResetFlowLawState(kFlow);
    const uint64_t installed = LawTablesInstalled();
    // The installed table stays, but once used up nothing replaces it.
    for (int i = 0; i < 3 * kLawTableValues; ++i) Decide();
    // Time for a wrongful rebuild to arrive: with the flow stopped none should start.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Run(100).none, 100);
    EXPECT_EQ(LawTablesInstalled(), installed);

    abFlowActive[kFlow].store(true);
    RequestAllFlowTables(kFlow);
    ASSERT_TRUE(WaitForLossTable());
    EXPECT_EQ(Run(1000).lost, 1000);
}

TEST_F(GeneratorTest, RefusedRequestsInstallNothing) {
    struct Case {
        const char* what;
        int law;
        bool sideActive;
        bool flowActive;
    };
    const Case cases[] = {
        {"fixed-count law through a generator", LAW_CONSTANT, true, true},
        {"loss-unknown law number", LAW_ROUTER_CONSTANT, true, true},
        {"inactive side", LAW_PERCENTAGE, false, true},
        {"inactive flow", LAW_PERCENTAGE, true, false},
    };
    for (const Case& c : cases) {
        anInterfaceActive[kSide].store(c.sideActive ? 1 : 0);
        abFlowActive[kFlow].store(c.flowActive);
        const uint64_t installed = LawTablesInstalled();
        SetLossLaw(LossLaw("x", c.law, 10.0));
        // Time for a wrongful build to arrive: a refused request leaves no state to await.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(LawTablesInstalled(), installed) << c.what;
        EXPECT_EQ(Run(10).none, 10) << c.what;
    }
}

// A law taken from the running configuration with no request for its kind (the configuration
// alone changed): the table in use decides until used up; the rebuild the frames then ask for
// finds no usable law and withdraws it, so that it is not played again and again.
TEST_F(GeneratorTest, ARebuildThatFindsNoLawWithdrawsTheTable) {
    SetLossLaw(LossLaw("all", LAW_PERCENTAGE, 100.0));
    ASSERT_TRUE(WaitForLossTable());
    ASSERT_TRUE(WaitFor(NextTableReady));
    sGlobalContext.Update([](sContext& c) {
        c.anLawPerte[kFlow][kSide] = 0;
        return true;
    });
    // The table in use and the one built ahead are of the law (made before it went); then the
    // frames, one a millisecond, meet no table.
    bool withdrawn = false;
    for (int i = 0; i < 3 * kLawTableValues + 5000 && !withdrawn; ++i) {
        withdrawn = Decide() == LOST_STATUS_NO_VALUE;
        if (i >= 2 * kLawTableValues && !withdrawn) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(withdrawn);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Run(100).none, 100);
}

TEST_F(GeneratorTest, FixLostThreadLosesTheFirstFramesOnly) {
    sLawList fixed = LossLaw("fixed", LAW_CONSTANT, 0);
    fixed.sParam.u.tFixe.uNbPaquet = 7;
    sGlobalContext.Update([&](sContext& c) {
        c.sLawListPerte[kLawIndex] = fixed;
        c.anLawPerte[kFlow][kSide] = kLawIndex;
        return true;
    });
    ASSERT_TRUE(StartFixLostThread(kFlow, kSide, 0));
    ASSERT_EQ(ahFixLostDone[kFlow][kSide]->Wait(5000), host::kWaitObject0);
    const Counts c = Run(7);
    EXPECT_EQ(c.lost, 7);
    // Used up: the fixed table is not replayed, and the generator refuses law 0 (time for a
    // wrongful replay or build to arrive).
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Run(100).none, 100);

    // Another law in force: nothing is built, and the done event is set all the same.
    SetLossLaw(LossLaw("ten", LAW_PERCENTAGE, 10.0));
    ASSERT_TRUE(WaitForLossTable());
    ASSERT_TRUE(StartFixLostThread(kFlow, kSide, 0));
    ASSERT_EQ(ahFixLostDone[kFlow][kSide]->Wait(5000), host::kWaitObject0);
    EXPECT_STREQ(di_->asLostState[kFlow].pLostTable->szLawName, "ten");
    EXPECT_FALSE(StartFixLostThread(NB_FLOW, 0, 0));
}

TEST_F(GeneratorTest, DelayAndContentTablesComeFromTheirLaws) {
    sGlobalContext.Update([&](sContext& c) {
        sLawList& delay = c.sLawListRetard[kLawIndex];
        std::strcpy(delay.Identification, "twenty ms");
        delay.sParam.nLawType = LAW_CATEGORY_DELAY;
        delay.sParam.nLaw = LAW_CONSTANT;
        delay.sParam.u.tFixe.dRetardFixe = 20;
        c.anLawRetard[kFlow][kSide] = kLawIndex;
        sLawList& content = c.sLawListPacket[kLawIndex];
        std::strcpy(content.Identification, "every frame");
        content.sParam.nLawType = LAW_CATEGORY_PACKET;
        content.sParam.nLaw = LAW_UNIFORM;
        content.sParam.u.tUniform.dAlpha = 0;
        content.sParam.u.tUniform.dBeta = 100;
        content.sParam.u.tUniform.dSeuil = 0;
        c.anLawPacket[kFlow][kSide] = kLawIndex;
        return true;
    });
    RequestAllFlowTables(kFlow);
    DELAYTABLE* delay = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        bool reset = false;
        delay = asDelayTable[kFlow][kSide].Adopt(di_->asDelayState[kFlow].pDelayTable, &reset);
        return delay != nullptr;
    }));
    EXPECT_STREQ(delay->szLawName, "twenty ms");
    EXPECT_EQ(delay->eType, DELAY_VALUES);
    for (int i = 0; i < kLawTableValues; i += 997) EXPECT_EQ(delay->anValue[i], 20);
    PACKETCONTENTTABLE* content = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        bool reset = false;
        content = asPacketContentTable[kFlow][kSide].Adopt(
            di_->asPacketContentState[kFlow].pContentTable, &reset);
        return content != nullptr;
    }));
    EXPECT_STREQ(content->szLawName, "every frame");
    for (int i = 0; i < kLawTableValues; ++i) ASSERT_NE(content->anValue[i], 0) << i;
    // A content stop detaches the table and no later build comes back.
    WithdrawLawTables(kFlow, kSide, LAW_KIND_PACKET);
    ASSERT_TRUE(WaitFor(
        [] { return NoBuildInProgress(asGlobalPacketContentTable[kFlow * kSideCount + kSide]); }));
    bool reset = false;
    EXPECT_EQ(asPacketContentTable[kFlow][kSide].Adopt(
                  di_->asPacketContentState[kFlow].pContentTable, &reset),
              nullptr);
}

// An installed table decides only while the running configuration gives its flow and side a usable
// law of its kind: a flow start (RequestAllFlowTables) or a context installation
// (WithdrawUnusableLawTables) under a configuration without it withdraws it.
TEST_F(GeneratorTest, ATableDecidesOnlyWhileTheConfigurationGivesItsLaw) {
    auto adopted = [&](int kind) -> const void* {
        bool reset = false;
        switch (kind) {
            case LAW_KIND_LOSS:
                return asLostTable[kFlow][kSide].Adopt(di_->asLostState[kFlow].pLostTable, &reset);
            case LAW_KIND_DELAY:
                return asDelayTable[kFlow][kSide].Adopt(di_->asDelayState[kFlow].pDelayTable,
                                                        &reset);
            default:
                return asPacketContentTable[kFlow][kSide].Adopt(
                    di_->asPacketContentState[kFlow].pContentTable, &reset);
        }
    };
    auto setIndex = [](sContext& c, int kind, int index) {
        if (kind == LAW_KIND_LOSS) c.anLawPerte[kFlow][kSide] = index;
        if (kind == LAW_KIND_DELAY) c.anLawRetard[kFlow][kSide] = index;
        if (kind == LAW_KIND_PACKET) c.anLawPacket[kFlow][kSide] = index;
    };
    sGlobalContext.Update([&](sContext& c) {
        c.sLawListPerte[kLawIndex] = LossLaw("all", LAW_PERCENTAGE, 100.0);
        c.sLawListRetard[kLawIndex].sParam.nLaw = LAW_CONSTANT;
        c.sLawListRetard[kLawIndex].sParam.u.tFixe.dRetardFixe = 20;
        c.sLawListPacket[kLawIndex].sParam.nLaw = LAW_PERCENTAGE;
        c.sLawListPacket[kLawIndex].sParam.u.tPercent.d = 50;
        return true;
    });
    for (int kind = LAW_KIND_LOSS; kind <= LAW_KIND_PACKET; ++kind) {
        for (const bool start : {true, false}) {
            const std::string what = std::to_string(kind) + (start ? " start" : " context");
            sGlobalContext.Update([&](sContext& c) {
                setIndex(c, kind, kLawIndex);
                return true;
            });
            RequestLawTables(kFlow, kSide, kind);
            ASSERT_TRUE(WaitFor([&] { return adopted(kind) != nullptr; })) << what;
            // Index 0: no law of the kind (loss and content entry 0 is empty, delay 0 is none).
            sGlobalContext.Update([&](sContext& c) {
                setIndex(c, kind, 0);
                return true;
            });
            if (start) {
                RequestAllFlowTables(kFlow);
            } else {
                WithdrawUnusableLawTables(kFlow);
            }
            EXPECT_EQ(adopted(kind), nullptr) << what;
            // Nothing built afterwards comes back.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(adopted(kind), nullptr) << what;
        }
    }
}

TEST_F(GeneratorTest, InactiveFlowReloadsTheRouterFileLawFromItsOwnName) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("gen_files_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(SetLawFileDirectory(dir.c_str()));
    { std::ofstream(dir / "cadence.txt") << "5, 6, 7\n"; }
    const std::string file = (dir / "cadence.txt").string();
    ASSERT_LT(file.size(), 100u);
    FreeDelayLawFile(kFlow, kSide);
    abFlowActive[kFlow].store(false);
    sGlobalContext.Update([&](sContext& c) {
        sLawList& law = c.sLawListRetard[kLawIndex];
        law.sParam.nLawType = LAW_CATEGORY_DELAY;
        law.sParam.nLaw = LAW_ROUTER_FILE;
        std::strcpy(law.sParam.u.tThroughput.acFileName, file.c_str());
        std::strcpy(law.sParam.u.tFile.acFileName, (dir / "elsewhere.txt").c_str());
        c.anLawRetard[kFlow][kSide] = kLawIndex;
        return true;
    });
    RequestLawTables(kFlow, kSide, LAW_KIND_DELAY);
    LAWFILEVALUES& values = asDelayFileValues[kFlow * 2 + kSide];
    EXPECT_TRUE(WaitFor([&] {
        host::MutexLock lock(values.cs);
        return values.nCount == 3;
    }));
    FreeDelayLawFile(kFlow, kSide);
    SetLawFileDirectory("");
    std::filesystem::remove_all(dir);
}

TEST_F(GeneratorTest, LossFileLawsReadTheFlowsValues) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("gen_loss_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(SetLawFileDirectory(dir.c_str()));
    { std::ofstream(dir / "values.txt") << "# lose one in three\n20, 0, 0\n"; }
    { std::ofstream(dir / "pairs.txt") << "5, 1000\n50, 500\n"; }

    // Law 4 without values builds nothing.
    FreeLostLawFile(kFlow, kSide);
    sLawList fromFile = LossLaw("file", LAW_FILE, 0);
    fromFile.sParam.u.tFile.dPartieFixe = 10;
    SetLossLaw(fromFile);
    // Time for a wrongful build to arrive: a law without values leaves no state to await.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Run(10).none, 10);

    // A law that reads no file, built into both slots, so that neither slot's thread is still
    // building for the law above when the file is loaded: such a build would take values and
    // move the file's read position on before the law below starts.
    SetLossLaw(LossLaw("settle", LAW_PERCENTAGE, 0.0));
    ASSERT_TRUE(WaitForLossTableOf("settle"));
    ASSERT_TRUE(WaitFor(NextTableReady));

    // With values: 20480 = 3 x 6826 + 2, so the tables run on through the file across hand-overs.
    ASSERT_TRUE(LoadLostLawFile(kFlow, kSide, (dir / "values.txt").c_str(), 10, false));
    SetLossLaw(fromFile);
    ASSERT_TRUE(WaitForLossTableOf("file"));
    int position = 0;
    for (int table = 0; table < 3; ++table) {
        ASSERT_TRUE(WaitFor(NextTableReady));
        for (int i = 0; i < kLawTableValues; ++i, ++position) {
            ASSERT_EQ(Decide(), position % 3 == 0 ? LOST_STATUS_LOST : LOST_STATUS_KEPT)
                << "frame " << position;
        }
    }

    // Law 10: one duration item per (percentage, duration) pair.
    ASSERT_TRUE(LoadLostLawFile(kFlow, kSide, (dir / "pairs.txt").c_str(), 0, true));
    SetLossLaw(LossLaw("pairs", LAW_FILE_PERCENTAGE_DURATION, 0));
    ASSERT_TRUE(WaitForLossTableOf("pairs"));
    const LOSTTABLE* table = di_->asLostState[kFlow].pLostTable;
    EXPECT_EQ(table->nMode, LOST_DURATION);
    ASSERT_EQ(table->nNumberOfItems, 2);
    EXPECT_EQ(table->aItem[0].nDuration, 1000);
    EXPECT_EQ(table->aItem[0].nNbValues * 100, table->aItem[0].nRange * 5);
    EXPECT_EQ(table->aItem[1].nDuration, 500);
    EXPECT_EQ(table->aItem[1].nNbValues * 100, table->aItem[1].nRange * 50);

    FreeLostLawFile(kFlow, kSide);
    SetLawFileDirectory("");
    std::filesystem::remove_all(dir);
}

// A delay file law's two tables are filled one after the other: the file plays in the order of
// its values at every start of the law, across table hand-overs. Both slots' threads start a
// build at each start; only when one is held up between its copy and its hand-over would two
// concurrent builds play out of order, hence the many starts.
TEST_F(GeneratorTest, DelayFileLawsPlayTheFileInOrderAtEveryStart) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("gen_delay_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(SetLawFileDirectory(dir.c_str()));
    constexpr int kValues = 2 * kLawTableValues + 1001;  // the file wraps within the third table
    {
        std::ofstream file(dir / "ramp.txt");
        for (int v = 1; v <= kValues; ++v) file << v << '\n';
    }
    FreeDelayLawFile(kFlow, kSide);
    ASSERT_TRUE(LoadDelayLawFile(kFlow, kSide, (dir / "ramp.txt").c_str(), 0));
    auto setDelayLaw = [](const char* name, int law) {
        sGlobalContext.Update([&](sContext& c) {
            sLawList& entry = c.sLawListRetard[kLawIndex];
            entry = sLawList{};
            std::strcpy(entry.Identification, name);
            entry.sParam.nLawType = LAW_CATEGORY_DELAY;
            entry.sParam.nLaw = law;
            c.anLawRetard[kFlow][kSide] = kLawIndex;
            return true;
        });
        RequestLawTables(kFlow, kSide, LAW_KIND_DELAY);
    };
    auto nextTableReady = [] {
        GLOBALDELAYTABLE& b = asGlobalDelayTable[kFlow * 2 + kSide];
        host::MutexLock lock(b.mInstall);
        for (int t = 0; t < kTableSlots; ++t)
            if (b.anSlotState[t] == SLOT_READY && b.anSlotGeneration[t] == b.nGeneration)
                return true;
        return false;
    };
    auto tableOf = [&](const char* name) {
        return WaitFor([&] {
            DELAYSTATE& state = di_->asDelayState[kFlow];
            bool reset = false;
            DELAYTABLE* current = asDelayTable[kFlow][kSide].Adopt(state.pDelayTable, &reset);
            if (reset) state.nIndex = 0;
            return current != nullptr && std::strcmp(current->szLawName, name) == 0;
        });
    };
    for (int start = 0; start < 200; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        // A constant law built into both slots first, so that no build of the file law before is
        // still taking values when this start begins.
        setDelayLaw("settle", LAW_CONSTANT);
        ASSERT_TRUE(tableOf("settle"));
        ASSERT_TRUE(WaitFor(nextTableReady));
        setDelayLaw("ramp", LAW_CONSTANT_FILE);
        ASSERT_TRUE(tableOf("ramp"));
        int previous = 0;
        for (int table = 0; table < 3; ++table) {
            ASSERT_TRUE(WaitFor(nextTableReady));
            for (int i = 0; i < kLawTableValues; ++i) {
                uint64_t delay = 0;
                ASSERT_EQ(S_GetDelay(di_.get(), 60, 0, kFlow, &delay), DELAY_STATUS_DELAYED);
                const int value = static_cast<int>(delay / 10000);
                if (previous != 0) {
                    ASSERT_EQ(value, previous % kValues + 1)
                        << "table " << table << ", frame " << i;
                }
                previous = value;
            }
        }
    }
    FreeDelayLawFile(kFlow, kSide);
    SetLawFileDirectory("");
    std::filesystem::remove_all(dir);
}

TEST(GeneratorLifecycle, StartsOnceAndStopsAndStartsAgain) {
    ASSERT_TRUE(StartLawThreads());
    EXPECT_TRUE(LawThreadsRunning());
    EXPECT_TRUE(StartLawThreads());
    const sLawThread& r = asLawThread[16][1][2 * LAW_KIND_PACKET + 1];
    EXPECT_EQ(r.nContext, 16);
    EXPECT_EQ(r.nInterface, 1);
    EXPECT_EQ(r.nTable, 1);
    EXPECT_EQ(static_cast<uint32_t>(r.hEventThread),
              asGlobalPacketContentTable[16 * kSideCount + 1].ahEventThread[1]->Handle());
    StopLawThreads();
    EXPECT_FALSE(LawThreadsRunning());
    EXPECT_EQ(bStopThreads.load(), 0);
    ASSERT_TRUE(StartLawThreads());
    StopLawThreads();
    StopLawThreads();
}

TEST(GlobalContextTest, PatchesAreNeverLostAndSnapshotsNeverTorn) {
    GlobalContext context;
    std::atomic<bool> running{true};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (running.load()) {
            ContextSnapshot s = context.Load();
            // Every writer below keeps all of anMask equal to one value.
            for (int f = 0; f < NB_FLOW; ++f) {
                for (int side = 0; side < kSideCount; ++side) {
                    if (s->anMask[f][side] != s->anMask[0][0]) torn.fetch_add(1);
                }
            }
        }
    });
    std::thread replacer([&] {
        auto whole = std::make_unique<sContext>();
        for (int k = 0; k < 20; ++k) {
            SetStartupContext(whole.get());
            for (auto& row : whole->anMask) row[0] = row[1] = k;
            context.Replace(*whole);
        }
    });
    constexpr int kPatchers = 4;
    constexpr int kPatches = 20;
    std::thread patchers[kPatchers];
    for (int p = 0; p < kPatchers; ++p) {
        patchers[p] = std::thread([&, p] {
            for (int i = 0; i < kPatches; ++i) {
                context.Update([&](sContext& c) {
                    c.anAggregate[1 + p] += 1;
                    return true;
                });
            }
        });
    }
    for (auto& t : patchers) t.join();
    replacer.join();
    running.store(false);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // A patch refused by its function publishes nothing.
    EXPECT_FALSE(context.Update([](sContext& c) {
        c.nIndex = 99;
        return false;
    }));
    EXPECT_NE(context.Load()->nIndex, 99);
    context.Reset();
    EXPECT_STREQ(context.Load()->VersionIdentificator, kVersionTag);
}

TEST(GlobalContextTest, ConcurrentPatchesAllLand) {
    GlobalContext context;
    constexpr int kPatchers = 4;
    constexpr int kPatches = 25;
    std::thread patchers[kPatchers];
    for (int p = 0; p < kPatchers; ++p) {
        patchers[p] = std::thread([&, p] {
            for (int i = 0; i < kPatches; ++i) {
                context.Update([&](sContext& c) {
                    c.anAggregate[p] += 1;
                    return true;
                });
            }
        });
    }
    for (auto& t : patchers) t.join();
    for (int p = 0; p < kPatchers; ++p) EXPECT_EQ(context.Load()->anAggregate[p], kPatches);
}

}  // namespace
