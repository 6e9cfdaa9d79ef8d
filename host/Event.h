// Event: the waitable event of this server's threads, backed by an eventfd.
//
// Thread safety: every member function may be called from any thread at the same time.
//
// An Event is manual-reset (stays signalled until Reset) or auto-reset (one successful wait
// consumes the signal). Its eventfd is pollable, and further file descriptors may be attached to
// it: a wait then also ends when one of them is readable. The frame event of an adapter uses this
// to wake on its packet socket; the attachment is level-triggered, so "wait, reset, drain until
// empty" loses no frame.
//
// Every Event has a process-wide 32-bit handle, never 0 while the Event lives, so that records
// which carry event handles as plain numbers (driver records, generator-thread records) can name
// it. FromHandle() finds a live Event from its handle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/Mutex.h"

namespace host {

// Wait results, the values of WaitForSingleObject.
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr uint32_t kInfinite = 0xFFFFFFFF;

class Event : public std::enable_shared_from_this<Event> {
  public:
    enum class ResetMode { Manual, Auto };

    // Makes an event; returns null when the eventfd cannot be made.
    static std::shared_ptr<Event> Create(ResetMode mode, bool initiallySignalled = false);
    // The live event with this handle, or null.
    static std::shared_ptr<Event> FromHandle(uint32_t handle);

    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    uint32_t Handle() const { return handle_; }
    // The eventfd, readable while the event is signalled.
    int Fd() const { return fd_; }

    void Set();
    void Reset();
    bool IsSet() const;

    // Waits until the event is signalled or an attached descriptor is readable.
    // Returns kWaitObject0, kWaitTimeout or kWaitFailed. kInfinite waits without limit.
    // *signalled (when not null) tells whether the event itself was found signalled when the wait
    // ended: a manual-reset event woken by a descriptor alone needs no Reset.
    uint32_t Wait(uint32_t timeoutMs, bool* signalled = nullptr);
    // Same, with a deadline on the monotonic clock in nanoseconds (MonotonicNs()); a deadline
    // in the past polls once.
    uint32_t WaitUntilNs(uint64_t deadlineNs, bool* signalled = nullptr);

    // Attaches a descriptor whose readability also wakes Wait(); at most 8 at a time.
    bool AttachFd(int fd);
    void DetachFd(int fd);

  private:
    Event(ResetMode mode, int fd, uint32_t handle);
    // Polls until the deadline; kNoDeadline waits without limit.
    uint32_t WaitInternal(uint64_t deadlineNs, bool* signalled);
    static constexpr uint64_t kNoDeadline = UINT64_MAX;

    const ResetMode mode_;
    const int fd_;
    const uint32_t handle_;
    mutable host::Mutex attachedLock_;
    std::vector<int> attached_ GUARDED_BY(attachedLock_);
};

}  // namespace host
