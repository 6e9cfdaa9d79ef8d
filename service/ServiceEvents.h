// What the service tells the application: operator log lines, the status window's client field
// and a request to end the server.
//
// Thread safety: SetServiceEvents is called once by the start-up before the listener starts;
// the three calls below may then be made from any thread and call the installed functions on the
// calling thread (they must be safe to call from any thread).
#pragma once

struct ServiceEvents {
    // A timed line for the operator's log list (AddTimedLogLine). Null: the line is traced.
    void (*timedLogLine)(const char* text) = nullptr;
    // The status window's client field. Null: nothing shown.
    void (*clientField)(const char* text) = nullptr;
    // The client asked the server to end (sets the closing flag and posts the close message).
    // Null: nothing happens.
    void (*closeRequested)() = nullptr;
    // The status window's counter reset (OnResetCounters): its counters and throughput rings
    // cleared. Null: nothing happens.
    void (*resetCounters)() = nullptr;
    // The status window shows the running settings again (RefreshParameters). Null: nothing.
    void (*refreshParameters)() = nullptr;
    // Relaying was marked on or off, or a flow stopped: the window refreshes its two activity
    // labels and repaints. Null: nothing.
    void (*activityChanged)() = nullptr;
};

void SetServiceEvents(const ServiceEvents& events);

void ServiceTimedLogLine(const char* text);
void ServiceClientField(const char* text);
void ServiceCloseRequested();
void ServiceResetCounters();
void ServiceRefreshParameters();
void ServiceActivityChanged();
