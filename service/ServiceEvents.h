// ServiceEvents: the one way the SOAP service tells the application what happens.
//
// The service reports three kinds of event:
//   - operator lines: a timed line for the operator's log list (a client registered, refused or
//     gone; an adapter's transports removed);
//   - the client's requests that concern the application: the status window's client field, and
//     the request to end the server ("ns-DisconnectFromServer" with bStartBoth);
//   - the status window's refreshes: counters reset, settings, activity labels, statistics, the
//     four count fields, a repaint; and two questions about it: whether it exists (the
//     statistics and server information answer nothing without it) and its CPU meter's sample.
// The application registers one ServiceEventSink at start-up; the window's presence is the sink's
// concern (a sink whose window is absent answers as the defaults do). Without a sink, the defaults
// of ServiceEventSink apply: a timed line is a plain log line of the engine's (AddLogLine: traced,
// and on stderr while no list shows it), the window does not exist, and nothing else happens.
//
// Thread safety:
//   - SetServiceEventSink is called once, before the listener and the watchdog start, by the
//     start-up thread (tests and tools: before any thread that calls the service runs). The sink
//     stays registered, and alive, for as long as any thread may call the service.
//   - The sink's functions are called on the service's calling thread, never on a thread of the
//     sink's: a connection thread, the watchdog, the status window's timer (its statistics pull)
//     or the start-up thread (the previous context restored). The calls of one thread are made in
//     the order of its operations; calls of different threads are not ordered between them and
//     may run at the same time.
//   - The service calls the sink holding no mutex of its own nor of the engine.
//   - A sink function must never block its caller: it must return without waiting on the UI
//     thread or on anything the UI thread may hold while it waits (the application's sink records
//     what changed in the dialog's model and queues one post to the UI thread). It must not call
//     the service nor SetServiceEventSink.
#pragma once

class ServiceEventSink {
  public:
    virtual ~ServiceEventSink() = default;

    // A timed line for the operator's log list (AddTimedLogLine). Default: AddLogLine(text).
    virtual void OnTimedLogLine(const char* text);
    // The status window's client field ("Client connected", "No client connected"). Default:
    // nothing.
    virtual void OnClientField(const char* text);
    // The client asked the server to end. Default: nothing.
    virtual void OnCloseRequested();

    // Whether the status window exists (from the status dialog's start to its end, whether drawn
    // or headless). Default: false.
    virtual bool StatusWindowExists();
    // The window's counter reset (OnResetCounters): its counters and throughput rings cleared.
    // Default: nothing.
    virtual void OnResetCounters();
    // The window shows the running settings again (RefreshParameters). Default: nothing.
    virtual void OnRefreshParameters();
    // Relaying was marked on or off, or a flow stopped: the window refreshes its two activity
    // labels and repaints. Default: nothing.
    virtual void OnActivityChanged();
    // The window shows the display statistics again (RefreshStatistics). Default: nothing.
    virtual void OnRefreshStatistics();
    // The window's four count fields, each "%d": out-of-sequence A and B, fragmented A and B.
    // Default: nothing.
    virtual void OnShowCounts(const char* desequencedA, const char* desequencedB,
                              const char* fragmentedA, const char* fragmentedB);
    // The whole window is drawn again (a side's activity changed). Default: nothing.
    virtual void OnRepaint();
    // The window's CPU meter: the load of all processors in percent since its previous sample (0
    // for its first, CCpuUsage::SampleTotalLoad); -1 when the window does not exist or the
    // counters cannot be read. Default: -1.
    virtual int SampleCpuLoad();
};

// The one registration. Null puts the defaults back. REQUIRES: see the thread contract above.
void SetServiceEventSink(ServiceEventSink* sink);
// The registered sink, or the defaults when none is. The service's one way up.
ServiceEventSink& TheServiceEventSink();
