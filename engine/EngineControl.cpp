#include "engine/EngineControl.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/FlowTrace.h"
#include "engine/LawThreads.h"
#include "engine/LawValueFiles.h"
#include "engine/NetworkAdapter.h"
#include "host/Event.h"
#include "host/Mutex.h"
#include "platform/NdisApi.h"

EngineControl theEngineControl;

namespace {

constexpr int kLawListSize = 100;

void SetLawNumber(sContext& context, eLawKind kind, int flow, int side, int law) {
    switch (kind) {
        case LAW_KIND_LOSS:
            context.anLawPerte[flow][side] = law;
            break;
        case LAW_KIND_DELAY:
            context.anLawRetard[flow][side] = law;
            break;
        case LAW_KIND_PACKET:
            context.anLawPacket[flow][side] = law;
            break;
    }
}

// Copies the settings that "ns-ChangeConfiguration" stores.
void StoreSettings(sConfiguration& running, const sConfiguration& s) {
    std::memcpy(running.DriverNameA, s.DriverNameA, sizeof running.DriverNameA);
    std::memcpy(running.DriverNameB, s.DriverNameB, sizeof running.DriverNameB);
    running.nDriverA = s.nDriverA;
    running.nDriverB = s.nDriverB;
    running.nRefreshIHM = s.nRefreshIHM;
    running.nEchantillon = s.nEchantillon;
    running.bModeEthernet = s.bModeEthernet;
    running.bModeDebitInstantane = s.bModeDebitInstantane;
    running.cNetworkMode = s.cNetworkMode;
    running.lBufferMultiFlux = s.lBufferMultiFlux;
    std::memcpy(running.szNomAppli, s.szNomAppli, sizeof running.szNomAppli);
}

// Makes the event *slot unless it exists; false (after the log line) when it cannot be made.
template <class... Args>
bool MakeEvent(std::shared_ptr<host::Event>* slot, bool signalled, const char* format,
               Args... args) {
    if (!*slot) *slot = host::Event::Create(host::Event::ResetMode::Manual, signalled);
    if (*slot) return true;
    LogLine(format, args...);
    return false;
}

// The events of one flow and side's three generation blocks, in the order the generators'
// records name them: the three application events, then per table the driver and thread events
// of loss, delay and content.
bool MakeBlockEvents(int flow, int side) {
    const int b = flow * kSideCount + side;
    GLOBALLOSTTABLE& loss = asGlobalLostTable[b];
    GLOBALDELAYTABLE& delay = asGlobalDelayTable[b];
    GLOBALPACKETCONTENTTABLE& content = asGlobalPacketContentTable[b];
    const int shownFlow = flow + 1;
    if (!MakeEvent(&loss.hEventAppli, true,
                   "(app) Internal error during loss %d.%d event initialization.", shownFlow,
                   side) ||
        !MakeEvent(&delay.hEventAppli, true,
                   "(app) Internal error during delay %d.%d event initialization.", shownFlow,
                   side) ||
        !MakeEvent(&content.hEventAppli, true,
                   "(app) Internal error during PacketContent %d.%d event initialization.",
                   shownFlow, side)) {
        return false;
    }
    for (int t = 0; t < kTableSlots; ++t) {
        if (!MakeEvent(&loss.ahEventDriver[t], true,
                       "(driver) Internal error during loss %d event initialization.", t) ||
            !MakeEvent(&loss.ahEventThread[t], false,
                       "(thread) Internal error during loss %d event initialization.", t) ||
            !MakeEvent(&delay.ahEventDriver[t], true,
                       "(driver) Internal error during delay %d event initialization.", t) ||
            !MakeEvent(&delay.ahEventThread[t], false,
                       "(thread) Internal error during delay %d event initialization.", t) ||
            !MakeEvent(&content.ahEventDriver[t], true,
                       "(driver) Internal error during Packet Content %d event initialization.",
                       t) ||
            !MakeEvent(&content.ahEventThread[t], false,
                       "(thread) Internal error during Packet Content %d event initialization.",
                       t)) {
            return false;
        }
    }
    return true;
}

// The events of every generator block (the loss tables' sync events, then the application,
// driver and thread events of the loss, delay and content blocks of each flow and side), made
// ahead of the generator threads. False, after the log line naming the first that cannot be made.
bool MakeGeneratorEvents() {
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        for (int side = 0; side < kSideCount; ++side) {
            if (!MakeEvent(&ahLostTableSync[flow][side], false,
                           "(app) Internal error during MUTEX loss %d.%d event initialization.",
                           flow, side)) {
                return false;
            }
        }
    }
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        for (int side = 0; side < kSideCount; ++side) {
            if (!MakeBlockEvents(flow, side)) return false;
        }
    }
    return true;
}

