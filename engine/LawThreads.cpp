#include "engine/LawThreads.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/EngineEvents.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowTrace.h"
#include "engine/GlobalContext.h"
#include "engine/LawBuilders.h"
#include "engine/LawTables.h"
#include "engine/LawValueFiles.h"
#include "engine/Random.h"
#include "host/Mutex.h"
#include "platform/Trace.h"

unsigned LawThreadTag() {
    return static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

GLOBALLOSTTABLE asGlobalLostTable[NB_FLOW * kSideCount];
GLOBALDELAYTABLE asGlobalDelayTable[NB_FLOW * kSideCount];
GLOBALPACKETCONTENTTABLE asGlobalPacketContentTable[NB_FLOW * kSideCount];
sLawThread asLawThread[NB_FLOW][kSideCount][kLawThreadsPerSide];
sServerPercent asServerPercent[NB_FLOW][kSideCount];
host::Mutex acsPercent[NB_FLOW][kSideCount];
std::atomic<sServerPercent*> apPacketPercent[NB_FLOW][kSideCount][kTableSlots];
std::shared_ptr<host::Event> ahLostTableSync[NB_FLOW][kSideCount];
std::shared_ptr<host::Event> ahFixLostDone[NB_FLOW][kSideCount];

namespace {

using std::chrono::milliseconds;

// Longest wait of the table-1 loss thread for table 0 of its flow and side, and the step at which
// it looks for a stop meanwhile.
constexpr milliseconds kLostSyncWait{500};
constexpr uint32_t kLostSyncStepMs = 50;

// A built table goes to the bridge, as the generators of a running server install it; a process
// with no bridge (tests, tools) installs it straight into the published tables. Either way a
// registered event sink hears of it.
template <class TABLE, class VIA_BRIDGE, class DIRECT>
int InstallTable(TABLE& table, eLawKind kind, VIA_BRIDGE viaBridge, DIRECT direct) {
    const int installed = theBridge ? viaBridge(*theBridge) : (direct() ? 1 : 0);
    if (installed != 0) NoteTableInstalled(kind, table.nContext, table.nInterface, table.szLawName);
    return installed;
}

// The adapter threads' table-used-up notices reach the generators (LawTableUsedUp): on from
// before the threads start until they have been joined. Release/acquire: a notice that sees it
// on sees the blocks' events made.
std::atomic<bool> gHandOver{false};
std::atomic<bool> gStopping{false};
std::atomic<uint64_t> gInstalled{0};
std::atomic<uint64_t> gReplayed{0};

// Start and stop of the thread set; guards gThreads (gRunning is read without it).
host::Mutex gLifecycle;
std::vector<std::thread> gThreads GUARDED_BY(gLifecycle);
std::atomic<bool> gRunning{false};

// FixLostThread per flow and side.
host::Mutex gFixLock;
std::thread gFixThreads[NB_FLOW][kSideCount] GUARDED_BY(gFixLock);

bool Stopping() {
    return gStopping.load(std::memory_order_acquire) || bStopThreads.load() == 1;
}

int BlockIndex(int flow, int side) {
    return flow * kSideCount + side;
}

// What a thread learnt from the configuration for its flow, side and kind.
struct LawInForce {
    ContextSnapshot context;
    int index = -1;                 // index in the kind's law list, or -1
    const sLawList* law = nullptr;  // null when the index is outside the list
};

int LawNumber(const LawInForce& in) {
    return in.law != nullptr ? in.law->sParam.nLaw : -1;
}
int LawType(const LawInForce& in) {
    return in.law != nullptr ? in.law->sParam.nLawType : -1;
}

template <class KIND>
LawInForce ReadLawIn(ContextSnapshot context, int flow, int side) {
    LawInForce in;
    in.context = std::move(context);
    const int64_t index = KIND::LawIndex(*in.context, flow, side);
    constexpr int kListSize = static_cast<int>(std::extent_v<decltype(sContext::sLawListPerte)>);
    in.index = index >= -1 && index < kListSize ? static_cast<int>(index) : -1;
    if (in.index >= 0) in.law = &KIND::LawList(*in.context)[in.index];
    return in;
}

template <class KIND>
LawInForce ReadLaw(int flow, int side) {
    return ReadLawIn<KIND>(sGlobalContext.Load(), flow, side);
}

// Fills a loss slot. The percentage state restarts with each new law generation so that a law
// change never finishes the old law's range.
bool FillLost(const sLawList& law, int flow, int side, int t, uint64_t generation,
              LOSTTABLE* table) {
    static uint64_t lastGeneration[NB_FLOW][kSideCount];  // guarded by acsPercent[flow][side]
    const LawBuilder* builder = FindLawBuilder(LAW_KIND_LOSS, law.sParam.nLaw);
    if (builder != nullptr && builder->lossFromFile != nullptr) {
        StartLostTable(&law, flow, side, table);
        return builder->lossFromFile(law, flow, side, table);
    }
    host::MutexLock lock(acsPercent[flow][side]);
    if (lastGeneration[flow][side] != generation) {
        asServerPercent[flow][side] = sServerPercent{};
        lastGeneration[flow][side] = generation;
    }
    return BuildLostTable(law, flow, side, &asServerPercent[flow][side], table, t);
}

bool FillDelay(const sLawList& law, int flow, int side, int t, DELAYTABLE* table) {
    const sLawParameters& p = law.sParam;
    BuildDelayTable(law, flow, side, table);
    const LawBuilder* builder = FindLawBuilder(LAW_KIND_DELAY, p.nLaw);
    if (builder != nullptr && builder->delayFromFile != nullptr) {
        builder->delayFromFile(p, flow, side, t, table);
    }
    return true;
}

bool FillContent(const sLawList& law, const sContext& context, int index, int flow, int side, int t,
                 uint64_t generation, sServerPercent* state, PACKETCONTENTTABLE* table) {
    // Guarded by acsPercent[flow][side].
    static uint64_t lastGeneration[NB_FLOW][kSideCount][kTableSlots];
    constexpr int kImpairments =
        static_cast<int>(std::extent_v<decltype(sContext::sParamImpairment)>);
    if (index < 0 || index >= kImpairments) return false;
    host::MutexLock lock(acsPercent[flow][side]);
    if (lastGeneration[flow][side][t] != generation) {
        *state = sServerPercent{};
        lastGeneration[flow][side][t] = generation;
    }
    return BuildContentTable(law, context.sParamImpairment[index], flow, side, state, table);
}

// The law's own trace line, before its table is filled; a content law without one names its
// number.
void TraceLaw(eLawKind kind, const sLawParameters& p, int flow, int side, int t) {
    const LawBuilder* builder = FindLawBuilder(kind, p.nLaw);
    if (builder != nullptr && builder->trace != nullptr) {
        builder->trace(p, flow, side, t);
    } else if (kind == LAW_KIND_PACKET) {
        TRACE_IF(TRACE_FLOW, "Packet Law %d Ctxt %d Interface %d", p.nLaw, flow, side);
    }
}

// ---- one description per law kind ----
//
// What the generator cycle does differently for loss, delay and content is described once here:
// the kind's blocks, its law list, how a table is filled, installed and stopped, and its trace
// texts. The cycle itself (Generate, GeneratorThread, the hand-over) is one generic body.

struct LossKind {
    using Block = GLOBALLOSTTABLE;
    using Table = LOSTTABLE;
    static constexpr eLawKind kKind = LAW_KIND_LOSS;

    static Block& BlockAt(int flow, int side) { return asGlobalLostTable[BlockIndex(flow, side)]; }
    static int64_t LawIndex(const sContext& c, int flow, int side) {
        return c.anLawPerte[flow][side];
    }
    static const sLawList* LawList(const sContext& c) { return c.sLawListPerte; }
    static bool LawUsable(const LawInForce& in) {
        return in.law != nullptr && in.law->sParam.nLaw > 0;
    }
    static int Install(Table& table) {
        return InstallTable(
            table, kKind, [&](EthernetBridge& bridge) { return bridge.fSetLost(&table); },
            [&] { return InstallLostTable(table); });
    }
    static void StopInstalled(int flow, int side) { StopLostTable(flow, side); }
    static void MarkLawChange(int flow, int side) { asLostTable[flow][side].MarkLawChange(); }
    static bool ReplayDropped(int flow, int side) {
        return asLostTable[flow][side].ReplayDropped();
    }
    static bool Fill(const LawInForce& in, int flow, int side, int t, uint64_t generation,
                     sLawThread&, Table* table) {
        TRACE_IF(TRACE_FLOW, "LostThread x%x (Generate values) Ctxt %d Intf %d Table %d Law %d",
                 LawThreadTag(), flow, side, t, in.index);
        TraceLaw(kKind, in.law->sParam, flow, side, t);
        return FillLost(*in.law, flow, side, t, generation, table);
    }
    // The percentage state restarts when the law is refused.
    static void ClearState(sLawThread&, int flow, int side) {
        host::MutexLock lock(acsPercent[flow][side]);
        asServerPercent[flow][side] = sServerPercent{};
    }
    // Table 1 of the flow and side waits for table 0's first build (see GeneratorThread).
    static void BeforeInstall(int flow, int side, int t, int law) {
        TRACE_IF(TRACE_GENERAL, "LostLawThread -> Driver (Ctxt %d/Intf %d/Table %d, type %d)", flow,
                 side, t, law);
        if (ahLostTableSync[flow][side]) ahLostTableSync[flow][side]->Set();
    }
    static void AfterHandOver(int flow, int side) {
        host::Event* sync = ahLostTableSync[flow][side].get();
        if (sync != nullptr && !sync->IsSet()) sync->Set();
    }
    static void TraceReloadFailed(int flow, int side, const sLawParameters& p) {
        TRACE_IF(TRACE_GENERAL,
                 "LostLawThread RESET Values from file failed Ctxt %d Intf %d nLaw %d Type %d",
                 flow, side, p.nLaw, p.nLawType);
    }

    static void TraceStarted(int flow, int side, int t) {
        TRACE_IF(TRACE_GENERAL, "LostThread x%x TABLE [Ctxt %d Intf %d Table %d]", LawThreadTag(),
                 flow, side, t);
    }
    static void TraceExiting(int flow, int side, int t) {
        TRACE_IF(TRACE_GENERAL, "LostThread Exiting Context %d Interface %d table %d", flow, side,
                 t);
    }
    static void TraceInactive(int flow, int side, int t) {
        TRACE_IF(TRACE_GENERAL, "LostThread x%x Context %d Interface %d table %d INACTIVE",
                 LawThreadTag(), flow, side, t);
    }
    static void TraceRefused(int flow, int side, int defined, int active, const LawInForce& in) {
        TRACE_IF(TRACE_GENERAL,
                 "LostLawThread x%x RESET Ctxt %d Intf %d Def %d Act %d nLaw %d Type %d",
                 LawThreadTag(), flow, side, defined, active, LawNumber(in), LawType(in));
    }
    static void TraceBusy(int side, int t) {
        TRACE_IF(TRACE_GENERAL, "LostLawThread asGlobalLostTable[%d].anTableUse[%d] NOT EMPTY",
                 side, t);
    }
    static void TraceInstalled(int flow, int side, int t, int law, bool installed) {
        if (installed) {
            TRACE_IF(TRACE_GENERAL,
                     "Driver -> LostLawThread OK (Ctxt %d/Intf %d/Table %d, type %d)", flow, side,
                     t, law);
        } else {
            TRACE_IF(TRACE_GENERAL, "LostLawThread Failed to load loss table (SET_LOSS)");
        }
    }
};

struct DelayKind {
    using Block = GLOBALDELAYTABLE;
    using Table = DELAYTABLE;
    static constexpr eLawKind kKind = LAW_KIND_DELAY;

    static Block& BlockAt(int flow, int side) { return asGlobalDelayTable[BlockIndex(flow, side)]; }
    static int64_t LawIndex(const sContext& c, int flow, int side) {
        return c.anLawRetard[flow][side];
    }
    static const sLawList* LawList(const sContext& c) { return c.sLawListRetard; }
    // Delay law 0 (a constant delay) is a law; index 0 is "no law".
    static bool LawUsable(const LawInForce& in) { return in.law != nullptr && in.index >= 1; }
    static int Install(Table& table) {
        return InstallTable(
            table, kKind, [&](EthernetBridge& bridge) { return bridge.fSetDelay(&table); },
            [&] { return InstallDelayTable(table); });
    }
    static void StopInstalled(int flow, int side) { StopDelayTable(flow, side); }
    static void MarkLawChange(int flow, int side) { asDelayTable[flow][side].MarkLawChange(); }
    static bool ReplayDropped(int flow, int side) {
        return asDelayTable[flow][side].ReplayDropped();
    }
    static bool Fill(const LawInForce& in, int flow, int side, int t, uint64_t, sLawThread&,
                     Table* table) {
        TRACE_IF(TRACE_GENERAL,
                 "DelayThread x%x (Generate value) Ctxt %d Intf %d table %d Law %d nLawType %d",
                 LawThreadTag(), flow, side, t, in.index, in.law->sParam.nLawType);
        return FillDelay(*in.law, flow, side, t, table);
    }
    static void ClearState(sLawThread&, int, int) {}
    static void BeforeInstall(int, int, int, int) {}
    static void AfterHandOver(int, int) {}
    // The failed reload's trace names the file (ReloadLawValueFile).
    static void TraceReloadFailed(int, int, const sLawParameters&) {}

    static void TraceStarted(int, int, int) {}
    // The delay thread leaves silently.
    static void TraceExiting(int, int, int) {}
    static void TraceInactive(int flow, int side, int t) {
        TRACE_IF(TRACE_GENERAL, "DelayThread x%x Context %d Interface %d table %d INACTIVE",
                 LawThreadTag(), flow, side, t);
    }
    static void TraceRefused(int flow, int side, int defined, int active, const LawInForce& in) {
        TRACE_IF(TRACE_GENERAL,
                 "DelayThread x%x RESET (INVALID STATE Ctxt %d Ift %d def %d active %d #Law %d)",
                 LawThreadTag(), flow, side, defined, active, in.index);
    }
    static void TraceBusy(int, int t) {
        TRACE_IF(TRACE_GENERAL, "DelayThread x%x Table NOT EMPTY (%d)", LawThreadTag(), t);
    }
    static void TraceInstalled(int flow, int side, int t, int, bool installed) {
        if (installed) {
            TRACE_IF(TRACE_FLOW, "DelayThread OK (Ctxt %d/Intf %d/Table %d)", flow, side, t);
        } else {
            TRACE_IF(TRACE_GENERAL, "DelayThread Failed to load delay table Ctxt %d Ift %d Err x%x",
                     flow, side, static_cast<unsigned>(errno));
        }
    }
};

struct ContentKind {
    using Block = GLOBALPACKETCONTENTTABLE;
    using Table = PACKETCONTENTTABLE;
    static constexpr eLawKind kKind = LAW_KIND_PACKET;

    static Block& BlockAt(int flow, int side) {
        return asGlobalPacketContentTable[BlockIndex(flow, side)];
    }
    static int64_t LawIndex(const sContext& c, int flow, int side) {
        return c.anLawPacket[flow][side];
    }
    static const sLawList* LawList(const sContext& c) { return c.sLawListPacket; }
    static bool LawUsable(const LawInForce& in) {
        return in.law != nullptr && in.law->sParam.nLaw > 0;
    }
    static int Install(Table& table) {
        return InstallTable(
            table, kKind, [&](EthernetBridge& bridge) { return bridge.fSetPacketContent(&table); },
            [&] { return InstallPacketContentTable(table); });
    }
    static void StopInstalled(int flow, int side) {
        asPacketContentTable[flow][side].RequestStop(true);
    }
    static void MarkLawChange(int flow, int side) {
        asPacketContentTable[flow][side].MarkLawChange();
    }
    static bool ReplayDropped(int flow, int side) {
        return asPacketContentTable[flow][side].ReplayDropped();
    }
    static bool Fill(const LawInForce& in, int flow, int side, int t, uint64_t generation,
                     sLawThread& record, Table* table) {
        TRACE_IF(TRACE_CALL, "PACKETCONTENT x%x (Generate values) Ctxt %d Intf %d Table %d Law %d",
                 LawThreadTag(), flow, side, t, in.index);
        TraceLaw(kKind, in.law->sParam, flow, side, t);
        return FillContent(*in.law, *in.context, in.index, flow, side, t, generation,
                           &record.sPercent, table);
    }
    // The thread's own percentage state restarts when the law is refused.
    static void ClearState(sLawThread& record, int flow, int side) {
        host::MutexLock lock(acsPercent[flow][side]);
        record.sPercent = sServerPercent{};
    }
    static void BeforeInstall(int, int, int, int) {}
    static void AfterHandOver(int, int) {}
    // Content laws read no file.
    static void TraceReloadFailed(int, int, const sLawParameters&) {}

    static void TraceStarted(int flow, int side, int t) {
        TRACE_IF(TRACE_CALL, "*** PacketContentThread STARTED Context %d Interface %d table %d",
                 flow, side, t);
    }
    static void TraceExiting(int flow, int side, int t) {
        TRACE_IF(TRACE_GENERAL, "PacketContentThread Exiting Context %d Interface %d table %d",
                 flow, side, t);
    }
    static void TraceInactive(int flow, int side, int t) {
        TRACE_IF(TRACE_CALL, "PacketContentThread x%x Context %d Interface %d table %d INACTIVE",
                 LawThreadTag(), flow, side, t);
    }
    static void TraceRefused(int flow, int side, int defined, int active, const LawInForce& in) {
        TRACE_IF(TRACE_GENERAL,
                 "PacketContentThread x%x RESET Ctxt %d Intf %d Def %d Act %d nLaw %d Type %d",
                 LawThreadTag(), flow, side, defined, active, LawNumber(in), LawType(in));
    }
    static void TraceBusy(int side, int t) {
        TRACE_IF(TRACE_GENERAL,
                 "PacketContentThread asGlobalLostTable[%d].anTableUse[%d] NOT EMPTY", side, t);
    }
    static void TraceInstalled(int flow, int side, int t, int, bool installed) {
        if (installed) {
            TRACE_IF(TRACE_FLOW, "PacketContentThread OK (Ctxt %d/Intf %d/Table %d)", flow, side,
                     t);
        } else {
            TRACE_IF(TRACE_GENERAL, "PacketContentThread Failed to load loss table (SET_LOSS)");
        }
    }
};

// Calls f with the description of law `kind` (LossKind, DelayKind or ContentKind); nothing for
// another kind.
template <class F>
void WithKind(int kind, F&& f) {
    switch (kind) {
        case LAW_KIND_LOSS:
            f(LossKind{});
            break;
        case LAW_KIND_DELAY:
            f(DelayKind{});
            break;
        case LAW_KIND_PACKET:
            f(ContentKind{});
            break;
        default:
            break;
    }
}

// Calls f on the three generator blocks (loss, delay, content) of the flow and side.
template <class F>
void ForEachKindBlock(int flow, int side, F&& f) {
    for (int kind = LAW_KIND_LOSS; kind <= LAW_KIND_PACKET; ++kind) {
        WithKind(kind, [&](auto k) { f(decltype(k)::BlockAt(flow, side)); });
    }
}

template <class BLOCK>
void NoteInstalled(BLOCK& block, int slot, bool replay) REQUIRES(block.mInstall) {
    block.nLastInstalled = slot;
    block.anSlotState[slot] = SLOT_INSTALLED;
    block.bInstallNow = false;
    block.bFixedInstalled = false;
    block.bLawChange = false;
    gInstalled.fetch_add(1, std::memory_order_relaxed);
    if (replay) gReplayed.fetch_add(1, std::memory_order_relaxed);
}

// Wakes the thread of `slot` unless it is building or holds a table of the current generation.
template <class BLOCK>
void WakeIdleSlot(BLOCK& block, int slot) REQUIRES(block.mInstall) {
    const eSlotState state = block.anSlotState[slot];
    if (state == SLOT_BUILDING) return;
    if (state == SLOT_READY && block.anSlotGeneration[slot] == block.nGeneration) return;
    if (block.ahEventThread[slot]) block.ahEventThread[slot]->Set();
}

// The table of KIND used up on the adapter thread of `side`: install the table built ahead, or
// replay the last one, so that the next frame finds a table of the law in force.
template <class KIND>
void HandOverNext(int flow, int side) {
    typename KIND::Block& block = KIND::BlockAt(flow, side);
    host::MutexLock lock(block.mInstall);
    if (!block.bWanted) return;
    for (int slot = 0; slot < kTableSlots; ++slot) {
        if (block.anSlotState[slot] != SLOT_READY ||
            block.anSlotGeneration[slot] != block.nGeneration) {
            continue;
        }
        if (block.bLawChange) KIND::MarkLawChange(flow, side);
        if (KIND::Install(block.asTable[slot]) != 0) {
            NoteInstalled(block, slot, false);
            KIND::AfterHandOver(flow, side);
            WakeIdleSlot(block, 1 - slot);
            return;
        }
        break;
    }
    const int last = block.nLastInstalled;
    if (!block.bFixedInstalled && last >= 0 && block.anSlotState[last] == SLOT_INSTALLED &&
        block.anSlotGeneration[last] == block.nGeneration &&
        KIND::Install(block.asTable[last]) != 0) {
        // Frames outran the builders: the same values again, while the next table is built.
        NoteInstalled(block, last, true);
        WakeIdleSlot(block, 1 - last);
        return;
    }
    if (block.bLawChange && !block.bFixedInstalled && KIND::ReplayDropped(flow, side)) {
        // Another law was asked for and none of its tables is built yet: the law in use decides
        // on (make-before-break), its table played again, while the new law's tables are built.
        gReplayed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    block.bInstallNow = true;
    WakeIdleSlot(block, 0);
    WakeIdleSlot(block, 1);
}

}  // namespace

void LawTableUsedUp(eLawKind kind, int flow, int side) {
    if (!gHandOver.load(std::memory_order_acquire)) return;
    if (!IsValidFlow(flow) || !IsValidSide(side)) return;
    WithKind(kind, [&](auto k) { HandOverNext<decltype(k)>(flow, side); });
}

namespace {

// New generation: both slots rebuilt, the first built replaces the installed table.
template <class BLOCK>
void RequestBlock(BLOCK& block) {
    host::MutexLock lock(block.mInstall);
    block.nGeneration += 1;
    block.bWanted = true;
    block.bInstallNow = true;
    block.bLawChange = true;
    block.nLastInstalled = -1;
    for (int slot = 0; slot < kTableSlots; ++slot) {
        if (block.anSlotState[slot] != SLOT_BUILDING) block.anSlotState[slot] = SLOT_EMPTY;
        if (block.ahEventThread[slot]) block.ahEventThread[slot]->Set();
    }
}

// The fixed-count loss law is now the flow and side's: nothing built for an earlier law is
// installed, and the table in use decides until FixLostThread installs the fixed one. When it is
// used up first, the generators find no usable law and withdraw it (Generate).
void AwaitFixedBlock(GLOBALLOSTTABLE& block) {
    host::MutexLock lock(block.mInstall);
    block.nGeneration += 1;
    block.bWanted = true;
    block.bInstallNow = false;
    block.nLastInstalled = -1;
    for (int slot = 0; slot < kTableSlots; ++slot) {
        if (block.anSlotState[slot] != SLOT_BUILDING) block.anSlotState[slot] = SLOT_EMPTY;
        if (block.ahEventThread[slot]) block.ahEventThread[slot]->Reset();
    }
}

// Nothing of the current generation may be installed any more.
template <class BLOCK>
void WithdrawLocked(BLOCK& block) REQUIRES(block.mInstall) {
    block.nGeneration += 1;
    block.bWanted = false;
    block.bInstallNow = false;
    block.bLawChange = false;
    block.nLastInstalled = -1;
    for (int slot = 0; slot < kTableSlots; ++slot) {
        if (block.anSlotState[slot] != SLOT_BUILDING) block.anSlotState[slot] = SLOT_EMPTY;
        if (block.ahEventThread[slot]) block.ahEventThread[slot]->Reset();
    }
}

void ClearContentPercent(int flow, int side) {
    host::MutexLock lock(acsPercent[flow][side]);
    for (int t = 0; t < kTableSlots; ++t) {
        sServerPercent* state = apPacketPercent[flow][side][t].load(std::memory_order_acquire);
        if (state != nullptr) *state = sServerPercent{};
    }
}

// Withdraws the flow and side's installed table of KIND, as a law stop does. REQUIRES: not
// under the block's mInstall.
template <class KIND>
void WithdrawInstalled(int flow, int side) {
    auto& block = KIND::BlockAt(flow, side);
    {
        host::MutexLock lock(block.mInstall);
        WithdrawLocked(block);
        // Under mInstall, so that no table of this kind is installed after the stop.
        KIND::StopInstalled(flow, side);
    }
    if (KIND::kKind == LAW_KIND_PACKET) ClearContentPercent(flow, side);
}

// The same, only while `generation` is still the block's (no request came since).
template <class KIND>
void WithdrawIfCurrent(int flow, int side, uint64_t generation) {
    auto& block = KIND::BlockAt(flow, side);
    {
        host::MutexLock lock(block.mInstall);
        if (block.nGeneration != generation) return;
        WithdrawLocked(block);
        KIND::StopInstalled(flow, side);
    }
    if (KIND::kKind == LAW_KIND_PACKET) ClearContentPercent(flow, side);
}

// Whether the running configuration gives the flow and side a usable law of KIND: one the
// generators build tables for.
template <class KIND>
bool UsableInForce(int flow, int side) {
    return KIND::LawUsable(ReadLaw<KIND>(flow, side));
}

// Whether the table installed for the flow and side may be of the law in force: a usable law, or
// the fixed-count loss law, whose table FixLostThread installs on request.
template <class KIND>
bool InstalledMayStay(const ContextSnapshot& context, int flow, int side) {
    const LawInForce in = ReadLawIn<KIND>(context, flow, side);
    if (KIND::LawUsable(in)) return true;
    return KIND::kKind == LAW_KIND_LOSS && in.law != nullptr && in.index >= 1 &&
           in.law->sParam.nLaw == LAW_CONSTANT;
}

// ---- the generator cycle ----

// Gives slot t back without a table.
template <class BLOCK>
void ReleaseSlot(BLOCK& block, int t) EXCLUDES(block.mInstall) {
    {
        host::MutexLock lock(block.mInstall);
        block.anSlotState[t] = SLOT_EMPTY;
        block.anTableUse[t].store(0);
    }
    block.cvSlotFree.notify_all();
}

// One request of the thread of slot t.
template <class KIND>
void Generate(sLawThread& record) {
    const int flow = record.nContext;
    const int side = record.nInterface;
    const int t = record.nTable;
    typename KIND::Block& block = KIND::BlockAt(flow, side);
    uint64_t generation = 0;
    {
        host::MutexLock lock(block.mInstall);
        if (!block.bWanted) return;  // withdrawn since the request
        if (block.anSlotState[t] == SLOT_BUILDING) {
            KIND::TraceBusy(side, t);
            return;
        }
        if (block.anSlotState[t] == SLOT_READY && block.anSlotGeneration[t] == block.nGeneration) {
            return;  // already built ahead for the law in force
        }
        if (block.nLastInstalled == t && !block.bInstallNow) {
            // The table in use was copied from this slot: it stays for a replay until the other
            // slot's table is installed. A late wake-up meant for an earlier round lands here.
            return;
        }
        if (block.nLastInstalled == t) block.nLastInstalled = -1;
        block.anSlotState[t] = SLOT_BUILDING;
        block.anTableUse[t].store(1);
        generation = block.nGeneration;
    }
    // The generation is read before the configuration: a law published after this point bumps
    // the generation, so a table built from an older configuration is discarded below.
    const LawInForce in = ReadLaw<KIND>(flow, side);

    if (!abFlowActive[flow].load()) {
        KIND::TraceInactive(flow, side, t);
        ReleaseSlot(block, t);
        // The flow, once started again, plays its law's file as the file is then. A file law
        // that names no file keeps the values in force, without a log line.
        if (in.law != nullptr && in.index > 0 &&
            ReloadLawValueFile(KIND::kKind, flow, side, in.law->sParam,
                               {.emptyNameReadsNothing = true}) == LawFileReload::kFailed) {
            KIND::TraceReloadFailed(flow, side, in.law->sParam);
        }
        return;
    }
    const int defined = abInterfaceDefined[side].load() ? 1 : 0;
    const int active = anInterfaceActive[side].load();
    if (defined == 0 || active != 1 || !KIND::LawUsable(in)) {
        KIND::TraceRefused(flow, side, defined, active, in);
        KIND::ClearState(record, flow, side);
        ReleaseSlot(block, t);
        // The running configuration gives no usable law of this kind: the installed table, of a
        // law no longer in force, is withdrawn unless a newer request came meanwhile.
        if (!KIND::LawUsable(in)) WithdrawIfCurrent<KIND>(flow, side, generation);
        return;
    }

    // Held only for a file-driven law: a conditional hold the analysis does not follow
    // (mFileOrder guards no member; it orders the builds).
    std::unique_lock<host::Mutex> fileOrder(block.mFileOrder, std::defer_lock);
    if (LawValueFileField(KIND::kKind, in.law->sParam) != nullptr) fileOrder.lock();
    auto& table = block.asTable[t];
    if (!KIND::Fill(in, flow, side, t, generation, record, &table)) {
        ReleaseSlot(block, t);
        return;
    }

    {
        host::MutexLock lock(block.mInstall);
        block.anTableUse[t].store(0);
        if (generation != block.nGeneration || !block.bWanted || !abFlowActive[flow].load()) {
            // A law change, a stop or a flow stop came while the table was built.
            block.anSlotState[t] = SLOT_EMPTY;
        } else {
            block.anSlotGeneration[t] = generation;
            block.anSlotState[t] = SLOT_READY;
            if (block.bInstallNow) {
                KIND::BeforeInstall(flow, side, t, in.law->sParam.nLaw);
                if (block.bLawChange) KIND::MarkLawChange(flow, side);
                const bool installed = KIND::Install(table) != 0;
                KIND::TraceInstalled(flow, side, t, in.law->sParam.nLaw, installed);
                if (installed) {
                    NoteInstalled(block, t, false);
                    WakeIdleSlot(block, 1 - t);
                } else {
                    // Left built in the slot; the next request overwrites it.
                    block.anSlotState[t] = SLOT_EMPTY;
                }
            }
        }
    }
    block.cvSlotFree.notify_all();
}

// Body of the 204 generator threads.
template <class KIND>
void GeneratorThread(sLawThread* record) {
    const int flow = record->nContext;
    const int side = record->nInterface;
    const int t = record->nTable;
    if (KIND::kKind == LAW_KIND_PACKET) {
        sServerPercent* expected = nullptr;
        apPacketPercent[flow][side][t].compare_exchange_strong(expected, &record->sPercent);
    }
    KIND::TraceStarted(flow, side, t);
    host::Event& request = *KIND::BlockAt(flow, side).ahEventThread[t];
    while (true) {
        request.Wait(host::kInfinite);
        if (Stopping()) {
            KIND::TraceExiting(flow, side, t);
            return;
        }
        // Reset before the law is read: a request made during the build sets it again and is
        // served by the next round, so no law change is lost.
        request.Reset();
        if (KIND::kKind == LAW_KIND_LOSS && t == 1) {
            // Table 1 follows table 0 of its flow and side, but never waits for it forever.
            host::Event* sync = ahLostTableSync[flow][side].get();
            const auto until = std::chrono::steady_clock::now() + kLostSyncWait;
            while (!Stopping() && sync->Wait(kLostSyncStepMs) != host::kWaitObject0 &&
                   std::chrono::steady_clock::now() < until) {
            }
            if (Stopping()) continue;
        }
        Generate<KIND>(*record);
    }
}

void FixLostThread(int flow, int side, int table) {
    const int b = BlockIndex(flow, side);
    GLOBALLOSTTABLE& block = asGlobalLostTable[b];
    const LawInForce in = ReadLaw<LossKind>(flow, side);
    const bool usable =
        abFlowActive[flow].load() && in.law != nullptr && in.law->sParam.nLaw == LAW_CONSTANT;
    if (usable) {
        uint64_t generation = 0;
        bool claimed = false;
        {
            host::MutexLock lock(block.mInstall);
            block.cvSlotFree.wait(lock, [&]() REQUIRES(block.mInstall) {
                return block.anSlotState[0] != SLOT_BUILDING || Stopping();
            });
            if (!Stopping()) {
                // The fixed law is now the one in force: nothing built before it is installed.
                block.nGeneration += 1;
                block.bWanted = true;
                block.nLastInstalled = -1;
                if (block.anSlotState[1] != SLOT_BUILDING) block.anSlotState[1] = SLOT_EMPTY;
                block.anSlotState[0] = SLOT_BUILDING;
                block.anTableUse[0].store(1);
                generation = block.nGeneration;
                claimed = true;
            }
        }
        if (claimed) {
            LOSTTABLE& slot = block.asTable[0];
            StartLostTable(in.law, flow, side, &slot);
            BuildFixedLostTable(in.law->sParam.u.tFixe.uNbPaquet, flow, side, &slot);
            {
                host::MutexLock lock(block.mInstall);
                block.anSlotState[0] = SLOT_EMPTY;
                block.anTableUse[0].store(0);
                if (generation == block.nGeneration && block.bWanted) {
                    // Replaces the law's table in use between two frames.
                    LossKind::MarkLawChange(flow, side);
                    if (LossKind::Install(slot) == 0) {
                        AddLogLine("fSetLost: Failed to load table of value");
                    } else {
                        NoteInstalled(block, 0, false);
                        block.anSlotState[0] = SLOT_EMPTY;
                        block.nLastInstalled = -1;
                        block.bFixedInstalled = true;
                    }
                }
            }
            block.cvSlotFree.notify_all();
            TRACE_IF(TRACE_FLOW, "End Of Fix law Ctxt %d Intf %d table %d", flow + 1, side, table);
        }
    }
    ahFixLostDone[flow][side]->Set();
}

template <class BLOCK>
bool MakeBlockEvents(BLOCK& block) {
    using host::Event;
    for (int t = 0; t < kTableSlots; ++t) {
        if (!block.ahEventDriver[t])
            block.ahEventDriver[t] = Event::Create(Event::ResetMode::Manual, true);
        if (!block.ahEventThread[t])
            block.ahEventThread[t] = Event::Create(Event::ResetMode::Manual);
        if (!block.ahEventDriver[t] || !block.ahEventThread[t]) return false;
    }
    if (!block.hEventAppli) block.hEventAppli = Event::Create(Event::ResetMode::Manual, true);
    return block.hEventAppli != nullptr;
}

bool MakeEvents() {
    using host::Event;
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        for (int side = 0; side < kSideCount; ++side) {
            const int b = BlockIndex(flow, side);
            if (!MakeBlockEvents(asGlobalLostTable[b]) || !MakeBlockEvents(asGlobalDelayTable[b]) ||
                !MakeBlockEvents(asGlobalPacketContentTable[b])) {
                return false;
            }
            if (!ahLostTableSync[flow][side]) {
                ahLostTableSync[flow][side] = Event::Create(Event::ResetMode::Manual);
            }
            if (!ahFixLostDone[flow][side]) {
                ahFixLostDone[flow][side] = Event::Create(Event::ResetMode::Manual);
            }
            if (!ahLostTableSync[flow][side] || !ahFixLostDone[flow][side]) return false;
        }
    }
    return true;
}

template <class BLOCK>
void FillRecord(sLawThread& record, BLOCK& block, int flow, int side, int t) {
    record = sLawThread{};
    record.nContext = flow;
    record.nInterface = side;
    record.nTable = t;
    record.hEventDriver = static_cast<int>(block.ahEventDriver[t]->Handle());
    record.hEventAppli = static_cast<int>(block.hEventAppli->Handle());
    record.hEventThread = static_cast<int>(block.ahEventThread[t]->Handle());
    record.hEventLawSet = 0;  // no law-set event: nobody waits for one
    record.bThreadCreated = true;
}

void JoinAll() REQUIRES(gLifecycle) {
    for (std::thread& thread : gThreads) {
        if (thread.joinable()) thread.join();
    }
    gThreads.clear();
    host::MutexLock lock(gFixLock);
    for (auto& perFlow : gFixThreads) {
        for (std::thread& thread : perFlow) {
            if (thread.joinable()) thread.join();
        }
    }
}

template <class BLOCK>
void WakeBlock(BLOCK& block) {
    for (int t = 0; t < kTableSlots; ++t) {
        if (block.ahEventThread[t]) block.ahEventThread[t]->Set();
    }
    { host::MutexLock lock(block.mInstall); }
    block.cvSlotFree.notify_all();
}

void WakeEveryone() {
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        for (int side = 0; side < kSideCount; ++side) {
            ForEachKindBlock(flow, side, [](auto& block) { WakeBlock(block); });
            if (ahLostTableSync[flow][side]) ahLostTableSync[flow][side]->Set();
        }
    }
}

template <class BLOCK>
void ForgetBlock(BLOCK& block) {
    host::MutexLock lock(block.mInstall);
    WithdrawLocked(block);
    block.bFixedInstalled = false;
    for (int t = 0; t < kTableSlots; ++t) {
        block.anSlotState[t] = SLOT_EMPTY;
        block.anTableUse[t].store(0);
    }
}

}  // namespace

