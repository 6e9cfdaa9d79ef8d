// EngineControl: the one door into the running engine for everything above it (the SOAP
// service's operations, the status window, the watchdog, the start-up and shutdown). service/ and
// app/ change and read the engine's state through it alone: scripts/check-includes.sh lets them
// include from engine/ only this header, the event sink, the configuration snapshot and the plain
// records, pure checks and readers (the filter records of FlowRecords.h, the value-file reading of
// LawFileReading.h...), and refuses the names of the tables behind it. The functions that write
// engine state (the filter installers of FlowDefinition.h, the value-file installers of
// LawValueFiles.h) are in headers only the engine includes.
//
// Each operation does one whole control sequence in its right order, so that a caller makes one
// call and need not know the engine's ordering rules. The orders kept inside:
//   - the start makes the event delivery, the bridge over the driver and its adapter list, the
//     generators' events, the generator threads and then the bridge's events, and marks full mode
//     only when the device opened and the bridge's events were made (Start: the program starts
//     the engine through it alone, and so do the tests, tools and benchmarks of the whole engine;
//     see Start for those that build one part);
//   - a side is marked defined / active only once the bridge has bound / started it, marked
//     undefined when the bridge refuses a definition, and marked inactive before its threads are
//     stopped;
//   - a law change reads the new law's value file again and puts it in force before anything is
//     stored, and publishes the new configuration before it asks the generators for tables, so
//     that a table built from the older configuration is discarded (LawThreads.h);
//   - a context installation lets the caller finish its own step (its staged files take their
//     names), puts the value files read for it in force, publishes the new configuration and only
//     then installs its filters (the running configuration is never cleared in between);
//   - the shutdown stops every flow first (its capture and text trace written to the end and
//     closed), inactivates the sides, stops the generators and then the trace writer before the
//     bridge goes, frees the law value files once nothing reads them, and delivers the last
//     events.
// The names of the engine's own operations (EthernetBridge::fStart, fSetMask, fStopALaw...) stay
// as they are; they are what this surface calls.
//
// Thread safety:
//   - Every operation that changes the engine (all but the "Reading" ones below, SetRelayRealTime,
//     which only stores the atomic priorities of the adapter threads started later, and
//     RememberAdapters, which takes the adapter list's own lock alone) takes the one control lock
//     for its whole sequence: two changes never interleave, and a change asked for
//     while another runs is applied after it, whole, never lost. The control lock is the
//     outermost lock of the engine: it is taken by service connection threads, the status
//     window's thread, the watchdog and the start-up thread, never by an adapter, generator,
//     trace-writer or event-delivery thread, and no engine lock is held when it is taken.
//     REQUIRES: the callbacks a caller passes (LawChange, InstallContext, UpdateSettings) do not
//     call this surface.
//   - The "Reading" operations take no control lock: the counters and flags are atomic per field
//     and the running configuration is an immutable snapshot, so the status window's timer never
//     waits behind a long context installation. The remembered adapter list is copied whole under
//     its own lock (adapters_, annotated: the compiler checks it), never under the control lock.
//   - Start and Shutdown run on the start-up thread while no other thread calls this surface (the
//     service is started after the start and stopped before Shutdown): they create and destroy
//     theBridge, which the other operations read. Without a bridge every other operation answers
//     false (or nothing).
//   - Events the engine reports on the way (log lines, user messages) go through the event sink
//     (EngineEvents.h), never back into the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/Dimensions.h"
#include "engine/GlobalContext.h"
#include "engine/LawFileReading.h"
#include "engine/Random.h"
#include "host/Mutex.h"
#include "schema/Records.h"

// One change of a flow and side's law of one kind ("ns-ChangeLossLaw" and its kin).
struct LawChange {
    eLawKind kind = LAW_KIND_LOSS;
    int flow = 0;  // 0..16
    int side = 0;  // INTERFACE_A or INTERFACE_B
    int law = 0;   // number in the kind's law list, 0..99; 0 is "no law"
    // With a law number other than the one in force: the value file the new law names (a loss or
    // delay law that reads one) is read again and put in force for the flow and side first
    // (ReloadLawValueFile with these rules), and `reloaded` hears the outcome. A file that fails
    // abandons the change: nothing is stored or stopped, the values in force stay. Not set: no
    // file is read.
    std::optional<LawFileReloadRules> reloadValueFile;
    std::function<void(LawFileReload reload, const sContext& current)> reloaded;
    // Runs next, with the configuration in force. False abandons the change: nothing is stored
    // or stopped. May be empty.
    std::function<bool(const sContext& current)> prepare;
    // Writes the law's new parameters into the configuration about to be published, after the
    // old law was stopped (not called for law 0 or when the stop fails). May be empty.
    std::function<void(sContext& next)> parameters;
};

