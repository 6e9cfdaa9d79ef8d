#include "engine/FlowTrace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "host/Event.h"
#include "host/FileDescriptor.h"
#include "host/Mutex.h"
#include "platform/NdisApi.h"
#include "platform/Trace.h"

static_assert(std::endian::native == std::endian::little,
              "capture records are written in their in-memory layout, which must be the file's");
static_assert(offsetof(PCAPSLOT, abFrame) - offsetof(PCAPSLOT, ts_sec) == kPcapRecordHeaderSize,
              "a capture record header and its frame bytes must be contiguous");
static_assert(std::is_trivially_copyable_v<TEXTLINE>);

FLOWTRACE asFlowTrace[NB_FLOW];

namespace {

int NextIndex(int index) {
    return index + 1 == kTraceRingSize ? 0 : index + 1;
}

// States of a text record (FLOWTRACE::aTextState).
constexpr uint8_t kTextFree = 0;
constexpr uint8_t kTextReserved = 1;
constexpr uint8_t kTextComplete = 2;
constexpr uint8_t kTextSkip = 3;
// Filled, waiting for the relay to say what became of its frame (SettleHeldLine).
constexpr uint8_t kTextHeld = 4;

// Records the writer takes in one pass over a ring before it lets the frame road at the lock
// again (and the most one writev takes).
constexpr int kWriteBatch = 1024;

int NextSlot(int slot) {
    return slot + 1 == kCaptureRingSize ? 0 : slot + 1;
}

// Handles of a ring's records: the session, modulo a span, above the ring index; the largest
// handle (span - 1) * ring size + ring size - 1 stays below INT32_MAX.
template <int kRingSize>
struct RingHandles {
    static constexpr uint32_t kSessionSpan = static_cast<uint32_t>(INT32_MAX) / kRingSize;
    static_assert(uint64_t{kSessionSpan} * kRingSize - 1 <= INT32_MAX);

    static int Handle(uint32_t session, int index) {
        return static_cast<int>(session % kSessionSpan) * kRingSize + index;
    }