bool StartLawThreads() {
    host::MutexLock lifecycle(gLifecycle);
    if (gRunning.load()) return true;
    if (!MakeEvents()) {
        WriteTrace(TRACE_GENERAL, "StartLawThreads: cannot create the generator events");
        return false;
    }
    gStopping.store(false, std::memory_order_release);
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        for (int side = 0; side < kSideCount; ++side) {
            const int b = BlockIndex(flow, side);
            for (int t = 0; t < kTableSlots; ++t) {
                FillRecord(asLawThread[flow][side][2 * LAW_KIND_LOSS + t], asGlobalLostTable[b],
                           flow, side, t);
                FillRecord(asLawThread[flow][side][2 * LAW_KIND_DELAY + t], asGlobalDelayTable[b],
                           flow, side, t);
                FillRecord(asLawThread[flow][side][2 * LAW_KIND_PACKET + t],
                           asGlobalPacketContentTable[b], flow, side, t);
                apPacketPercent[flow][side][t].store(nullptr);
            }
        }
    }
    gHandOver.store(true, std::memory_order_release);
    try {
        gThreads.reserve(kLawThreadCount);
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            for (int side = 0; side < kSideCount; ++side) {
                for (int t = 0; t < kTableSlots; ++t) {
                    sLawThread* records = asLawThread[flow][side];
                    gThreads.emplace_back(GeneratorThread<LossKind>,
                                          &records[2 * LAW_KIND_LOSS + t]);
                    gThreads.emplace_back(GeneratorThread<DelayKind>,
                                          &records[2 * LAW_KIND_DELAY + t]);
                    gThreads.emplace_back(GeneratorThread<ContentKind>,
                                          &records[2 * LAW_KIND_PACKET + t]);
                }
            }
        }
    } catch (const std::system_error& error) {
        WriteTrace(TRACE_GENERAL, "StartLawThreads: cannot start a generator thread (%s)",
                   error.what());
        gStopping.store(true, std::memory_order_release);
        WakeEveryone();
        JoinAll();
        gHandOver.store(false, std::memory_order_release);
        gStopping.store(false, std::memory_order_release);
        return false;
    }
    gRunning.store(true);
    return true;
}