enum class LawChangeResult {
    kChanged,      // stored; the law's tables are requested when the flow runs
    kRefused,      // a number out of range, the value file failed or `prepare` said no: nothing
                   // changed
    kStopFailed,   // the law number is stored, the old law could not be stopped (device closed)
    kStartFailed,  // stored and stopped; the running flow's tables could not be requested
};

// The answer of a fixed-count loss run ("ns-CreateLawThread" for FIX_LOST_LAW_TYPE).
enum class FixedLossResult {
    kDone,    // the generator installed its table
    kBusy,    // a run of the same flow and side is in progress: refused, nothing started
    kFailed,  // it could not be started, or did not end in time
};

// What the start learned.
struct EngineStart {
    bool deviceOpen = false;         // the driver's device answered
    bool eventsMade = false;         // every generator block's events were made (else the start
                                     // stopped there, a log line naming the first that failed)
    bool generatorsRunning = false;  // the law-table generator threads run
    bool restricted = true;          // not full mode: the device is closed, the bridge's events
                                     // could not be made, or the start stopped early
};

class EngineControl {
  public:
    EngineControl() = default;
    EngineControl(const EngineControl&) = delete;
    EngineControl& operator=(const EngineControl&) = delete;

    // --- life cycle (start-up thread) ---

    // The engine's one start, in this order: starts the event delivery, builds theBridge over the
    // driver and lists its adapters (telling the user when the driver is missing: the engine then
    // answers false everywhere), makes the events of every generator block (a log line names the
    // first that cannot be made, and the start stops there), starts the generator threads, makes
    // the bridge's events (EthernetBridge::fInitialize) and marks full mode when they were made
    // over an open device (IsDriverInitialized); otherwise restricted mode stays marked. REQUIRES:
    // not started. The program starts the engine through it, and so do the tests, tools and
    // benchmarks that drive the whole engine (the service test servers, service_adapter_stats_test
    // and service_lawops_test, the status window test, bench/impair_bench_tool, lawchange_tool,
    // relay_goals_tool). Those that exercise the relay or the generators alone build that part
    // instead, never through this surface: an EthernetBridge of their own over the driver
    // (bench/support/BenchBridge.h and the tools on it, relay_counters_bench,
    // tests/netns/support/ServerBridge.h, the relay unit tests), with no event delivery, no bridge
    // events (a few call fInitialize themselves) and no generator threads unless they call
    // StartLawThreads (LawThreads.h); some publish it as theBridge for the engine code they call.
    EngineStart Start();
    // The engine's one stop: stops every flow (EthernetBridge::fStop of flows 0..16: each is
    // marked stopped, its generators' requests withdrawn, and its capture and text trace written
    // to the end and closed), inactivates both sides (their threads joined, their adapters given
    // back), clears the relaying mark, stops the generators and then the trace writer, closes the
    // bridge, frees every flow and side's law value files, and delivers the last events. Safe
    // when nothing was started, and when called again.
    void Shutdown();
    // The relay's scheduling, for the adapter threads started from now on: on, they take the
    // real-time priority kRelayThreadPriority when they start (where the process may) and,
    // failing that, while behind; off, they keep the ordinary policy throughout. The engine's
    // own default (before any call) is the ordinary policy, taking a priority while behind.
    static void SetRelayRealTime(bool on);

    // --- sides ---

