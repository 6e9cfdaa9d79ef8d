#include "platform/Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/Clock.h"
#include "host/FileDescriptor.h"

std::atomic<uint32_t> nTraceLevel{TRACE_GENERAL};

namespace {

// Guards traceFile and traceLine and serialises both outputs, so lines never interleave.
std::mutex& TraceLock() {
    static auto* lock = new std::mutex();  // never destroyed: traces may come during exit
    return *lock;
}
int traceFile = -1;              // guarded by TraceLock()
char traceLine[kTraceLineSize];  // guarded by TraceLock()

using host::WriteAll;

}  // namespace

uint32_t WriteTrace(uint32_t level, const char* format, ...) {
    const uint32_t mask = nTraceLevel.load(std::memory_order_relaxed);
    if ((level & mask) == 0) return mask;

    std::lock_guard<std::mutex> lock(TraceLock());
    const host::LocalTime now = host::LocalTimeNow();
    int length = snprintf(traceLine, sizeof traceLine, "%2.2d:%2.2d:%2.2d-%3.3d PXSvr:", now.hour,
                          now.minute, now.second, now.millisecond);
    // Keep two bytes for the line end of the file form.
    const size_t room = sizeof traceLine - 2 - static_cast<size_t>(length);
    va_list args;
    va_start(args, format);
    int message = vsnprintf(traceLine + length, room + 1, format, args);
    va_end(args);
    if (message > 0) length += message > static_cast<int>(room) ? static_cast<int>(room) : message;

    traceLine[length] = '\n';
    WriteAll(STDERR_FILENO, traceLine, static_cast<size_t>(length) + 1);

    if ((mask & TRACE_TO_FILE) && traceFile >= 0) {
        traceLine[length] = '\r';
        traceLine[length + 1] = '\n';
        // write() hands the line to the kernel at once: nothing stays buffered in the process.
        if (WriteAll(traceFile, traceLine, static_cast<size_t>(length) + 2)) return mask;
        static const char kFailed[] = "PX:Write trace failed\n";
        WriteAll(STDERR_FILENO, kFailed, sizeof kFailed - 1);
        close(traceFile);
        traceFile = -1;
    }
    return mask;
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
    std::lock_guard<std::mutex> lock(TraceLock());
    if (traceFile >= 0) close(traceFile);
    traceFile = fd;
    return true;
}

void CloseTraceFile() {
    std::lock_guard<std::mutex> lock(TraceLock());
    if (traceFile >= 0) close(traceFile);
    traceFile = -1;
}

bool IsTraceFileOpen() {
    std::lock_guard<std::mutex> lock(TraceLock());
    return traceFile >= 0;
}