void StopLawThreads() {
    host::MutexLock lifecycle(gLifecycle);
    gStopping.store(true, std::memory_order_release);
    bStopThreads.store(1);
    WakeEveryone();
    JoinAll();
    gHandOver.store(false, std::memory_order_release);
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        for (int side = 0; side < kSideCount; ++side) {
            ForEachKindBlock(flow, side, [](auto& block) { ForgetBlock(block); });
            asServerPercent[flow][side] = sServerPercent{};
            for (int t = 0; t < kTableSlots; ++t) apPacketPercent[flow][side][t].store(nullptr);
            if (ahLostTableSync[flow][side]) ahLostTableSync[flow][side]->Reset();
        }
    }
    // The threads are gone: the flag is back to its start-up value so that they can start again.
    bStopThreads.store(0);
    gStopping.store(false, std::memory_order_release);
    gRunning.store(false);
}

bool LawThreadsRunning() {
    return gRunning.load();
}

void RequestLawTables(int flow, int side, int kind) {
    if (!IsValidFlow(flow) || !IsValidSide(side)) return;
    WithKind(kind, [&](auto k) {
        using KIND = decltype(k);
        if (UsableInForce<KIND>(flow, side)) {
            RequestBlock(KIND::BlockAt(flow, side));
        } else {
            WithdrawInstalled<KIND>(flow, side);
        }
    });
}

