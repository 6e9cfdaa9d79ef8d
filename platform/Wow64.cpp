#include "platform/Wow64.h"

#include <cstring>

#include "host/Mutex.h"

Wow64HandleTable& Wow64HandleTable::Instance() {
    static Wow64HandleTable* table = new Wow64HandleTable();
    return *table;
}

uint64_t Wow64HandleTable::Lookup(uint32_t index) const {
    if (index > kMaxAdapters) return 0;
    host::ReaderLock shared(lock_);
    return index == 0 ? marker_ : entries_[index];
}

uint32_t Wow64HandleTable::ReverseLookup(uint64_t handle) const {
    host::ReaderLock shared(lock_);
    for (uint32_t i = 1; i <= kMaxAdapters; ++i) {
        if (entries_[i] == handle) return i;
    }
    return 0;
}

void Wow64HandleTable::Rebuild(const BoundAdapterList64& list) {
    const uint32_t count = list.AdapterCount < kMaxAdapters ? list.AdapterCount : kMaxAdapters;
    auto inList = [&](uint64_t value) {
        for (uint32_t k = 0; k < count; ++k) {
            if (list.AdapterHandle[k] == value) return true;
        }
        return false;
    };
    host::WriterLock exclusive(lock_);
    if (marker_ == 0) {
        marker_ = ~uint64_t{0};
        for (uint32_t k = 0; k < count; ++k) entries_[k + 1] = list.AdapterHandle[k];
        return;
    }
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t handle = list.AdapterHandle[k];
        bool known = false;
        for (uint32_t i = 1; i <= kMaxAdapters && !known; ++i) known = entries_[i] == handle;
        if (known) continue;
        uint32_t slot = 0;
        for (uint32_t i = 1; i <= kMaxAdapters; ++i) {
            if (inList(entries_[i])) continue;
            slot = i;
            if (count != 1) break;  // the lowest free slot; with one adapter, the highest
        }
        if (slot != 0) entries_[slot] = handle;
    }
}

void Wow64HandleTable::Reset() {
    host::WriterLock exclusive(lock_);
    marker_ = 0;
    std::memset(entries_, 0, sizeof entries_);
}

void ToNativeAdapterList(const BoundAdapterList64& wide, const Wow64HandleTable& table,
                         BoundAdapterList* native) {
    std::memset(native->AdapterHandle, 0, sizeof native->AdapterHandle);
    native->AdapterCount = wide.AdapterCount;
    std::memcpy(native->AdapterName, wide.AdapterName, sizeof native->AdapterName);
    std::memcpy(native->AdapterMedium, wide.AdapterMedium, sizeof native->AdapterMedium);
    std::memcpy(native->CurrentAddress, wide.CurrentAddress, sizeof native->CurrentAddress);
    std::memcpy(native->AdapterExtra, wide.AdapterExtra, sizeof native->AdapterExtra);
    const uint32_t count = wide.AdapterCount < kMaxAdapters ? wide.AdapterCount : kMaxAdapters;
    for (uint32_t k = 0; k < count; ++k) {
        native->AdapterHandle[k] = table.ReverseLookup(wide.AdapterHandle[k]);
    }
}
