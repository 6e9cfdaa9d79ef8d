// Publication of value tables from the generator threads to the adapter threads.
//
// Each flow and side has one installed table per law kind (asLostTable, asDelayTable,
// asPacketContentTable). A generator thread builds a table in its own slot and installs it; the
// adapter thread of the side reads it frame by frame without a lock. A table of some 80 KB cannot
// be replaced atomically, so each installed table is a PublishedTable: three buffers and one
// hand-off word.
//
// Thread contract:
//   - Installers (generator threads, FixLostThread, the stop operations of service threads) call
//     Publish() and RequestStop(); they serialise among themselves on install_, which the adapter
//     thread never takes.
//   - The one reader (the adapter thread of the side) calls Adopt() at the start of each decision
//     and Drop() when it has used the table up. Only the reader changes which buffer is current,
//     and only an installer changes which buffer is pending.
//
// Invariants:
//   1. The hand-off word holds the current buffer (read by the adapter thread), the pending buffer
//      (published, not yet adopted) and three request bits (drop the current table, reset the
//      consumption counters, the next table adopted replaces another law's). Either buffer index
//      may be kNone.
//   2. Publish() writes only a buffer that is neither current nor pending when it looks at the
//      word; current can then only become that pending buffer or none, and pending only none, so
//      the buffer it writes stays unread until it is itself published.
//   3. Publish() writes the buffer before its release CAS; Adopt() loads the word with acquire, so
//      the adapter thread sees the whole table. Adopt() and Drop() change the word with release,
//      and Publish() reads it with acquire, so the reader's last reads of a buffer happen before an
//      installer reuses it.
// The adapter thread therefore never sees a half-written table and is never blocked: its fast
// path is one acquire load (a plain load on x86-64).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/Random.h"
#include "host/Mutex.h"
#include "platform/Trace.h"

template <class TABLE>
class PublishedTable {
  public:
    PublishedTable() = default;
    PublishedTable(const PublishedTable&) = delete;
    PublishedTable& operator=(const PublishedTable&) = delete;