// The law list of the kind in the configuration.
const sLawList* LawListOf(const sContext& context, eLawKind kind) {
    switch (kind) {
        case LAW_KIND_LOSS:
            return context.sLawListPerte;
        case LAW_KIND_DELAY:
            return context.sLawListRetard;
        case LAW_KIND_PACKET:
            return context.sLawListPacket;
    }
    return nullptr;
}

// The law number of the kind in force for the flow and side.
int LawNumberOf(const sContext& context, eLawKind kind, int flow, int side) {
    switch (kind) {
        case LAW_KIND_LOSS:
            return context.anLawPerte[flow][side];
        case LAW_KIND_DELAY:
            return context.anLawRetard[flow][side];
        case LAW_KIND_PACKET:
            return context.anLawPacket[flow][side];
    }
    return 0;
}

// A name a client gave, for an operator line: up to its first zero or its end, quoted, with
// every byte that is not printable ASCII (or is a quote) shown as '?'.
std::string Quoted(const char* text, size_t size) {
    std::string out = "'";
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7F && c != '\'' ? static_cast<char>(c) : '?';
    }
    return out + "'";
}

// The fixed-count loss run of each flow and side in progress. Set and cleared by the run that owns
// it (compare-exchange), so a second one is refused.
std::atomic<bool> gFixLostBusy[NB_FLOW][kSideCount];

}  // namespace

// ---- life cycle ----

EngineStart EngineControl::Start() {
    host::MutexLock lock(control_);
    EngineStart result;
    StartEngineEvents();
    theBridge = std::make_unique<EthernetBridge>();
    theBridge->fBuildAdapterList();
    result.deviceOpen = theBridge->IsDeviceOpen() != 0;
    bDriverInitialized.store(false);
    result.eventsMade = MakeGeneratorEvents();
    if (!result.eventsMade) return result;
    // The generators wait for flow starts; without them no flow gets a law table.
    result.generatorsRunning = StartLawThreads();
    // Without the driver's device the bridge cannot relay either: that also is restricted mode.
    const bool initialized = theBridge->fInitialize() == 0;
    result.restricted = !(initialized && result.deviceOpen);
    bDriverInitialized.store(!result.restricted);
    return result;
}

void EngineControl::Shutdown() {
    host::MutexLock lock(control_);
    if (theBridge) {
        // The sides stop first: the frames their send queues still hold are never sent. Each
        // such frame's text line says so (it was held until the frame left), and each flow's
        // text trace says how many of its frames that is; then every flow stops: its capture and
        // text trace get what is queued for them and close whole.
        for (int side = 0; side < kSideCount; ++side) {
            if (anInterfaceActive[side].exchange(0) != 0) theBridge->fInactiveInterface(side);
        }
        for (int side = 0; side < kSideCount; ++side) {
            size_t dropped[NB_FLOW] = {};
            asDelayedPacketQueue[side].Clear([&dropped](const DelayedPacket& frame) {
                if (frame.nFlow < 0 || frame.nFlow >= NB_FLOW) return;
                ++dropped[frame.nFlow];
                SettleHeldLine(frame.nFlow, frame.nTraceLine, FrameFate::kDroppedAtStop);
            });
            for (int flow = 0; flow < NB_FLOW; ++flow) {
                if (dropped[flow] == 0) continue;
                char text[128];
                std::snprintf(text, sizeof text,
                              "%zu packets waiting in the delay queue were dropped at the stop "
                              "(never sent)",
                              dropped[flow]);
                // The frames queued for side B came from side A.
                AddTextEvent(1 - side, text, flow);
            }
        }
        for (int flow = 0; flow < NB_FLOW; ++flow) theBridge->fStop(flow);
    }
    bRelayingActive.store(0);
    // The generators install through theBridge: they end before it goes. The trace writer then
    // writes what the adapter threads left and closes the capture files still open.
    StopLawThreads();
    StopFlowTraceWriter();
    if (theBridge) {
        theBridge->fTerminate();
        theBridge.reset();
    }
    // Nothing reads the value files any more: the generators have stopped.
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        for (int side = 0; side < kSideCount; ++side) {
            FreeDelayLawFile(flow, side);
            FreeLostLawFile(flow, side);
        }
    }
    StopEngineEvents();
}

