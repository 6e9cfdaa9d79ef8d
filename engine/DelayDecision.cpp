#include "engine/DelayDecision.h"

#include <algorithm>

#include "engine/DataInterface.h"

PublishedTable<DELAYTABLE> asDelayTable[NB_FLOW][kSideCount];

namespace {

constexpr uint32_t kEthernetHeader = 14;

bool IsUsable(const DELAYTABLE* table) {
    return table != nullptr && table->nMagic == kDelayTableMagic && table->bInUse == 1;
}

// Laws that share a link schedule (ullNextFree and the router buffer): the router (2, 3), the
// throughput periods (4, 6), the cadence (1); 0 for the others, which keep none.
int LinkKind(int32_t type) {
    switch (type) {
        case DELAY_TX:
        case DELAY_TXFILE:
            return 1;
        case DELAY_BANDWIDTH:
        case DELAY_BANDWIDTH_JITTER:
            return 2;
        case DELAY_CADENCE:
            return 3;
        default:
            return 0;
    }
}

bool IsRouter(int32_t type) {
    return type == DELAY_TX || type == DELAY_TXFILE;
}

// Bytes of the router buffer whose link departure has passed leave it.
void DrainBacklog(DELAYSTATE& state, uint64_t now);
void PushBacklog(ROUTERBACKLOG& b, uint64_t leave, uint32_t bytes);

// The departures of the frames a re-timing moved, in their new order.
struct RetimedBacklog {
    ROUTERBACKLOG backlog = {};
    uint64_t bytes = 0;
};

// The frames of the flow waiting for its busy link are re-timed at the rate of `table`, the law
// that takes over (see S_GetDelay in the header).
void RetimeQueuedFrames(DATAINTERFACE& di, DELAYSTATE& s, const DELAYTABLE& table, int flow,
                        int side, uint64_t now) {
    const bool router = IsRouter(table.eType);
    const uint32_t rate = static_cast<uint32_t>(router ? table.nThroughput : table.anValue[0]);
    if (rate == 0) return;
    RetimedBacklog moved;
    LinkRetiming retiming;
    retiming.flow = flow;
    retiming.now = now;
    retiming.serialise = SerialisationTime;
    retiming.rate = rate;
    if (router) {
        DrainBacklog(s, now);
        retiming.retimed = [](void* context, uint64_t end, uint32_t bytes) {
            auto* m = static_cast<RetimedBacklog*>(context);
            PushBacklog(m->backlog, end, bytes);
            m->bytes += bytes;
        };
        retiming.context = &moved;
    }
    bool headEarlier = false;
    const uint64_t end = asDelayedPacketQueue[1 - side].RetimeLink(
        retiming, bModeInternet.load(std::memory_order_relaxed) != 0, &headEarlier);
    if (end == 0) return;
    TRACE_IF(TRACE_FLOW,
             "PXrv:Delay Ctxt %d Intf %d queued frames re-timed at %u kbit/s, link free %lu", flow,
             side, rate, static_cast<unsigned long>((end - now) / 10000));
    s.ullNextFree = end;
    if (headEarlier) di.bQueueRetimed = true;
    if (!router || moved.backlog.nCount == 0) return;
    // The moved frames' bytes leave the buffer at their new departures: taken off the newest
    // departures (a merged one keeps the bytes of the frames before them, leaving no later than
    // the first moved frame), then queued again.
    ROUTERBACKLOG& b = s.sBacklog;
    uint64_t left = moved.bytes;
    while (left > 0 && b.nCount > 0) {
        const int last = (b.nHead + b.nCount - 1) % kRouterBacklog;
        if (b.anBytes[last] <= left) {
            left -= b.anBytes[last];
            b.nCount -= 1;
        } else {
            b.anBytes[last] -= static_cast<uint32_t>(left);
            left = 0;
            const uint64_t first = moved.backlog.aullLeave[moved.backlog.nHead];
            if (b.aullLeave[last] > first) b.aullLeave[last] = first;
        }
    }
    const uint64_t removed = moved.bytes - left;
    s.nQueuedBytes = s.nQueuedBytes > removed ? static_cast<uint32_t>(s.nQueuedBytes - removed) : 0;
    for (int i = 0; i < moved.backlog.nCount; ++i) {
        const int at = (moved.backlog.nHead + i) % kRouterBacklog;
        PushBacklog(b, moved.backlog.aullLeave[at], moved.backlog.anBytes[at]);
        s.nQueuedBytes = s.nQueuedBytes > UINT32_MAX - moved.backlog.anBytes[at]
                             ? UINT32_MAX
                             : s.nQueuedBytes + moved.backlog.anBytes[at];
    }
}

DELAYTABLE* AdoptDelayTable(DATAINTERFACE& di, DELAYSTATE& state, int flow, int side,
                            uint64_t now) {
    bool reset = false;
    bool lawChanged = false;
    // Read while the table is still this thread's: once another is adopted, an installer may
    // reuse its buffer.
    const int32_t oldType = state.pDelayTable != nullptr ? state.pDelayTable->eType : -1;
    const int oldLink = LinkKind(oldType);
    const bool busyLink = (oldLink == 1 || oldLink == 2) && state.ullNextFree > now;
    if (busyLink && di.bHoldLawChange && asDelayTable[flow][side].LawChangePending()) {
        // Frames scheduled on the link are not queued yet, so they could not be re-timed: the
        // law in use decides this frame too, and the frame path queues them first.
        di.bLawChangeHeld = true;
        return state.pDelayTable;
    }
    DELAYTABLE* table = asDelayTable[flow][side].Adopt(state.pDelayTable, &reset, &lawChanged);
    if (lawChanged && !reset && table != nullptr) {
        // Another law takes over between two frames: its values and periods start afresh, but a
        // link of the same kind goes on where it is (the frames already scheduled on it, the
        // router buffer's bytes), so that no frame overtakes those before it and the buffer's
        // bound holds across the change.
        state.nIndex = 0;
        state.nCurThroughput = 0;
        state.ullPeriodEnd = 0;
        state.nCurJitter = 0;
        if (oldLink != LinkKind(table->eType)) {
            state.ullNextFree = 0;
            state.nQueuedBytes = 0;
            state.sBacklog = {};
        } else if (busyLink) {
            // The frames still waiting for the link take the new law's rate from now on.
            RetimeQueuedFrames(di, state, *table, flow, side, now);
        }
    }
    if (reset) {
        // A stopped law leaves nothing to the next one: its index, and the link's timing (the
        // cadence's or the router's next free time, the buffer, the period).
        state.nIndex = 0;
        state.nCurThroughput = 0;
        state.ullNextFree = 0;
        state.nQueuedBytes = 0;
        state.ullPeriodEnd = 0;
        state.nCurJitter = 0;
        state.sBacklog = {};
    }
    return table;
}

inline uint32_t Ms(uint64_t t) {
    return static_cast<uint32_t>(t / 10000);
}

uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

void DrainBacklog(DELAYSTATE& state, uint64_t now) {
    ROUTERBACKLOG& b = state.sBacklog;
    while (b.nCount > 0 && b.aullLeave[b.nHead] <= now) {
        uint32_t bytes = b.anBytes[b.nHead];
        state.nQueuedBytes = state.nQueuedBytes > bytes ? state.nQueuedBytes - bytes : 0;
        b.nHead = (b.nHead + 1) % kRouterBacklog;
        b.nCount -= 1;
    }
    if (b.nCount == 0) state.nQueuedBytes = 0;
}

void PushBacklog(ROUTERBACKLOG& b, uint64_t leave, uint32_t bytes) {
    if (b.nCount == kRouterBacklog) {
        // Full: the newest departure absorbs this frame (it leaves no earlier), which can only
        // keep bytes in the buffer a little longer, never drop them early.
        int last = (b.nHead + b.nCount - 1) % kRouterBacklog;
        b.anBytes[last] = SaturatingAdd(b.anBytes[last], bytes);
        if (leave > b.aullLeave[last]) b.aullLeave[last] = leave;
        return;
    }
    int slot = (b.nHead + b.nCount) % kRouterBacklog;
    b.aullLeave[slot] = leave;
    b.anBytes[slot] = bytes;
    b.nCount += 1;
}

// The buffer test of the router types: true when the frame does not fit.
bool RouterBufferFull(const DELAYSTATE& state, const DELAYTABLE& table, uint32_t payload) {
    if (table.nMaxMem <= 0) return false;
    uint64_t total = uint64_t{state.nQueuedBytes} + payload;
    return total / 1024 >= static_cast<uint64_t>(table.nMaxMem);
}

// Reads the groups of the periods that are over at A; false when the table has none left.
// `values` is 2 for (value, duration) pairs, 3 for (throughput, jitter, duration) triples.
bool CatchUpPeriods(DATAINTERFACE* di, int flow, uint64_t now, int values, bool throughput,
                    bool jitter, const char* who) {
    DELAYSTATE& s = di->asDelayState[flow];
    uint64_t a = now;
    if (throughput && s.ullNextFree != 0) a = s.ullNextFree;
    while (s.ullPeriodEnd < a) {
        int32_t first = 0, second = 0, third = 0;
        bool ok = values == 2 ? GetTwoValues(di, flow, &second, &first)
                              : GetBandwidthDelayAndDuration(di, flow, &third, &second, &first);
        if (!ok) {
            TRACE_IF(TRACE_GENERAL, "PXrv:%s Missing file value => packet lost", who);
            return false;
        }
        int32_t duration = values == 2 ? second : third;
        if (throughput) s.nCurThroughput = first;
        if (jitter) s.nCurJitter = values == 2 ? first : second;
        s.ullPeriodEnd = (s.ullPeriodEnd != 0 ? s.ullPeriodEnd : now) + MsTo100ns(duration);
        if (throughput && s.nCurThroughput == 0) {
            // A throughput of 0 blocks the link for the whole period.
            if (s.ullNextFree == 0 || s.ullNextFree < s.ullPeriodEnd)
                s.ullNextFree = s.ullPeriodEnd;
            a = s.ullNextFree + 1;
        }
        if (values == 2 && throughput) {
            TRACE_IF(TRACE_FLOW, "PXrv:Bandwidth New throughput %d during %d ms", first, duration);
        } else if (values == 2) {
            TRACE_IF(TRACE_FLOW, "PXrv:JitterDuration New Jitter %d during %d ms", first, duration);
        } else {
            TRACE_IF(TRACE_FLOW, "PXrv:BandwidthJitter New throughput %d Jitter %d during %d ms",
                     first, second, duration);
        }
    }
    return true;
}

uint64_t DrawJitter(DELAYSTATE& s) {
    int32_t j = s.rRandom.NextInRange(0, s.nCurJitter);
    return MsTo100ns(j);
}

// Reads the next value of the installed table for the group readers.
bool NextGroupValue(DATAINTERFACE* di, int flow, int32_t* value, const char* badText,
                    const char* usedUpText) {
    DELAYSTATE& s = di->asDelayState[flow];
    const DELAYTABLE* table = s.pDelayTable;
    int32_t end = kLawTableValues;
    if (table != nullptr && table->eType == DELAY_JITTER_DURATION && table->nNbPairs > 0 &&
        table->nNbPairs <= kLawTableValues / 2) {
        end = table->nNbPairs * 2;
    }
    if (!IsUsable(table) || s.nIndex < 0) {
        TRACE_IF(TRACE_GENERAL, "%s", badText);
        return false;
    }
    if (s.nIndex >= end) {
        // Used up: a time-driven law plays its table once.
        s.nIndex = 0;
        asDelayTable[flow][di->nInterface].Drop(s.pDelayTable);
        TRACE_IF(TRACE_GENERAL, "%s", usedUpText);
        return false;
    }
    *value = table->anValue[s.nIndex];
    s.nIndex += 1;
    return true;
}

}  // namespace