    // The ring index a handle names, or -1 when it is not a handle of `session`.
    // REQUIRES: mtxRing held (the session is read under it).
    static int IndexOf(uint32_t session, int handle) {
        if (handle < 0) return -1;
        if (static_cast<uint32_t>(handle / kRingSize) != session % kSessionSpan) return -1;
        return handle % kRingSize;
    }
};
using PcapHandles = RingHandles<kCaptureRingSize>;
using TxtHandles = RingHandles<kTraceRingSize>;

void UpdateTracing(FLOWTRACE& t) REQUIRES(t.mtxRing) {
    t.bTracing.store(t.bPcapOpen != 0 || t.bTxtOpen != 0, std::memory_order_relaxed);
}

// Forgets every reserved or filled slot. Slots outside [nPcapRead, nPcapWrite) always have their
// flags clear, so only that range is touched (the ring's pages stay untouched until used).
void ResetCaptureRing(FLOWTRACE& t) REQUIRES(t.mtxRing) {
    for (int i = t.nPcapRead; i != t.nPcapWrite; i = NextSlot(i)) {
        PCAPSLOT& slot = t.aPcapSlot[i];
        slot.bValid = 0;
        slot.bReserved = 0;
        slot.bSkip = 0;
    }
    t.nPcapRead = 0;
    t.nPcapWrite = 0;
    ++t.nPcapSession;
    t.aLastRecordUs[0] = 0;
    t.aLastRecordUs[1] = 0;
}

// Forgets every handed-out record of the text ring, as ResetCaptureRing does for the capture.
void ResetTextRing(FLOWTRACE& t) REQUIRES(t.mtxRing) {
    for (int i = t.nTxtRead; i != t.nTxtWrite; i = NextIndex(i)) t.aTextState[i] = kTextFree;
    t.nTxtRead = 0;
    t.nTxtWrite = 0;
    ++t.nTxtSession;
}

// Zeroed memory for a ring, its pages mapped at once (MAP_POPULATE): the frame road then never
// waits for a page fault on a ring's first pass. Null when memory is short.
void* MapRing(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Allocates the flow's rings the first time its traces open (on the service thread, off the frame
// road); false when memory is short. They are kept for the life of the process.
bool AllocateRings(FLOWTRACE& t) REQUIRES(t.mtxFile) {
    host::MutexLock ring(t.mtxRing);
    if (t.aPcapSlot == nullptr) {
        t.aPcapSlot = static_cast<PCAPSLOT*>(MapRing(sizeof(PCAPSLOT) * kCaptureRingSize));
    }
    if (t.aTextLine == nullptr) {
        t.aTextLine = static_cast<TEXTLINE*>(MapRing(sizeof(TEXTLINE) * kTraceRingSize));
    }
    if (t.aTextState == nullptr) {
        t.aTextState = static_cast<uint8_t*>(MapRing(kTraceRingSize));
    }
    return t.aPcapSlot != nullptr && t.aTextLine != nullptr && t.aTextState != nullptr;
}

using host::WriteAll;

// ---- The writer thread ----

class TraceWriter {
  public:
    // Starts the thread when it does not run.
    void Start() {
        host::MutexLock lock(lifeLock_);
        if (thread_.joinable()) return;
        if (wake_ == nullptr) {
            wake_ = host::Event::Create(host::Event::ResetMode::Auto);
            if (wake_ == nullptr) return;
            wakeEvent_.store(wake_.get(), std::memory_order_release);
        }
        requested_.store(false);
        stop_.store(false);
        {
            host::MutexLock pass(passLock_);
            running_ = true;
        }
        thread_ = std::thread([this] { Run(); });
    }

    // Ends the thread after a last pass over every flow.
    void Stop() {
        host::MutexLock lock(lifeLock_);
        if (!thread_.joinable()) return;
        stop_.store(true);
        wake_->Set();
        thread_.join();
    }

    // Tells the writer there is work. Cheap when a wake-up is already pending.
    void Wake() {
        host::Event* wake = wakeEvent_.load(std::memory_order_acquire);
        if (wake == nullptr) return;
        if (!requested_.exchange(true, std::memory_order_acq_rel)) {
            wake->Set();
        }
    }

    // Waits until a pass started after this call has left every ring empty (a pass stops short
    // of that only while the frame road fills a ring as fast as it is written).
    void Flush() {
        host::MutexLock lock(passLock_);
        if (!running_) return;
        uint64_t target = passesStarted_ + 1;
        flushWanted_.fetch_add(1);
        Wake();
        // A pass that starts after this point and empties the rings covers everything queued
        // before the call.
        passDone_.wait(lock,
                       [&]() REQUIRES(passLock_) { return passesDone_ >= target || !running_; });
        flushWanted_.fetch_sub(1);
    }

  private:
    void Run();

    host::Mutex lifeLock_;  // Start / Stop
    std::thread thread_;
    // Made once by Start and kept for the life of the process; Wake reads it through
    // wakeEvent_ (published with release/acquire) without taking lifeLock_.
    std::shared_ptr<host::Event> wake_;
    std::atomic<host::Event*> wakeEvent_{nullptr};
    std::atomic<bool> stop_{false};
    std::atomic<bool> requested_{false};
    // A Flush waits: no coalescing pause.
    std::atomic<int> flushWanted_{0};
    static constexpr std::chrono::microseconds kCoalesce{500};
    host::Mutex passLock_;
    host::CondVar passDone_;
    uint64_t passesStarted_ GUARDED_BY(passLock_) = 0;
    // The number of the last pass that left every ring empty.
    uint64_t passesDone_ GUARDED_BY(passLock_) = 0;
    bool running_ GUARDED_BY(passLock_) = false;
};

// Never destroyed: adapter threads may still trace while static objects are destroyed at exit.
// The shutdown flushes and closes the files with StopFlowTraceWriter.
TraceWriter& Writer() {
    static TraceWriter* writer = new TraceWriter;
    return *writer;
}

// A filled capture slot, which the writer owns from its fill until it frees it (FlowTrace.h): it
// reads and completes the slot without mtxRing, and no other thread touches it meanwhile. The
// analysis cannot tell a filled slot from another one; this is the one way to a slot without
// the lock.
PCAPSLOT& FilledSlot(FLOWTRACE& t, int index) NO_THREAD_SAFETY_ANALYSIS {
    return t.aPcapSlot[index];
}

// Writes the next filled capture slots in order, at most kWriteBatch of them. True when it wrote a
// whole batch: more may wait.
bool WriteCaptureBatch(FLOWTRACE& t) REQUIRES(t.mtxFile) {
    {
        int first, count = 0, fd;
        {
            host::MutexLock ring(t.mtxRing);
            if (!t.bPcapOpen || t.hPcapFile < 0) {
                t.nAction &= ~kTraceActionWrite;
                return false;
            }
            first = t.nPcapRead;
            for (int i = first; count < kWriteBatch && i != t.nPcapWrite && t.aPcapSlot[i].bValid;
                 i = NextSlot(i)) {
                ++count;
            }
            if (count == 0) {
                t.nAction &= ~kTraceActionWrite;
                return false;
            }
            fd = t.hPcapFile;
        }
        // Filled slots belong to this thread until released below.
        iovec iov[kWriteBatch];
        int slotOf[kWriteBatch];
        int nIov = 0;
        int index = first;
        for (int i = 0; i < count; ++i, index = NextSlot(index)) {
            PCAPSLOT& slot = FilledSlot(t, index);
            if (slot.bSkip) continue;
            // A segment the driver left its checksum to: written as a wire carries it.
            if (slot.nPendingChecksum != 0) {
                CompletePartialTcpChecksum(slot.abFrame,
                                           std::min<uint32_t>(slot.orig_len, kTraceFrameBytes),
                                           slot.nPendingChecksum);
                slot.nPendingChecksum = 0;
            }
            iov[nIov].iov_base = &slot.ts_sec;
            iov[nIov].iov_len = kPcapRecordHeaderSize + slot.incl_len;
            slotOf[nIov] = index;
            ++nIov;
        }
        size_t failedBytes = 0;
        const int written = static_cast<int>(
            host::WriteVectorAll(fd, iov, static_cast<size_t>(nIov), &failedBytes));
        const bool failed = written < nIov;
        const int error = failed ? errno : 0;
        // The failed record's 16-byte header was not all written.
        const bool failedInHeader =
            failed && failedBytes < static_cast<size_t>(kPcapRecordHeaderSize);
        if (TraceEnabled(TRACE_FLOW)) {
            for (int i = 0; i < written; ++i) {
                const PCAPSLOT& slot = FilledSlot(t, slotOf[i]);
                WriteTrace(TRACE_FLOW, "Ethereal Header Packet written #%d idx %d %d bytes long ",
                           slot.nNumber, slotOf[i], kPcapRecordHeaderSize);
                WriteTrace(TRACE_FLOW, "Ethereal Packet written #%d idx %d %d bytes long ",
                           slot.nNumber, slotOf[i], static_cast<int>(slot.incl_len));
            }
        }
        if (failed && failedInHeader) {
            const PCAPSLOT& bad = FilledSlot(t, slotOf[written]);
            WriteTrace(TRACE_GENERAL,
                       "---EthPcapUpdate failed to write header packet %d %d bytes cause x%x Info "
                       "x%x - Closing File",
                       bad.nNumber, kPcapRecordHeaderSize, error, 0);
        } else if (failed) {
            const PCAPSLOT& bad = FilledSlot(t, slotOf[written]);
            WriteTrace(TRACE_GENERAL,
                       "---EthPcapUpdate failed to write Data packet %d %d bytes cause x%x Info "
                       "x%x - Closing File",
                       bad.nNumber, static_cast<int>(bad.incl_len), error, 0);
        }
        host::MutexLock ring(t.mtxRing);
        index = first;
        for (int i = 0; i < count; ++i, index = NextSlot(index)) {
            PCAPSLOT& slot = t.aPcapSlot[index];
            slot.bValid = 0;
            slot.bReserved = 0;
            slot.bSkip = 0;
        }
        t.nPcapRead = index;
        if (failed) {
            t.nWriteError.fetch_add(1, std::memory_order_relaxed);
            t.nAction |= kTraceActionClose;
            t.nAction &= ~kTraceActionWrite;
            return false;
        }
        return count == kWriteBatch;
    }
}

// Writes the filled capture slots in order, until it meets one not yet filled.
void WriteCaptureSlots(FLOWTRACE& t) REQUIRES(t.mtxFile) {
    while (WriteCaptureBatch(t)) {
    }
}

// Closes the capture file.
void CloseCapture(FLOWTRACE& t) REQUIRES(t.mtxFile) {
    int fd;
    {
        host::MutexLock ring(t.mtxRing);
        t.nAction &= ~(kTraceActionClose | kTraceActionWrite);
        fd = t.hPcapFile;
        if (!t.bPcapOpen && fd < 0) return;
        t.bPcapOpen = 0;
        t.hPcapFile = -1;
        ResetCaptureRing(t);
        UpdateTracing(t);
    }
    if (fd >= 0) close(fd);
    WriteTrace(TRACE_GENERAL, "EthPcapUpdate %d --- file closed", t.nContext);
}

// Opens the capture file with its global header.
void OpenCapture(FLOWTRACE& t) REQUIRES(t.mtxFile) {
    char name[kTraceFileNameSize];
    {
        host::MutexLock ring(t.mtxRing);
        t.nAction &= ~kTraceActionOpen;
        if (t.bPcapOpen || t.strPcapName[0] == '\0') return;
        memcpy(name, t.strPcapName, sizeof(name));
        t.nPcapNumber = 1;
    }
    int fd = -1;
    if (!S_OpenIPFlowFile(name, &fd)) {
        WriteTrace(TRACE_GENERAL, "EthPcapUpdate error opening file %d", t.nContext);
        return;
    }
    uint8_t header[kPcapGlobalHeaderSize];
    auto put32 = [&](int at, uint32_t v) { memcpy(header + at, &v, 4); };
    auto put16 = [&](int at, uint16_t v) { memcpy(header + at, &v, 2); };
    put32(0, kPcapMagic);
    put16(4, 2);
    put16(6, 4);
    put32(8, 0);   // thiszone
    put32(12, 0);  // sigfigs
    put32(16, kPcapSnapLength);
    put32(20, kPcapLinktypeEthernet);
    if (lseek(fd, 0, SEEK_SET) != 0 || !WriteAll(fd, header, sizeof(header))) {
        WriteTrace(TRACE_GENERAL,
                   "EthPcapUpdate failed to write starting header in the Eth file %d", t.nContext);
        close(fd);
        t.nWriteError.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    {
        host::MutexLock ring(t.mtxRing);
        ResetCaptureRing(t);
        t.nPcapNumber = 1;
        t.nWriteError.store(0, std::memory_order_relaxed);
        t.nOverflowError.store(0, std::memory_order_relaxed);
        t.hPcapFile = fd;
        t.bPcapOpen = 1;
        UpdateTracing(t);
    }
    WriteTrace(TRACE_GENERAL, "EthPcapUpdate file %d opened", t.nContext);
}

// The capture actions.
void UpdateCaptureLocked(FLOWTRACE& t) REQUIRES(t.mtxFile) {
    WriteTrace(TRACE_CALL, "EthPcapUpdate in Flow %d (%p)", t.nContext, static_cast<void*>(&t));
    for (int round = 0; round < 8; ++round) {
        int32_t action;
        {
            host::MutexLock ring(t.mtxRing);
            action = t.nAction;
            if (action == 0) break;
            WriteTrace(TRACE_CALL, "EthPcapUpdate Ctxt #%d Status open %d action %d Wr %d/%d",
                       t.nContext, t.bPcapOpen, action, t.nPcapRead, t.nPcapWrite);
        }
        // What was captured goes to the file before a close: the capture shows what was sent.
        if (action & kTraceActionWrite) WriteCaptureSlots(t);
        {
            host::MutexLock ring(t.mtxRing);
            action = t.nAction;
        }
        if (action & kTraceActionClose) CloseCapture(t);
        if (action & kTraceActionOpen) OpenCapture(t);
    }
    WriteTrace(TRACE_CALL, "EthPcapUpdate out flow #%d", t.nContext);
}

// Formats and writes the next completed text lines in ring order, at most kWriteBatch of them;
// mtxRing is held only to copy the records out. A record still reserved ends the batch: its line
// comes first. True when it wrote a whole batch: more may wait.
bool WriteTextBatch(FLOWTRACE& t) REQUIRES(t.mtxFile) {
    constexpr int kBatch = kWriteBatch;
    static thread_local std::unique_ptr<TEXTLINE[]> batch(new TEXTLINE[kBatch]);
    static thread_local std::unique_ptr<char[]> text(new char[kBatch * kTextLineSize]);
    {
        int count = 0;
        int fd;
        {
            host::MutexLock ring(t.mtxRing);
            fd = t.hTxtFile;
            if (fd < 0 || t.aTextState == nullptr) {
                t.nTxtAction &= ~kTraceActionWrite;
                return false;
            }
            while (count < kBatch && t.nTxtRead != t.nTxtWrite) {
                uint8_t& state = t.aTextState[t.nTxtRead];
                if (state == kTextReserved || state == kTextHeld) break;
                if (state == kTextComplete) batch[count++] = t.aTextLine[t.nTxtRead];
                state = kTextFree;
                t.nTxtRead = NextIndex(t.nTxtRead);
            }
            if (count == 0) {
                t.nTxtAction &= ~kTraceActionWrite;
                return false;
            }
        }
        size_t size = 0;
        for (int i = 0; i < count; ++i) {
            int length = FormatTextLine(text.get() + size, kTextLineSize, batch[i]);
            if (length <= 0) {
                WriteTrace(TRACE_FLOW, "TxtStatFileUpdate CAN'T MAKE TEXT for Flow %d nIndex %d",
                           t.nContext, -1);
                continue;
            }
            size += static_cast<size_t>(length);
        }
        if (size > 0 && !WriteAll(fd, text.get(), size)) {
            WriteTrace(TRACE_GENERAL, "TxtStatFileUpdate failed to write %d bytes err %d",
                       static_cast<int>(size), errno);
        }
        return count == kBatch;
    }
}

// Writes every completed text line up to the first record still reserved.
void WriteTextLines(FLOWTRACE& t) REQUIRES(t.mtxFile) {
    while (WriteTextBatch(t)) {
    }
}

// Turns a writer pass takes on one flow before it goes on to the next flow.
constexpr int kTurnsPerPass = 8;

// One turn on the capture: its open and close actions, then at most one batch of records. True
// when more records may wait.
bool CaptureTurn(FLOWTRACE& t) REQUIRES(t.mtxFile) {
    int32_t action;
    {
        host::MutexLock ring(t.mtxRing);
        action = t.nAction;
    }
    const bool more = (action & kTraceActionWrite) != 0 && WriteCaptureBatch(t);
    {
        host::MutexLock ring(t.mtxRing);
        action = t.nAction;
    }
    // A failed write asks for the close.
    if ((action & (kTraceActionOpen | kTraceActionClose)) != 0) {
        UpdateCaptureLocked(t);
        return false;
    }
    return more;
}

// One pass of the writer over one flow: a batch of capture records and a batch of text lines in
// turn, so that neither file waits for the other to be drained, for at most kTurnsPerPass turns.
// True when either ring may still hold records. Takes mtxFile.
bool WriteFlow(FLOWTRACE& t) {
    if (!t.bTracing.load(std::memory_order_relaxed)) {
        host::MutexLock ring(t.mtxRing);
        if (t.nAction == 0 && t.nTxtRead == t.nTxtWrite) return false;
    }
    host::MutexLock file(t.mtxFile);
    for (int turn = 0; turn < kTurnsPerPass; ++turn) {
        const bool capture = CaptureTurn(t);
        const bool text = WriteTextBatch(t);
        if (!capture && !text) return false;
    }
    return true;
}

void TraceWriter::Run() {
    bool more = false;  // the last pass left records in a ring
    while (true) {
        if (!more) wake_->Wait(host::kInfinite);
        bool stopping = stop_.load() || bStopThreads.load() == 1;
        // Let frames gather so that one pass writes many: each wake-up and write is a system
        // call, and the rings hold a few milliseconds of traffic at high rates.
        if (!stopping && !more && !flushWanted_.load()) std::this_thread::sleep_for(kCoalesce);
        requested_.store(false, std::memory_order_release);
        uint64_t pass;
        {
            host::MutexLock lock(passLock_);
            pass = ++passesStarted_;
        }
        more = false;
        for (FLOWTRACE& t : asFlowTrace) more = WriteFlow(t) || more;
        {
            host::MutexLock lock(passLock_);
            if (!more) passesDone_ = pass;
            if (stopping) running_ = false;
        }
        passDone_.notify_all();
        if (stopping) return;
    }
}

TEXTLINE ClearedRecord(int pcapNumber) {
    TEXTLINE record{};
    record.nPcapNumber = pcapNumber;
    record.nDuplicated = -1;
    record.nDelayMs = -1;
    record.nFirstByte = -1;
    record.nKind = -1;
    return record;
}

// The calendar time (microseconds since 1970) of an arrival on the monotonic clock (100-ns units):
// the calendar time now less the arrival's age. 0, or an arrival not in the past: now. The
// monotonic clock is read first: a pause between the two readings makes the age shorter, so the
// time given is never earlier than the arrival (the back-end's conversion errs the same way).
uint64_t CalendarUsOf(uint64_t arrivalMono) {
    timespec real{}, mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    const uint64_t realNs = uint64_t(real.tv_sec) * 1000000000 + uint64_t(real.tv_nsec);
    const uint64_t monoNs = uint64_t(mono.tv_sec) * 1000000000 + uint64_t(mono.tv_nsec);
    const uint64_t arrivalNs = arrivalMono * 100;
    uint64_t ns = realNs;
    if (arrivalMono != 0 && arrivalMono < UINT64_MAX / 100 && arrivalNs <= monoNs &&
        monoNs - arrivalNs <= realNs) {
        ns = realNs - (monoNs - arrivalNs);
    }
    return ns / 1000;
}

// The time of a frame's records: its arrival in calendar microseconds (arrivalUs), raised to the
// last time given in its direction so that each direction's records never go back in time.
uint64_t RecordTimeLocked(FLOWTRACE& t, bool aToB, uint64_t arrivalUs) REQUIRES(t.mtxRing) {
    uint64_t& last = t.aLastRecordUs[aToB ? 1 : 0];
    if (arrivalUs < last) return last;
    last = arrivalUs;
    return arrivalUs;
}

void SetTime(uint64_t us, uint32_t* tsSec, uint32_t* tsUsec) {
    *tsSec = static_cast<uint32_t>(us / 1000000);
    *tsUsec = static_cast<uint32_t>(us % 1000000);
}

// Reserves a capture slot for a frame whose record time is recordUs; returns it and its number.
int ReserveSlotLocked(FLOWTRACE& t, int flow, int* number, uint64_t recordUs) REQUIRES(t.mtxRing) {
    if (!t.bPcapOpen) return -1;
    TRACE_IF(TRACE_FLOW, "PXrv:GetNextPacketIndexToSave Flow %d", flow);
    if (NextSlot(t.nPcapWrite) == t.nPcapRead) {
        t.nOverflowError.fetch_add(1, std::memory_order_relaxed);
        TRACE_IF(TRACE_GENERAL, "PXrv:GetNextEthPacketIndexToSave Overflow i.e. not written");
        return -1;
    }
    int slot = t.nPcapWrite;
    PCAPSLOT& s = t.aPcapSlot[slot];
    s.bValid = 0;
    s.bSkip = 0;
    s.bReserved = 1;
    s.nNumber = t.nPcapNumber++;
    SetTime(recordUs, &s.ts_sec, &s.ts_usec);
    t.nPcapWrite = NextSlot(slot);
    *number = s.nNumber;
    return PcapHandles::Handle(t.nPcapSession, slot);
}

// Hands out a text record; -1 when the text trace is not open or its ring is full (counted).
int ReserveRecordLocked(FLOWTRACE& t, int flow, int pcapNumber) REQUIRES(t.mtxRing) {
    if (!t.bTxtOpen || t.aTextState == nullptr) return -1;
    TRACE_IF(TRACE_FLOW, "PXrv:GetNextPacketIndexToSave Flow %d", flow);
    int index = t.nTxtWrite;
    if (NextIndex(index) == t.nTxtRead) {
        t.nTextOverflow.fetch_add(1, std::memory_order_relaxed);
        TRACE_IF(TRACE_GENERAL, "PXrv:text trace of flow %d full, line not written", flow);
        return -1;
    }
    t.aTextLine[index] = ClearedRecord(pcapNumber);
    t.aTextState[index] = kTextReserved;
    t.nTxtWrite = NextIndex(index);
    return TxtHandles::Handle(t.nTxtSession, index);
}

int Append(char* out, size_t size, int at, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int Append(char* out, size_t size, int at, const char* format, ...) {
    if (at < 0 || static_cast<size_t>(at) >= size) return -1;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + at, size - at, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(at + n) >= size) return -1;
    return at + n;
}

}  // namespace

FLOWTRACE::FLOWTRACE() {
    // Static storage: every member not set here starts zeroed.
    ptrdiff_t index = this - asFlowTrace;
    nContext = index >= 0 && index < NB_FLOW ? static_cast<int32_t>(index) : -1;
    hPcapFile = -1;
    hTxtFile = -1;
    nPcapNumber = 1;
}

void GetTimeStamp(uint32_t* tsSec, uint32_t* tsUsec) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *tsSec = static_cast<uint32_t>(now.tv_sec);
    *tsUsec = static_cast<uint32_t>(now.tv_nsec / 1000);
}

int GetNextEthPacketIndexToSave(int flow) {
    if (!IsValidFlow(flow)) return -1;
    FLOWTRACE& t = asFlowTrace[flow];
    if (!t.bTracing.load(std::memory_order_relaxed)) return -1;
    const uint64_t now = CalendarUsOf(0);
    host::MutexLock ring(t.mtxRing);
    int number;
    return ReserveSlotLocked(t, flow, &number, RecordTimeLocked(t, false, now));
}

int GetNextPacketIndexToSave(int flow, int pcapNumber, bool force) {
    if (!IsValidFlow(flow)) return -1;
    FLOWTRACE& t = asFlowTrace[flow];
    if (!force && !t.bTracing.load(std::memory_order_relaxed)) return -1;
    host::MutexLock ring(t.mtxRing);
    return ReserveRecordLocked(t, flow, pcapNumber);
}

void ReserveTraceSlots(int flow, int* slot, int* recordIndex, TEXTLINE* record, bool aToB,
                       uint64_t arrivalMono) {
    *slot = -1;
    *recordIndex = -1;
    int number = -1;
    uint64_t recordUs = 0;
    if (IsValidFlow(flow) && asFlowTrace[flow].bTracing.load(std::memory_order_relaxed)) {
        FLOWTRACE& t = asFlowTrace[flow];
        const uint64_t arrivalUs = CalendarUsOf(arrivalMono);
        host::MutexLock ring(t.mtxRing);
        recordUs = RecordTimeLocked(t, aToB, arrivalUs);
        *slot = ReserveSlotLocked(t, flow, &number, recordUs);
        if (*slot < 0) number = -1;
        *recordIndex = ReserveRecordLocked(t, flow, number);
        if (*recordIndex >= 0) {
            TRACE_IF(TRACE_GENERAL, "PXrv:Eth uses index %d", *recordIndex % kTraceRingSize);
        } else {
            TRACE_IF(TRACE_GENERAL, "PXrv:Eth No txt index");
        }
    }
    *record = ClearedRecord(number);
    record->bAtoB = aToB ? 1 : 0;
    if (recordUs != 0) SetTime(recordUs, &record->ts_sec, &record->ts_usec);
}

void AddEtherealPacketToSave(int flow, int handle, const uint8_t* frame, uint32_t length,
                             uint32_t* tsSec, uint32_t* tsUsec, uint32_t pendingChecksum) {
    if (!IsValidFlow(flow) || handle < 0 || frame == nullptr) return;
    FLOWTRACE& t = asFlowTrace[flow];
    uint32_t sec, usec;
    // The snap length cuts what is written (a full-size tagged frame loses its last bytes); the
    // record keeps the frame's true length. A pending checksum covers the whole frame: the slot
    // then keeps every byte for the writer to complete it.
    uint32_t kept = std::min<uint32_t>(length, kPcapSnapLength);
    const bool pending = pendingChecksum != 0 && pendingChecksum <= UINT16_MAX &&
                         length <= static_cast<uint32_t>(kTraceFrameBytes);
    const uint32_t stored = pending ? length : kept;
    {
        host::MutexLock ring(t.mtxRing);
        const int slot = PcapHandles::IndexOf(t.nPcapSession, handle);
        if (slot < 0) {
            TRACE_IF(TRACE_FLOW, "AddEtherealPacketToSave Flow %d slot x%x of a closed capture",
                     flow, static_cast<unsigned>(handle));
            return;
        }
        PCAPSLOT& s = t.aPcapSlot[slot];
        if (!t.bPcapOpen || !s.bReserved || s.bValid) return;
        TRACE_IF(TRACE_FLOW, "AddEtherealPacketToSave Flow %d nIndex %d %d bytes", flow, slot,
                 static_cast<int>(length));
        sec = s.ts_sec;
        usec = s.ts_usec;
        s.incl_len = kept;
        s.orig_len = length;
        s.nPendingChecksum = pending ? static_cast<uint16_t>(pendingChecksum) : 0;
        memcpy(s.abFrame, frame, stored);
        s.bValid = 1;
        t.nAction |= kTraceActionWrite;
    }
    if (tsSec != nullptr) *tsSec = sec;
    if (tsUsec != nullptr) *tsUsec = usec;
    Writer().Wake();
}

void CancelEthPacketSlot(int flow, int handle) {
    if (!IsValidFlow(flow) || handle < 0) return;
    FLOWTRACE& t = asFlowTrace[flow];
    {
        host::MutexLock ring(t.mtxRing);
        const int slot = PcapHandles::IndexOf(t.nPcapSession, handle);
        if (slot < 0) return;
        PCAPSLOT& s = t.aPcapSlot[slot];
        if (!t.bPcapOpen || !s.bReserved || s.bValid) return;
        s.bSkip = 1;
        s.bValid = 1;
        t.nAction |= kTraceActionWrite;
    }
    Writer().Wake();
}

namespace {

// A record as the ring keeps it: its texts ended, and the current time when it has none.
TEXTLINE StampedCopy(const TEXTLINE& record) {
    TEXTLINE copy = record;
    copy.szName[sizeof(copy.szName) - 1] = '\0';
    copy.szText[sizeof(copy.szText) - 1] = '\0';
    if (copy.ts_sec == 0) GetTimeStamp(&copy.ts_sec, &copy.ts_usec);
    return copy;
}

// Stores a filled record in the reserved place a handle names; its ring index, or -1 when the
// text trace is closed or the handle is not a reservation of its session (nothing is stored).
// The caller then sets the record's state.
int StoreRecordLocked(FLOWTRACE& t, int handle, const TEXTLINE& copy) REQUIRES(t.mtxRing) {
    if (!t.bTxtOpen) return -1;
    const int index = TxtHandles::IndexOf(t.nTxtSession, handle);
    if (index < 0 || t.aTextState[index] != kTextReserved) return -1;
    t.aTextLine[index] = copy;
    return index;
}

}  // namespace

TraceReservation::TraceReservation(int flow, bool aToB, uint64_t arrivalMono) : flow_(flow) {
    ReserveTraceSlots(flow, &slot_, &recordIndex_, &record, aToB, arrivalMono);
}

TraceReservation::~TraceReservation() {
    CancelEthPacketSlot(flow_, slot_);
    CancelTextRecord(flow_, recordIndex_);
}

void CancelTextRecord(int flow, int handle) {
    if (!IsValidFlow(flow) || handle < 0) return;
    FLOWTRACE& t = asFlowTrace[flow];
    {
        host::MutexLock ring(t.mtxRing);
        const int index = TxtHandles::IndexOf(t.nTxtSession, handle);
        if (index < 0 || !t.bTxtOpen || t.aTextState[index] != kTextReserved) return;
        t.aTextState[index] = kTextSkip;
        t.nTxtAction |= kTraceActionWrite;
    }
    Writer().Wake();
}

void TraceReservation::Capture(const uint8_t* frame, uint32_t length, uint32_t pendingChecksum) {
    if (slot_ < 0) return;
    AddEtherealPacketToSave(flow_, slot_, frame, length, &record.ts_sec, &record.ts_usec,
                            pendingChecksum);
    slot_ = -1;
}

void TraceReservation::Complete(const uint8_t* frame, uint32_t length, uint32_t pendingChecksum) {
    Capture(frame, length, pendingChecksum);
    if (recordIndex_ >= 0) {
        AddStatisticsAndComplete(flow_, recordIndex_, record, false);
        recordIndex_ = -1;
    }
}

int TraceReservation::Hold(const uint8_t* frame, uint32_t length, uint32_t pendingChecksum) {
    Capture(frame, length, pendingChecksum);
    const int handle = recordIndex_;
    recordIndex_ = -1;
    if (handle < 0) return -1;
    FLOWTRACE& t = asFlowTrace[flow_];
    const TEXTLINE copy = StampedCopy(record);
    host::MutexLock ring(t.mtxRing);
    const int index = StoreRecordLocked(t, handle, copy);
    if (index < 0) return -1;
    t.aTextState[index] = kTextHeld;
    return handle;
}

void SettleHeldLine(int flow, int handle, FrameFate fate) {
    if (!IsValidFlow(flow) || handle < 0) return;
    FLOWTRACE& t = asFlowTrace[flow];
    {
        host::MutexLock ring(t.mtxRing);
        const int index = TxtHandles::IndexOf(t.nTxtSession, handle);
        // A trace closed (and perhaps opened again) since: the close wrote the line.
        if (!t.bTxtOpen || index < 0 || t.aTextState[index] != kTextHeld) return;
        t.aTextLine[index].nFate = fate;
        TxtStatFileUpdate(t, flow, index);
    }
    Writer().Wake();
}

void TxtStatFileUpdate(FLOWTRACE& t, int flow, int recordIndex) {
    if (!t.bTxtOpen || recordIndex < 0 || recordIndex >= kTraceRingSize ||
        t.aTextState == nullptr) {
        TRACE_IF(TRACE_FLOW, "TxtStatFileUpdate NOT OPEN for Flow %d nIndex %d", flow, recordIndex);
        return;
    }
    TRACE_IF(TRACE_FLOW, "TxtStatFileUpdate Flow %d nIndex %d", flow, recordIndex);
    t.aTextState[recordIndex] = kTextComplete;
    t.nTxtAction |= kTraceActionWrite;
}

void AddStatisticsAndComplete(int flow, int handle, const TEXTLINE& record, bool force) {
    if (!IsValidFlow(flow) || handle < 0) return;
    FLOWTRACE& t = asFlowTrace[flow];
    if (!force && !t.bTracing.load(std::memory_order_relaxed)) return;
    const TEXTLINE copy = StampedCopy(record);
    {
        host::MutexLock ring(t.mtxRing);
        const int recordIndex = StoreRecordLocked(t, handle, copy);
        if (recordIndex < 0) {
            TRACE_IF(TRACE_FLOW, "AddStatisticsAndComplete Flow %d record x%x of a closed trace",
                     flow, static_cast<unsigned>(handle));
            return;
        }
        TRACE_IF(TRACE_FLOW, "AddStatisticsAndComplete Flow %d nIndex %d", flow, recordIndex);
        TxtStatFileUpdate(t, flow, recordIndex);
    }
    Writer().Wake();
}

void AddTextEvent(int side, const char* text, int flow) {
    int index = GetNextPacketIndexToSave(flow, -1, false);
    if (index < 0) return;
    TEXTLINE record = ClearedRecord(-1);
    record.bText = 1;
    record.bAtoB = side == 0 ? 1 : 0;
    if (text != nullptr) snprintf(record.szText, sizeof(record.szText), "%s", text);
    AddStatisticsAndComplete(flow, index, record, false);
}

void EthPcapUpdate(FLOWTRACE& trace) {
    host::MutexLock file(trace.mtxFile);
    UpdateCaptureLocked(trace);
}

const char* CaptureNameRefusal(const char* name) {
    static_assert(kCaptureNameMax == 250, "the refusal's text names the bound");
    if (name == nullptr || name[0] == '\0') return "the name is empty";
    size_t length = strnlen(name, kCaptureNameMax + 1);
    if (length > kCaptureNameMax) return "longer than 250 characters";
    if (strcmp(name, ".") == 0 || strstr(name, "..") != nullptr) {
        return "\"..\" or \".\" could name a file outside the working directory";
    }
    for (const char* p = name; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/') return "\"/\" in a name: the files are written in the working directory";
        if (c < 0x20 || c == 0x7F) return "a control character in the name";
    }
    return nullptr;
}

bool IsValidCaptureName(const char* name) {
    return CaptureNameRefusal(name) == nullptr;
}

bool S_OpenIPFlowFile(const char* fileName, int* hFile) {
    *hFile = -1;
    // One file-name component: the base name's rules, with room for the extension.
    bool valid = fileName != nullptr && fileName[0] != '\0' &&
                 strnlen(fileName, kTraceFileNameSize) < kTraceFileNameSize &&
                 strcmp(fileName, ".") != 0 && strstr(fileName, "..") == nullptr &&
                 strchr(fileName, '/') == nullptr;
    int error = EINVAL;
    int fd = -1;
    if (valid) {
        // Created without following a symbolic link; an existing file is reused only when it is
        // a plain regular file with one link, then emptied.
        fd = openat(AT_FDCWD, fileName,
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        error = errno;
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                ftruncate(fd, 0) != 0) {
                error = errno != 0 ? errno : EINVAL;
                if (fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
                    error = EINVAL;
                }
                close(fd);
                fd = -1;
            } else {
                int flags = fcntl(fd, F_GETFL);
                if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            }
        }
    }
    if (fd < 0) {
        LogLine(
            "S_OpenIPFlowFile - Pellix Server was unable to create the trace file %s (error "
            "code %d)",
            fileName != nullptr ? fileName : "", error);
        return false;
    }
    lseek(fd, 0, SEEK_END);
    WriteTrace(TRACE_GENERAL, "---'%s' open action", fileName);
    *hFile = fd;
    return true;
}