// ---- sides ----

bool EngineControl::DefineSide(const sDefineInterface& record, std::string* why) {
    host::MutexLock lock(control_);
    const int side = static_cast<int>(record.Interface);
    if (!IsValidSide(side)) return false;
    if (!theBridge && why != nullptr) *why = "no bridge";
    const bool defined = theBridge && theBridge->fDefinedInterface(&record, why);
    // A refused definition leaves the side without an adapter.
    abInterfaceDefined[side].store(defined);
    return defined;
}

bool EngineControl::ActivateSide(int side, std::string* why) {
    host::MutexLock lock(control_);
    if (!theBridge && why != nullptr) *why = "no bridge";
    if (!theBridge || !IsValidSide(side) || !theBridge->fActiveInterface(side, why)) return false;
    anInterfaceActive[side].store(1);
    return true;
}

bool EngineControl::InactivateSide(int side) {
    host::MutexLock lock(control_);
    if (!theBridge || !IsValidSide(side)) return false;
    anInterfaceActive[side].store(0);
    return theBridge->fInactiveInterface(side);
}

void EngineControl::MarkRelaying(bool relaying) {
    host::MutexLock lock(control_);
    bRelayingActive.store(relaying ? 1 : 0);
}

void EngineControl::MarkDriverInitialized(bool initialized) {
    host::MutexLock lock(control_);
    bDriverInitialized.store(initialized);
}

void EngineControl::MarkSideInactive(int side) {
    host::MutexLock lock(control_);
    if (IsValidSide(side)) anInterfaceActive[side].store(0);
}

void EngineControl::MarkSideUndefined(int side) {
    host::MutexLock lock(control_);
    if (IsValidSide(side)) abInterfaceDefined[side].store(false);
}

bool EngineControl::ReopenSide(sDefineInterface* record) {
    host::MutexLock lock(control_);
    return theBridge && record != nullptr && theBridge->fReopen(record);
}

// ---- flows ----

bool EngineControl::StartFlow(const sStartFlow& start) {
    host::MutexLock lock(control_);
    bRelayingActive.store(1);
    return theBridge && theBridge->fStart(start);
}

bool EngineControl::StopFlow(int flow) {
    host::MutexLock lock(control_);
    if (flow == -1) bRelayingActive.store(0);
    return theBridge && theBridge->fStop(flow);
}

bool EngineControl::SetCaptureName(sSetEtherealName* record, std::string* why) {
    host::MutexLock lock(control_);
    if (theBridge && theBridge->fSetEtherealName(record)) return true;
    if (why != nullptr && record != nullptr) {
        const std::string name(FieldText(record->FN));
        const char* refusal = name.empty() ? nullptr : CaptureNameRefusal(name.c_str());
        *why = refusal != nullptr ? refusal : "no bridge runs (restricted mode)";
    }
    return false;
}

void EngineControl::EndClientCaptures() {
    host::MutexLock lock(control_);
    {
        host::MutexLock names(mtxEtherealName);
        for (auto& name : astrEtherealName) name.clear();
    }
    // A running flow's capture records on until the flow stops or another capture is named.
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        if (!abFlowActive[flow].load(std::memory_order_acquire)) CloseFlowTraces(flow);
    }
}

// ---- filters, laws and configuration ----

bool EngineControl::ChangeMask(int mask, int flow, int side) {
    host::MutexLock lock(control_);
    if (!theBridge || !theBridge->fStopAMask(flow, side)) return false;
    if (mask == 0) return true;
    if (!theBridge->fSetMask(mask, flow, side)) return false;
    SayUnmatchableFilter(flow, side == 0, side == 1);
    if (IsValidFlow(flow) && abFlowActive[flow].load() && !theBridge->fStartAMask(flow, side)) {
        return false;
    }
    return true;
}

