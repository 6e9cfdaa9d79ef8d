// Delay, jitter and throughput decisions: how long a frame of a flow waits before it is sent on
// the other side.
//
// S_GetDelay reads the DELAYTABLE installed for the flow and side. Its eType says how:
//   DELAY_VALUES           one delay per frame (ms), regenerated after kLawTableValues frames;
//   DELAY_CADENCE          a minimum interval between frames (ms);
//   DELAY_TX               a simulated router: throughput, buffer and a constant delay;
//   DELAY_TXFILE           the same router with per-frame delays, the table played in a loop;
//   DELAY_BANDWIDTH        (throughput, duration) periods plus a constant delay;
//   DELAY_JITTER_DURATION  (jitter bound, duration) periods;
//   DELAY_BANDWIDTH_JITTER (throughput, jitter bound, duration) periods.
// Law values are ms; times and delays are 100-ns units of a monotonic clock reading passed in by
// the caller (host::Monotonic100ns()), so that a step of the calendar clock moves no frame;
// throughputs are kbit/s of 1024 bits. All arithmetic is 64-bit: delays of any int32 number of ms
// and throughputs up to 4294967295 kbit/s are exact.
//
// The simulated router is a FIFO link: a frame waits until the link is free (or its own delay,
// whichever is longer), then holds the link for its serialisation time. Its buffer holds the bytes
// of the frames accepted and not yet fully sent; they leave it as the link sends them.
//
// Thread safety: the decisions and each DELAYSTATE belong to the adapter thread of the receiving
// side; installers hand tables over through asDelayTable (see PublishedTable). rRandom is used by
// that adapter thread only. A re-timing after a law change (S_GetDelay) changes the frames queued
// on the other side's send queue under that queue's lock only.
#pragma once

#include <cstdint>

#include "engine/EngineModel.h"
#include "engine/InstalledTable.h"
#include "engine/Random.h"

struct DATAINTERFACE;

// 'ISOK': the magic word of an installed delay table.
constexpr uint32_t kDelayTableMagic = 0x49534F4B;
// Departures the router buffer keeps apart; further frames are merged into the last one.
constexpr int kRouterBacklog = 64;

enum eDelayType : int32_t {
    DELAY_VALUES = 0,
    DELAY_CADENCE = 1,
    DELAY_TX = 2,
    DELAY_TXFILE = 3,
    DELAY_BANDWIDTH = 4,
    DELAY_JITTER_DURATION = 5,
    DELAY_BANDWIDTH_JITTER = 6,
};

enum eDelayStatus : int32_t {
    DELAY_STATUS_NONE = 0,     // no usable table: the frame is not delayed
    DELAY_STATUS_DELAYED = 1,  // the frame waits the returned delay
    DELAY_STATUS_NO_WAIT = 2,  // the frame leaves at once; the delay is only traced
    DELAY_STATUS_DROP = 3,     // router buffer full, or no further value of a time-driven law
};

// A delay table as built by a generator and installed for one flow and side.
struct DELAYTABLE {
    char szLawName[40];
    uint32_t nMagic;  // kDelayTableMagic once installed
    int32_t nInterface;
    int32_t anValue[kLawTableValues];
    int32_t eType;           // eDelayType
    int32_t nThroughput;     // kbit/s (types 2 and 3), read as unsigned
    int32_t nConstantDelay;  // ms (types 2 and 4)
    int32_t nMaxMem;         // router buffer in KB; 0 = unlimited (types 2 and 3)
    int32_t nContext;
    uint8_t bInUse;    // 1 once installed
    int32_t nNbPairs;  // type 5: (jitter, duration) pairs in use; 0 = the whole table
};

// The frames in the simulated router's buffer: when each leaves the link and its size, in FIFO
// order (a ring).
struct ROUTERBACKLOG {
    uint64_t aullLeave[kRouterBacklog];
    uint32_t anBytes[kRouterBacklog];
    int32_t nHead;
    int32_t nCount;
};

