#include "engine/DelayedPacketQueue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "host/Clock.h"
#include "host/Mutex.h"

uint64_t ArrivalOf(const FrameBuffer& buffer, uint64_t nowMono) {
    const uint64_t stamp = ReceiveStamp(buffer);
    if (stamp == 0 || stamp > nowMono || nowMono - stamp > kMaxStampAge) return nowMono;
    return stamp;
}

void InitDelayedPacket(DelayedPacket* record, uint32_t length, uint64_t delay,
                       const FrameBuffer* buffer, int flow, uint64_t arrivalMono,
                       const LinkStamp& link, int traceLine) {
    record->sLink = link;
    record->nTraceLine = traceLine;
    uint32_t copied = std::min<uint32_t>(length, record->nCapacity);
    record->llArrivalMono =
        arrivalMono != 0 ? arrivalMono : ArrivalOf(*buffer, host::Monotonic100ns());
    record->llDelay = delay;
    record->nFlow = flow;
    record->nLength = static_cast<int32_t>(copied);
    std::memcpy(&record->sFrame, buffer, offsetof(FrameBuffer, Frame));
    record->sFrame.Length = copied;
    std::memcpy(record->sFrame.Frame, buffer->Frame, copied);
}

// The head of a chunk; its slots follow, from kChunkHeader on. Chunks are aligned on their size,
// so a record finds its chunk by masking its address.
struct DelayedPacketQueue::Chunk {
    Chunk* next = nullptr;  // in partial_ of its size
    Chunk* prev = nullptr;
    DelayedPacket* free = nullptr;  // released slots, linked through pNext
    size_t carved = 0;              // bytes of the chunk handed out as slots at least once
    size_t used = 0;                // slots in use
    size_t slot = 0;                // slot size index
    bool partial = false;           // in partial_
};

namespace {

constexpr size_t kChunkHeader = 64;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif
static_assert(sizeof(void*) * 4 + sizeof(size_t) * 3 + 8 <= kChunkHeader);
// The smallest slot holds a frame of the shortest Ethernet size (64 bytes) with its record, the
// largest the longest frame.
static_assert(kDelayedPacketHeader + 64 <= DelayedPacketQueue::kSlotSizes[0]);
static_assert(DelayedPacketQueue::kSlotSizes[DelayedPacketQueue::kSlotKinds - 1] <= UINT16_MAX,
              "a record's capacity and slot index are 16-bit");
static_assert(kDelayedPacketHeader + kMaxTaggedFrameLength <=
              DelayedPacketQueue::kSlotSizes[DelayedPacketQueue::kSlotKinds - 1]);

size_t SlotFor(size_t bytes) {
    for (size_t i = 0; i < DelayedPacketQueue::kSlotKinds; ++i)
        if (bytes <= DelayedPacketQueue::kSlotSizes[i]) return i;
    return DelayedPacketQueue::kSlotKinds;
}

// A kChunkBytes mapping aligned on kChunkBytes, or null.
void* MapAlignedChunk() {
    const size_t size = DelayedPacketQueue::kChunkBytes;
    void* raw = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + size - 1) & ~(uintptr_t{size} - 1);
    if (aligned > start) munmap(raw, aligned - start);
    size_t after = start + 2 * size - (aligned + size);
    if (after > 0) munmap(reinterpret_cast<void*>(aligned + size), after);
    // One huge page rather than 512 small ones where transparent huge pages may be used on
    // advice (see invariant 3 in the header); ignored (EINVAL) by a kernel without them. Its
    // pages are made now, in one call, rather than by a fault at the first frame of each: a
    // kernel without MADV_POPULATE_WRITE (before 5.14) leaves them to the faults.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void*>(aligned), size, kPopulateWrite);
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

size_t DelayedPacketQueue::DefaultMemoryCap() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return kDefaultFrameByteCap;
    return static_cast<size_t>(pages) / 4 * static_cast<size_t>(pageSize);
}

