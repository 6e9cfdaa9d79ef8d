#include "engine/LawThreads.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/EngineEvents.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowTrace.h"
#include "engine/GlobalContext.h"
#include "engine/LawTables.h"
#include "engine/LawValueFiles.h"
#include "engine/Random.h"
#include "platform/Trace.h"

GLOBALLOSTTABLE asGlobalLostTable[NB_FLOW * kSideCount];
GLOBALDELAYTABLE asGlobalDelayTable[NB_FLOW * kSideCount];
GLOBALPACKETCONTENTTABLE asGlobalPacketContentTable[NB_FLOW * kSideCount];
sLawThread asLawThread[NB_FLOW][kSideCount][kLawThreadsPerSide];
sServerPercent asServerPercent[NB_FLOW][kSideCount];
std::mutex acsPercent[NB_FLOW][kSideCount];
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

// Start and stop of the thread set; guards gThreads and gRunning.
std::mutex gLifecycle;
std::vector<std::thread> gThreads;
std::atomic<bool> gRunning{false};

// FixLostThread per flow and side; guarded by gFixLock.
std::mutex gFixLock;
std::thread gFixThreads[NB_FLOW][kSideCount];

// A short tag of the calling thread for the trace lines.
unsigned ThreadTag() {
    return static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

bool Stopping() {
    return gStopping.load(std::memory_order_acquire) || bStopThreads.load() == 1;
}

int BlockIndex(int flow, int side) {
    return flow * kSideCount + side;
}

bool ValidKind(int kind) {
    return kind >= LAW_KIND_LOSS && kind <= LAW_KIND_PACKET;
}

// Calls f on the generator block of law `kind` for the flow and side; nothing for another kind.
template <class F>
void WithKindBlock(int kind, int flow, int side, F&& f) {
    const int b = BlockIndex(flow, side);
    switch (kind) {
        case LAW_KIND_LOSS:
            f(asGlobalLostTable[b]);
            break;
        case LAW_KIND_DELAY:
            f(asGlobalDelayTable[b]);
            break;
        case LAW_KIND_PACKET:
            f(asGlobalPacketContentTable[b]);
            break;
        default:
            break;
    }
}

// Calls f on the three generator blocks (loss, delay, content) of the flow and side.
template <class F>
void ForEachKindBlock(int flow, int side, F&& f) {
    for (int kind = LAW_KIND_LOSS; kind <= LAW_KIND_PACKET; ++kind)
        WithKindBlock(kind, flow, side, f);
}

// ---- per-kind traits ----

int Install(LOSTTABLE& table) {
    return InstallTable(
        table, LAW_KIND_LOSS, [&](EthernetBridge& bridge) { return bridge.fSetLost(&table); },
        [&] { return InstallLostTable(table); });
}
int Install(DELAYTABLE& table) {
    return InstallTable(
        table, LAW_KIND_DELAY, [&](EthernetBridge& bridge) { return bridge.fSetDelay(&table); },
        [&] { return InstallDelayTable(table); });
}
int Install(PACKETCONTENTTABLE& table) {
    return InstallTable(
        table, LAW_KIND_PACKET,
        [&](EthernetBridge& bridge) { return bridge.fSetPacketContent(&table); },
        [&] { return InstallPacketContentTable(table); });
}

void StopInstalled(int kind, int flow, int side) {
    switch (kind) {
        case LAW_KIND_LOSS:
            StopLostTable(flow, side);
            break;
        case LAW_KIND_DELAY:
            StopDelayTable(flow, side);
            break;
        default:
            asPacketContentTable[flow][side].RequestStop(true);
            break;
    }
}

template <class BLOCK>
void NoteInstalled(BLOCK& block, int slot, bool replay) {
    block.nLastInstalled = slot;
    block.anSlotState[slot] = SLOT_INSTALLED;
    block.bInstallNow = false;
    block.bFixedInstalled = false;
    gInstalled.fetch_add(1, std::memory_order_relaxed);
    if (replay) gReplayed.fetch_add(1, std::memory_order_relaxed);
}

// Wakes the thread of `slot` unless it is building or holds a table of the current generation.
// REQUIRES: block.mInstall held.
template <class BLOCK>
void WakeIdleSlot(BLOCK& block, int slot) {
    const eSlotState state = block.anSlotState[slot];
    if (state == SLOT_BUILDING) return;
    if (state == SLOT_READY && block.anSlotGeneration[slot] == block.nGeneration) return;
    if (block.ahEventThread[slot]) block.ahEventThread[slot]->Set();
}

// The table of `kind` used up on the adapter thread of `side`: install the table built ahead, or
// replay the last one, so that the next frame finds a table of the law in force.
template <class BLOCK>
void HandOverNext(BLOCK& block, int kind, int flow, int side) {
    std::lock_guard<std::mutex> lock(block.mInstall);
    if (!block.bWanted) return;
    for (int slot = 0; slot < kTableSlots; ++slot) {
        if (block.anSlotState[slot] != SLOT_READY ||
            block.anSlotGeneration[slot] != block.nGeneration) {
            continue;
        }
        if (Install(block.asTable[slot]) != 0) {
            NoteInstalled(block, slot, false);
            if (kind == LAW_KIND_LOSS) {
                host::Event* sync = ahLostTableSync[flow][side].get();
                if (sync != nullptr && !sync->IsSet()) sync->Set();
            }
            WakeIdleSlot(block, 1 - slot);
            return;
        }
        break;
    }
    const int last = block.nLastInstalled;
    if (!block.bFixedInstalled && last >= 0 && block.anSlotState[last] == SLOT_INSTALLED &&
        block.anSlotGeneration[last] == block.nGeneration && Install(block.asTable[last]) != 0) {
        // Frames outran the builders: the same values again, while the next table is built.
        NoteInstalled(block, last, true);
        WakeIdleSlot(block, 1 - last);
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
    WithKindBlock(kind, flow, side, [&](auto& block) { HandOverNext(block, kind, flow, side); });
}

namespace {

// New generation: both slots rebuilt, the first built replaces the installed table.
template <class BLOCK>
void RequestBlock(BLOCK& block) {
    std::lock_guard<std::mutex> lock(block.mInstall);
    block.nGeneration += 1;
    block.bWanted = true;
    block.bInstallNow = true;
    block.nLastInstalled = -1;
    for (int slot = 0; slot < kTableSlots; ++slot) {
        if (block.anSlotState[slot] != SLOT_BUILDING) block.anSlotState[slot] = SLOT_EMPTY;
        if (block.ahEventThread[slot]) block.ahEventThread[slot]->Set();
    }
}

// Nothing of the current generation may be installed any more.
// REQUIRES: block.mInstall held.
template <class BLOCK>
void WithdrawLocked(BLOCK& block) {
    block.nGeneration += 1;
    block.bWanted = false;
    block.bInstallNow = false;
    block.nLastInstalled = -1;
    for (int slot = 0; slot < kTableSlots; ++slot) {
        if (block.anSlotState[slot] != SLOT_BUILDING) block.anSlotState[slot] = SLOT_EMPTY;
        if (block.ahEventThread[slot]) block.ahEventThread[slot]->Reset();
    }
}

void ClearContentPercent(int flow, int side) {
    std::lock_guard<std::mutex> lock(acsPercent[flow][side]);
    for (int t = 0; t < kTableSlots; ++t) {
        sServerPercent* state = apPacketPercent[flow][side][t].load(std::memory_order_acquire);
        if (state != nullptr) *state = sServerPercent{};
    }
}

// ---- the generator cycle ----

// What a thread learnt from the configuration for its flow, side and kind.
struct LawInForce {
    ContextSnapshot context;
    int index = -1;                 // index in the kind's law list, or -1
    const sLawList* law = nullptr;  // null when the index is outside the list
};

LawInForce ReadLaw(int kind, int flow, int side) {
    LawInForce in;
    in.context = sGlobalContext.Load();
    const sContext& c = *in.context;
    const sLawList* list = nullptr;
    switch (kind) {
        case LAW_KIND_LOSS:
            in.index = c.anLawPerte[flow][side];
            list = c.sLawListPerte;
            break;
        case LAW_KIND_DELAY:
            in.index = c.anLawRetard[flow][side];
            list = c.sLawListRetard;
            break;
        default:
            in.index = c.anLawPacket[flow][side];
            list = c.sLawListPacket;
            break;
    }
    constexpr int kListSize = static_cast<int>(std::extent_v<decltype(sContext::sLawListPerte)>);
    if (in.index >= 0 && in.index < kListSize) in.law = &list[in.index];
    return in;
}

const char* KindName(int kind) {
    switch (kind) {
        case LAW_KIND_LOSS:
            return "LostThread";
        case LAW_KIND_DELAY:
            return "DelayThread";
        default:
            return "PacketContentThread";
    }
}

// An inactive flow reloads its law's value file so that its next start reads it fresh.
void ReloadValueFile(int kind, int flow, int side, const LawInForce& in) {
    if (in.law == nullptr || in.index <= 0) return;
    const sLawParameters& p = in.law->sParam;
    char name[sizeof(p.u.tFile.acFileName) + 1] = {};
    if (kind == LAW_KIND_DELAY) {
        switch (p.nLaw) {
            case LAW_FILE:
            case LAW_CONSTANT_FILE:
            case LAW_CONSTANT_FILE_THROUGHPUT_DURATION:
            case LAW_FILE_THROUGHPUT_DELAY_DURATION:
                std::memcpy(name, p.u.tFile.acFileName, sizeof(p.u.tFile.acFileName));
                break;
            case LAW_ROUTER_FILE:
                // Law 7 names its file in its throughput parameters.
                std::memcpy(name, p.u.tThroughput.acFileName, sizeof(p.u.tThroughput.acFileName));
                break;
            default:
                return;
        }
        if (name[0] != '\0' && !LoadDelayLawFile(flow, side, name, 0)) {
            TRACE_IF(TRACE_GENERAL, "Delay law type %d #%d '%s' err %d", p.nLaw, side, name, 0);
        }
        return;
    }
    if (kind != LAW_KIND_LOSS) return;
    bool ok = true;
    if (p.nLaw == LAW_FILE) {
        std::memcpy(name, p.u.tFile.acFileName, sizeof(p.u.tFile.acFileName));
        if (name[0] != '\0') ok = LoadLostLawFile(flow, side, name, p.u.tFile.dPartieFixe, false);
    } else if (p.nLaw == LAW_FILE_PERCENTAGE_DURATION) {
        std::memcpy(name, p.u.tPercentDurationFile.acFileName,
                    sizeof(p.u.tPercentDurationFile.acFileName));
        if (name[0] != '\0') ok = LoadLostLawFile(flow, side, name, 0, true);
    }
    if (!ok) {
        TRACE_IF(TRACE_GENERAL,
                 "LostLawThread RESET Values from file failed Ctxt %d Intf %d nLaw %d Type %d",
                 flow, side, p.nLaw, p.nLawType);
    }
}

int32_t RandomStart(int32_t count) {
    return theRandom.NextInRange(0, count - 1);
}

// Loss law 10: one duration item per (percentage, duration) pair of the loss file.
bool BuildLostFromPairs(const sLawList& law, int flow, int side, LOSTTABLE* table) {
    table->nMode = LOST_DURATION;
    table->nNumberOfItems = 0;
    table->nCount = kLostTableValues;
    TRACE_IF(TRACE_FLOW, "%% loss and duration from file Ctxt %d Interface %d", flow, side);
    sServerPercent state{};
    const bool any = WithLostFileValues(flow, side, [&](const int32_t* values, int32_t count) {
        for (int32_t i = 0; i + 1 < count && table->nNumberOfItems < kLostItems; i += 2) {
            LOSTITEM& item = table->aItem[table->nNumberOfItems];
            BuildDurationItem(law.sParam, static_cast<double>(static_cast<uint32_t>(values[i])),
                              values[i + 1], &state, &item);
            table->nNumberOfItems += 1;
        }
    });
    if (!any) TRACE_IF(TRACE_GENERAL, "CopyLostLawFile WITHOUT value");
    return table->nNumberOfItems > 0;
}

void CopyName(char (&dst)[40], const char (&src)[40]) {
    std::memset(dst, 0, sizeof(dst));
    std::memcpy(dst, src, strnlen(src, sizeof(src) - 1));
}

// Fills a loss slot. The percentage state restarts with each new law generation so that a law
// change never finishes the old law's range.
bool FillLost(const sLawList& law, int flow, int side, uint64_t generation, LOSTTABLE* table) {
    static uint64_t lastGeneration[NB_FLOW][kSideCount];  // guarded by acsPercent[flow][side]
    const sLawParameters& p = law.sParam;
    if (p.nLaw == LAW_FILE) {
        CopyName(table->szLawName, law.Identification);
        table->nContext = flow;
        table->nInterface = side;
        table->nMode = LOST_STANDARD;
        table->nCount = kLostTableValues;
        table->nThreshold = LawValueToInt(p.u.tFile.dPartieFixe);
        table->nBurstLevel = 0;
        table->nBurstDepth = 0;
        table->nNumberOfItems = 0;
        TRACE_IF(TRACE_FLOW, "Loss from file Ctxt %d Interface %d", flow, side);
        if (!CopyLostLawFile(table->anValue, flow, side)) {
            TRACE_IF(TRACE_GENERAL, "LostLawThread Ctxt %d Interface %d CAN'T GET FILE DATA", flow,
                     side);
            return false;
        }
        return true;
    }
    if (p.nLaw == LAW_FILE_PERCENTAGE_DURATION) {
        CopyName(table->szLawName, law.Identification);
        table->nContext = flow;
        table->nInterface = side;
        table->nThreshold = 1;
        table->nBurstLevel = 0;
        table->nBurstDepth = 0;
        return BuildLostFromPairs(law, flow, side, table);
    }
    std::lock_guard<std::mutex> lock(acsPercent[flow][side]);
    if (lastGeneration[flow][side] != generation) {
        asServerPercent[flow][side] = sServerPercent{};
        lastGeneration[flow][side] = generation;
    }
    table->nNumberOfItems = 0;
    return BuildLostTable(law, flow, side, &asServerPercent[flow][side], table);
}

bool FillDelay(const sLawList& law, int flow, int side, DELAYTABLE* table) {
    const sLawParameters& p = law.sParam;
    BuildDelayTable(law, flow, side, table);
    const bool randomStart = p.u.tMOS.dMOS == 1.0;
    switch (p.nLaw) {
        case LAW_FILE:
            CopyDelayLawFile(table->anValue, flow, side, 0, randomStart ? RandomStart : nullptr);
            break;
        case LAW_CONSTANT_FILE:
            CopyDelayLawFile(table->anValue, flow, side, LawValueToInt(p.u.tFile.dPartieFixe),
                             randomStart ? RandomStart : nullptr);
            break;
        case LAW_ROUTER_FILE:
            CopyDelayLawFile(table->anValue, flow, side, 0);
            break;
        case LAW_CONSTANT_FILE_THROUGHPUT_DURATION:
            TRACE_IF(TRACE_FLOW, "DelayThread (Througput+Time file) Ctxt %d Intf %d Constant %d",
                     flow, side, table->nConstantDelay);
            CopyDelayLawFile(table->anValue, flow, side, 0, nullptr, 2);
            break;
        case LAW_FILE_THROUGHPUT_DELAY_DURATION:
            CopyDelayLawFile(table->anValue, flow, side, 0, nullptr, 3);
            break;
        default:
            break;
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
    std::lock_guard<std::mutex> lock(acsPercent[flow][side]);
    if (lastGeneration[flow][side][t] != generation) {
        *state = sServerPercent{};
        lastGeneration[flow][side][t] = generation;
    }
    return BuildContentTable(law, context.sParamImpairment[index], flow, side, state, table);
}

template <class BLOCK>
BLOCK& BlockOf(int flow, int side);
template <>
GLOBALLOSTTABLE& BlockOf<GLOBALLOSTTABLE>(int flow, int side) {
    return asGlobalLostTable[BlockIndex(flow, side)];
}
template <>
GLOBALDELAYTABLE& BlockOf<GLOBALDELAYTABLE>(int flow, int side) {
    return asGlobalDelayTable[BlockIndex(flow, side)];
}
template <>
GLOBALPACKETCONTENTTABLE& BlockOf<GLOBALPACKETCONTENTTABLE>(int flow, int side) {
    return asGlobalPacketContentTable[BlockIndex(flow, side)];
}

// Gives slot t back without a table. REQUIRES: block.mInstall not held.
template <class BLOCK>
void ReleaseSlot(BLOCK& block, int t) {
    {
        std::lock_guard<std::mutex> lock(block.mInstall);
        block.anSlotState[t] = SLOT_EMPTY;
        block.anTableUse[t].store(0);
    }
    block.cvSlotFree.notify_all();
}

void TraceSlotBusy(int kind, int side, int t) {
    switch (kind) {
        case LAW_KIND_LOSS:
            TRACE_IF(TRACE_GENERAL, "LostLawThread asGlobalLostTable[%d].anTableUse[%d] NOT EMPTY",
                     side, t);
            break;
        case LAW_KIND_DELAY:
            TRACE_IF(TRACE_GENERAL, "DelayThread x%x Table NOT EMPTY (%d)", ThreadTag(), t);
            break;
        default:
            TRACE_IF(TRACE_GENERAL,
                     "PacketContentThread asGlobalLostTable[%d].anTableUse[%d] NOT EMPTY", side, t);
            break;
    }
}

void TraceRefused(int kind, int flow, int side, const LawInForce& in) {
    const int defined = abInterfaceDefined[side].load() ? 1 : 0;
    const int active = anInterfaceActive[side].load();
    const int law = in.law != nullptr ? in.law->sParam.nLaw : -1;
    const int type = in.law != nullptr ? in.law->sParam.nLawType : -1;
    switch (kind) {
        case LAW_KIND_LOSS:
            TRACE_IF(TRACE_GENERAL,
                     "LostLawThread x%x RESET Ctxt %d Intf %d Def %d Act %d nLaw %d Type %d",
                     ThreadTag(), flow, side, defined, active, law, type);
            break;
        case LAW_KIND_DELAY:
            TRACE_IF(
                TRACE_GENERAL,
                "DelayThread x%x RESET (INVALID STATE Ctxt %d Ift %d def %d active %d #Law %d)",
                ThreadTag(), flow, side, defined, active, in.index);
            break;
        default:
            TRACE_IF(TRACE_GENERAL,
                     "PacketContentThread x%x RESET Ctxt %d Intf %d Def %d Act %d nLaw %d Type %d",
                     ThreadTag(), flow, side, defined, active, law, type);
            break;
    }
}

void TraceInstall(int kind, int flow, int side, int t, int law, bool installed) {
    switch (kind) {
        case LAW_KIND_LOSS:
            if (installed) {
                TRACE_IF(TRACE_GENERAL,
                         "Driver -> LostLawThread OK (Ctxt %d/Intf %d/Table %d, type %d)", flow,
                         side, t, law);
            } else {
                TRACE_IF(TRACE_GENERAL, "LostLawThread Failed to load loss table (SET_LOSS)");
            }
            break;
        case LAW_KIND_DELAY:
            if (installed) {
                TRACE_IF(TRACE_FLOW, "DelayThread OK (Ctxt %d/Intf %d/Table %d)", flow, side, t);
            } else {
                TRACE_IF(TRACE_GENERAL,
                         "DelayThread Failed to load delay table Ctxt %d Ift %d Err x%x", flow,
                         side, static_cast<unsigned>(errno));
            }
            break;
        default:
            if (installed) {
                TRACE_IF(TRACE_FLOW, "PacketContentThread OK (Ctxt %d/Intf %d/Table %d)", flow,
                         side, t);
            } else {
                TRACE_IF(TRACE_GENERAL, "PacketContentThread Failed to load loss table (SET_LOSS)");
            }
            break;
    }
}

// The law's own trace line, before its table is filled.
void TraceLawFill(int kind, const sLawParameters& p, int flow, int side, int t) {
    const su& u = p.u;
    if (kind == LAW_KIND_PACKET) {
        switch (p.nLaw) {
            case LAW_PERCENTAGE:
                TRACE_IF(TRACE_FLOW, "Percent Ctxt %d Interface %d %f%%", flow, side, u.tPercent.d);
                break;
            case LAW_ONE_OUT_OF_N:
                TRACE_IF(TRACE_FLOW, "1/N Ctxt %d Interface %d 1/%f", flow, side, u.tPercent.d);
                break;
            default:
                TRACE_IF(TRACE_FLOW, "Packet Law %d Ctxt %d Interface %d", p.nLaw, flow, side);
                break;
        }
        return;
    }
    if (kind != LAW_KIND_LOSS) return;
    switch (p.nLaw) {
        case LAW_UNIFORM:
            TRACE_IF(TRACE_FLOW, "Loss Uniform Ctxt %d Interface %d", flow, side);
            break;
        case LAW_BURST_UNIFORM:
            TRACE_IF(TRACE_FLOW, "Loss Unif. Correlated Ctxt %d Interface %d", flow, side);
            break;
        case LAW_PERCENTAGE:
            TRACE_IF(TRACE_FLOW, "Percent Thread Id x%x Ctxt %d Interface %d table %d %f%%",
                     ThreadTag(), flow, side, t, u.tPercent.d);
            break;
        case LAW_PERCENTAGE_DURATION:
            TRACE_IF(TRACE_FLOW, "Loss percent + duration %d values Ctxt %d Interface %d",
                     u.tPercentDuration.nNumberOfItems, flow, side);
            break;
        case LAW_ONE_OUT_OF_N:
            TRACE_IF(TRACE_FLOW, "ThreadID x%x 1/N table %d Ctxt %d Interface %d 1/%f", ThreadTag(),
                     t, flow, side, u.tPercent.d);
            break;
        case LAW_DUPLICATION_UNIFORM:
            TRACE_IF(TRACE_FLOW, "Loss Unif. duplicated Ctxt %d Interface %d", flow, side);
            break;
        case LAW_DUPLICATION_PERCENTAGE:
            TRACE_IF(TRACE_FLOW, "Percent Ctxt %d Interface %d %f%%", flow, side, u.tPercent.d);
            break;
        case LAW_DUPLICATION_ONE_OUT_OF_M:
            TRACE_IF(TRACE_FLOW, "1/M Ctxt %d Interface %d 1/%f", flow, side, u.tPercent.d);
            break;
        case LAW_LOSS_N_THEN_DUPLICATE_M:
            TRACE_IF(TRACE_FLOW, "Loss 1/%d Dup 1/%d Ctxt %d Interface %d",
                     static_cast<int>(u.tPercent.n), static_cast<int>(u.tPercent.d), flow, side);
            break;
        default:
            break;
    }
}

// One request of the thread of slot t.
template <class BLOCK>
void Generate(BLOCK& block, sLawThread& record, int kind) {
    const int flow = record.nContext;
    const int side = record.nInterface;
    const int t = record.nTable;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(block.mInstall);
        if (!block.bWanted) return;  // withdrawn since the request
        if (block.anSlotState[t] == SLOT_BUILDING) {
            TraceSlotBusy(kind, side, t);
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
    const LawInForce in = ReadLaw(kind, flow, side);
    const char* name = KindName(kind);

    if (!abFlowActive[flow].load()) {
        TRACE_IF(kind == LAW_KIND_PACKET ? TRACE_CALL : TRACE_GENERAL,
                 "%s x%x Context %d Interface %d table %d INACTIVE", name, ThreadTag(), flow, side,
                 t);
        ReleaseSlot(block, t);
        ReloadValueFile(kind, flow, side, in);
        return;
    }
    const bool sideUsable = abInterfaceDefined[side].load() && anInterfaceActive[side].load() == 1;
    bool lawUsable = in.law != nullptr;
    if (lawUsable && kind != LAW_KIND_DELAY) lawUsable = in.law->sParam.nLaw > 0;
    if (lawUsable && kind == LAW_KIND_DELAY) lawUsable = in.index >= 1;
    if (!sideUsable || !lawUsable) {
        TraceRefused(kind, flow, side, in);
        if (kind == LAW_KIND_LOSS) {
            std::lock_guard<std::mutex> lock(acsPercent[flow][side]);
            asServerPercent[flow][side] = sServerPercent{};
        } else if (kind == LAW_KIND_PACKET) {
            std::lock_guard<std::mutex> lock(acsPercent[flow][side]);
            record.sPercent = sServerPercent{};
        }
        ReleaseSlot(block, t);
        return;
    }

    auto& table = block.asTable[t];
    bool built = false;
    if constexpr (std::is_same_v<BLOCK, GLOBALLOSTTABLE>) {
        TRACE_IF(TRACE_FLOW, "LostThread x%x (Generate values) Ctxt %d Intf %d Table %d Law %d",
                 ThreadTag(), flow, side, t, in.index);
        TraceLawFill(kind, in.law->sParam, flow, side, t);
        built = FillLost(*in.law, flow, side, generation, &table);
    } else if constexpr (std::is_same_v<BLOCK, GLOBALDELAYTABLE>) {
        TRACE_IF(TRACE_GENERAL,
                 "DelayThread x%x (Generate value) Ctxt %d Intf %d table %d Law %d nLawType %d",
                 ThreadTag(), flow, side, t, in.index, in.law->sParam.nLaw);
        built = FillDelay(*in.law, flow, side, &table);
    } else {
        TRACE_IF(TRACE_CALL, "PACKETCONTENT x%x (Generate values) Ctxt %d Intf %d Table %d Law %d",
                 ThreadTag(), flow, side, t, in.index);
        TraceLawFill(kind, in.law->sParam, flow, side, t);
        built = FillContent(*in.law, *in.context, in.index, flow, side, t, generation,
                            &record.sPercent, &table);
    }
    if (!built) {
        ReleaseSlot(block, t);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(block.mInstall);
        block.anTableUse[t].store(0);
        if (generation != block.nGeneration || !block.bWanted || !abFlowActive[flow].load()) {
            // A law change, a stop or a flow stop came while the table was built.
            block.anSlotState[t] = SLOT_EMPTY;
        } else {
            block.anSlotGeneration[t] = generation;
            block.anSlotState[t] = SLOT_READY;
            if (block.bInstallNow) {
                if (kind == LAW_KIND_LOSS) {
                    TRACE_IF(TRACE_GENERAL,
                             "LostLawThread -> Driver (Ctxt %d/Intf %d/Table %d, type %d)", flow,
                             side, t, in.law->sParam.nLaw);
                    if (ahLostTableSync[flow][side]) ahLostTableSync[flow][side]->Set();
                }
                const bool installed = Install(table) != 0;
                TraceInstall(kind, flow, side, t, in.law->sParam.nLaw, installed);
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
template <class BLOCK>
void GeneratorThread(sLawThread* record, int kind) {
    const int flow = record->nContext;
    const int side = record->nInterface;
    const int t = record->nTable;
    BLOCK& block = BlockOf<BLOCK>(flow, side);
    if (kind == LAW_KIND_PACKET) {
        sServerPercent* expected = nullptr;
        apPacketPercent[flow][side][t].compare_exchange_strong(expected, &record->sPercent);
        TRACE_IF(TRACE_CALL, "*** PacketContentThread STARTED Context %d Interface %d table %d",
                 flow, side, t);
    } else if (kind == LAW_KIND_LOSS) {
        TRACE_IF(TRACE_GENERAL, "LostThread x%x TABLE [Ctxt %d Intf %d Table %d]", ThreadTag(),
                 flow, side, t);
    }
    host::Event& request = *block.ahEventThread[t];
    while (true) {
        request.Wait(host::kInfinite);
        if (Stopping()) {
            if (kind != LAW_KIND_DELAY) {
                TRACE_IF(TRACE_GENERAL, "%s Exiting Context %d Interface %d table %d",
                         KindName(kind), flow, side, t);
            }
            return;
        }
        // Reset before the law is read: a request made during the build sets it again and is
        // served by the next round, so no law change is lost.
        request.Reset();
        if (kind == LAW_KIND_LOSS && t == 1) {
            // Table 1 follows table 0 of its flow and side, but never waits for it forever.
            host::Event* sync = ahLostTableSync[flow][side].get();
            const auto until = std::chrono::steady_clock::now() + kLostSyncWait;
            while (!Stopping() && sync->Wait(kLostSyncStepMs) != host::kWaitObject0 &&
                   std::chrono::steady_clock::now() < until) {
            }
            if (Stopping()) continue;
        }
        Generate(block, *record, kind);
    }
}

void FixLostThread(int flow, int side, int table) {
    const int b = BlockIndex(flow, side);
    GLOBALLOSTTABLE& block = asGlobalLostTable[b];
    const LawInForce in = ReadLaw(LAW_KIND_LOSS, flow, side);
    const bool usable =
        abFlowActive[flow].load() && in.law != nullptr && in.law->sParam.nLaw == LAW_CONSTANT;
    if (usable) {
        uint64_t generation = 0;
        bool claimed = false;
        {
            std::unique_lock<std::mutex> lock(block.mInstall);
            block.cvSlotFree.wait(
                lock, [&] { return block.anSlotState[0] != SLOT_BUILDING || Stopping(); });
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
            slot.nNumberOfItems = 0;
            CopyName(slot.szLawName, in.law->Identification);
            BuildFixedLostTable(in.law->sParam.u.tFixe.uNbPaquet, flow, side, &slot);
            {
                std::lock_guard<std::mutex> lock(block.mInstall);
                block.anSlotState[0] = SLOT_EMPTY;
                block.anTableUse[0].store(0);
                if (generation == block.nGeneration && block.bWanted) {
                    if (Install(slot) == 0) {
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

void JoinAll() {
    for (std::thread& thread : gThreads) {
        if (thread.joinable()) thread.join();
    }
    gThreads.clear();
    std::lock_guard<std::mutex> lock(gFixLock);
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
    { std::lock_guard<std::mutex> lock(block.mInstall); }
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
    std::lock_guard<std::mutex> lock(block.mInstall);
    WithdrawLocked(block);
    block.bFixedInstalled = false;
    for (int t = 0; t < kTableSlots; ++t) {
        block.anSlotState[t] = SLOT_EMPTY;
        block.anTableUse[t].store(0);
    }
}

}  // namespace

bool StartLawThreads() {
    std::lock_guard<std::mutex> lifecycle(gLifecycle);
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
                    gThreads.emplace_back(GeneratorThread<GLOBALLOSTTABLE>,
                                          &records[2 * LAW_KIND_LOSS + t], LAW_KIND_LOSS);
                    gThreads.emplace_back(GeneratorThread<GLOBALDELAYTABLE>,
                                          &records[2 * LAW_KIND_DELAY + t], LAW_KIND_DELAY);
                    gThreads.emplace_back(GeneratorThread<GLOBALPACKETCONTENTTABLE>,
                                          &records[2 * LAW_KIND_PACKET + t], LAW_KIND_PACKET);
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
    std::lock_guard<std::mutex> lifecycle(gLifecycle);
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
    if (!IsValidFlow(flow) || !IsValidSide(side) || !ValidKind(kind)) return;
    WithKindBlock(kind, flow, side, [](auto& block) { RequestBlock(block); });
}

void RequestAllFlowTables(int flow) {
    if (!IsValidFlow(flow)) return;
    for (int side = 0; side < kSideCount; ++side) {
        for (int kind = 0; kind < kLawKindCount; ++kind) RequestLawTables(flow, side, kind);
    }
}

void WithdrawLawTables(int flow, int side, int kind) {
    if (!IsValidFlow(flow) || !IsValidSide(side) || !ValidKind(kind)) return;
    WithKindBlock(kind, flow, side, [&](auto& block) {
        std::lock_guard<std::mutex> lock(block.mInstall);
        WithdrawLocked(block);
        // Under mInstall, so that no table of this kind is installed after the stop.
        StopInstalled(kind, flow, side);
    });
    if (kind == LAW_KIND_PACKET) ClearContentPercent(flow, side);
}

void ResetFlowLawState(int flow) {
    if (!IsValidFlow(flow)) return;
    for (int side = 0; side < kSideCount; ++side) {
        ForEachKindBlock(flow, side, [](auto& block) {
            std::lock_guard<std::mutex> lock(block.mInstall);
            WithdrawLocked(block);
        });
        {
            std::lock_guard<std::mutex> lock(acsPercent[flow][side]);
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
    std::lock_guard<std::mutex> lifecycle(gLifecycle);
    if (!gRunning.load() || !ahFixLostDone[flow][side]) return false;
    std::lock_guard<std::mutex> lock(gFixLock);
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
