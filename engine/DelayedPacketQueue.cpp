#include "engine/DelayedPacketQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/Clock.h"

void InitDelayedPacket(DelayedPacket* record, uint32_t length, uint64_t delay,
                       const FrameBuffer* buffer, int flow) {
    uint32_t copied = std::min<uint32_t>(length, kMaxFrameLength);
    record->llArrivalMono = host::Monotonic100ns();
    record->llDelay = delay;
    record->nFlow = flow;
    record->nLength = static_cast<int32_t>(copied);
    std::memcpy(&record->sFrame, buffer, offsetof(FrameBuffer, Frame));
    record->sFrame.Length = copied;
    std::memcpy(record->sFrame.Frame, buffer->Frame, copied);
}

DelayedPacketQueue::DelayedPacketQueue(size_t byteCap)
    : slotLimit_(std::max<size_t>(1, byteCap / sizeof(DelayedPacket))) {}

DelayedPacketQueue::~DelayedPacketQueue() = default;

DelayedPacket* DelayedPacketQueue::Allocate() {
    std::lock_guard<std::mutex> lock(mtxQueue);
    if (inUse_ >= slotLimit_) return nullptr;
    if (free_ == nullptr) {
        size_t count = std::min(kChunkSlots, slotLimit_ - slots_);
        // Left uninitialised on purpose: a slot's pages are touched when a frame first fills it,
        // so the resident size follows the traffic, not the cap.
        std::unique_ptr<DelayedPacket[]> chunk(new (std::nothrow) DelayedPacket[count]);
        if (!chunk) return nullptr;
        for (size_t i = count; i-- > 0;) {
            chunk[i].pNext = free_;
            free_ = &chunk[i];
        }
        chunks_.push_back(std::move(chunk));
        slots_ += count;
    }
    DelayedPacket* record = free_;
    free_ = record->pNext;
    record->pNext = record->pPrev = nullptr;
    ++inUse_;
    return record;
}

bool DelayedPacketQueue::Insert(DelayedPacket* record, bool internetMode) {
    std::lock_guard<std::mutex> lock(mtxQueue);
    const uint64_t due = record->Due();
    DelayedPacket* after = tail_;
    bool headPulled = false;
    if (internetMode) {
        while (after != nullptr && after->Due() > due) after = after->pPrev;
    } else {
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

bool DelayedPacketQueue::HeadDue(uint64_t* due) const {
    std::lock_guard<std::mutex> lock(mtxQueue);
    if (head_ == nullptr) return false;
    *due = head_->Due();
    return true;
}

size_t DelayedPacketQueue::TakeDue(uint64_t nowMono, DelayedPacket** out, size_t max) {
    std::lock_guard<std::mutex> lock(mtxQueue);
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
    std::lock_guard<std::mutex> lock(mtxQueue);
    for (size_t i = 0; i < count; ++i) {
        records[i]->pNext = free_;
        free_ = records[i];
    }
    inUse_ -= count;
}

size_t DelayedPacketQueue::Size() const {
    std::lock_guard<std::mutex> lock(mtxQueue);
    return size_;
}

size_t DelayedPacketQueue::PoolSlots() const {
    std::lock_guard<std::mutex> lock(mtxQueue);
    return slots_;
}

size_t DelayedPacketQueue::SlotLimit() const {
    std::lock_guard<std::mutex> lock(mtxQueue);
    return slotLimit_;
}

void DelayedPacketQueue::SetByteCap(size_t byteCap) {
    std::lock_guard<std::mutex> lock(mtxQueue);
    slotLimit_ = std::max<size_t>(1, byteCap / sizeof(DelayedPacket));
}

size_t DelayedPacketQueue::Clear() {
    std::lock_guard<std::mutex> lock(mtxQueue);
    size_t cleared = size_;
    while (head_ != nullptr) {
        DelayedPacket* record = head_;
        head_ = record->pNext;
        record->pNext = free_;
        free_ = record;
    }
    tail_ = nullptr;
    inUse_ -= size_;
    size_ = 0;
    return cleared;
}