uint64_t SerialisationTime(uint32_t payload, uint32_t kbps) {
    uint64_t rate = uint64_t{kbps} * 1024 / 8;
    if (rate == 0) rate = 8;
    return uint64_t{payload} * 10000000 / rate;
}

bool InstallDelayTable(DELAYTABLE& table) {
    table.bInUse = 0;
    table.nMagic = kDelayTableMagic;
    table.bInUse = 1;
    if (!IsValidFlow(table.nContext) || !IsValidSide(table.nInterface)) return false;
    asDelayTable[table.nContext][table.nInterface].Publish(table);
    return true;
}

bool StopDelayTable(int flow, int side) {
    if (!IsValidFlow(flow) || !IsValidSide(side)) return false;
    asDelayTable[flow][side].RequestStop(true);
    return true;
}

eDelayStatus GetIncTimeWithTr(uint32_t payload, const DELAYTABLE* table, uint64_t now,
                              uint64_t* nextFree, uint64_t* delay, bool apply) {
    const uint64_t serialisation =
        SerialisationTime(payload, static_cast<uint32_t>(table->nThroughput));
    const uint64_t old = *nextFree;
    uint64_t next;
    eDelayStatus status;
    if (old != 0 && old > now) {
        if (now + *delay < old) {
            *delay = old - now;
            next = old + serialisation;
        } else {
            next = now + *delay + serialisation;
        }
        status = DELAY_STATUS_DELAYED;
    } else {
        // An idle link still applies the router's own delay.
        next = now + *delay + serialisation;
        status = *delay != 0 ? DELAY_STATUS_DELAYED : DELAY_STATUS_NO_WAIT;
    }
    if (apply) *nextFree = next;
    // Every router frame passes here: traced at the per-frame level, not the general one.
    TRACE_IF(TRACE_PACKET, "PXrv:GetIncTimeWithTr inc %6.6d ms time %9.9lu old %9.9lu new %9.9lu",
             static_cast<int>(*delay / 10000), static_cast<unsigned long>(Ms(now)),
             static_cast<unsigned long>(Ms(old)), static_cast<unsigned long>(Ms(next)));
    return status;
}