LawChangeResult EngineControl::ChangeLaw(const LawChange& change) {
    host::MutexLock lock(control_);
    const int kind = change.kind;
    if (kind < LAW_KIND_LOSS || kind > LAW_KIND_PACKET || !IsValidFlow(change.flow) ||
        !IsValidSide(change.side) || change.law < 0 || change.law >= kLawListSize) {
        return LawChangeResult::kRefused;
    }
    const ContextSnapshot current = sGlobalContext.Load();
    if (change.reloadValueFile &&
        change.law != LawNumberOf(*current, change.kind, change.flow, change.side)) {
        const sLawParameters& law = LawListOf(*current, change.kind)[change.law].sParam;
        const LawFileReload reload =
            ReloadLawValueFile(change.kind, change.flow, change.side, law, *change.reloadValueFile);
        if (change.reloaded) change.reloaded(reload, *current);
        if (reload == LawFileReload::kFailed) return LawChangeResult::kRefused;
    }
    if (change.prepare && !change.prepare(*current)) return LawChangeResult::kRefused;
    // The number and the law's new values are published together, before any table is asked
    // for: a table built from the older configuration is discarded (LawThreads.h).
    sGlobalContext.Update([&](sContext& next) {
        SetLawNumber(next, change.kind, change.flow, change.side, change.law);
        if (change.law != 0 && change.parameters) change.parameters(next);
        return true;
    });
    // A closed device neither stops nor starts a law.
    if (!theBridge || theBridge->IsDeviceOpen() == 0) return LawChangeResult::kStopFailed;
    const ContextSnapshot after = sGlobalContext.Load();
    if (change.law == 0 || !LawDecides(after, change.flow, change.side, kind)) {
        // No law, or none that may decide: withdrawn at once.
        if (!theBridge->fStopALaw(change.flow, change.side, kind)) {
            return LawChangeResult::kStopFailed;
        }
        return LawChangeResult::kChanged;
    }
    // Make-before-break: no stop; the installed table decides until the new law's first table
    // replaces it between two frames (fStartALaw). A stopped flow's tables are requested at its
    // start.
    if (abFlowActive[change.flow].load() &&
        !theBridge->fStartALaw(change.flow, change.side, kind)) {
        return LawChangeResult::kStartFailed;
    }
    // The entry's new values are in force on every other running flow and side that uses it.
    if (change.parameters) {
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            if (!abFlowActive[flow].load()) continue;
            for (int side = 0; side < kSideCount; ++side) {
                if (flow == change.flow && side == change.side) continue;
                if (LawNumberOf(*after, change.kind, flow, side) != change.law) continue;
                if (!LawDecides(after, flow, side, kind)) continue;
                theBridge->fStartALaw(flow, side, kind);
            }
        }
    }
    return LawChangeResult::kChanged;
}

FixedLossResult EngineControl::RunFixedLossLaw(int flow, int side, int table, uint32_t waitMs) {
    if (!IsValidFlow(flow) || !IsValidSide(side)) return FixedLossResult::kFailed;
    bool idle = false;
    if (!gFixLostBusy[flow][side].compare_exchange_strong(idle, true)) {
        return FixedLossResult::kBusy;
    }
    std::shared_ptr<host::Event> done;
    bool started = false;
    {
        host::MutexLock lock(control_);
        started = StartFixLostThread(flow, side, table);
        if (started) done = ahFixLostDone[flow][side];
    }
    // The generator sets its done event on every path.
    const bool ended = started && (done == nullptr || done->Wait(waitMs) == host::kWaitObject0);
    gFixLostBusy[flow][side].store(false);
    return ended ? FixedLossResult::kDone : FixedLossResult::kFailed;
}

