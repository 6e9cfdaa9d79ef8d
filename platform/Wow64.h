// The driver's 64-bit record forms seen from a caller that keeps the native records.
//
// A driver that speaks only its 64-bit forms (host/driver/Protocol.h) has adapter handles 64 bits
// wide, which the native records cannot carry. CNdisApi then shows its callers small 1-based
// indices into the process-wide Wow64HandleTable instead, and converts every record to and from
// the 64-bit form on the way. On this platform that driver is a device opened with the 64-bit
// forms (Device::Speaks64), which is how a 32-bit server on a 64-bit system meets its driver.
//
// Thread safety: the table is shared by every CNdisApi of the process and guarded by its
// reader/writer lock (annotated: the compiler checks it). Lookups take the lock shared and hold it
// while one entry is copied; a rebuild takes it exclusive. No driver request is made while the lock
// is held. The converters keep no state.
#pragma once

#include <cstdint>

#include "host/Mutex.h"
#include "host/driver/Protocol.h"

class Wow64HandleTable {
  public:
    // The process's table, made zeroed on first use (thread-safe), never freed.
    static Wow64HandleTable& Instance();

    // The 64-bit handle of index 1..32; index 0 reads the marker (all ones after the first
    // rebuild, which the driver refuses). An index above 32 gives 0.
    uint64_t Lookup(uint32_t index) const;
    // The index (1..32) of the first entry that holds the handle; 0 when none does.
    uint32_t ReverseLookup(uint64_t handle) const;
    // Places the handles of a new adapter list: known handles keep their index; a new handle takes
    // the lowest slot whose value is not in the list (the highest when the list holds exactly one
    // adapter); a handle that finds no slot gets none.
    void Rebuild(const BoundAdapterList64& list);
    // Empties the table (tests).
    void Reset();

  private:
    mutable host::SharedMutex lock_;
    uint64_t marker_ GUARDED_BY(lock_) = 0;
    uint64_t entries_[kMaxAdapters + 1] GUARDED_BY(lock_){};  // [0] unused (the marker stands in)
};

// The native list of a 64-bit one: names, media, addresses and extras copied, each handle
// replaced by its index in the table (0 when it has none).
void ToNativeAdapterList(const BoundAdapterList64& wide, const Wow64HandleTable& table,
                         BoundAdapterList* native);
