#include "engine/EthernetBridge.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/DelayedPacketQueue.h"
#include "engine/EngineEvents.h"
#include "engine/FlowTrace.h"
#include "engine/ImpairmentDispatch.h"
#include "engine/SessionTracking.h"
#include "host/Clock.h"
#include "host/Mutex.h"
#include "platform/Trace.h"

std::unique_ptr<EthernetBridge> theBridge;

namespace {

constexpr const char* kSupportLine = "Please contact your Pellix support for assistance.";
constexpr size_t kFriendlyNameSize = 1040;
constexpr size_t kDriverNameUnits = 64;  // 128 bytes of UTF-16: 63 characters and a zero

// Decodes UTF-8 into UTF-16 code units; an invalid sequence gives U+FFFD.
std::u16string Utf8ToUtf16(const std::string& text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        uint32_t code = 0xFFFD;
        size_t extra = 0;
        if (c < 0x80) {
            code = c;
        } else if ((c & 0xE0) == 0xC0) {
            code = c & 0x1F, extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            code = c & 0x0F, extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            code = c & 0x07, extra = 3;
        }
        size_t next = i + 1;
        bool valid = c < 0x80 || extra != 0;
        for (size_t k = 0; valid && k < extra; ++k, ++next) {
            if (next >= text.size() || (static_cast<uint8_t>(text[next]) & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            code = (code << 6) | (static_cast<uint8_t>(text[next]) & 0x3F);
        }
        if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
        if (!valid) next = i + 1;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i = next;
    }
    return out;
}

// The code units of a 128-byte UTF-16LE name up to its first zero (at most 64).
std::u16string DriverNameUnits(const unsigned char name[128]) {
    std::u16string out;
    for (size_t i = 0; i < kDriverNameUnits; ++i) {
        char16_t unit = static_cast<char16_t>(name[2 * i] | (name[2 * i + 1] << 8));
        if (unit == 0) break;
        out.push_back(unit);
    }
    return out;
}

// Starts one thread body of an adapter into `threads`. Nothing on the packet path throws; a
// failed allocation at a thread's start must still end only that thread, never the process.
// Starts one adapter thread and traces it with its kernel thread id; false (nothing appended)
// when the system cannot make the thread.
bool StartAdapterThread(std::vector<std::thread>& threads,
                        const std::shared_ptr<CNetworkAdapter>& adapter,
                        void (CNetworkAdapter::*body)(), const char* bodyName, const char* kind,
                        int side) {
    std::promise<int> started;
    std::future<int> threadId = started.get_future();
    try {
        threads.emplace_back([adapter, body, bodyName, &started] {
            started.set_value(static_cast<int>(gettid()));
            try {
                (adapter.get()->*body)();
            } catch (...) {
                WriteTrace(TRACE_GENERAL, "%s ended by an exception", bodyName);
            }
        });
    } catch (const std::system_error&) {
        WriteTrace(TRACE_GENERAL, "The %s thread for interface %d cannot be started", kind, side);
        return false;
    }
    const int id = threadId.get();
    const int count = static_cast<int>(threads.size());
    WriteTrace(TRACE_FLOW, "New %s thread %d for interface %d (count %d)", kind, id, side, count);
    return true;
}

}  // namespace

void ConnectionNameToDriverName(const std::string& name, unsigned char out[128]) {
    std::memset(out, 0, 128);
    std::u16string units = Utf8ToUtf16(name);
    size_t n = std::min(units.size(), kDriverNameUnits - 1);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
}

std::string DriverNameToText(const unsigned char name[128]) {
    std::string out;
    std::u16string units = DriverNameUnits(name);
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t code = units[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

EthernetBridge::EthernetBridge() : CNdisApi("PELLDRV") {}

EthernetBridge::~EthernetBridge() {
    host::MutexLock lock(mtxSides_);
    while (!m_vThreadSides.empty()) StopEntry(m_vThreadSides.size() - 1);
}

void EthernetBridge::fBuildAdapterList() {
    m_vAdapters.reserve(10);
    if (!IsDeviceOpen()) {
        std::string text = std::string(kDriverMissingMessage) + "\n" + kSupportLine;
        TellUser(text.c_str());
        return;
    }
    host::MutexLock lock(mtxSides_);
    if (!m_vThreadSides.empty()) {
        WriteTrace(TRACE_GENERAL, "fBuildAdapterList refused: a side is active");
        return;
    }
    auto list = std::make_unique<BoundAdapterList>();
    std::memset(list.get(), 0, sizeof *list);
    if (!GetBoundAdapterList(list.get())) {
        WriteTrace(TRACE_GENERAL, "fBuildAdapterList: the driver gave no adapter list");
        return;
    }
    m_vAdapters.clear();
    const uint32_t listed = list->AdapterCount;
    uint32_t count = listed < kMaxAdapters ? listed : kMaxAdapters;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* mac = list->CurrentAddress[i];
        bool zeroMac = std::all_of(mac, mac + kMacLength, [](uint8_t b) { return b == 0; });
        uint32_t medium = list->AdapterMedium[i];
        if (zeroMac || (medium != NdisMedium802_3 && medium != NdisMediumNative802_11)) continue;
        char internalName[kAdapterNameSize + 1] = {};
        std::memcpy(internalName, list->AdapterName[i], kAdapterNameSize);
        char friendly[kFriendlyNameSize] = {};
        GetAdapterFriendlyName(internalName, friendly, sizeof friendly - 1);
        auto adapter = std::make_shared<CNetworkAdapter>(this, list->AdapterHandle[i], mac,
                                                         internalName, friendly);
        if (!adapter->IsUsable()) {
            WriteTrace(TRACE_GENERAL, "fBuildAdapterList: no events for adapter '%s'",
                       internalName);
            continue;
        }
        m_vAdapters.push_back(std::move(adapter));
    }
}

int64_t EthernetBridge::fGetLinkSpeed(int adapterIndex) {
    if (!fIsAdapterIndexValid(adapterIndex)) return -1;
    uint64_t speed = 0;
    if (!GetLinkSpeed(m_vAdapters[adapterIndex]->strInternalName.c_str(), &speed)) {
        return -1;
    }
    return static_cast<int64_t>(std::min<uint64_t>(speed, INT64_MAX));
}

bool EthernetBridge::fDefinedInterface(const sDefineInterface* record, std::string* why) {
    auto refuse = [why](std::string reason) {
        if (why != nullptr) *why = std::move(reason);
        return false;
    };
    if (record == nullptr) return refuse("no interface record");
    int side = static_cast<int>(record->Interface);
    if (!IsValidSide(side)) return refuse("the side is neither INTERFACE-A nor INTERFACE-B");
    std::u16string wanted = DriverNameUnits(record->DriverName);
    std::string wantedText = DriverNameToText(record->DriverName);
    host::MutexLock lock(mtxSides_);
    for (size_t i = 0; i < m_vAdapters.size(); ++i) {
        std::u16string current = Utf8ToUtf16(m_vAdapters[i]->strFriendlyName);
        WriteTrace(TRACE_GENERAL, "Expect '%s' cur '%s' (%d)", wantedText.c_str(),
                   m_vAdapters[i]->strFriendlyName.c_str(), static_cast<int>(current.size()));
        if (current != wanted) continue;
        int index = static_cast<int>(i);
        int other = 1 - side;
        int otherIndex = asInterfaceMap[other].nAdapter.load();
        int ownIndex = asInterfaceMap[side].nAdapter.load();
        if (ownIndex >= 0 && ownIndex != index && fIsAdapterIndexValid(ownIndex) &&
            m_vAdapters[ownIndex]->bRunning.load()) {
            WriteTrace(TRACE_GENERAL, "Intf %d is active: inactivate it before rebinding it", side);
            return refuse(std::string("side ") + "AB"[side] +
                          " is active on another adapter: inactivate it first");
        }
        if (otherIndex == index) {
            // One adapter cannot be both sides: the other side keeps it.
            WriteTrace(TRACE_GENERAL, "Adapter '%s' is Intf %d's", wantedText.c_str(), other);
            return refuse("adapter '" + wantedText + "' is side " + "AB"[other] + "'s: give side " +
                          "AB"[other] + " another adapter first (ns-DefineInterface)");
        }
        asInterfaceMap[side].nAdapter.store(index);
        return true;
    }
    WriteTrace(TRACE_GENERAL, "Can't find the adapter '%s'", wantedText.c_str());
    std::string names;
    for (size_t i = 0; i < m_vAdapters.size(); ++i) {
        WriteTrace(TRACE_GENERAL, "#%d adapter is '%s'", static_cast<int>(i),
                   m_vAdapters[i]->strFriendlyName.c_str());
        names += (names.empty() ? "'" : ", '") + m_vAdapters[i]->strFriendlyName + "'";
    }
    return refuse("no adapter named '" + wantedText +
                  "' (the adapters: " + (names.empty() ? std::string("none") : names) + ")");
}

int EthernetBridge::fGetInterfaceIndex(uint32_t adapter, int* adapterIndex) const {
    for (int side = 0; side < kSideCount; ++side) {
        int index = asInterfaceMap[side].nAdapter.load(std::memory_order_relaxed);
        if (fIsAdapterIndexValid(index) && m_vAdapters[index]->hAdapter == adapter) {
            if (adapterIndex != nullptr) *adapterIndex = index;
            return side;
        }
    }
    return -1;
}

uint32_t EthernetBridge::fGetOppositeAdapter(uint32_t adapter) const {
    int side = fGetInterfaceIndex(adapter);
    if (!IsValidSide(side)) return 0;
    int index = asInterfaceMap[1 - side].nAdapter.load(std::memory_order_relaxed);
    return fIsAdapterIndexValid(index) ? m_vAdapters[index]->hAdapter : 0;
}

std::shared_ptr<CNetworkAdapter> EthernetBridge::fGetSideAdapter(int side) const {
    if (!IsValidSide(side)) return nullptr;
    return Adapter(asInterfaceMap[side].nAdapter.load(std::memory_order_relaxed));
}

bool EthernetBridge::fActiveInterface(int side, std::string* why) {
    auto refuse = [why](const char* reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (!IsValidSide(side)) return refuse("the side is neither INTERFACE-A nor INTERFACE-B");
    host::MutexLock lock(mtxSides_);
    std::shared_ptr<CNetworkAdapter> adapter = fGetSideAdapter(side);
    if (!adapter) {
        WriteTrace(TRACE_GENERAL, "fActiveInterface Intf %d: Interface not defined", side);
        return refuse("the side has no adapter: define it first (ns-DefineInterface)");
    }
    if (!adapter->bRunning.exchange(true)) {
        if (!StartAdapterThread(m_vWorkingThreads, adapter, &CNetworkAdapter::BridgeWorkingThread,
                                "BridgeWorkingThread", "working", side)) {
            adapter->bRunning.store(false);
            return refuse("the side's working thread could not start");
        }
        if (!StartAdapterThread(m_vDelayThreads, adapter, &CNetworkAdapter::DelayEventWorkingThread,
                                "DelayEventWorkingThread", "delay", side)) {
            // The working thread may have set the adapter up already: it ends, then the adapter
            // is released, as an inactivation would.
            adapter->bRunning.store(false);
            adapter->hPacketEvent->Set();
            m_vWorkingThreads.back().join();
            m_vWorkingThreads.pop_back();
            adapter->Release();
            adapter->hPacketEvent->Reset();
            return refuse("the side's delay thread could not start");
        }
        m_vThreadSides.push_back(side);
        threadAdapters_.push_back(adapter);
    }
    WriteTrace(TRACE_FLOW, "fActiveInterface Intf %d", side);
    return true;
}

void EthernetBridge::StopEntry(size_t i) {
    const std::shared_ptr<CNetworkAdapter>& adapter = threadAdapters_[i];
    int side = m_vThreadSides[i];
    adapter->bRunning.store(false);
    adapter->hPacketEvent->Set();
    adapter->hDelayEvent->Set();
    WriteTrace(TRACE_FLOW, "fInactiveInterface Intf %d - WorkingThread", side);
    if (m_vWorkingThreads[i].joinable()) m_vWorkingThreads[i].join();
    // The working thread no longer pumps; the other side's thread may still be sending a batch
    // straight out of this adapter, having checked before: once it is done, none follows.
    asDelayedPacketQueue[side].WaitUntilNobodySends();
    WriteTrace(TRACE_FLOW, "fInactiveInterface Intf %d - DelayThread", side);
    if (m_vDelayThreads[i].joinable()) m_vDelayThreads[i].join();
    // Released only once the threads are gone: a working thread that had not reached its set-up
    // when the side was inactivated would otherwise put the adapter in tunnel mode and promiscuous
    // after the release, and leave it so.
    adapter->Release();
    adapter->hPacketEvent->Reset();
    adapter->hDelayEvent->Reset();
    m_vWorkingThreads.erase(m_vWorkingThreads.begin() + i);
    m_vDelayThreads.erase(m_vDelayThreads.begin() + i);
    m_vThreadSides.erase(m_vThreadSides.begin() + i);
    threadAdapters_.erase(threadAdapters_.begin() + i);
}

bool EthernetBridge::fInactiveInterface(int side) {
    if (!IsValidSide(side)) return false;
    WriteTrace(TRACE_FLOW, "In fInactiveInterface Intf %d", side);
    host::MutexLock lock(mtxSides_);
    std::shared_ptr<CNetworkAdapter> adapter = fGetSideAdapter(side);
    if (!adapter) {
        WriteTrace(TRACE_GENERAL, "fInactiveInterface FAILURE Intf %d", side);
        return false;
    }
    // The side's latest activation; its adapter is the one whose threads run, even if the side
    // was rebound since (a rebinding of a running side is refused, so they agree).
    auto latest = std::find(m_vThreadSides.rbegin(), m_vThreadSides.rend(), side);
    if (latest != m_vThreadSides.rend()) {
        StopEntry(static_cast<size_t>(m_vThreadSides.rend() - latest - 1));
    } else {
        adapter->bRunning.store(false);
        adapter->Release();
        adapter->hPacketEvent->Reset();
    }
    ClearTrackedSessions(side, -1);
    WriteTrace(TRACE_FLOW, "Out fInactiveInterface Intf %d", side);
    return true;
}

int EthernetBridge::fInitialize() {
    ahBridgeEvent[0] = host::Event::Create(host::Event::ResetMode::Auto);
    if (!ahBridgeEvent[0]) return -1;
    ahBridgeEvent[1] = host::Event::Create(host::Event::ResetMode::Auto);
    if (!ahBridgeEvent[1]) {
        ahBridgeEvent[0].reset();
        return -1;
    }
    // This platform reports Windows major version 6: the version check always passes.
    const int major = 6, minor = 0;
    WriteTrace(TRACE_GENERAL, "Version %d minor %d", major, minor);
    if (!IsSystemVersionAtLeast(5, 0, 0) || IsSystemVersionAtLeast(7, 0, 0)) {
        std::string text =
            std::string("Pellix can't run on this Windows version.\n") + kSupportLine;
        TellUser(text.c_str());
        return -1;
    }
    return 0;
}

int EthernetBridge::fTerminate() {
    ClearTrackedSessions(-1, -1);
    ahBridgeEvent[0].reset();
    ahBridgeEvent[1].reset();
    return 1;
}

bool EthernetBridge::GetDriverInfo(sGetDriverInfo* reply) {
    WriteTrace(TRACE_GENERAL, "GetDriverInfo IN");
    int count = static_cast<int>(std::min<size_t>(m_vAdapters.size(), kMaxListedAdapters));
    reply->NumberOfInterface = count;
    for (int i = 0; i < count; ++i) {
        const CNetworkAdapter& adapter = *m_vAdapters[i];
        sInterfaceInfo& info = reply->InterfaceInfo[i];
        SetFieldText(info.FriendlyName, adapter.strFriendlyName);
        std::memcpy(info.EthernetAddr, adapter.abMac, kMacLength);
        int64_t speed = fGetLinkSpeed(i);
        // 4294967295 says "unknown"; a faster link than the field holds shows its largest value.
        info.Throughput =
            speed < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::min<int64_t>(speed, 0xFFFFFFFEll));
        ConnectionNameToDriverName(adapter.strFriendlyName, info.DriverName);
    }
    SetFieldText(reply->VersionIdentificator, kDriverInfoVersion);
    WriteTrace(TRACE_GENERAL, "GetDriverInfo OUT OK");
    return true;
}

int EthernetBridge::fModeInternet() {
    DebugOutput("EthernetBridge::fModeInternet");
    if (!IsDeviceOpen()) return 0;
    bModeInternet.store(1);
    return 1;
}

int EthernetBridge::fModeEthernet() {
    DebugOutput("EthernetBridge::fModeEthernet");
    if (!IsDeviceOpen()) return 0;
    bModeInternet.store(0);
    return 1;
}

bool EthernetBridge::fDriverReset() {
    DebugOutput("EthernetBridge::fDriverReset");
    return true;
}

bool EthernetBridge::fFlowMode() {
    DebugOutput("EthernetBridge::fFlowMode");
    return IsDeviceOpen();
}

bool EthernetBridge::fGlobalMode() {
    DebugOutput("EthernetBridge::fGlobalMode");
    return IsDeviceOpen();
}

bool EthernetBridge::fReopen(sDefineInterface*) {
    DebugOutput("EthernetBridge::fReopen");
    return IsDeviceOpen();
}

bool EthernetBridge::fSetNumOfBuffers(int) {
    DebugOutput("EthernetBridge::fSetNumOfBuffers");
    return IsDeviceOpen();
}

Decision EthernetBridge::fProcessPacket(FrameBuffer* buffer, int side, uint64_t arrivalMono) {
    Decision decision;
    uint32_t frameType = 0;
    uint32_t payloadOffset = 0;
    const uint32_t rawLength = buffer->Length;  // packed record: read by value
    uint32_t length = rawLength < kMaxTaggedFrameLength ? rawLength : kMaxTaggedFrameLength;
    if (!S_ReceiveFrame(side, length, buffer->Frame, &decision.flow, &frameType, &payloadOffset)) {
        decision.refused = true;
        return decision;
    }
    // A segment whose checksum the driver left pending: a content change completes it before it
    // changes the frame, a capture in the trace writer's copy; the send completes it when the
    // segment leaves on its own.
    uint32_t pending = PendingChecksumStart(*buffer);
    decision.refused =
        !S_ApplyImpairments(side, decision.flow, length, buffer->Frame, frameType, payloadOffset,
                            &decision.drop, &decision.delay, &decision.changed,
                            &decision.duplicates, arrivalMono, &pending, &decision.traceLine);
    // A changed segment (its checksum completed before the change) leaves as it is now, never
    // merged back into the frame it was cut from.
    if (decision.changed) ClearSegmentTag(buffer);
    if (decision.delay != 0 && IsValidFlow(decision.flow) && IsValidSide(side)) {
        decision.link = asDataInterface[side].asDelayState[decision.flow].sLastLink;
    }
    return decision;
}

std::shared_ptr<CNetworkAdapter> EthernetBridge::QueueSender(int side) const {
    // The thread that receives a side's frames sends them in the one-sender mode.
    std::shared_ptr<CNetworkAdapter> receiver = fGetSideAdapter(1 - side);
    if (receiver != nullptr && receiver->bRelaySender.load(std::memory_order_acquire)) {
        return receiver;
    }
    return fGetSideAdapter(side);
}

void EthernetBridge::fUpdateOppositeDelay(uint32_t adapter) {
    int side = fGetInterfaceIndex(adapter);
    if (!IsValidSide(side)) return;
    if (auto sender = QueueSender(1 - side)) sender->hDelayEvent->Set();
}

void EthernetBridge::fWakeUpOppositeAdapter(uint32_t adapter) {
    int side = fGetInterfaceIndex(adapter);
    if (!IsValidSide(side)) return;
    if (auto sender = QueueSender(1 - side)) sender->hPacketEvent->Set();
}

void EthernetBridge::CountReceiveDrops() {
    host::MutexLock lock(mtxDrops_);
    std::shared_ptr<CNetworkAdapter> counted[kSideCount];
    for (int side = 0; side < kSideCount; ++side) {
        std::shared_ptr<CNetworkAdapter> adapter = fGetSideAdapter(side);
        // An adapter bound to both sides is counted once, on side A.
        if (!adapter || (side == 1 && adapter == counted[0])) continue;
        counted[side] = adapter;
        uint64_t total = 0;
        if (!ReadAdapterDrops(adapter->hAdapter, &total) || total <= adapter->nDropsCounted) {
            continue;
        }
        const uint64_t fresh = total - adapter->nDropsCounted;
        adapter->nDropsCounted = total;
        const uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(fresh, UINT32_MAX));
        WriteTrace(TRACE_GENERAL, "Intf %d: %u frames dropped before the bridge read them", side,
                   frames);
        const CountedSide s{side};
        fAddSendAlarm(s, frames, 0);
        Add(side, kTotalRow, &sStatInterface::PacketReceived, frames);
        Add(side, kTotalRow, &sStatInterface::PacketFiltered, frames);
        Add(side, kTotalRow, &sStatInterface::PacketLost, frames);
    }
}

bool EthernetBridge::fGetStats(sGetStats* stats) {
    if (!IsDeviceOpen()) return false;
    CountReceiveDrops();
    // Only the counters move; each is taken atomically. The rest of the block never changes.
    // The capture counters live with the flow traces and count since each capture was opened.
    CopyCaptureCounters(stats->StatEthereal, NB_FLOW);
    stats->bStatsReturned = sDriverStats.bStatsReturned;
    for (int row = 0; row < kStatRows; ++row) {
        for (int side = 0; side < kSideCount; ++side) {
            stats->StatInterface[row][side] = TakeStatCell(sDriverStats.StatInterface[row][side]);
        }
    }
    return true;
}

bool EthernetBridge::fAlarm(sAlarmData* alarm) {
    DebugOutput("EthernetBridge::fAlarm");
    if (!IsDeviceOpen()) return false;
    CountReceiveDrops();
    // Only the two send counters of each side move; they are read atomically.
    alarm->bAlarmReturned = sAlarm.bAlarmReturned;
    std::memcpy(alarm->sAlarmRx, sAlarm.sAlarmRx, sizeof alarm->sAlarmRx);
    for (int side = 0; side < kSideCount; ++side) {
        alarm->sAlarmTx[side].NbPacketsUnsentNICErrors =
            sAlarm.sAlarmTx[side].NbPacketsUnsentNICErrors;
        alarm->sAlarmTx[side].NbExchangeErrors = sAlarm.sAlarmTx[side].NbExchangeErrors;
        alarm->sAlarmTx[side].NbPacketLost = CounterRead(sAlarm.sAlarmTx[side].NbPacketLost);
        alarm->sAlarmTx[side].NbByteLost = CounterRead(sAlarm.sAlarmTx[side].NbByteLost);
    }
    return true;
}

bool EthernetBridge::fGetDriverFlowsLogs(sGetFlowsLogs* logs) {
    DebugOutput("EthernetBridge::fGetDriverFlowsLogs");
    if (!IsDeviceOpen()) return false;
    *logs = sDriverFlowsLogs;
    return true;
}