DelayedPacketQueue::DelayedPacketQueue(size_t frameByteCap, size_t memoryCap)
    : frameByteCap_(frameByteCap), memoryCap_(memoryCap) {}

DelayedPacketQueue::~DelayedPacketQueue() {
    // Every chunk with a slot in use is reachable from a queued record or was lent out and must
    // come back first: the owner clears the queue before it goes. Chunks are found through the
    // queued records, the partial lists and the spares.
    Clear();
    for (size_t i = 0; i < kSlotKinds; ++i) {
        while (partial_[i] != nullptr) {
            Chunk* chunk = partial_[i];
            partial_[i] = chunk->next;
            munmap(chunk, kChunkBytes);
        }
        while (spare_[i] != nullptr) {
            Chunk* chunk = spare_[i];
            spare_[i] = chunk->next;
            munmap(chunk, kChunkBytes);
        }
    }
}

DelayedPacketQueue::Chunk* DelayedPacketQueue::NewChunk(size_t slot, void** fresh) {
    Chunk* chunk = spare_[slot];
    if (chunk != nullptr) {
        spare_[slot] = chunk->next;
        --spares_[slot];
    } else if (*fresh != nullptr) {
        chunk = new (*fresh) Chunk();
        *fresh = nullptr;
        chunk->slot = slot;
        ++chunks_;
    } else {
        return nullptr;
    }
    chunk->free = nullptr;
    chunk->carved = kChunkHeader;
    chunk->used = 0;
    ++inUse_[slot];
    LinkPartial(chunk, false);
    return chunk;
}

void DelayedPacketQueue::LinkPartial(Chunk* chunk, bool atTail) {
    const size_t slot = chunk->slot;
    if (atTail && partial_[slot] != nullptr) {
        chunk->next = nullptr;
        chunk->prev = partialTail_[slot];
        partialTail_[slot]->next = chunk;
        partialTail_[slot] = chunk;
    } else {
        chunk->prev = nullptr;
        chunk->next = partial_[slot];
        if (chunk->next != nullptr) {
            chunk->next->prev = chunk;
        } else {
            partialTail_[slot] = chunk;
        }
        partial_[slot] = chunk;
    }
    chunk->partial = true;
}

void DelayedPacketQueue::UnlinkPartial(Chunk* chunk) {
    if (chunk->prev != nullptr)
        chunk->prev->next = chunk->next;
    else
        partial_[chunk->slot] = chunk->next;
    if (chunk->next != nullptr) {
        chunk->next->prev = chunk->prev;
    } else {
        partialTail_[chunk->slot] = chunk->prev;
    }
    chunk->partial = false;
}

DelayedPacket* DelayedPacketQueue::Allocate(uint32_t length) {
    const size_t slot = SlotFor(kDelayedPacketHeader + length);
    if (slot == kSlotKinds) return nullptr;
    // A chunk mapped for this call while the lock was not held, until it is used; one no longer
    // needed (another call made room meanwhile) is kept as a spare or unmapped after the lock.
    void* fresh = nullptr;
    for (;;) {
        DelayedPacket* record = nullptr;
        bool mapChunk = false;
        {
            host::MutexLock lock(mtxQueue);
            record = TakeSlot(slot, length, &fresh, &mapChunk);
            if (fresh != nullptr && !mapChunk) fresh = KeepSpare(fresh, slot);
        }
        if (!mapChunk) {
            if (fresh != nullptr) munmap(fresh, kChunkBytes);
            return record;
        }
        // No chunk of the size has room and none is spare: one is mapped and populated outside
        // the lock, and the slot asked for again.
        if ((fresh = MapAlignedChunk()) == nullptr) return nullptr;
    }
}