bool GetTwoValues(DATAINTERFACE* pInterface, int flow, int32_t* second, int32_t* first) {
    if (pInterface == nullptr || !IsValidFlow(flow) || !IsValidSide(pInterface->nInterface)) {
        TRACE_IF(TRACE_ENGINE_ERROR, "PXrv:GetTwoValues:Invalid Context number");
        return false;
    }
    const char* bad = "PXrv:GetTwoValues with bad parameters";
    const char* usedUp = "PXrv:GetTwoValues Can't Get values";
    return NextGroupValue(pInterface, flow, first, bad, usedUp) &&
           NextGroupValue(pInterface, flow, second, bad, usedUp);
}

bool GetBandwidthDelayAndDuration(DATAINTERFACE* pInterface, int flow, int32_t* third,
                                  int32_t* second, int32_t* first) {
    if (pInterface == nullptr || !IsValidFlow(flow) || !IsValidSide(pInterface->nInterface)) {
        TRACE_IF(TRACE_GENERAL, "PXrv:GetBandwidthDelayAndDuration:Invalid Context number");
        return false;
    }
    const char* bad = "PXrv:GetBandwidthDelayAndDuration BANDWIDTH with bad parameters";
    const char* usedUp = "PXrv:GetBandwidthDelayAndDuration: Can't Get BANDWIDTH value";
    return NextGroupValue(pInterface, flow, first, bad, usedUp) &&
           NextGroupValue(pInterface, flow, second, bad, usedUp) &&
           NextGroupValue(pInterface, flow, third, bad, usedUp);
}