bool EngineControl::InstallContext(const sContext& next,
                                   const std::function<bool(const sContext& next)>& prepare,
                                   ContextValueFiles* valueFiles) {
    host::MutexLock lock(control_);
    if (prepare && !prepare(next)) return false;
    if (valueFiles != nullptr) {
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            for (int side = 0; side < kSideCount; ++side) {
                if (valueFiles->delayRead[flow][side]) {
                    InstallDelayLawValues(flow, side, std::move(valueFiles->delay[flow][side]));
                }
                if (valueFiles->lossRead[flow][side]) {
                    InstallLostLawValues(flow, side, std::move(valueFiles->loss[flow][side]));
                }
            }
        }
    }
    sGlobalContext.Replace(next);
    if (theBridge) {
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            for (int side = 0; side < kSideCount; ++side) {
                const int64_t mask = next.anMask[flow][side];
                if (mask == 0 && flow != OTHER_FLOW) continue;
                if (mask < INT_MIN || mask > INT_MAX) continue;
                theBridge->fSetMask(static_cast<int>(mask), flow, side);
            }
            SayUnmatchableFilter(flow, next.anMask[flow][0] != 0, next.anMask[flow][1] != 0);
        }
        // A law the new configuration no longer gives a flow and side stops deciding now; a
        // running flow's laws are requested again, so that the uploaded values decide its next
        // frames (make-before-break: its tables in use decide until the new ones are installed).
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            if (abFlowActive[flow].load()) {
                ChangeAllFlowTables(flow);
            } else {
                WithdrawUnusableLawTables(flow);
            }
        }
    }
    return true;
}

bool EngineControl::ChangeConfiguration(const sConfiguration& settings, bool fullMode) {
    host::MutexLock lock(control_);
    if (!theBridge) return false;
    const sConfiguration running = sGlobalContext.Load()->sConfiguration;
    if (settings.lBufferMultiFlux != running.lBufferMultiFlux &&
        !theBridge->fSetNumOfBuffers(static_cast<int>(settings.lBufferMultiFlux))) {
        char line[200];
        snprintf(line, sizeof line,
                 "Loading process - Failed to allocated the requested number of buffers in "
                 "multi-flow mode (%d)",
                 static_cast<int>(settings.lBufferMultiFlux));
        AddTimedLogLine(line);
        return false;
    }
    if (settings.cNetworkMode != running.cNetworkMode) {
        if (settings.cNetworkMode != 0) {
            theBridge->fFlowMode();
        } else {
            theBridge->fGlobalMode();
        }
    }
    sGlobalContext.Update([&](sContext& next) {
        StoreSettings(next.sConfiguration, settings);
        return true;
    });
    if (fullMode) {
        if (settings.bModeEthernet != 0) {
            theBridge->fModeEthernet();
        } else {
            theBridge->fModeInternet();
        }
    }
    return true;
}

bool EngineControl::SetSendOrder(bool ethernet) {
    host::MutexLock lock(control_);
    if (!theBridge) return false;
    return (ethernet ? theBridge->fModeEthernet() : theBridge->fModeInternet()) != 0;
}

bool EngineControl::Reset(bool all) {
    host::MutexLock lock(control_);
    if (!all) return true;
    return theBridge && theBridge->fDriverReset();
}

void EngineControl::UpdateSettings(const std::function<void(sConfiguration& settings)>& patch) {
    host::MutexLock lock(control_);
    sGlobalContext.Update([&](sContext& next) {
        if (patch) patch(next.sConfiguration);
        return true;
    });
}

void EngineControl::SetRelayRealTime(bool on) {
    nAdapterThreadPriority.store(on ? kRelayThreadPriority : 0);
    nBacklogThreadPriority.store(on ? kDefaultBacklogThreadPriority : 0);
}

void EngineControl::ResetConfiguration() {
    host::MutexLock lock(control_);
    sGlobalContext.Reset();
}

void EngineControl::ResetModel() {
    host::MutexLock lock(control_);
    ResetEngineModel();
}

void EngineControl::RememberAdapters(const sGetDriverInfo& adapters) {
    host::MutexLock hold(adaptersLock_);
    adapters_ = adapters;
}

// ---- reading ----

bool EngineControl::IsDeviceOpen() const {
    return theBridge && theBridge->IsDeviceOpen() != 0;
}

bool EngineControl::IsDriverInitialized() const {
    return bDriverInitialized.load();
}

bool EngineControl::GetDriverInfo(sGetDriverInfo* reply) {
    if (!theBridge || reply == nullptr || !theBridge->GetDriverInfo(reply)) return false;
    RememberAdapters(*reply);
    return true;
}

