// EngineEvents: the one way the engine tells the outside what happens.
//
// The engine posts four kinds of event:
//   - log lines for the operator's log list (AddLogLine, AddTimedLogLine, LogLine), each also
//     written to the trace at TRACE_GENERAL when kept;
//   - messages the user must see (TellUser), which are log lines as well;
//   - debugger output (DebugOutput): developer lines, on stderr only when the debugger output is
//     (platform/Trace.h);
//   - table hand-over notices: a decision used its value table up (the adapter thread asks for the
//     next one), a generator installed a table. Posted only while a sink is registered.
// The status window (or the start-up while there is no window) registers one EngineEventSink;
// without one, the defaults of EngineEventSink apply: log lines go to the trace and to stderr,
// debugger output goes to the debugger output. A kept log line that no list shows is an operator
// line (WriteOperatorTrace): it reaches stderr whatever the trace mask.
//
// Thread safety:
//   - Posting may be done from any thread, with any engine lock held, and never waits on a sink or
//     on stderr: the event is copied into a bounded queue under the queue's mutex, held for that
//     copy only. When kMaxPendingEvents are waiting the event is dropped and counted
//     (DroppedEngineEvents).
//   - Events are delivered one at a time, in posting order, by the delivery thread that
//     StartEngineEvents starts (the control surface does it at start-up). Before it starts and
//     after StopEngineEvents, an event is delivered on the posting thread at once (tests and tools
//     that never start the engine keep their lines in step with their own output).
//   - SetEngineEventSink may be called from any thread; when it returns, no delivery to the
//     previous sink is in progress or will start. A sink's callbacks run on the delivery thread
//     (or the posting thread, see above), one at a time; they must not post events themselves
//     nor call SetEngineEventSink, StopEngineEvents or FlushEngineEvents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "engine/Random.h"

// Events waiting for delivery at most; a post beyond it is dropped and counted.
constexpr size_t kMaxPendingEvents = 4096;
// Bytes of an event's text at most (a longer text is cut).
constexpr size_t kMaxEventText = 1199;

class EngineEventSink {
  public:
    virtual ~EngineEventSink() = default;

    // A line for the log list. `timed` lines carry the local time ("%02dh%02dmn%02ds %s"); a
    // sink may drop them (returns false), trace included, while it shows no list. Returns whether
    // the line is kept; a kept line is written to the trace at TRACE_GENERAL. Default: kept.
    virtual bool OnLogLine(const char* text, bool timed);
    // Whether the kept log lines are shown to the operator in a list (asked after each kept
    // line); otherwise they are written to stderr as well. Default: no list.
    virtual bool ShowsLogList();
    // A message the user must see (it has been posted as a log line already). Default: nothing
    // more (the log line reached stderr).
    virtual void OnUserMessage(const char* text);
    // A developer line. Default: the debugger output.
    virtual void OnDebugOutput(const char* text);
    // The decision of `kind` used up the installed table of the flow and side. Default: nothing.
    virtual void OnTableUsedUp(eLawKind kind, int flow, int side);
    // A generated table of `kind` was installed for the flow and side. Default: nothing.
    virtual void OnTableInstalled(eLawKind kind, int flow, int side, const char* lawName);
};

// The one registration. Null puts the defaults back. REQUIRES: the sink outlives its
// registration (until another SetEngineEventSink call returns).
void SetEngineEventSink(EngineEventSink* sink);

// Posting (any thread).
void AddLogLine(const char* text);
// The line prefixed with the local time (FormatTimedLogLine).
void AddTimedLogLine(const char* text);
// Bytes of a timed line at most; a longer one is cut.
constexpr size_t kMaxTimedLogLine = 259;
// "%02dh%02dmn%02ds %s" of the hour, minute and second of `local` and the text, cut at
// kMaxTimedLogLine bytes; a null `local` (the time could not be converted) prints -1 for each.
std::string FormatTimedLogLine(const struct tm* local, const char* text);
// AddLogLine with a printf format; the line is cut at kMaxEventText bytes.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A log line and a message for the user.
void TellUser(const char* text);
void DebugOutput(const char* text);
// DebugOutput of the line only while the trace mask has TRACE_INFO: for lines written often on
// the frame road (a table installed when one is used up).
void DebugOutputIfInfo(const char* text);
void NoteTableUsedUp(eLawKind kind, int flow, int side);
void NoteTableInstalled(eLawKind kind, int flow, int side, const char* lawName);

// The delivery thread. Start: false when the thread cannot be made (events are then delivered on
// the posting threads). Stop delivers what is queued, then joins. Both are called by the control
// surface's start and shutdown; safe to call twice.
bool StartEngineEvents();
void StopEngineEvents();
// Waits until every event posted before the call has been delivered.
void FlushEngineEvents();
// Events dropped because the queue was full, since the start of the process.
uint64_t DroppedEngineEvents();