DelayedPacket* DelayedPacketQueue::TakeSlot(size_t slot, uint32_t length, void** fresh,
                                            bool* mapChunk) {
    const size_t slotBytes = kSlotSizes[slot];
    *mapChunk = false;
    if (frameBytes_ + length > frameByteCap_ || slotBytes_ + slotBytes > memoryCap_) return nullptr;
    Chunk* chunk = partial_[slot];
    if (chunk == nullptr && (chunk = NewChunk(slot, fresh)) == nullptr) {
        *mapChunk = true;
        return nullptr;
    }
    DelayedPacket* record = chunk->free;
    if (record != nullptr) {
        chunk->free = record->pNext;
    } else {
        record =
            reinterpret_cast<DelayedPacket*>(reinterpret_cast<uint8_t*>(chunk) + chunk->carved);
        chunk->carved += slotBytes;
    }
    ++chunk->used;
    if (chunk->free == nullptr && chunk->carved + slotBytes > kChunkBytes) {
        // Full: out of the partial list until a slot comes back.
        UnlinkPartial(chunk);
    }
    record->pNext = record->pPrev = nullptr;
    record->nCapacity = static_cast<uint16_t>(slotBytes - kDelayedPacketHeader);
    record->nSlot = static_cast<uint16_t>(slot);
    record->nTraceLine = -1;
    record->nLength = static_cast<int32_t>(length);
    frameBytes_ += length;
    slotBytes_ += slotBytes;
    ++allocations_;
    return record;
}

void* DelayedPacketQueue::KeepSpare(void* memory, size_t slot) {
    if (spares_[slot] > inUse_[slot]) return memory;  // one more would pass the spares' bound
    Chunk* chunk = new (memory) Chunk();
    chunk->slot = slot;
    chunk->next = spare_[slot];
    spare_[slot] = chunk;
    ++spares_[slot];
    ++chunks_;
    return nullptr;
}

void DelayedPacketQueue::ReleaseLocked(DelayedPacket* record, Chunk** unmap) {
    Chunk* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(record) &
                                            ~(uintptr_t{kChunkBytes} - 1));
    const size_t slot = chunk->slot;
    frameBytes_ -= std::min<size_t>(frameBytes_, static_cast<uint32_t>(record->nLength));
    slotBytes_ -= kSlotSizes[slot];
    record->pNext = chunk->free;
    chunk->free = record;
    // Behind the chunks being filled: a queue releases in about the order it allocated, so by
    // the time the allocator reaches this chunk its other slots have mostly come back too, and
    // chunks empty whole instead of each keeping a few records of every generation.
    if (!chunk->partial) LinkPartial(chunk, true);
    if (--chunk->used != 0) return;
    // Empty: kept as a spare of its size, or handed to the caller to unmap once the lock is
    // released when the spares are more than the chunks still in use plus one (see invariant 3).
    UnlinkPartial(chunk);
    --inUse_[slot];
    chunk->next = spare_[slot];
    spare_[slot] = chunk;
    ++spares_[slot];
    while (spares_[slot] > inUse_[slot] + 1) {
        Chunk* extra = spare_[slot];
        spare_[slot] = extra->next;
        --spares_[slot];
        --chunks_;
        extra->next = *unmap;
        *unmap = extra;
    }
}

void DelayedPacketQueue::Unmap(Chunk* chunks) {
    while (chunks != nullptr) {
        Chunk* chunk = chunks;
        chunks = chunk->next;
        munmap(chunk, kChunkBytes);
    }
}