bool EngineControl::IsStarted() const {
    return theBridge != nullptr;
}

sGetDriverInfo EngineControl::RememberedAdapters() const {
    host::MutexLock hold(adaptersLock_);
    return adapters_;
}

std::string EngineControl::AdapterInterfaceName(const std::string& friendlyName) const {
    if (!theBridge) return {};
    for (size_t i = 0; i < theBridge->AdapterCount(); ++i) {
        auto adapter = theBridge->Adapter(static_cast<int>(i));
        if (!adapter || adapter->strFriendlyName != friendlyName) continue;
        char inside[kAdapterNameSize];
        return CNdisApi::GetAdapterFriendlyName(adapter->strInternalName.c_str(), inside,
                                                sizeof inside)
                   ? std::string(inside)
                   : std::string();
    }
    return {};
}

int EngineControl::SideHoldingAdapter(const std::string& friendlyName) const {
    if (!theBridge) return -1;
    for (int side = 0; side < kSideCount; ++side) {
        auto adapter = theBridge->fGetSideAdapter(side);
        if (adapter && adapter->strFriendlyName == friendlyName) return side;
    }
    return -1;
}

bool EngineControl::IsSideActive(int side) const {
    return IsValidSide(side) && anInterfaceActive[side].load() != 0;
}

bool EngineControl::IsRelaying() const {
    return bRelayingActive.load() != 0;
}

bool EngineControl::IsFlowRunning(int flow) const {
    return IsValidFlow(flow) && abFlowActive[flow].load();
}

int EngineControl::LawThreadEvent(int kind, int flow, int side, int table) const {
    if (kind < LAW_KIND_LOSS || kind > LAW_KIND_PACKET || !IsValidFlow(flow) ||
        !IsValidSide(side) || table < 0 || table >= kTableSlots) {
        return 0;
    }
    return asLawThread[flow][side][2 * kind + table].hEventThread;
}

bool EngineControl::ReadStatistics(sGetStats* stats) const {
    return theBridge && stats != nullptr && theBridge->fGetStats(stats);
}

bool EngineControl::ReadAlarm(sAlarmData* alarm) const {
    return theBridge && alarm != nullptr && theBridge->fAlarm(alarm);
}

bool EngineControl::ReadFlowsLogs(sGetFlowsLogs* logs) const {
    return theBridge && logs != nullptr && theBridge->fGetDriverFlowsLogs(logs);
}

std::string EngineControl::ConfigurationInForce() const {
    static constexpr const char* kKindNames[kLawKindCount] = {"loss", "delay", "content"};
    const ContextSnapshot context = sGlobalContext.Load();
    std::string line = "In force:";
    bool anyFlow = false;
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        if (!abFlowActive[flow].load(std::memory_order_acquire)) continue;
        line += anyFlow ? "; flow " : " flow ";
        line += std::to_string(flow);
        if (flow == OTHER_FLOW) line += " (catch-all)";
        anyFlow = true;
        for (int side = 0; side < kSideCount; ++side) {
            line += side == INTERFACE_A ? ": side A " : ", side B ";
            std::string filter;
            if (InstalledFilterName(flow, side, &filter)) {
                line += "filter " + Quoted(filter.data(), filter.size());
                // Installed, but no frame can meet it: the flow takes nothing on this side.
                if (InstalledFilterTakesNoFrame(flow, side)) line += " (can take no frame)";
            } else {
                line += "no filter";
            }
            for (int kind = 0; kind < kLawKindCount; ++kind) {
                line += ' ';
                line += kKindNames[kind];
                line += ' ';
                if (!LawDecides(context, flow, side, kind)) {
                    line += "none";
                    continue;
                }
                const int law = LawNumberOf(*context, static_cast<eLawKind>(kind), flow, side);
                const sLawList& entry = LawListOf(*context, static_cast<eLawKind>(kind))[law];
                line += Quoted(entry.Identification, sizeof entry.Identification);
            }
        }
    }
    if (!anyFlow) line += " no flow started";
    return line;
}

ContextSnapshot EngineControl::Configuration() const {
    return sGlobalContext.Load();
}
