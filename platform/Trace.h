// WriteTrace: the one diagnostic channel of the server.
//
// Thread safety: WriteTrace may be called from any thread. Its locks are the innermost locks of
// the program: a caller may hold any other lock while tracing, and WriteTrace takes none of the
// caller's locks.
//
// A line is written when its level has at least one bit in common with the mask nTraceLevel. It
// goes to the debugger output, and, when the mask has TRACE_TO_FILE and a trace file is open, to
// the file followed by "\r\n", flushed at once. A failed file write ends file output for the rest
// of the run. A line holds at most 4096 bytes with its prefix; a longer message is cut.
//
// The debugger output goes nowhere unless the environment holds PELLIX_DEBUG_OUTPUT=stderr when
// the process starts (it stands for an attached debugger): then it is stderr, each line followed
// by "\n". Lines on the frame path at the default level would otherwise flood stderr (and the
// journal of a service). What the operator must see goes through WriteOperatorTrace instead: on
// stderr always, in the trace as any line.
//
// Stderr may block (a pipe nobody reads, a stopped terminal). A thread marked with
// SetTraceNeverWaits (the frame path's) never waits on it: its lines are copied into a 256 KiB
// relay that a thread of its own writes out; when the relay is full a line is dropped, and
// "PX:<n> trace lines lost" is written once stderr takes lines again. Other threads write their
// line themselves, holding only the stderr lock (never the trace file's lock). A write to a stderr
// whose reader has gone fails quietly once IgnoreBrokenPipes has run.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t TRACE_GENERAL = 0x1;
constexpr uint32_t TRACE_ENGINE_ERROR = 0x2;
constexpr uint32_t TRACE_FLOW = 0x4;
constexpr uint32_t TRACE_INFO = 0x8;
constexpr uint32_t TRACE_PACKET = 0x20;
constexpr uint32_t TRACE_CALL = 0x200;
constexpr uint32_t TRACE_MASK = 0x800;
constexpr uint32_t TRACE_IPV6 = 0x1000;
constexpr uint32_t TRACE_LOSS = 0x8000;
constexpr uint32_t TRACE_LOSS_DURATION = 0x10000;
constexpr uint32_t TRACE_CONTENT = 0x40000;
constexpr uint32_t TRACE_SHOULD_LOSE = 0x200000;
constexpr uint32_t TRACE_DTX = 0x400000;
constexpr uint32_t TRACE_TO_FILE = 0x1000000;
constexpr uint32_t TRACE_SOAP = 0x2000000;

// The trace mask. Set at start-up from the settings, before other threads exist; read by every
// thread (hot paths test their bit inline before building arguments). Atomic: a later change is
// seen whole.
extern std::atomic<uint32_t> nTraceLevel;

// Whether any bit of `level` is set in the trace mask now.
inline bool TraceEnabled(uint32_t level) {
    return (nTraceLevel.load(std::memory_order_relaxed) & level) != 0;
}

// TRACE_IF(level, format, ...) writes a trace line only when `level` is enabled. The level is
// tested before any argument is built: with the level off, neither the format arguments nor any
// call inside them is evaluated, so a disabled trace on the packet path costs one relaxed load and
// a branch. TRACE_IF_MASK tests against a mask the caller sampled itself (e.g. once per frame), so
// that every line of one unit of work follows the same mask. `level` is evaluated twice: pass a
// constant.
#define TRACE_IF_MASK(mask, level, ...)                     \
    do {                                                    \
        if (__builtin_expect(((mask) & (level)) != 0, 0)) { \
            WriteTrace((level), __VA_ARGS__);               \
        }                                                   \
    } while (0)
#define TRACE_IF(level, ...) \
    TRACE_IF_MASK(nTraceLevel.load(std::memory_order_relaxed), level, __VA_ARGS__)

// Size of a trace line with its prefix, "\r\n" included.
constexpr int kTraceLineSize = 4096;

// Writes one trace line; returns the mask as read on entry.
uint32_t WriteTrace(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line the operator must see (a start-up or shutdown milestone, a failure, a log list line with
// no list to show it): written to stderr whatever the mask and the debugger output (once, also when
// the debugger output is stderr), and to the trace file when the mask keeps `level`. Returns the
// mask as read on entry.
uint32_t WriteOperatorTrace(uint32_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Whether the debugger output is stderr (PELLIX_DEBUG_OUTPUT=stderr at start, or set below).
bool DebugOutputOnStderr();
// Sends the debugger output to stderr (on) or nowhere (off); for tests and tools.
void SetDebugOutputOnStderr(bool on);

// Marks the calling thread as one that must never wait on stderr (on) or clears the mark.
void SetTraceNeverWaits(bool on);
// Waits until every line relayed so far has been written to stderr (or counted as lost), at most
// timeoutMs; false when it had not.
bool FlushTrace(int timeoutMs = 5000);
// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket whose reader has
// gone fails with EPIPE instead of ending the server. Called once at start, before any thread.
void IgnoreBrokenPipes();

// Opens the trace file for appending: created with mode 0640 when missing, never through a
// symbolic link, and never a FIFO (a write to it could block every thread that traces).
// `firstLine`, when given, is written to it at once as it is. Returns false (the previous trace
// file, if any, stays) when it cannot.
bool OpenTraceFile(const char* path, const char* firstLine = nullptr);
// Closes the trace file; lines then go to stderr only.
void CloseTraceFile();
// Whether a trace file is open.
bool IsTraceFileOpen();
