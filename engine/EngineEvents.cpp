#include "engine/EngineEvents.h"

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "host/Mutex.h"
#include "platform/Trace.h"

namespace {

enum class EventKind { kLogLine, kTimedLogLine, kUserMessage, kDebugOutput, kUsedUp, kInstalled };

struct Event {
    EventKind kind;
    std::string text;
    eLawKind law = LAW_KIND_LOSS;
    int flow = 0;
    int side = 0;
};

EngineEventSink gDefaultSink;

// Guards gSink and every delivery: one delivery at a time, and none to a sink being replaced.
host::Mutex gDeliveryMutex;
EngineEventSink* gSink GUARDED_BY(gDeliveryMutex) = &gDefaultSink;
// A sink other than the default is registered: the hand-over notices are posted only then.
// Written under gDeliveryMutex; read relaxed by the posting threads (a notice posted or skipped
// across a registration goes to either sink, both acceptable).
std::atomic<bool> gCustomSink{false};

// The queue. Lock order: gLifecycle, gQueueMutex, gDeliveryMutex (StopEngineEvents delivers
// what is left with the queue held).
host::Mutex gQueueMutex ACQUIRED_BEFORE(gDeliveryMutex);
host::CondVar gQueueChanged;
std::deque<Event> gQueue GUARDED_BY(gQueueMutex);
bool gThreaded GUARDED_BY(gQueueMutex) = false;  // the delivery thread runs: posts are queued
// The delivery thread is to leave once the queue is empty.
bool gStopping GUARDED_BY(gQueueMutex) = false;
uint64_t gPosted GUARDED_BY(gQueueMutex) = 0;     // events queued so far
uint64_t gDelivered GUARDED_BY(gQueueMutex) = 0;  // events of the queue delivered so far
// Serialises StartEngineEvents / StopEngineEvents.
host::Mutex gLifecycle ACQUIRED_BEFORE(gQueueMutex);
std::thread gDeliveryThread GUARDED_BY(gLifecycle);
std::atomic<uint64_t> gDropped{0};

void Deliver(const Event& event) EXCLUDES(gDeliveryMutex) {
    host::MutexLock lock(gDeliveryMutex);
    switch (event.kind) {
        case EventKind::kLogLine:
        case EventKind::kTimedLogLine:
            if (gSink->OnLogLine(event.text.c_str(), event.kind == EventKind::kTimedLogLine)) {
                if (gSink->ShowsLogList()) {
                    WriteTrace(TRACE_GENERAL, "%s", event.text.c_str());
                } else {
                    WriteOperatorTrace(TRACE_GENERAL, "%s", event.text.c_str());
                }
            }
            break;
        case EventKind::kUserMessage:
            gSink->OnUserMessage(event.text.c_str());
            break;
        case EventKind::kDebugOutput:
            gSink->OnDebugOutput(event.text.c_str());
            break;
        case EventKind::kUsedUp:
            gSink->OnTableUsedUp(event.law, event.flow, event.side);
            break;
        case EventKind::kInstalled:
            gSink->OnTableInstalled(event.law, event.flow, event.side, event.text.c_str());
            break;
    }
}

void Post(Event event) {
    if (event.text.size() > kMaxEventText) event.text.resize(kMaxEventText);
    {
        host::MutexLock lock(gQueueMutex);
        if (gThreaded) {
            if (gQueue.size() >= kMaxPendingEvents) {
                gDropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            gQueue.push_back(std::move(event));
            ++gPosted;
            gQueueChanged.notify_all();
            return;
        }
    }
    Deliver(event);
}

void DeliveryThread() {
    host::MutexLock lock(gQueueMutex);
    for (;;) {
        gQueueChanged.wait(lock,
                           []() REQUIRES(gQueueMutex) { return !gQueue.empty() || gStopping; });
        if (gQueue.empty()) return;
        Event event = std::move(gQueue.front());
        gQueue.pop_front();
        lock.unlock();
        Deliver(event);
        lock.lock();
        ++gDelivered;
        gQueueChanged.notify_all();
    }
}

std::string Cut(const char* text) {
    return text != nullptr ? std::string(text, strnlen(text, kMaxEventText)) : std::string();
}

}  // namespace

bool EngineEventSink::OnLogLine(const char*, bool) {
    return true;
}

bool EngineEventSink::ShowsLogList() {
    return false;
}

void EngineEventSink::OnUserMessage(const char*) {}

void EngineEventSink::OnDebugOutput(const char* text) {
    if (DebugOutputOnStderr()) std::fprintf(stderr, "%s\n", text);
}

void EngineEventSink::OnTableUsedUp(eLawKind, int, int) {}

void EngineEventSink::OnTableInstalled(eLawKind, int, int, const char*) {}

void SetEngineEventSink(EngineEventSink* sink) {
    host::MutexLock lock(gDeliveryMutex);
    gSink = sink != nullptr ? sink : &gDefaultSink;
    gCustomSink.store(sink != nullptr, std::memory_order_relaxed);
}

void AddLogLine(const char* text) {
    Post({EventKind::kLogLine, Cut(text)});
}

std::string FormatTimedLogLine(const struct tm* local, const char* text) {
    char line[kMaxTimedLogLine + 1];
    snprintf(line, sizeof line, "%02dh%02dmn%02ds %s", local != nullptr ? local->tm_hour : -1,
             local != nullptr ? local->tm_min : -1, local != nullptr ? local->tm_sec : -1,
             text != nullptr ? text : "");
    return line;
}

void AddTimedLogLine(const char* text) {
    time_t now = time(nullptr);
    struct tm local {};
    bool converted = localtime_r(&now, &local) != nullptr;
    Post({EventKind::kTimedLogLine, FormatTimedLogLine(converted ? &local : nullptr, text)});
}

void LogLine(const char* format, ...) {
    char line[kMaxEventText + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Post({EventKind::kLogLine, line});
}

void TellUser(const char* text) {
    AddLogLine(text);
    Post({EventKind::kUserMessage, Cut(text)});
}

void DebugOutput(const char* text) {
    Post({EventKind::kDebugOutput, Cut(text)});
}

void DebugOutputIfInfo(const char* text) {
    if (TraceEnabled(TRACE_INFO)) DebugOutput(text);
}

void NoteTableUsedUp(eLawKind kind, int flow, int side) {
    if (!gCustomSink.load(std::memory_order_relaxed)) return;
    Post({EventKind::kUsedUp, std::string(), kind, flow, side});
}

void NoteTableInstalled(eLawKind kind, int flow, int side, const char* lawName) {
    if (!gCustomSink.load(std::memory_order_relaxed)) return;
    Post({EventKind::kInstalled, Cut(lawName), kind, flow, side});
}

bool StartEngineEvents() {
    host::MutexLock lifecycle(gLifecycle);
    if (gDeliveryThread.joinable()) return true;
    {
        host::MutexLock lock(gQueueMutex);
        gThreaded = true;
        gStopping = false;
    }
    try {
        gDeliveryThread = std::thread(DeliveryThread);
    } catch (const std::system_error&) {
        host::MutexLock lock(gQueueMutex);
        gThreaded = false;
        return false;
    }
    return true;
}

void StopEngineEvents() {
    host::MutexLock lifecycle(gLifecycle);
    if (!gDeliveryThread.joinable()) return;
    {
        host::MutexLock lock(gQueueMutex);
        gStopping = true;
        gQueueChanged.notify_all();
    }
    gDeliveryThread.join();
    host::MutexLock lock(gQueueMutex);
    // Posts made while the thread left were queued after its last look: deliver them here.
    while (!gQueue.empty()) {
        Event event = std::move(gQueue.front());
        gQueue.pop_front();
        Deliver(event);
        ++gDelivered;
    }
    gThreaded = false;
    gStopping = false;
    gQueueChanged.notify_all();
}

void FlushEngineEvents() {
    host::MutexLock lock(gQueueMutex);
    const uint64_t target = gPosted;
    gQueueChanged.wait(lock,
                       [&]() REQUIRES(gQueueMutex) { return gDelivered >= target || !gThreaded; });
}

uint64_t DroppedEngineEvents() {
    return gDropped.load(std::memory_order_relaxed);
}