// The frame waits for the link to be free (the end of the previous frame's serialisation), then
// for its own serialisation and `jitter`; the link is busy until then. The caller's `*delay` (the
// constant delay of a throughput law) and the jitter delay the frame whether the link is busy or
// idle, like the router's constant delay. Returns DELAYED when the frame waits (a busy link, or a
// delay or jitter above 0), else NO_WAIT. With apply false the link's state is left as it was.
eDelayStatus SerialiseOnLink(DELAYSTATE& s, uint32_t payload, uint64_t now, uint64_t jitter,
                             uint64_t* delay, bool apply) {
    const uint64_t serialisation =
        SerialisationTime(payload, static_cast<uint32_t>(s.nCurThroughput));
    const uint64_t old = s.ullNextFree;
    if (apply) {
        s.sLastLink.ullReady = now;
        s.sLastLink.ullStart = old > now ? old : now;
        s.sLastLink.nExtra = jitter > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(jitter);
        s.sLastLink.nBytes = payload;
    }
    uint64_t next;
    eDelayStatus status;
    if (old != 0 && old > now) {
        *delay += (old - now) + jitter;
        next = old + serialisation + jitter;
        status = DELAY_STATUS_DELAYED;
    } else {
        *delay += jitter;
        next = now + serialisation + jitter;
        status = *delay != 0 ? DELAY_STATUS_DELAYED : DELAY_STATUS_NO_WAIT;
    }
    if (apply) s.ullNextFree = next;
    TRACE_IF(TRACE_PACKET, "PXrv:Bandwidth Speed %d inc %d (size %d time %lu old %lu new %lu)",
             s.nCurThroughput, static_cast<int>(*delay / 10000), static_cast<int>(payload),
             static_cast<unsigned long>(Ms(now)), static_cast<unsigned long>(Ms(old)),
             static_cast<unsigned long>(Ms(next)));
    return status;
}