void RequestAllFlowTables(int flow) {
    if (!IsValidFlow(flow)) return;
    for (int side = 0; side < kSideCount; ++side) {
        for (int kind = 0; kind < kLawKindCount; ++kind) RequestLawTables(flow, side, kind);
    }
}

void ChangeLawTables(int flow, int side, int kind) {
    if (!IsValidFlow(flow) || !IsValidSide(side)) return;
    if (kind == LAW_KIND_LOSS) {
        const ContextSnapshot context = sGlobalContext.Load();
        if (!LossKind::LawUsable(ReadLawIn<LossKind>(context, flow, side)) &&
            InstalledMayStay<LossKind>(context, flow, side)) {
            AwaitFixedBlock(LossKind::BlockAt(flow, side));
            return;
        }
    }
    RequestLawTables(flow, side, kind);
}

void ChangeAllFlowTables(int flow) {
    if (!IsValidFlow(flow)) return;
    for (int side = 0; side < kSideCount; ++side) {
        for (int kind = 0; kind < kLawKindCount; ++kind) ChangeLawTables(flow, side, kind);
    }
}

void WithdrawLawTables(int flow, int side, int kind) {
    if (!IsValidFlow(flow) || !IsValidSide(side)) return;
    WithKind(kind, [&](auto k) { WithdrawInstalled<decltype(k)>(flow, side); });
}

