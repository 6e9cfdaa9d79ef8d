#include "platform/Trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "host/Clock.h"
#include "host/FileDescriptor.h"
#include "host/Mutex.h"

std::atomic<uint32_t> nTraceLevel{TRACE_GENERAL};

namespace {

bool DebugOutputAsked() {
    const char* value = std::getenv("PELLIX_DEBUG_OUTPUT");
    return value != nullptr && std::strcmp(value, "stderr") == 0;
}

// Read once at start (static initialisation, before any thread); changed only by tests and tools.
std::atomic<bool> gDebugOnStderr{DebugOutputAsked()};

// Guards traceFile and serialises the file output, so lines never interleave there.
host::Mutex& TraceLock() {
    static auto* lock = new host::Mutex();  // never destroyed: traces may come during exit
    return *lock;
}
int traceFile GUARDED_BY(TraceLock()) = -1;

// Serialises every write to stderr (direct ones and the relay's), so lines never interleave
// there. Held across a write that may block; never held with TraceLock() or the relay's lock.
host::Mutex& StderrLock() {
    static auto* lock = new host::Mutex();
    return *lock;
}

// Threads that must never wait on stderr (see SetTraceNeverWaits).
thread_local bool neverWait = false;

using host::WriteAll;

void WriteStderr(const char* data, size_t size) {
    host::MutexLock lock(StderrLock());
    WriteAll(STDERR_FILENO, data, size);
}

// The stderr relay: lines of never-waiting threads are copied into a ring and written by a thread
// of its own. A full ring drops the line and counts it; the relay reports the count once it can
// write again. Its lock is held only to copy bytes in or out, never across a write.
class StderrRelay {
  public:
    static constexpr size_t kRingBytes = 256 * 1024;

    // The process's relay; made (and its thread started) on first use, and again in the child of
    // a fork, which has no relay thread.
    static StderrRelay& Get() {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { relay_ = nullptr; }); });
        StderrRelay* current = relay_.load(std::memory_order_acquire);
        if (current != nullptr) return *current;
        static host::Mutex making;
        host::MutexLock lock(making);
        if (relay_.load() == nullptr) {
            // Never destroyed: lines may come during exit, and the thread runs until then.
            auto* made = new StderrRelay();
            std::thread([made] { made->Run(); }).detach();
            relay_.store(made, std::memory_order_release);
            // What the frame path traced last still reaches stderr when the process ends.
            static std::once_flag atExit;
            std::call_once(atExit, [] { atexit([] { FlushTrace(1000); }); });
        }
        return *relay_.load();
    }

    // Copies the line in, or counts it as lost when the ring has no room. Never waits on I/O.
    void Push(const char* data, size_t size) {
        host::MutexLock lock(lock_);
        if (size > kRingBytes - used_) {
            ++lost_;
        } else {
            size_t tail = (start_ + used_) % kRingBytes;
            size_t first = std::min(size, kRingBytes - tail);
            memcpy(ring_ + tail, data, first);
            memcpy(ring_, data + first, size - first);
            used_ += size;
        }
        wake_.notify_one();
    }

    // Waits until everything pushed so far has been written (or counted), at most timeoutMs.
    bool Flush(int timeoutMs) {
        host::MutexLock lock(lock_);
        return drained_.wait_for(
            lock, std::chrono::milliseconds(timeoutMs),
            [this]() REQUIRES(lock_) { return used_ == 0 && lost_ == 0 && !writing_; });
    }

  private:
    static inline std::atomic<StderrRelay*> relay_{nullptr};

    void Run() {
        static char chunk[kRingBytes];
        host::MutexLock lock(lock_);
        for (;;) {
            wake_.wait(lock, [this]() REQUIRES(lock_) { return used_ != 0 || lost_ != 0; });
            size_t size = 0;
            if (used_ != 0) {
                size_t first = std::min(used_, kRingBytes - start_);
                memcpy(chunk, ring_ + start_, first);
                memcpy(chunk + first, ring_, used_ - first);
                size = used_;
                start_ = 0;
                used_ = 0;
            }
            uint64_t lost = lost_;
            lost_ = 0;
            writing_ = true;
            lock.unlock();
            WriteStderr(chunk, size);
            if (lost != 0) {
                char line[80];
                int length = snprintf(line, sizeof line, "PX:%llu trace lines lost\n",
                                      static_cast<unsigned long long>(lost));
                WriteStderr(line, static_cast<size_t>(length));
            }
            lock.lock();
            writing_ = false;
            drained_.notify_all();
        }
    }

    StderrRelay() = default;

    host::Mutex lock_;
    host::CondVar wake_;
    host::CondVar drained_;
    char ring_[kRingBytes] GUARDED_BY(lock_);
    size_t start_ GUARDED_BY(lock_) = 0;
    size_t used_ GUARDED_BY(lock_) = 0;
    uint64_t lost_ GUARDED_BY(lock_) = 0;
    bool writing_ GUARDED_BY(lock_) = false;
};