eDelayStatus Bandwidth(DATAINTERFACE* pInterface, int flow, uint32_t payload, uint64_t now,
                       uint64_t* delay, bool apply) {
    if (!CatchUpPeriods(pInterface, flow, now, 2, true, false, "Bandwidth")) {
        return DELAY_STATUS_DROP;
    }
    return SerialiseOnLink(pInterface->asDelayState[flow], payload, now, 0, delay, apply);
}

eDelayStatus JitterDuration(DATAINTERFACE* pInterface, int flow, uint64_t now, uint64_t* delay) {
    if (!CatchUpPeriods(pInterface, flow, now, 2, false, true, "JitterDuration")) {
        return DELAY_STATUS_DROP;
    }
    uint64_t j = DrawJitter(pInterface->asDelayState[flow]);
    *delay += j;
    TRACE_IF(TRACE_PACKET, "PXrv:JitterDuration inc %d ", static_cast<int>(j / 10000));
    return DELAY_STATUS_DELAYED;
}

eDelayStatus BandwidthJitter(DATAINTERFACE* pInterface, int flow, uint32_t payload, uint64_t now,
                             uint64_t* delay, bool apply) {
    if (!CatchUpPeriods(pInterface, flow, now, 3, true, true, "BandwidthJitter")) {
        return DELAY_STATUS_DROP;
    }
    DELAYSTATE& s = pInterface->asDelayState[flow];
    const uint64_t j = DrawJitter(s);
    return SerialiseOnLink(s, payload, now, j, delay, apply);
}