    // Installer: copies `table` into a free buffer and hands it to the reader, which adopts it at
    // its next decision (replacing whatever table it had). `prepare` may adjust the copy before it
    // is published (the delay tables get their magic word there).
    template <class PREPARE>
    void Publish(const TABLE& table, PREPARE prepare) {
        host::MutexLock lock(install_);
        uint32_t word = handoff_.load(std::memory_order_acquire);
        uint32_t busyCurrent = Current(word);
        uint32_t busyPending = Pending(word);
        uint32_t free = 0;
        while (free == busyCurrent || free == busyPending) ++free;
        buffers_[free] = table;
        prepare(buffers_[free]);
        uint32_t next;
        do {
            next = Make(Current(word), free, word & (kResetBit | kSwitchBit));
        } while (!handoff_.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                                 std::memory_order_acquire));
    }
    void Publish(const TABLE& table) {
        Publish(table, [](TABLE&) {});
    }

    // Installer: the next table published is of another law that replaces the current one without
    // a gap (a law change): the reader keeps deciding with its current table until it adopts that
    // one, and then learns of the change (Adopt's *lawChanged). A stop withdraws the mark.
    void MarkLawChange() {
        host::MutexLock lock(install_);
        handoff_.fetch_or(kSwitchBit, std::memory_order_acq_rel);
    }

    // Installer: asks the reader to drop its table, withdraw any pending one and, when
    // `resetCounters`, reset its consumption counters (law stop).
    void RequestStop(bool resetCounters) {
        host::MutexLock lock(install_);
        uint32_t word = handoff_.load(std::memory_order_acquire);
        uint32_t next;
        do {
            next = Make(Current(word), kNone,
                        kDropBit | (resetCounters ? kResetBit : (word & kResetBit)));
        } while (!handoff_.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                                 std::memory_order_acquire));
    }

    // Reader: the next Adopt() would take a table of another law in place of the current one (a
    // law change, MarkLawChange), with no stop asked for.
    bool LawChangePending() const {
        const uint32_t word = handoff_.load(std::memory_order_acquire);
        return Pending(word) != kNone && (word & kSwitchBit) != 0 &&
               (word & (kDropBit | kResetBit)) == 0;
    }

    // Reader: applies the requests posted since the last call and returns the table to use (or
    // null). `current` is the reader's own copy of the table pointer (the state's table field);
    // *resetCounters is set when a stop asked for the counters to be reset, *lawChanged (when
    // given) when the table adopted now replaces another law's (MarkLawChange). A law-change mark
    // without a pending table stays for the adoption it announces.
    TABLE* Adopt(TABLE*& current, bool* resetCounters, bool* lawChanged = nullptr) {
        *resetCounters = false;
        if (lawChanged != nullptr) *lawChanged = false;
        uint32_t word = handoff_.load(std::memory_order_acquire);
        if (Pending(word) == kNone && (word & (kDropBit | kResetBit)) == 0) return current;
        uint32_t next;
        do {
            uint32_t cur = Current(word);
            uint32_t keep = word & kSwitchBit;
            if (Pending(word) != kNone) {
                cur = Pending(word);
                keep = 0;
            } else if (word & kDropBit) {
                cur = kNone;
            }
            next = Make(cur, kNone, keep);
        } while (!handoff_.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                                 std::memory_order_acquire));
        dropped_.store(kNone, std::memory_order_relaxed);
        *resetCounters = (word & kResetBit) != 0;
        if (lawChanged != nullptr) {
            *lawChanged = Pending(word) != kNone && (word & kSwitchBit) != 0;
        }
        current = Current(next) == kNone ? nullptr : &buffers_[Current(next)];
        return current;
    }

    // Reader: detaches the current table (used up); a pending table stays pending.
    void Drop(TABLE*& current) {
        uint32_t word = handoff_.load(std::memory_order_relaxed);
        while (!handoff_.compare_exchange_weak(word, Make(kNone, Pending(word), word & kFlagBits),
                                               std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
        dropped_.store(Current(word), std::memory_order_relaxed);
        current = nullptr;
    }

    // Installer, on the reader's thread right after its Drop() (the table-used-up hand-over): the
    // table just dropped is handed back to be played again, unchanged, when nothing was published
    // or stopped since (its buffer is then untouched). Returns whether it was. Used while another
    // law's first table is being built, so that the law in use decides until it is there.
    bool ReplayDropped() {
        host::MutexLock lock(install_);
        const uint32_t dropped = dropped_.load(std::memory_order_relaxed);
        uint32_t word = handoff_.load(std::memory_order_acquire);
        if (dropped == kNone || Current(word) != kNone || Pending(word) != kNone ||
            (word & kDropBit) != 0) {
            return false;
        }
        uint32_t next;
        do {
            next = Make(kNone, dropped, word & kFlagBits);
        } while (!handoff_.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                                 std::memory_order_acquire));
        return true;
    }

    // The buffers, for tests that inspect what was published.
    const TABLE& Buffer(int i) const { return buffers_[i]; }

  private:
    static constexpr uint32_t kNone = 3;
    static constexpr uint32_t kDropBit = 1u << 4;
    static constexpr uint32_t kResetBit = 1u << 5;
    static constexpr uint32_t kSwitchBit = 1u << 6;
    static constexpr uint32_t kFlagBits = kDropBit | kResetBit | kSwitchBit;
    static constexpr uint32_t Current(uint32_t w) { return w & 3u; }
    static constexpr uint32_t Pending(uint32_t w) { return (w >> 2) & 3u; }
    static constexpr uint32_t Make(uint32_t cur, uint32_t pend, uint32_t flags) {
        return cur | (pend << 2) | flags;
    }

    TABLE buffers_[3]{};  // written by installers under install_, read by the adapter thread
    std::atomic<uint32_t> handoff_{Make(kNone, kNone, 0)};  // see the invariants above
    // The buffer the reader dropped last (used up), kNone once it adopted another; written by the
    // reader, read by ReplayDropped on the reader's own thread.
    std::atomic<uint32_t> dropped_{kNone};
    host::Mutex install_;  // serialises installers only
};

// A decision has used its table up (adapter thread): counts the request, notes it to the event
// sink and hands it to the generator threads (LawThreads.h: LawTableUsedUp), which install the
// next table at once when one is ready; nothing more while they do not run. Never blocks beyond a
// generator block's short install lock.
void RequestFreshTable(eLawKind kind, int flow, int side);
// Requests made so far (all kinds, flows and sides), for tests and diagnostics.
uint64_t TableRequestCount();
