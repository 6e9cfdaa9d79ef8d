// ctest-labels: tsan
// The law, filter, flow, context and configuration operations called as a local caller does (no
// SOAP context), over a bridge on the loopback driver: their effect on the running configuration
// and the engine, and the table of refused requests that change nothing.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "engine/LawValueFiles.h"
#include "engine/Random.h"
#include "host/Mutex.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"
#include "service/Operations.h"
#include "service/Registration.h"
#include "unit/support/ClassifyFrames.h"

namespace {

std::vector<int32_t> Values(LAWFILEVALUES& buffer) {
    host::MutexLock lock(buffer.cs);
    if (buffer.pnValues == nullptr) return {};
    return std::vector<int32_t>(buffer.pnValues.get(), buffer.pnValues.get() + buffer.nCount);
}

sNewLawParameters Parameters(int count, double p1, double p2 = 0) {
    sNewLawParameters parameters{};
    parameters.nNumOfParameters = count;
    parameters.lParam1 = p1;
    parameters.lParam2 = p2;
    return parameters;
}

// A bridge whose device did not open, as on a host without the right to open packet sockets: the
// packet back-end needs CAP_NET_RAW, taken from this thread's effective set while it is made.
std::unique_ptr<EthernetBridge> ClosedBridge() {
    host::driver::Loopback::Uninstall();
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    if (syscall(SYS_capget, &header, saved) != 0) return nullptr;
    __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
    reduced[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    if (syscall(SYS_capset, &header, reduced) != 0) return nullptr;
    auto bridge = std::make_unique<EthernetBridge>();
    syscall(SYS_capset, &header, saved);
    return bridge;
}

class Operations : public testing::Test {
  protected:
    void SetUp() override {
        ResetEngineModel();
        ResetFlowDefinitions();
        sGlobalContext.Reset();
        loopback_ = host::driver::Loopback::Install();
        loopback_->AddAdapter("ethA", {2, 0, 0, 0, 0, 0xA});
        loopback_->AddAdapter("ethB", {2, 0, 0, 0, 0, 0xB});
        // The engine started as the program starts it.
        const EngineStart started = theEngineControl.Start();
        ASSERT_TRUE(started.deviceOpen);
        ASSERT_FALSE(started.restricted);
        ASSERT_TRUE(started.generatorsRunning);
        dir_ = std::filesystem::temp_directory_path() / ("lawops_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_ / "upload");
        oldDir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        ASSERT_TRUE(SetLawFileDirectory((dir_ / "upload").c_str()));
        for (int i = 0; i < NB_FLOW * kSideCount; ++i) {
            FreeDelayLawFile(i / kSideCount, i % kSideCount);
            FreeLostLawFile(i / kSideCount, i % kSideCount);
        }
        nClientConnected.store(1);
    }
    void TearDown() override {
        nClientConnected.store(0);
        // The engine stopped as the program stops it: every flow, the generators, the bridge.
        theEngineControl.Shutdown();
        theEngineControl.MarkDriverInitialized(false);
        host::driver::Loopback::Uninstall();
        SetLawFileDirectory("");
        std::filesystem::current_path(oldDir_);
        std::filesystem::remove_all(dir_);
        sGlobalContext.Reset();
        ResetFlowDefinitions();
        ResetEngineModel();
    }

    std::string UploadPath(const std::string& name) { return (dir_ / "upload" / name).string(); }
    void WriteUpload(const std::string& name, const std::string& content) {
        std::ofstream(UploadPath(name), std::ios::binary) << content;
    }
    // Configuration patch, published.
    void Configure(const std::function<void(sContext&)>& patch) {
        sGlobalContext.Update([&](sContext& c) {
            patch(c);
            return true;
        });
    }

    std::shared_ptr<host::driver::Loopback> loopback_;
    std::filesystem::path dir_;
    std::filesystem::path oldDir_;
};

TEST_F(Operations, DelayLawChangeStoresNumberAndParametersInTheirOrder) {
    Configure([](sContext& c) {
        c.sLawListRetard[4].sParam.nLaw = LAW_UNIFORM;
        c.sLawListRetard[4].sParam.u.tUniform.dBeta = 30;
    });
    bool changed = false;
    ASSERT_EQ(ns_ChangeDelayLaw(nullptr, 4, 3, INTERFACE_B, Parameters(1, 12, 99), &changed), 0);
    EXPECT_TRUE(changed);
    auto running = sGlobalContext.Load();
    EXPECT_EQ(running->anLawRetard[3][1], 4);
    EXPECT_EQ(running->sLawListRetard[4].sParam.u.tUniform.dAlpha, 12);
    EXPECT_EQ(running->sLawListRetard[4].sParam.u.tUniform.dBeta, 30);

    // Back to law 0: no delay law, answered true.
    changed = false;
    ASSERT_EQ(ns_ChangeDelayLaw(nullptr, 0, 3, INTERFACE_B, Parameters(0, 0), &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(sGlobalContext.Load()->anLawRetard[3][1], 0);
}

// A configuration installed between the check of a law's new parameters and their writing can
// make them unacceptable (here a throughput of 3e9 becomes a constant delay of 3e9 ms): nothing is
// written then, and the answer is false.
TEST_F(Operations, DelayParametersRefusedWhenWrittenAnswerFalse) {
    auto router = [](sContext& c) { c.sLawListRetard[3].sParam.nLaw = LAW_ROUTER_CONSTANT; };
    auto change = [] {
        bool changed = false;
        ns_ChangeDelayLaw(nullptr, 3, 0, INTERFACE_A, Parameters(1, 3e9), &changed);
        return changed;
    };
    Configure(router);
    ASSERT_TRUE(change()) << "acceptable for the router law";

    auto next = std::make_unique<sContext>(*sGlobalContext.Load());
    next->sLawListRetard[3].sParam.nLaw = LAW_CONSTANT;
    next->sLawListRetard[3].sParam.u.tFixe.dRetardFixe = 7;
    // The installation holds the engine's control while it loads value files: the law change,
    // checked against the router law, waits for it and then writes into the constant law.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread installer([&] {
        theEngineControl.InstallContext(*next, [&](const sContext&) {
            holding.set_value();
            released.wait();
            return true;
        });
    });
    holding.get_future().wait();
    bool answer = true;
    std::thread changer([&] { answer = change(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set_value();
    installer.join();
    changer.join();
    EXPECT_FALSE(answer);
    EXPECT_EQ(sGlobalContext.Load()->sLawListRetard[3].sParam.nLaw, LAW_CONSTANT);
    EXPECT_EQ(sGlobalContext.Load()->sLawListRetard[3].sParam.u.tFixe.dRetardFixe, 7);
}

TEST_F(Operations, FileLawsReloadOnlyOnANewNumberAndKeepOldValuesOnFailure) {
    WriteUpload("good.txt", "4 5 6");
    WriteUpload("bad.txt", "4 x");
    Configure([&](sContext& c) {
        c.sLawListRetard[2].sParam.nLaw = LAW_FILE;
        SetFieldText(c.sLawListRetard[2].sParam.u.tFile.acFileName, UploadPath("good.txt"));
        c.sLawListRetard[3].sParam.nLaw = LAW_CONSTANT_FILE;
        SetFieldText(c.sLawListRetard[3].sParam.u.tFile.acFileName, UploadPath("bad.txt"));
        c.sLawListPerte[6].sParam.nLaw = LAW_FILE_PERCENTAGE_DURATION;
        SetFieldText(c.sLawListPerte[6].sParam.u.tPercentDurationFile.acFileName,
                     UploadPath("good.txt"));
    });
    bool changed = false;
    ns_ChangeDelayLaw(nullptr, 2, 1, INTERFACE_A, Parameters(0, 0), &changed);
    ASSERT_TRUE(changed);
    EXPECT_EQ(Values(asDelayFileValues[2]), (std::vector<int32_t>{4, 5, 6}));

    // The same number again reads no file: the file's change is not seen.
    WriteUpload("good.txt", "7");
    ns_ChangeDelayLaw(nullptr, 2, 1, INTERFACE_A, Parameters(0, 0), &changed);
    EXPECT_EQ(Values(asDelayFileValues[2]), (std::vector<int32_t>{4, 5, 6}));

    // An unreadable file: false, the old number and values stay.
    changed = false;
    ns_ChangeDelayLaw(nullptr, 3, 1, INTERFACE_A, Parameters(0, 0), &changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(sGlobalContext.Load()->anLawRetard[1][0], 2);
    EXPECT_EQ(Values(asDelayFileValues[2]), (std::vector<int32_t>{4, 5, 6}));

    // A law-10 file of half a pair is refused whole, its values not taken.
    changed = false;
    ns_ChangeLossLaw(nullptr, 6, 1, INTERFACE_A, Parameters(0, 0), &changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(sGlobalContext.Load()->anLawPerte[1][0], 0);
    EXPECT_TRUE(Values(asLostFileValues[2]).empty());
}

TEST_F(Operations, LossLawOnARunningFlowInstallsItsTable) {
    Configure([](sContext& c) {
        c.sLawListPerte[9].sParam.nLaw = LAW_PERCENTAGE;
        c.sLawListPerte[9].sParam.u.tPercent.d = 10;
    });
    abInterfaceDefined[0].store(true);
    anInterfaceActive[0].store(1);
    sStartFlow start{};
    start.nFlowId = 5;
    bool started = false;
    ns_StartFlow(nullptr, start, &started);
    ASSERT_TRUE(started);
    EXPECT_EQ(bRelayingActive.load(), 1);
    const uint64_t before = LawTablesInstalled();
    bool changed = false;
    ns_ChangeLossLaw(nullptr, 9, 5, INTERFACE_A, Parameters(1, 50), &changed);
    ASSERT_TRUE(changed);
    EXPECT_EQ(sGlobalContext.Load()->sLawListPerte[9].sParam.u.tPercent.d, 50);
    for (int i = 0; i < 2000 && LawTablesInstalled() == before; ++i) usleep(1000);
    EXPECT_GT(LawTablesInstalled(), before);

    // The fixed-count loss of a running flow: installed, and its request answered once done.
    Configure([](sContext& c) {
        c.sLawListPerte[10].sParam.nLaw = LAW_CONSTANT;
        c.sLawListPerte[10].sParam.u.tFixe.uNbPaquet = 3;
        c.anLawPerte[5][0] = 10;
    });
    sLawThread request{};
    request.nContext = 5;
    request.nInterface = 0;
    request.hWnd = 77;
    // A second request of the same flow and side, once the first is answered, runs as well.
    for (int round = 0; round < 2; ++round) {
        sLawThread reply{};
        ASSERT_EQ(ns_CreateLawThread(nullptr, FIX_LOST_LAW_TYPE, &request, &reply), 0);
        EXPECT_TRUE(reply.bThreadCreated) << "request " << round + 1;
        EXPECT_EQ(reply.hWnd, 77);
    }

    // Stopping all flows only marks relaying off.
    bool stopped = false;
    ns_StopFlow(nullptr, -1, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(bRelayingActive.load(), 0);
    EXPECT_TRUE(abFlowActive[5].load());
    ns_StopFlow(nullptr, 5, &stopped);
    EXPECT_FALSE(abFlowActive[5].load());
}

// The operator's lines, kept.
struct LogLines : EngineEventSink {
    std::mutex lock;
    std::vector<std::string> lines;
    bool OnLogLine(const char* text, bool) override {
        std::lock_guard<std::mutex> hold(lock);
        lines.emplace_back(text);
        return true;
    }
    // The last line that starts with `prefix`, once the events posted so far are delivered.
    std::string Last(const std::string& prefix) {
        FlushEngineEvents();
        std::lock_guard<std::mutex> hold(lock);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) return *it;
        }
        return {};
    }
};

// A side of the test's own that takes the decisions of flow `flow` as an adapter thread does.
struct DecidingSide {
    explicit DecidingSide(int side) : di(std::make_unique<DATAINTERFACE>()) {
        di->nInterface = side;
    }
    // Whether a table of `kind` decided the frame (a frame that finds none passes unimpaired).
    bool Decide(int kind, int flow) {
        switch (kind) {
            case LAW_KIND_LOSS: {
                int duplicates = 0;
                last = S_GetLostStatusAt(di.get(), flow, &duplicates, 0);
                return last != LOST_STATUS_NO_VALUE;
            }
            case LAW_KIND_DELAY: {
                uint64_t delay = 0;
                return S_GetDelay(di.get(), 100, 0, flow, &delay) != DELAY_STATUS_NONE;
            }
            default: {
                uint8_t frame[100]{};
                S_ChangePacketContent(di.get(), sizeof frame, flow, frame, nullptr);
                // A table used up is replaced at the next decision: the table in force is what
                // the decision adopted.
                return di->asPacketContentState[flow].pContentTable != nullptr;
            }
        }
    }
    std::unique_ptr<DATAINTERFACE> di;
    eLostStatus last = LOST_STATUS_NO_VALUE;
};

void SetName(char (&field)[40], const char* name) {
    std::memset(field, 0, sizeof field);
    std::strncpy(field, name, sizeof field - 1);
}

// Law changes on a running flow, made as a client makes them: each kind changed several times,
// to another entry and to new values of the same entry, while frames are decided. Every frame
// meets a table of one law or the other (no frame passes unimpaired between two laws); the new
// values of an entry reach the other running side that uses it; each accepted change says in one
// operator line what is in force.
TEST_F(Operations, LawChangesOnARunningFlowLetNoFrameBetweenTwoLaws) {
    constexpr int kFlow = 5;
    Configure([](sContext& c) {
        for (int n : {9, 10}) {
            c.sLawListPerte[n].sParam.nLaw = LAW_PERCENTAGE;
            c.sLawListPerte[n].sParam.u.tPercent.d = 100;
            c.sLawListRetard[n].sParam.nLaw = LAW_CONSTANT;
            c.sLawListRetard[n].sParam.u.tFixe.dRetardFixe = 30;
            c.sLawListPacket[n].sParam.nLaw = LAW_PERCENTAGE;
            c.sLawListPacket[n].sParam.u.tPercent.d = 100;
        }
        SetName(c.sLawListPerte[9].Identification, "loss nine");
        SetName(c.sLawListPerte[10].Identification, "loss ten");
        for (int side = 0; side < kSideCount; ++side) {
            c.anLawPerte[kFlow][side] = 9;
            c.anLawRetard[kFlow][side] = 9;
            c.anLawPacket[kFlow][side] = 9;
        }
    });
    for (int side = 0; side < kSideCount; ++side) {
        abInterfaceDefined[side].store(true);
        anInterfaceActive[side].store(1);
    }
    LogLines log;
    SetEngineEventSink(&log);
    struct SinkReset {
        ~SinkReset() { SetEngineEventSink(nullptr); }
    } resetSink;
    sStartFlow start{};
    start.nFlowId = kFlow;
    bool started = false;
    ns_StartFlow(nullptr, start, &started);
    ASSERT_TRUE(started);
    DecidingSide sides[kSideCount] = {DecidingSide(0), DecidingSide(1)};
    auto waitForTable = [&](int kind, int side) {
        for (int i = 0; i < 5000; ++i) {
            if (sides[side].Decide(kind, kFlow)) return true;
            usleep(1000);
        }
        return false;
    };
    for (int kind = LAW_KIND_LOSS; kind <= LAW_KIND_PACKET; ++kind) {
        ASSERT_TRUE(waitForTable(kind, 0)) << "kind " << kind;
        ASSERT_TRUE(waitForTable(kind, 1)) << "kind " << kind;
    }

    static const char* const kOperations[] = {"ns_ChangeLossLaw", "ns_ChangeDelayLaw",
                                              "ns_ChangePacketImpairmentLaw"};
    for (int kind = LAW_KIND_LOSS; kind <= LAW_KIND_PACKET; ++kind) {
        for (int round = 0; round < 8; ++round) {
            const std::string what =
                "kind " + std::to_string(kind) + " change " + std::to_string(round);
            // Odd rounds: new values of the entry in use; even rounds: the other entry.
            const int number = round / 2 % 2 == 0 ? 10 : 9;
            const sNewLawParameters values =
                Parameters(round % 2, kind == LAW_KIND_DELAY ? 20 + round : 100);
            bool changed = false;
            if (kind == LAW_KIND_LOSS) {
                ns_ChangeLossLaw(nullptr, number, kFlow, INTERFACE_A, values, &changed);
            } else if (kind == LAW_KIND_DELAY) {
                ns_ChangeDelayLaw(nullptr, number, kFlow, INTERFACE_A, values, &changed);
            } else {
                ns_ChangePacketImpairmentLaw(nullptr, number, kFlow, INTERFACE_A, &changed);
            }
            ASSERT_TRUE(changed) << what;
            // Frames for some milliseconds, the new law's tables built meanwhile: a frame that
            // found no table twice in a row passed between two laws (a table used up is
            // replaced at the next frame).
            int missedInARow = 0;
            int escaped = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
            while (std::chrono::steady_clock::now() < until) {
                missedInARow = sides[0].Decide(kind, kFlow) ? 0 : missedInARow + 1;
                if (missedInARow >= 2) ++escaped;
            }
            EXPECT_EQ(escaped, 0) << what;
            const std::string line = log.Last(kOperations[kind]);
            EXPECT_NE(line.find(": In force: flow 5: side A no filter"), std::string::npos) << what;
            if (kind == LAW_KIND_LOSS) {
                EXPECT_NE(line.find(number == 9 ? "loss 'loss nine'" : "loss 'loss ten'"),
                          std::string::npos)
                    << line;
            }
        }
    }

    // New values of entry 9, which side B uses too: side B's frames follow them at once, not
    // a table's worth of frames later.
    for (int i = 0; i < 5; ++i) sides[1].Decide(LAW_KIND_LOSS, kFlow);
    ASSERT_EQ(sides[1].last, LOST_STATUS_LOST);
    bool changed = false;
    ns_ChangeLossLaw(nullptr, 9, kFlow, INTERFACE_A, Parameters(1, 0), &changed);
    ASSERT_TRUE(changed);
    bool kept = false;
    for (int i = 0; i < 5000 && !kept; ++i) {
        sides[1].Decide(LAW_KIND_LOSS, kFlow);
        kept = sides[1].last == LOST_STATUS_KEPT;
        if (!kept) usleep(1000);
    }
    EXPECT_TRUE(kept) << "side B still loses by the entry's old values";
}

// A configuration installed while flows run puts its laws in force on them at once: new values
// decide flow 5's next frames (its table in use deciding until then), the catch-all flow loses the
// law the configuration no longer gives it, and a fixed-count loss table the configuration still
// gives keeps deciding; the operator line says so.
TEST_F(Operations, ContextOnRunningFlowsPutsItsLawsInForce) {
    auto context = std::make_unique<sContext>();
    SetStartupContext(context.get());
    context->sLawListPerte[9].sParam.nLaw = LAW_PERCENTAGE;
    context->sLawListPerte[9].sParam.u.tPercent.d = 100;
    SetName(context->sLawListPerte[9].Identification, "all");
    context->sLawListPerte[11].sParam.nLaw = LAW_CONSTANT;
    context->sLawListPerte[11].sParam.u.tFixe.uNbPaquet = 1000;
    SetName(context->sLawListPerte[11].Identification, "fixed");
    context->anLawPerte[5][0] = 9;
    context->anLawPerte[5][1] = 11;
    context->anLawPerte[OTHER_FLOW][0] = 9;
    std::vector<sFiles> loss(100), delay(100);
    arrayOfData files{};
    bool received = false;
    ns_ChangeContext(nullptr, &files, loss.data(), delay.data(), context.get(), &received);
    ASSERT_TRUE(received);
    for (int side = 0; side < kSideCount; ++side) {
        abInterfaceDefined[side].store(true);
        anInterfaceActive[side].store(1);
    }
    for (int flow : {5, OTHER_FLOW}) {
        sStartFlow start{};
        start.nFlowId = flow;
        bool started = false;
        ns_StartFlow(nullptr, start, &started);
        ASSERT_TRUE(started);
    }
    sLawThread request{};
    request.nContext = 5;
    request.nInterface = 1;
    sLawThread reply{};
    ASSERT_EQ(ns_CreateLawThread(nullptr, FIX_LOST_LAW_TYPE, &request, &reply), 0);
    ASSERT_TRUE(reply.bThreadCreated);
    DecidingSide a(0), b(1), catchAll(0);
    auto lossOf = [](DecidingSide& side, int flow, eLostStatus wanted) {
        for (int i = 0; i < 5000; ++i) {
            side.Decide(LAW_KIND_LOSS, flow);
            if (side.last == wanted) return true;
            usleep(1000);
        }
        return false;
    };
    ASSERT_TRUE(lossOf(a, 5, LOST_STATUS_LOST));
    ASSERT_TRUE(lossOf(catchAll, OTHER_FLOW, LOST_STATUS_LOST));

    LogLines log;
    SetEngineEventSink(&log);
    struct SinkReset {
        ~SinkReset() { SetEngineEventSink(nullptr); }
    } resetSink;
    // The same law numbers, entry 9 now losing nothing; the catch-all flow without a law.
    context->sLawListPerte[9].sParam.u.tPercent.d = 0;
    SetName(context->sLawListPerte[9].Identification, "none lost");
    context->anLawPerte[OTHER_FLOW][0] = 0;
    ns_ChangeContext(nullptr, &files, loss.data(), delay.data(), context.get(), &received);
    ASSERT_TRUE(received);

    // The catch-all flow's table is withdrawn at once.
    EXPECT_FALSE(catchAll.Decide(LAW_KIND_LOSS, OTHER_FLOW));
    // Flow 5, side A: the new values, one frame after another (not a table's worth later), and
    // every frame until then decided by a table.
    bool kept = false;
    bool unimpaired = false;
    for (int i = 0; i < 5000 && !kept; ++i) {
        unimpaired = unimpaired || !a.Decide(LAW_KIND_LOSS, 5);
        kept = a.last == LOST_STATUS_KEPT;
        if (!kept) usleep(1000);
    }
    EXPECT_TRUE(kept) << "flow 5 still loses by the values of before";
    EXPECT_FALSE(unimpaired);
    // Side B: the fixed-count table decides on (its first frame lost).
    EXPECT_TRUE(b.Decide(LAW_KIND_LOSS, 5));
    EXPECT_EQ(b.last, LOST_STATUS_LOST);
    const std::string line = log.Last("ns_ChangeContext");
    EXPECT_NE(line.find("flow 5: side A no filter loss 'none lost' delay none content none, side "
                        "B no filter loss 'fixed'"),
              std::string::npos)
        << line;
    const size_t catchAllAt = line.find("flow 16 (catch-all): side A ");
    ASSERT_NE(catchAllAt, std::string::npos) << line;
    EXPECT_EQ(line.find(" loss none", catchAllAt), line.find(" loss ", catchAllAt)) << line;
    EXPECT_EQ(line.find("loss 'all'"), std::string::npos) << line;
}

TEST_F(Operations, GeneratorRecordsAndFilters) {
    sLawThread request{};
    request.nContext = 16;
    request.nInterface = 1;
    request.nTable = 1;
    sLawThread reply{};
    ns_CreateLawThread(nullptr, DELAY_LAW_TYPE, &request, &reply);
    EXPECT_TRUE(reply.bThreadCreated);
    EXPECT_EQ(reply.hEventThread, asLawThread[16][1][3].hEventThread);
    EXPECT_NE(reply.hEventThread, 0);

    using namespace classify_test;
    Configure([](sContext& c) { SetText(Slot(c.sMaskList[7], 0, kSlotDestinationPort), "5000"); });
    bool changed = false;
    ns_ChangeMask(nullptr, 7, 2, INTERFACE_A, &changed);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(abMaskDefined[2][0].load());
    // Filter 0 leaves the installed one in place.
    ns_ChangeMask(nullptr, 0, 2, INTERFACE_A, &changed);
    EXPECT_TRUE(changed);
    IPFLOWREQUEST installed;
    ASSERT_TRUE(GetInstalledFlowRequest(2, 0, &installed));
    EXPECT_STREQ(
        reinterpret_cast<const char*>(installed.asParam[0][kSlotDestinationPort].anOpenValues),
        "5000");
}

TEST_F(Operations, ConfigurationRoundTrip) {
    sConfiguration next{};
    SetFieldText(next.DriverNameA, "ethA");
    next.nRefreshIHM = 3;
    next.nEchantillon = 5;
    next.bModeEthernet = 1;
    next.bTraceActive = 1;
    next.lBufferMultiFlux = sGlobalContext.Load()->sConfiguration.lBufferMultiFlux;
    bool changed = false;
    ns_ChangeConfiguration(nullptr, next, &changed);
    ASSERT_TRUE(changed);
    sConfiguration read{};
    ns_GetCurrentConfiguration(nullptr, &read);
    EXPECT_TRUE(read.bConfigReturned);
    EXPECT_EQ(read.nRefreshIHM, 3);
    EXPECT_EQ(read.nEchantillon, 5);
    EXPECT_EQ(read.bModeEthernet, 1);
    EXPECT_EQ(read.bTraceActive, 0);
    EXPECT_EQ(FieldText(read.DriverNameA), "ethA");
    EXPECT_EQ(theBridge->fIsInternetMode(), 0);

    bool reset = false;
    ns_ResetServer(nullptr, false, &reset);
    EXPECT_TRUE(reset);
}

// A bridge that cannot take the new number of buffers refuses the change: false, and the running
// configuration keeps every setting.
TEST_F(Operations, ConfigurationChangeTheBridgeRefusesAnswersFalseAndStoresNothing) {
    for (int flow = 0; flow < NB_FLOW; ++flow) theBridge->fStop(flow);
    StopLawThreads();
    theBridge = ClosedBridge();
    ASSERT_NE(theBridge, nullptr);
    ASSERT_FALSE(theBridge->IsDeviceOpen());
    const ContextSnapshot before = sGlobalContext.Load();
    sConfiguration next = before->sConfiguration;
    next.nRefreshIHM = before->sConfiguration.nRefreshIHM + 4;
    next.lBufferMultiFlux = before->sConfiguration.lBufferMultiFlux + 1;
    for (int round = 0; round < 2; ++round) {
        bool changed = false;
        ASSERT_EQ(ns_ChangeConfiguration(nullptr, next, &changed), 0);
        EXPECT_FALSE(changed) << "request " << round + 1;
        EXPECT_EQ(std::memcmp(sGlobalContext.Load().get(), before.get(), sizeof(sContext)), 0)
            << "request " << round + 1;
    }
    ASSERT_TRUE(StartLawThreads());
}

// A filter changed on a stopped flow is set but not started; on a running flow it is started
// again, in each order of the two.
TEST_F(Operations, FilterChangeStartsTheFilterOfARunningFlowOnly) {
    using namespace classify_test;
    Configure([](sContext& c) { SetText(Slot(c.sMaskList[7], 0, kSlotDestinationPort), "5000"); });
    abInterfaceDefined[0].store(true);
    anInterfaceActive[0].store(1);
    const uint32_t level = nTraceLevel.load();
    nTraceLevel.store(level | TRACE_GENERAL);
    const struct {
        const char* what;
        bool running;
    } cases[] = {{"stopped flow", false}, {"running flow", true}, {"stopped again", false}};
    for (const auto& c : cases) {
        bool done = false;
        if (c.running) {
            sStartFlow start{};
            start.nFlowId = 2;
            ns_StartFlow(nullptr, start, &done);
        } else {
            ns_StopFlow(nullptr, 2, &done);
        }
        testing::internal::CaptureStderr();
        bool changed = false;
        ns_ChangeMask(nullptr, 7, 2, INTERFACE_A, &changed);
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(changed) << c.what;
        EXPECT_EQ(abFlowActive[2].load(), c.running) << c.what;
        EXPECT_EQ(trace.find("IN fStartAMask Intf 0 Ctxt 2") != std::string::npos, c.running)
            << c.what << "\n"
            << trace;
    }
    nTraceLevel.store(level);
}

// Values the settings file would refuse at the next start are refused when a client sets them:
// false, a log line, the running settings unchanged. The bounds themselves are taken.
TEST_F(Operations, ConfigurationOutsideTheSettingsRangesIsRefused) {
    sConfiguration base{};
    base.nRefreshIHM = 3;
    base.nEchantillon = 5;
    base.lBufferMultiFlux = sGlobalContext.Load()->sConfiguration.lBufferMultiFlux;
    struct Case {
        const char* name;
        void (*change)(sConfiguration&);
        bool taken;
    } cases[] = {
        {"refresh 0", [](sConfiguration& c) { c.nRefreshIHM = 0; }, false},
        {"refresh 3601", [](sConfiguration& c) { c.nRefreshIHM = 3601; }, false},
        {"sampling -1", [](sConfiguration& c) { c.nEchantillon = -1; }, false},
        {"sampling 100", [](sConfiguration& c) { c.nEchantillon = 100; }, false},
        {"name A of 128 bytes", [](sConfiguration& c) { std::memset(c.DriverNameA, 'x', 128); },
         false},
        {"name B with a line break", [](sConfiguration& c) { SetFieldText(c.DriverNameB, "a\nb"); },
         false},
        {"bounds",
         [](sConfiguration& c) {
             c.nRefreshIHM = 3600;
             c.nEchantillon = 0;
             std::memset(c.DriverNameA, 'y', 127);
         },
         true},
    };
    for (const Case& c : cases) {
        bool changed = false;
        ns_ChangeConfiguration(nullptr, base, &changed);
        ASSERT_TRUE(changed);
        sConfiguration next = base;
        c.change(next);
        ::testing::internal::CaptureStderr();
        changed = false;
        ns_ChangeConfiguration(nullptr, next, &changed);
        FlushEngineEvents();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(changed, c.taken) << c.name;
        const sConfiguration& running = sGlobalContext.Load()->sConfiguration;
        EXPECT_EQ(running.nRefreshIHM, c.taken ? 3600 : 3) << c.name;
        EXPECT_EQ(running.nEchantillon, c.taken ? 0 : 5) << c.name;
        EXPECT_EQ(said.find("ns_ChangeConfiguration refused") != std::string::npos, !c.taken)
            << c.name << ": " << said;
    }
}

TEST_F(Operations, ContextWithAnInlineUploadIsPutInForce) {
    auto context = std::make_unique<sContext>();
    SetStartupContext(context.get());
    context->anLawRetard[0][1] = 1;
    context->sLawListRetard[1].sParam.nLaw = LAW_FILE;
    std::vector<sFiles> loss(100), delay(100);
    SetFieldText(delay[1].ServerFilename, "cadence.txt");
    delay[1].bShouldBeCopied = true;
    delay[1].nPos = 0;
    std::string bytes = "10,20;30";
    ns__Data item{};
    item.__ptr = reinterpret_cast<unsigned char*>(bytes.data());
    item.__size = static_cast<int>(bytes.size());
    arrayOfData files{};
    files.__ptr = &item;
    files.__size = 1;
    bool received = false;
    ns_ChangeContext(nullptr, &files, loss.data(), delay.data(), context.get(), &received);
    ASSERT_TRUE(received);
    EXPECT_EQ(Values(asDelayFileValues[1]), (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(FieldText(sGlobalContext.Load()->sLawListRetard[1].sParam.u.tFile.acFileName),
              UploadPath("cadence.txt"));
    EXPECT_TRUE(abMaskDefined[16][0].load()) << "the catch-all flow's filter is installed";
}

// Every refused request: false (or a refusal), a log line, nothing stored, nothing written outside
// the upload and capture directories; the next valid request succeeds.
TEST_F(Operations, RefusedRequestsChangeNothing) {
    const double nan = std::nan("");
    Configure([](sContext& c) {
        c.sLawListRetard[5].sParam.nLaw = LAW_ROUTER_CONSTANT;
        c.sLawListPerte[5].sParam.nLaw = LAW_PERCENTAGE;
        c.sLawListPacket[6].sParam.nLaw = LAW_PERCENTAGE;
        c.sLawListPacket[6].sParam.u.tPercent.d = 150;
        c.sLawListPacket[7].sParam.nLaw = LAW_NORMAL;
        c.sLawListPacket[7].sParam.u.tGauss.StandardDeviation = std::nan("");
    });
    const ContextSnapshot before = sGlobalContext.Load();
    struct Case {
        const char* what;
        std::function<bool()> run;  // the answer
    };
    auto delay = [](int n, int flow, int side, sNewLawParameters p) {
        bool r = false;
        EXPECT_EQ(ns_ChangeDelayLaw(nullptr, n, flow, static_cast<eInterface>(side), p, &r), 0);
        return r;
    };
    auto loss = [](int n, int flow, int side, sNewLawParameters p) {
        bool r = false;
        EXPECT_EQ(ns_ChangeLossLaw(nullptr, n, flow, static_cast<eInterface>(side), p, &r), 0);
        return r;
    };
    auto mask = [](int n, int flow, int side) {
        bool r = false;
        EXPECT_EQ(ns_ChangeMask(nullptr, n, flow, static_cast<eInterface>(side), &r), 0);
        return r;
    };
    auto content = [](int n, int flow, int side) {
        bool r = false;
        ns_ChangePacketImpairmentLaw(nullptr, n, flow, static_cast<eInterface>(side), &r);
        return r;
    };
    auto thread = [](int type, int flow, int side, int table, bool present = true) {
        sLawThread request{};
        request.nContext = flow;
        request.nInterface = side;
        request.nTable = table;
        sLawThread reply{};
        ns_CreateLawThread(nullptr, static_cast<eLawType>(type), present ? &request : nullptr,
                           &reply);
        return reply.bThreadCreated;
    };
    auto capture = [](int flow, const char* name, bool present = true) {
        sSetEtherealName request{};
        request.nContext = flow;
        SetFieldText(request.FN, name);
        sSetEtherealName reply{};
        ns_SetEtherealName(nullptr, present ? &request : nullptr, &reply);
        return reply.bFNChanged;
    };
    auto stop = [](int flow) {
        bool r = false;
        ns_StopFlow(nullptr, flow, &r);
        return r;
    };
    auto start = [](int flow) {
        sStartFlow request{};
        request.nFlowId = flow;
        bool r = false;
        ns_StartFlow(nullptr, request, &r);
        return r;
    };
    auto context = [](const std::function<void(sContext&)>& spoil) {
        auto c = std::make_unique<sContext>();
        spoil(*c);
        std::vector<sFiles> files(100);
        bool r = false;
        ns_ChangeContext(nullptr, nullptr, files.data(), files.data(), c.get(), &r);
        return r;
    };
    const Case cases[] = {
        {"mask 100", [&] { return mask(100, 0, 0); }},
        {"mask -1", [&] { return mask(-1, 0, 0); }},
        {"mask flow 17", [&] { return mask(1, 17, 0); }},
        {"mask side 2", [&] { return mask(1, 0, 2); }},
        {"delay law 100", [&] { return delay(100, 0, 0, Parameters(0, 0)); }},
        {"delay flow -1", [&] { return delay(5, -1, 0, Parameters(0, 0)); }},
        {"delay side -1", [&] { return delay(5, 0, -1, Parameters(0, 0)); }},
        {"delay NaN throughput", [&] { return delay(5, 0, 0, Parameters(1, nan)); }},
        {"delay throughput 2^32", [&] { return delay(5, 0, 0, Parameters(1, 4294967296.0)); }},
        {"delay constant -1", [&] { return delay(5, 0, 0, Parameters(2, 10, -1)); }},
        {"loss 101 %", [&] { return loss(5, 0, 0, Parameters(1, 101)); }},
        {"loss NaN %", [&] { return loss(5, 0, 0, Parameters(1, nan)); }},
        {"loss flow 17", [&] { return loss(5, 17, 0, Parameters(0, 0)); }},
        {"content side 2", [&] { return content(1, 0, 2); }},
        {"content law 1000", [&] { return content(1000, 0, 0); }},
        {"content law of 150 %", [&] { return content(6, 0, 0); }},
        {"content law of NaN deviation", [&] { return content(7, 3, 1); }},
        {"thread no record", [&] { return thread(DELAY_LAW_TYPE, 0, 0, 0, false); }},
        {"thread table 2", [&] { return thread(DELAY_LAW_TYPE, 0, 0, 2); }},
        {"thread type 4", [&] { return thread(4, 0, 0, 0); }},
        {"thread type -1", [&] { return thread(-1, 0, 0, 0); }},
        {"thread flow 17", [&] { return thread(LOST_LAW_TYPE, 17, 0, 0); }},
        {"fixed flow -1", [&] { return thread(FIX_LOST_LAW_TYPE, -1, 0, 0); }},
        {"capture no record", [&] { return capture(0, "x", false); }},
        {"capture flow 17", [&] { return capture(17, "x"); }},
        {"capture ../x", [&] { return capture(0, "../x"); }},
        {"capture /tmp/x", [&] { return capture(0, "/tmp/x"); }},
        {"stop flow 17", [&] { return stop(17); }},
        {"stop flow -2", [&] { return stop(-2); }},
        {"start flow 17", [&] { return start(17); }},
        {"context law 100", [&] { return context([](sContext& c) { c.anLawPerte[3][1] = 100; }); }},
        {"context mask -5", [&] { return context([](sContext& c) { c.anMask[0][0] = -5; }); }},
        {"context no record",
         [&] {
             std::vector<sFiles> files(100);
             bool r = false;
             ns_ChangeContext(nullptr, nullptr, files.data(), files.data(), nullptr, &r);
             return r;
         }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.run()) << c.what;
        EXPECT_EQ(std::memcmp(sGlobalContext.Load().get(), before.get(), sizeof(sContext)), 0)
            << c.what;
    }
    EXPECT_EQ(bRelayingActive.load(), 0);
    for (int flow = 0; flow < NB_FLOW; ++flow) EXPECT_FALSE(abFlowActive[flow].load()) << flow;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "upload"),
                            std::filesystem::directory_iterator()),
              0);
    // Nothing but the upload directory in the working directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              1);
    // The next valid requests succeed.
    EXPECT_TRUE(delay(5, 0, 0, Parameters(2, 1000, 20)));
    EXPECT_TRUE(loss(5, 0, 0, Parameters(1, 25)));
    EXPECT_TRUE(capture(0, "flow1"));
}

TEST_F(Operations, RefusedWithoutAClientInRestrictedMode) {
    nClientConnected.store(0);
    theEngineControl.MarkDriverInitialized(false);
    bool changed = false;
    EXPECT_EQ(ns_ChangeDelayLaw(nullptr, 0, 0, INTERFACE_A, Parameters(0, 0), &changed), 12);
    sLawThread request{}, reply{};
    theEngineControl.MarkDriverInitialized(true);
    EXPECT_EQ(ns_CreateLawThread(nullptr, DELAY_LAW_TYPE, &request, &reply), 12);
    EXPECT_EQ(ns_ChangeMask(nullptr, 0, 0, INTERFACE_A, &changed), 0);
}

}  // namespace