void WithdrawUnusableLawTables(int flow) {
    if (!IsValidFlow(flow)) return;
    const ContextSnapshot context = sGlobalContext.Load();
    for (int side = 0; side < kSideCount; ++side) {
        for (int kind = 0; kind < kLawKindCount; ++kind) {
            if (!LawDecides(context, flow, side, kind)) WithdrawLawTables(flow, side, kind);
        }
    }
}

bool LawDecides(const ContextSnapshot& context, int flow, int side, int kind) {
    if (context == nullptr || !IsValidFlow(flow) || !IsValidSide(side)) return false;
    bool decides = false;
    WithKind(kind, [&](auto k) { decides = InstalledMayStay<decltype(k)>(context, flow, side); });
    return decides;
}

void ResetFlowLawState(int flow) {
    if (!IsValidFlow(flow)) return;
    for (int side = 0; side < kSideCount; ++side) {
        ForEachKindBlock(flow, side, [](auto& block) {
            host::MutexLock lock(block.mInstall);
            WithdrawLocked(block);
        });
        {
            host::MutexLock lock(acsPercent[flow][side]);
            asServerPercent[flow][side] = sServerPercent{};
        }
        if (ahLostTableSync[flow][side]) ahLostTableSync[flow][side]->Reset();
        ClearContentPercent(flow, side);
    }
}

bool StartFixLostThread(int flow, int side, int table) {
    if (!IsValidFlow(flow) || !IsValidSide(side) || table < 0 || table >= kTableSlots) {
        return false;
    }
    host::MutexLock lifecycle(gLifecycle);
    if (!gRunning.load() || !ahFixLostDone[flow][side]) return false;
    host::MutexLock lock(gFixLock);
    std::thread& slot = gFixThreads[flow][side];
    // The previous one of this flow and side has set its done event or is about to: it is short.
    if (slot.joinable()) slot.join();
    ahFixLostDone[flow][side]->Reset();
    try {
        slot = std::thread(FixLostThread, flow, side, table);
    } catch (const std::system_error&) {
        WriteTrace(TRACE_GENERAL, "FixLostThread Ctxt %d Intf %d cannot be started", flow, side);
        ahFixLostDone[flow][side]->Set();
        return false;
    }
    return true;
}

uint64_t LawTablesInstalled() {
    return gInstalled.load(std::memory_order_relaxed);
}

uint64_t LawTablesReplayed() {
    return gReplayed.load(std::memory_order_relaxed);
}