    // Binds the record's side to its adapter (EthernetBridge::fDefinedInterface) and marks it
    // defined. False when the bridge refuses (or is missing): the side is then marked undefined
    // (it has no adapter any more, whatever it had before). *why (when given) receives the
    // reason of a refusal.
    bool DefineSide(const sDefineInterface& record, std::string* why = nullptr);
    // Starts the side's threads and marks it active. False, nothing marked, when refused; *why
    // (when given) then receives the reason.
    bool ActivateSide(int side, std::string* why = nullptr);
    // Marks the side inactive, then stops its threads and restores its adapter. False when the
    // side is not 0 or 1 or the bridge is missing.
    bool InactivateSide(int side);
    // Sets or clears the relaying mark that the status window shows.
    void MarkRelaying(bool relaying);
    // Marks full mode (true) or restricted mode (false): the start-up's verdict once the bridge
    // was initialised (or not) over the device, set before the service starts. See
    // IsDriverInitialized.
    void MarkDriverInitialized(bool initialized);
    // The side's marks alone, no bridge operation: for restricted mode only (IsDriverInitialized
    // false: the bridge binds and starts no side). In full mode DefineSide and InactivateSide set
    // the marks with the bridge's operation. MarkSideInactive marks the side inactive;
    // MarkSideUndefined marks it without an adapter. Ignored for a side other than 0 or 1.
    void MarkSideInactive(int side);
    void MarkSideUndefined(int side);
    // Reopens the adapter named by the record after its transports were unbound
    // (EthernetBridge::fReopen). Changes no mark. False without a bridge or when it fails.
    bool ReopenSide(sDefineInterface* record);

    // --- flows ---

    // Marks relaying on (whatever follows), then starts the flow (EthernetBridge::fStart): each
    // law kind of each side is requested, or withdrawn when the running configuration gives it
    // no usable law (RequestLawTables).
    bool StartFlow(const sStartFlow& start);
    // Flow -1 (all, to the client) clears the relaying mark; then EthernetBridge::fStop(flow).
    bool StopFlow(int flow);
    // Names a flow's capture files (EthernetBridge::fSetEtherealName): they open at the flow's
    // next start; a capture of the flow open under another name ends (written whole and closed).
    // False when the name is refused or no bridge runs; *why (when given) then receives the
    // reason.
    bool SetCaptureName(sSetEtherealName* record, std::string* why = nullptr);
    // The client's session ended (unregistration): every capture name is forgotten, so that no
    // later session's flow start opens (and truncates) an earlier capture's files again, and the
    // trace files of the flows that do not run are closed. A running flow's capture goes on
    // recording until the flow stops or another capture is named for it. The flows themselves
    // keep running.
    void EndClientCaptures();

    // --- filters, laws and configuration ---

    // Installs filter `mask` of the running configuration for the flow and side ("ns-ChangeMask"):
    // fStopAMask; then, unless mask is 0 (the installed filter stays), fSetMask and, when the flow
    // runs, fStartAMask. False at the first step that fails.
    bool ChangeMask(int mask, int flow, int side);
    // One law change: prepare; store the law number and, for a law other than 0, its new
    // parameters (one publication); then law 0, or a law that may not decide, is stopped at once
    // (fStopALaw), while another law is made before the old one breaks: no stop, and when the flow
    // runs fStartALaw wakes both generators of the kind, the installed table deciding until the
    // new law's first table replaces it between two frames (a fixed-count loss law: until
    // FixLostThread installs its table). New parameters are put in force the same way on every
    // other running flow and side whose law of the kind is that entry.
    LawChangeResult ChangeLaw(const LawChange& change);
    // Runs the fixed-count loss generator (FixLostThread) for the flow, side and table and waits
    // until it has installed its table, at most waitMs milliseconds. The runs of one flow and
    // side are serialised: while one runs, another is refused at once (kBusy), never queued. The
    // wait is not under the control lock (the generator takes no control lock and is short).
    // kFailed when the numbers are out of range, it cannot be started or it did not end in time.
    FixedLossResult RunFixedLossLaw(int flow, int side, int table, uint32_t waitMs = 0xFFFFFFFF);
    // Installs a whole new configuration ("ns-ChangeContext"): calls prepare(next) (may be empty:
    // the caller's own last step, e.g. its staged files taking their names), and when it returns
    // true puts in force the value files read for `next` (valueFiles, may be null: every buffer
    // marked read is moved into its flow and side, read position back to the start), publishes
    // `next` and installs the filter of every flow and side whose anMask is not 0, and of flow 16
    // always (results ignored), then withdraws every flow and side's installed law table whose
    // kind `next` gives no law that may decide (WithdrawUnusableLawTables) and, on a running flow,
    // requests the tables of the others (ChangeAllFlowTables, make-before-break). Returns prepare's
    // answer; on false the value files in force, the running configuration and the installed
    // filters stay as they were (the configuration is never cleared in between, so no frame or
    // generator meets an empty one).
    bool InstallContext(const sContext& next,
                        const std::function<bool(const sContext& next)>& prepare,
                        ContextValueFiles* valueFiles = nullptr);
    // The server settings of "ns-ChangeConfiguration": a changed buffer count the bridge refuses
    // is a timed log line and false (nothing stored); a changed network mode calls fFlowMode or
    // fGlobalMode; the settings are stored (all but bTraitementInterfaceIdentique, bTraceActive
    // and bConfigReturned); with `fullMode` the send order follows bModeEthernet.
    bool ChangeConfiguration(const sConfiguration& settings, bool fullMode);
    // The send order: Ethernet (arrival order) or Internet (due-time order).
    bool SetSendOrder(bool ethernet);
    // The bridge's reset ("ns-ResetServer" with bAll); true without it.
    bool Reset(bool all);
    // Patches the server settings of the running configuration (the settings file at start-up,
    // the status window's adapter choice) and publishes them. REQUIRES: patch does not call this
    // surface.
    void UpdateSettings(const std::function<void(sConfiguration& settings)>& patch);
    // Back to the start-up configuration. Start-up only, before Start.
    void ResetConfiguration();
    // Puts the engine's flags, maps, queues and counters back in their start-up state
    // (ResetEngineModel). Start-up only, before Start: no adapter thread runs.
    void ResetModel();
    // Remembers the adapter list last sent to a client or read by the status window: the list
    // "ns-DefineInterface" and the status window look adapters up in.
    void RememberAdapters(const sGetDriverInfo& adapters);