// Consumption of the installed delay table of one flow on one side. Owned by the side's adapter
// thread; ullNextFree, nQueuedBytes, ullPeriodEnd and the backlog survive table changes.
struct DELAYSTATE {
    int32_t nIndex = 0;                 // next value of the table
    DELAYTABLE* pDelayTable = nullptr;  // the adopted buffer of asDelayTable, or null
    int32_t nCurThroughput = 0;         // kbit/s of the current period (types 4 and 6)
    uint64_t ullNextFree = 0;           // when the link is free / the next frame may leave; 0 unset
    uint32_t nQueuedBytes = 0;          // router buffer occupancy in bytes (types 2 and 3)
    uint64_t ullPeriodEnd = 0;          // end of the current period (types 4 to 6); 0 unset
    int32_t nCurJitter = 0;             // jitter bound of the current period, ms (types 5, 6)
    CRandom rRandom;                    // the flow's own generator, seeded with 1
    ROUTERBACKLOG sBacklog = {};        // departures of the bytes counted in nQueuedBytes
    LinkStamp sLastLink = {};  // the last decision's place on the link (router, types 4, 6)
};

// asDelayTable[flow][side]: the installed delay tables. Published by EthernetBridge::fSetDelay
// (generator threads) and stopped by fStopALaw (service threads); adopted and read by the adapter
// thread of `side`. See PublishedTable for the hand-over.
extern PublishedTable<DELAYTABLE> asDelayTable[NB_FLOW][kSideCount];

// Marks the caller's table installed ('ISOK', bInUse 1) and installs a copy of it for its flow and
// side. Returns false, installing nothing, for a flow not 0..16 or a side not 0 or 1 (the caller's
// table is marked all the same). Any thread.
bool InstallDelayTable(DELAYTABLE& table);
// Detaches the flow and side's delay table at the next decision and resets its index and the
// link's timing (next free time, router buffer, current period) then (law stop).
bool StopDelayTable(int flow, int side);

// The delay decision for one frame of `length` bytes (Ethernet header included) at monotonic time
// `now` (100 ns). *delay is set to 0 and then to the delay in 100-ns units. The frame's place on
// a router or throughput link is left in the state's sLastLink (else an empty stamp), for the
// queue to keep with the frame.
//
// A law change between two laws of the same link (router, or throughput periods) keeps the link's
// schedule; when the link is busy the frames of the flow queued and still waiting for it are
// re-timed at the new law's rate (the throughput of a router, the first period's of a throughput
// law; a rate of 0 re-times nothing), on the send queue of the other side
// (DelayedPacketQueue::RetimeLink, under the queue's lock), so that the link carries the new rate
// from the change on; the router buffer's departures follow (its bound holds across the change),
// and the next free time becomes the end of the last frame re-timed. While the frame path has
// decided frames it has not queued yet (DATAINTERFACE::bHoldLawChange) such a change waits for the
// next decision, the law in use deciding.

eDelayStatus S_GetDelay(DATAINTERFACE* pInterface, uint32_t length, uint64_t now, int flow,
                        uint64_t* delay);

// Router simulation of types 2 and 3: `payload` is the frame length without its Ethernet header.
// *delay holds the constant or table delay on entry and the frame's wait on return; *nextFree is
// the link schedule. Returns DELAY_STATUS_DELAYED or DELAY_STATUS_NO_WAIT.
eDelayStatus GetIncTimeWithTr(uint32_t payload, const DELAYTABLE* table, uint64_t now,
                              uint64_t* nextFree, uint64_t* delay, bool apply);
// Type 4: throughput periods; *delay holds the constant delay on entry.
eDelayStatus Bandwidth(DATAINTERFACE* pInterface, int flow, uint32_t payload, uint64_t now,
                       uint64_t* delay, bool apply);
// Type 5: jitter periods.
eDelayStatus JitterDuration(DATAINTERFACE* pInterface, int flow, uint64_t now, uint64_t* delay);
// Type 6: throughput and jitter periods.
eDelayStatus BandwidthJitter(DATAINTERFACE* pInterface, int flow, uint32_t payload, uint64_t now,
                             uint64_t* delay, bool apply);
// The next (first, second) or (first, second, third) values of the installed table; false when the
// table is missing or used up (it is then detached, without waking a generator).
bool GetTwoValues(DATAINTERFACE* pInterface, int flow, int32_t* second, int32_t* first);
bool GetBandwidthDelayAndDuration(DATAINTERFACE* pInterface, int flow, int32_t* third,
                                  int32_t* second, int32_t* first);

// A number of ms as 100-ns units; negative values count as 0.
inline uint64_t MsTo100ns(int64_t ms) {
    return ms > 0 ? static_cast<uint64_t>(ms) * 10000 : 0;
}
// Time to send `payload` bytes at `kbps` kbit/s (1024 bits), in 100 ns; 0 kbit/s counts as 8 bytes
// per second.
uint64_t SerialisationTime(uint32_t payload, uint32_t kbps);