eDelayStatus S_GetDelay(DATAINTERFACE* pInterface, uint32_t length, uint64_t now, int flow,
                        uint64_t* delay) {
    uint64_t ignored = 0;
    uint64_t& d = delay != nullptr ? *delay : ignored;
    d = 0;
    if (pInterface == nullptr || !IsValidSide(pInterface->nInterface) || !IsValidFlow(flow)) {
        TRACE_IF(TRACE_ENGINE_ERROR, "PXrv:S_GetDelay Invalid INTERFACE or CONTEXT %d", flow);
        return DELAY_STATUS_NONE;
    }
    const int side = pInterface->nInterface;
    TRACE_IF(TRACE_CALL, "PXrv:S_GetDelay %d", side);
    DELAYSTATE& s = pInterface->asDelayState[flow];
    s.sLastLink = {};
    DELAYTABLE* t = AdoptDelayTable(*pInterface, s, flow, side, now);
    if (t == nullptr) {
        TRACE_IF(TRACE_FLOW, "PXrv:S_GetDelay no value (Ctxt %d Intf %d)", flow, side);
        return DELAY_STATUS_NONE;
    }
    TRACE_IF(TRACE_MASK, "PXrv:S_GetDelay Intf %d Ctxt %d has delay x%p", side, flow + 1,
             static_cast<void*>(t));
    if (!IsUsable(t)) {
        TRACE_IF(TRACE_ENGINE_ERROR, "PXrv:S_GetDelay BAD PTR (MAGIC x%X bInUse %d)", t->nMagic,
                 t->bInUse);
        return DELAY_STATUS_NONE;
    }
    TRACE_IF(TRACE_MASK, "PXrv:S_GetDelay Intf %d eType %d", side, t->eType);
    if (s.nIndex < 0 || s.nIndex >= kLawTableValues) s.nIndex = 0;
    const int32_t v = t->anValue[s.nIndex];
    const uint32_t payload = length > kEthernetHeader ? length - kEthernetHeader : 0;

    eDelayStatus status;
    switch (t->eType) {
        case DELAY_CADENCE: {
            TRACE_IF(TRACE_FLOW, "PXrv:Delay %d ms counter %d next %lu curtime %lu", v, s.nIndex,
                     static_cast<unsigned long>(Ms(s.ullNextFree)),
                     static_cast<unsigned long>(Ms(now)));
            if (s.ullNextFree == 0) {
                s.ullNextFree = now + MsTo100ns(v);
                status = DELAY_STATUS_NO_WAIT;
            } else {
                if (now < s.ullNextFree) {
                    d = s.ullNextFree - now;
                    status = DELAY_STATUS_DELAYED;
                } else {
                    status = DELAY_STATUS_NO_WAIT;
                }
                s.ullNextFree += MsTo100ns(v);
            }
            break;
        }
        case DELAY_TX:
        case DELAY_TXFILE: {
            DrainBacklog(s, now);
            if (RouterBufferFull(s, *t, payload)) {
                TRACE_IF(TRACE_GENERAL,
                         t->eType == DELAY_TX
                             ? "PXrv:Tx (%d/%d) Delay %ld byte + IP %d byte > %d Ko max."
                             : "PXrv:TxFile (%d/%d) Delay %ld byte + IP %d byte > %d Ko max.",
                         side, flow, static_cast<long>(s.nQueuedBytes), static_cast<int>(payload),
                         t->nMaxMem);
                return DELAY_STATUS_DROP;
            }
            if (t->eType == DELAY_TX) {
                d = MsTo100ns(t->nConstantDelay);
            } else {
                d = MsTo100ns(v);
                s.nIndex += 1;
                if (s.nIndex >= kLawTableValues) s.nIndex = 0;
            }
            // Ready once its own delay has passed; it takes the link then, or when it is free.
            s.sLastLink.ullReady = now + d;
            s.sLastLink.ullStart = std::max(now + d, s.ullNextFree);
            s.sLastLink.nBytes = payload;
            status = GetIncTimeWithTr(payload, t, now, &s.ullNextFree, &d, true);
            s.nQueuedBytes = SaturatingAdd(s.nQueuedBytes, payload);
            PushBacklog(s.sBacklog, s.ullNextFree, payload);
            return status;
        }
        case DELAY_BANDWIDTH:
            d = MsTo100ns(t->nConstantDelay);
            return Bandwidth(pInterface, flow, payload, now, &d, true);
        case DELAY_JITTER_DURATION:
            return JitterDuration(pInterface, flow, now, &d);
        case DELAY_BANDWIDTH_JITTER:
            return BandwidthJitter(pInterface, flow, payload, now, &d, true);
        case DELAY_VALUES:
        default:
            if (t->eType != DELAY_VALUES) {
                TRACE_IF(TRACE_GENERAL, "PXrv:S_GetDelay Intf %d UNKNOWN delay type %d", side,
                         t->eType);
            }
            d = MsTo100ns(v);
            status = DELAY_STATUS_DELAYED;
            break;
    }

    // Types 0 and 1: one value per frame, then a fresh table.
    TRACE_IF(TRACE_INFO, "PXrv:Delay Value %d State %d", v, status);
    s.nIndex += 1;
    if (s.nIndex >= kLawTableValues) {
        s.nIndex = 0;
        asDelayTable[flow][side].Drop(s.pDelayTable);
        TRACE_IF(TRACE_GENERAL, "PXrv:Can't Get DELAY value for Ctxt %d", flow);
        RequestFreshTable(LAW_KIND_DELAY, flow, side);
    }
    return status;
}