bool DelayedPacketQueue::Insert(DelayedPacket* record, bool internetMode) {
    host::MutexLock lock(mtxQueue);
    uint64_t due = record->Due();
    DelayedPacket* after = tail_;
    bool headPulled = false;
    if (internetMode) {
        while (after != nullptr && after->Due() > due) after = after->pPrev;
    } else {
        // Send order is arrival order here: a record that reads as older than the tail (a receive
        // stamp beside a clock reading that fell back to now) is taken as arriving with the tail,
        // so that pulling the later-due records forward leaves none due after it.
        if (tail_ != nullptr && tail_->llArrivalMono > record->llArrivalMono)
            record->llArrivalMono = tail_->llArrivalMono;
        due = record->Due();
        for (DelayedPacket* r = tail_; r != nullptr && r->Due() > due; r = r->pPrev) {
            r->llDelay = due > r->llArrivalMono ? due - r->llArrivalMono : 0;
            headPulled = headPulled || r == head_;
        }
    }
    record->pPrev = after;
    record->pNext = after != nullptr ? after->pNext : head_;
    if (record->pNext != nullptr) {
        record->pNext->pPrev = record;
    } else {
        tail_ = record;
    }
    if (after != nullptr) {
        after->pNext = record;
    } else {
        head_ = record;
    }
    ++size_;
    return headPulled || head_ == record;
}

uint64_t DelayedPacketQueue::RetimeLink(const LinkRetiming& retiming, bool internetMode,
                                        bool* headEarlier) {
    *headEarlier = false;
    if (retiming.serialise == nullptr) return 0;
    host::MutexLock lock(mtxQueue);
    if (head_ == nullptr) return 0;
    const uint64_t headBefore = head_->Due();
    bool any = false;
    uint64_t oldStart = 0;  // the previous re-timed frame's link start, before and after
    uint64_t newStart = 0;
    uint64_t end = 0;  // where the previous re-timed frame's serialisation ends now
    for (DelayedPacket* r = head_; r != nullptr; r = r->pNext) {
        LinkStamp& link = r->sLink;
        if (r->nFlow != retiming.flow || link.ullStart <= retiming.now) continue;
        uint64_t start;
        if (any && link.ullStart == oldStart) {
            start = newStart;  // a copy of the frame before: it leaves with it
        } else {
            // The first waiting frame starts when the frame on the link ends, as scheduled.
            start = any ? std::max(link.ullReady, end) : link.ullStart;
            end = start + link.nExtra + retiming.serialise(link.nBytes, retiming.rate);
            if (retiming.retimed != nullptr) retiming.retimed(retiming.context, end, link.nBytes);
        }
        const uint64_t due = r->Due();
        const uint64_t moved = start >= link.ullStart        ? due + (start - link.ullStart)
                               : due > link.ullStart - start ? due - (link.ullStart - start)
                                                             : 0;
        r->llDelay = moved > r->llArrivalMono ? moved - r->llArrivalMono : 0;
        oldStart = link.ullStart;
        newStart = start;
        link.ullStart = start;
        any = true;
    }
    if (!any) return 0;
    if (internetMode) {
        SortByDueLocked();
    } else {
        // Send order stays queue order: a record due later than one behind it leaves with it.
        uint64_t earliest = UINT64_MAX;
        for (DelayedPacket* r = tail_; r != nullptr; r = r->pPrev) {
            if (r->Due() > earliest) {
                r->llDelay = earliest > r->llArrivalMono ? earliest - r->llArrivalMono : 0;
            } else {
                earliest = r->Due();
            }
        }
    }
    *headEarlier = head_->Due() < headBefore;
    return end;
}

void DelayedPacketQueue::SortByDueLocked() {
    // Bottom-up merge sort of the singly followed links; pPrev and tail_ are rebuilt after.
    DelayedPacket* list = head_;
    for (size_t width = 1;; width *= 2) {
        DelayedPacket* merged = nullptr;
        DelayedPacket** last = &merged;
        size_t merges = 0;
        DelayedPacket* rest = list;
        while (rest != nullptr) {
            ++merges;
            DelayedPacket* left = rest;
            DelayedPacket* right = rest;
            size_t leftSize = 0;
            while (right != nullptr && leftSize < width) {
                right = right->pNext;
                ++leftSize;
            }
            size_t rightSize = width;
            while (leftSize > 0 || (rightSize > 0 && right != nullptr)) {
                DelayedPacket* next;
                // Equal due times: the left one first, so that their order stays.
                if (leftSize == 0) {
                    next = right;
                    right = right->pNext;
                    --rightSize;
                } else if (rightSize == 0 || right == nullptr || left->Due() <= right->Due()) {
                    next = left;
                    left = left->pNext;
                    --leftSize;
                } else {
                    next = right;
                    right = right->pNext;
                    --rightSize;
                }
                *last = next;
                last = &next->pNext;
            }
            rest = right;
        }
        *last = nullptr;
        list = merged;
        if (merges <= 1) break;
    }
    head_ = list;
    tail_ = nullptr;
    for (DelayedPacket* r = head_; r != nullptr; r = r->pNext) {
        r->pPrev = tail_;
        tail_ = r;
    }
}