// The line's stderr copy: relayed for never-waiting threads, written at once for the others.
void ToStderr(const char* data, size_t size) {
    if (neverWait) {
        StderrRelay::Get().Push(data, size);
    } else {
        WriteStderr(data, size);
    }
}

}  // namespace

void IgnoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}

void SetTraceNeverWaits(bool on) {
    neverWait = on;
}

bool FlushTrace(int timeoutMs) {
    return StderrRelay::Get().Flush(timeoutMs);
}

namespace {

// One line to the debugger output (when it is stderr), or to stderr for the operator, and to the
// trace file when the level is kept.
uint32_t WriteTraceLine(uint32_t level, bool forOperator, const char* format, va_list args) {
    const uint32_t mask = nTraceLevel.load(std::memory_order_relaxed);
    const bool kept = (level & mask) != 0;
    if (!kept && !forOperator) return mask;
    const bool toStderr = forOperator || gDebugOnStderr.load(std::memory_order_relaxed);
    const bool toFile = kept && (mask & TRACE_TO_FILE) != 0;
    if (!toStderr && !toFile) return mask;

    char line[kTraceLineSize];
    const host::LocalTime now = host::LocalTimeNow();
    int length = snprintf(line, sizeof line, "%2.2d:%2.2d:%2.2d-%3.3d PXSvr:", now.hour, now.minute,
                          now.second, now.millisecond);
    // Keep two bytes for the line end of the file form.
    const size_t room = sizeof line - 2 - static_cast<size_t>(length);
    int message = vsnprintf(line + length, room + 1, format, args);
    if (message > 0) length += message > static_cast<int>(room) ? static_cast<int>(room) : message;

    if (toStderr) {
        line[length] = '\n';
        ToStderr(line, static_cast<size_t>(length) + 1);
    }

    if (toFile) {
        host::MutexLock lock(TraceLock());
        if (traceFile >= 0) {
            line[length] = '\r';
            line[length + 1] = '\n';
            // write() hands the line to the kernel at once: nothing stays buffered in the process.
            if (WriteAll(traceFile, line, static_cast<size_t>(length) + 2)) return mask;
            static const char kFailed[] = "PX:Write trace failed\n";
            ToStderr(kFailed, sizeof kFailed - 1);
            close(traceFile);
            traceFile = -1;
        }
    }
    return mask;
}

}  // namespace

uint32_t WriteTrace(uint32_t level, const char* format, ...) {
    const uint32_t mask = nTraceLevel.load(std::memory_order_relaxed);
    if ((level & mask) == 0) return mask;
    va_list args;
    va_start(args, format);
    const uint32_t result = WriteTraceLine(level, false, format, args);
    va_end(args);
    return result;
}

uint32_t WriteOperatorTrace(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const uint32_t result = WriteTraceLine(level, true, format, args);
    va_end(args);
    return result;
}

bool DebugOutputOnStderr() {
    return gDebugOnStderr.load(std::memory_order_relaxed);
}

void SetDebugOutputOnStderr(bool on) {
    gDebugOnStderr.store(on, std::memory_order_relaxed);
}

bool OpenTraceFile(const char* path, const char* firstLine) {
    // Non-blocking open: a FIFO planted at the path must not hold start-up; it is refused below.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return false;
    }
    if (firstLine != nullptr) WriteAll(fd, firstLine, std::strlen(firstLine));
    host::MutexLock lock(TraceLock());
    if (traceFile >= 0) close(traceFile);
    traceFile = fd;
    return true;
}

void CloseTraceFile() {
    host::MutexLock lock(TraceLock());
    if (traceFile >= 0) close(traceFile);
    traceFile = -1;
}

bool IsTraceFileOpen() {
    host::MutexLock lock(TraceLock());
    return traceFile >= 0;
}