void CloseTextTrace(FLOWTRACE& trace) {
    host::MutexLock file(trace.mtxFile);
    {
        host::MutexLock ring(trace.mtxRing);
        trace.bTxtOpen = 0;
        UpdateTracing(trace);
        // The frames of held lines still wait to leave as decided; a reservation in flight will
        // find the trace closed. Neither holds back the lines behind it.
        if (trace.aTextState != nullptr) {
            for (int i = trace.nTxtRead; i != trace.nTxtWrite; i = NextIndex(i)) {
                uint8_t& state = trace.aTextState[i];
                if (state == kTextHeld) state = kTextComplete;
                if (state == kTextReserved) state = kTextSkip;
            }
        }
    }
    WriteTextLines(trace);
    int fd;
    {
        host::MutexLock ring(trace.mtxRing);
        fd = trace.hTxtFile;
        trace.hTxtFile = -1;
        if (trace.aTextState != nullptr) ResetTextRing(trace);
        trace.nTxtAction = 0;
    }
    if (fd >= 0) close(fd);
}

int FormatTextLine(char* out, size_t size, const TEXTLINE& r) {
    if (out == nullptr || size == 0) return 0;
    out[0] = '\0';
    int at = 0;
    if (r.nPcapNumber >= 0) {
        at = Append(out, size, at, "%d\t", r.nPcapNumber);
    } else {
        at = Append(out, size, at, "\t");
    }
    // The date and time to the second, made once per second of the records a thread formats (the
    // writer formats lines in time order, many per second).
    thread_local uint32_t shownSecond = 0;
    thread_local char shown[80] = {};
    if (shown[0] == '\0' || shownSecond != r.ts_sec) {
        time_t seconds = static_cast<time_t>(r.ts_sec);
        tm utc{};
        gmtime_r(&seconds, &utc);
        snprintf(shown, sizeof(shown), "%4.4d-%2.2d-%2.2d  %2.2d:%2.2d:%2.2d", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        shownSecond = r.ts_sec;
    }
    at = Append(out, size, at, "%s.%3.3d\t%s\t", shown, static_cast<int>(r.ts_usec / 1000 % 1000),
                r.bAtoB ? "A to B" : "B to A");
    int described = 0;
    // A drop after the decision: it is all that became of the frame.
    const char* drop = nullptr;
    switch (r.nFate) {
        case FrameFate::kDroppedAtStop:
            drop = "The packet has been dropped at the stop (never sent)";
            break;
        case FrameFate::kSendQueueFull:
            drop = "The packet has been dropped: the send queue was full";
            break;
        case FrameFate::kNoOtherSide:
            drop = "The packet has been dropped: no interface on the other side";
            break;
        case FrameFate::kAsDecided:
            break;
    }
    if (r.bLost) {
        at = Append(out, size, at, "The packet has been lost");
        ++described;
    } else if (drop != nullptr && r.nKind == -1 && !r.bText) {
        at = Append(out, size, at, "%s", drop);
        ++described;
    }
    char name[sizeof(r.szName) + 1] = {};
    memcpy(name, r.szName, sizeof(r.szName));
    switch (r.nKind) {
        case 0:
            at = Append(out, size, at, "Selection of the Loss/Duplication Law '%s'", name);
            ++described;
            break;
        case 1:
            at = Append(out, size, at, "Selection of the Delay/Jitter Law '%s'", name);
            ++described;
            break;
        case 2:
            at = Append(out, size, at, "Selection of the Packet Content Change Law '%s'", name);
            ++described;
            break;
        case 3:
            at = Append(out, size, at, "Selection of the Filter '%s'", name);
            ++described;
            break;
        default:
            break;
    }
    auto separate = [&] {
        if (described++ > 0) at = Append(out, size, at, "\t");
    };
    if (r.nKind == -1 && !r.bLost && drop == nullptr) {
        if (r.nDuplicated >= 1) {
            separate();
            at = Append(out, size, at, "The packet has been dupplicated %d times ", r.nDuplicated);
        }
        if (r.nDelayMs > 0) {
            separate();
            at = Append(out, size, at, "The packet has been delayed by %d ms ", r.nDelayMs);
        }
        if (r.bChanged) {
            separate();
            // Widened: a record's fields need not keep the sum within 32 bits.
            at = Append(out, size, at,
                        "The packet content has been changed from byte %lld to byte %lld",
                        static_cast<long long>(r.nFirstByte) + 1,
                        static_cast<long long>(r.nFirstByte) + r.nLength + 1);
        }
        if (r.bText) {
            char text[sizeof(r.szText) + 1] = {};
            memcpy(text, r.szText, sizeof(r.szText));
            separate();
            at = Append(out, size, at, "%s", text);
        }
    }
    if (described == 0) at = Append(out, size, at, "(no impairment)");
    // A frame's line (not an event or selection line) without a capture number: the capture file
    // lacks the frame's record.
    if (r.nKind == -1 && !r.bText && r.nPcapNumber < 0) {
        at = Append(out, size, at, "\t%s", kNotCapturedText);
    }
    at = Append(out, size, at, "\r\n");
    if (at < 0) {
        out[0] = '\0';
        return 0;
    }
    return at;
}

bool OpenFlowTraces(int flow, const char* captureName) {
    if (!IsValidFlow(flow)) return false;
    FLOWTRACE& t = asFlowTrace[flow];
    if (!IsValidCaptureName(captureName)) {
        LogLine(
            "S_OpenIPFlowFile - Pellix Server was unable to create the trace file %s (error "
            "code %d)",
            captureName != nullptr ? captureName : "", EINVAL);
        return false;
    }
    Writer().Start();
    bool ok = true;
    {
        host::MutexLock file(t.mtxFile);
        if (!AllocateRings(t)) {
            LogLine("S_OpenIPFlowFile - Pellix Server has no memory for the traces of flow %d",
                    flow);
            return false;
        }
        {
            host::MutexLock ring(t.mtxRing);
            if (!t.bPcapOpen) {
                snprintf(t.strPcapName, sizeof(t.strPcapName), "%s.pcap", captureName);
            }
            t.nAction |= kTraceActionOpen;
        }
        UpdateCaptureLocked(t);
        {
            host::MutexLock ring(t.mtxRing);
            ok = t.bPcapOpen != 0;
        }

        bool textOpen;
        {
            host::MutexLock ring(t.mtxRing);
            textOpen = t.bTxtOpen != 0;
            if (!textOpen) snprintf(t.strTxtName, sizeof(t.strTxtName), "%s.txt", captureName);
        }
        if (!textOpen) {
            int fd = -1;
            if (S_OpenIPFlowFile(t.strTxtName, &fd)) {
                host::MutexLock ring(t.mtxRing);
                t.hTxtFile = fd;
                ResetTextRing(t);
                t.nTxtAction = 0;
                t.nTextOverflow.store(0, std::memory_order_relaxed);
                t.bTxtOpen = 1;
                UpdateTracing(t);
            } else {
                ok = false;
            }
        }
    }
    return ok;
}

void CloseFlowTraces(int flow) {
    if (!IsValidFlow(flow)) return;
    FLOWTRACE& t = asFlowTrace[flow];
    bool wasOpen;
    char name[kTraceFileNameSize];
    {
        host::MutexLock file(t.mtxFile);
        {
            host::MutexLock ring(t.mtxRing);
            wasOpen = t.bPcapOpen != 0 || t.bTxtOpen != 0;
            memcpy(name, t.bPcapOpen ? t.strPcapName : t.strTxtName, sizeof(name));
            t.nAction |= kTraceActionClose;
        }
        UpdateCaptureLocked(t);
    }
    CloseTextTrace(t);
    if (!wasOpen) return;
    const uint32_t frames = t.nOverflowError.load(std::memory_order_relaxed);
    const uint32_t lines = t.nTextOverflow.load(std::memory_order_relaxed);
    if (frames != 0 || lines != 0) {
        // The capture name without its extension: the operator finds both files by it.
        char* dot = strrchr(name, '.');
        if (dot != nullptr) *dot = '\0';
        LogLine(
            "The capture '%s' of flow %d misses %u frames in %s.pcap and %u lines in %s.txt "
            "(the trace writer fell behind the traffic, or more lines waited for their delayed "
            "frames than the buffer holds)",
            name, flow, frames, name, lines, name);
    }
}

std::string OpenCaptureName(int flow) {
    if (!IsValidFlow(flow)) return {};
    FLOWTRACE& t = asFlowTrace[flow];
    char name[kTraceFileNameSize];
    {
        host::MutexLock ring(t.mtxRing);
        if (t.bPcapOpen == 0 && t.bTxtOpen == 0) return {};
        memcpy(name, t.bPcapOpen ? t.strPcapName : t.strTxtName, sizeof(name));
    }
    name[sizeof name - 1] = '\0';
    char* dot = strrchr(name, '.');
    if (dot != nullptr) *dot = '\0';
    return name;
}

uint32_t TextLinesNotWritten(int flow) {
    return IsValidFlow(flow) ? asFlowTrace[flow].nTextOverflow.load(std::memory_order_relaxed) : 0;
}

void CopyCaptureCounters(int flow, uint32_t* writeErrors, uint32_t* overflowErrors) {
    uint32_t w = 0, o = 0;
    if (IsValidFlow(flow)) {
        w = asFlowTrace[flow].nWriteError.load(std::memory_order_relaxed);
        o = asFlowTrace[flow].nOverflowError.load(std::memory_order_relaxed);
    }
    if (writeErrors != nullptr) *writeErrors = w;
    if (overflowErrors != nullptr) *overflowErrors = o;
}

void CopyCaptureCounters(sStatEthereal* out, int count) {
    for (int flow = 0; flow < count && flow < NB_FLOW; ++flow) {
        uint32_t writeErrors, overflows;
        CopyCaptureCounters(flow, &writeErrors, &overflows);
        out[flow].WriteError = writeErrors;
        out[flow].OverflowError = overflows;
    }
}

void FlushFlowTraces() {
    Writer().Flush();
}

void StopFlowTraceWriter() {
    Writer().Stop();
    for (int flow = 0; flow < NB_FLOW; ++flow) CloseFlowTraces(flow);
}