bool DelayedPacketQueue::HeadDue(uint64_t* due) const {
    host::MutexLock lock(mtxQueue);
    if (head_ == nullptr) return false;
    *due = head_->Due();
    return true;
}

size_t DelayedPacketQueue::TakeDue(uint64_t nowMono, DelayedPacket** out, size_t max) {
    host::MutexLock lock(mtxQueue);
    size_t taken = 0;
    while (taken < max && head_ != nullptr && head_->Due() <= nowMono) {
        DelayedPacket* record = head_;
        head_ = record->pNext;
        if (head_ != nullptr) {
            head_->pPrev = nullptr;
        } else {
            tail_ = nullptr;
        }
        record->pNext = record->pPrev = nullptr;
        out[taken++] = record;
    }
    size_ -= taken;
    return taken;
}

void DelayedPacketQueue::Release(DelayedPacket* const* records, size_t count) {
    Chunk* unmap = nullptr;
    {
        host::MutexLock lock(mtxQueue);
        for (size_t i = 0; i < count; ++i) ReleaseLocked(records[i], &unmap);
    }
    Unmap(unmap);
}

void DelayedPacketQueue::WaitUntilNobodySends() {
    while (!TryBeginSending()) std::this_thread::yield();
    EndSending();
}

size_t DelayedPacketQueue::Size() const {
    host::MutexLock lock(mtxQueue);
    return size_;
}

size_t DelayedPacketQueue::FrameBytes() const {
    host::MutexLock lock(mtxQueue);
    return frameBytes_;
}

size_t DelayedPacketQueue::SlotBytes() const {
    host::MutexLock lock(mtxQueue);
    return slotBytes_;
}

size_t DelayedPacketQueue::MappedBytes() const {
    host::MutexLock lock(mtxQueue);
    return chunks_ * kChunkBytes;
}

uint64_t DelayedPacketQueue::Allocations() const {
    host::MutexLock lock(mtxQueue);
    return allocations_;
}

size_t DelayedPacketQueue::FrameByteCap() const {
    host::MutexLock lock(mtxQueue);
    return frameByteCap_;
}

void DelayedPacketQueue::SetCaps(size_t frameByteCap, size_t memoryCap) {
    host::MutexLock lock(mtxQueue);
    frameByteCap_ = frameByteCap;
    memoryCap_ = memoryCap;
}

size_t DelayedPacketQueue::Clear(const std::function<void(const DelayedPacket&)>& dropped) {
    Chunk* unmap = nullptr;
    size_t cleared = 0;
    DelayedPacket* list = nullptr;
    {
        // Unlinked here, the records are lent out until the caller was told of them.
        host::MutexLock lock(mtxQueue);
        cleared = size_;
        list = head_;
        head_ = nullptr;
        tail_ = nullptr;
        size_ = 0;
    }
    if (dropped) {
        for (const DelayedPacket* record = list; record != nullptr; record = record->pNext) {
            dropped(*record);
        }
    }
    {
        host::MutexLock lock(mtxQueue);
        while (list != nullptr) {
            DelayedPacket* record = list;
            list = record->pNext;
            ReleaseLocked(record, &unmap);
        }
    }
    Unmap(unmap);
    return cleared;
}