    // --- reading (no control lock) ---

    // The bridge's device answered (asked of the bridge now; false without a bridge).
    bool IsDeviceOpen() const;
    // Full mode, as the start-up marked it (bDriverInitialized): the service serves what needs
    // the bridge only then. Unlike IsDeviceOpen it is a decision, not a state of the device: it
    // is false when the device opened but the bridge's events could not be made, and it stays as
    // marked while the bridge closes at shutdown.
    bool IsDriverInitialized() const;
    // The bridge exists (from Start to Shutdown), whether or not its device opened.
    bool IsStarted() const;
    // The adapter list reply, read from the bridge now and, when it was read, remembered whole
    // (RememberAdapters: the list "ns-DefineInterface" and the status window look adapters up
    // in). False without a bridge, nothing remembered then.
    bool GetDriverInfo(sGetDriverInfo* reply);
    // The remembered adapter list (all zero until one was remembered), a whole copy.
    sGetDriverInfo RememberedAdapters() const;
    // The interface name (the name the host binds by) of the bridge's adapter whose friendly name
    // is `friendlyName`; empty when there is none or without a bridge.
    std::string AdapterInterfaceName(const std::string& friendlyName) const;
    // The side (0 or 1) whose adapter is the bridge's adapter named `friendlyName`, or -1 when
    // neither side has it (or without a bridge).
    int SideHoldingAdapter(const std::string& friendlyName) const;
    // The engine's flags: the side relays, relaying is marked, the flow runs. False for a number
    // out of range.
    bool IsSideActive(int side) const;
    bool IsRelaying() const;
    bool IsFlowRunning(int flow) const;
    // The thread event handle of the generator of the kind (a LAW_KIND_*), flow, side and table
    // (0 or 1); 0 for numbers out of range.
    int LawThreadEvent(int kind, int flow, int side, int table) const;
    // Reads and clears the statistics (EthernetBridge::fGetStats).
    bool ReadStatistics(sGetStats* stats) const;
    bool ReadAlarm(sAlarmData* alarm) const;
    bool ReadFlowsLogs(sGetFlowsLogs* logs) const;
    // The running configuration.
    ContextSnapshot Configuration() const;
    // What impairs now, for the operator's line: "In force:" then, for each started flow
    // ("flow N", 16 marked "(catch-all)"), each side's installed filter by name or "no filter"
    // and each law kind ("loss", "delay", "content") by the name of the law whose table decides
    // its frames (LawDecides) or "none"; " no flow started" when none runs. Names are quoted,
    // bytes other than printable ASCII shown as '?'.
    std::string ConfigurationInForce() const;

  private:
    // Serialises every changing operation; see the thread contract above.
    host::Mutex control_;
    // Held for a copy of adapters_ in or out, nothing else.
    mutable host::Mutex adaptersLock_;
    sGetDriverInfo adapters_ GUARDED_BY(adaptersLock_){};
};

// The engine's control surface. Lives as long as the process.
extern EngineControl theEngineControl;
