// Law-table generator threads: the 204 threads that keep every flow's loss, delay and content
// tables full, and FixLostThread, which installs one fixed-count loss table on request.
//
// For every flow (0..16), side (0/1) and law kind (0 loss, 1 delay, 2 content) there is one
// generation block with two table slots and one thread per slot. A thread waits on its slot's
// request event; when woken it reads the law of its kind in force for the flow and side from the
// running configuration (GlobalContext.h), fills its slot with the law's rule (LawTables.h) and
// hands the slot over through EthernetBridge::fSetLost / fSetDelay / fSetPacketContent (in a
// process without a bridge, tests and tools, straight into the published tables). Each table
// installed is noted to the engine's event sink (EngineEvents.h).
//
// How a table reaches the adapter thread (per block, under the block's mInstall):
//   - A law request (RequestLawTables, RequestAllFlowTables, ChangeLawTables) starts a new law
//     generation: it bumps nGeneration, marks the block wanted and asks for a table "now". Both
//     slots are rebuilt. The table installed before goes on deciding until the first slot built
//     for the new generation replaces it between two frames (make-before-break: no frame passes
//     unimpaired between two laws); the second is kept READY, built ahead. A law that reads a value
//     file builds its two slots one after the other (mFileOrder), so that they are played in the
//     order they took their values from the file.
//   - When the adapter thread uses its table up, the laws call LawTableUsedUp (through
//     RequestFreshTable, InstalledTable.h) on that adapter thread. It installs the READY slot at
//     once, so the next frame already finds a table of the law in force, and wakes the other slot's
//     thread to build the next one ahead. No frame waits for a rebuild.
//   - When frames outrun the builders and no slot is READY, the table just used up is installed
//     again (its values are of the law in force, so a 10 % law still loses 10 %) and the next
//     table built is installed as soon as it is done. A fixed-count table is never replayed.
//     While another law was asked for and none of its tables is installed yet, the old law's
//     table just used up is played again (PublishedTable::ReplayDropped), so that no frame passes
//     unimpaired between the two laws.
//     The slot the table in use was copied from is therefore kept as it is, whatever wakes its
//     thread, until the other slot's table has been installed.
//   - A build whose generation is no longer the block's, or finished after the kind was withdrawn
//     (WithdrawLawTables, ResetFlowLawState) or the flow stopped, is discarded: an installed table
//     always comes from the law in force, and nothing is installed after a stop.
//   - An installed table decides frames only while the running configuration gives its flow and
//     side a usable law of its kind. A request for a kind that has none (a flow start, a law
//     change) withdraws the installed table instead, as a law stop does, and so does a build that
//     finds no usable law while its generation is still the block's; a context installation
//     withdraws them through WithdrawUnusableLawTables. The frames then pass that impairment.
//
// Thread contract (the hand-over state's lock and the order mFileOrder, mInstall are annotated:
// the compiler checks them):
//   - A slot is written only while it is SLOT_BUILDING, claimed under mInstall: by the thread of
//     that slot, or (loss slot 0) by FixLostThread, which waits until the slot is not being built.
//     A READY or INSTALLED slot is read, under mInstall, by whichever thread installs it (its own
//     thread, or the adapter thread in the table-used-up handler). Each thread writes its own
//     sLawThread record only through sPercent.
//   - mInstall of a block is held only for state changes and for one table copy into the
//     published table (some tens of microseconds); the adapter thread may wait that long on it
//     once per table used up. No other lock is taken while mInstall is held, except the published
//     table's own installer mutex (inside fSetLost and the like), the bridge's device check and
//     the event queue's mutex (a post, EngineEvents.h).
//   - The running configuration is read as an immutable snapshot; a service thread that changes
//     a law publishes the new configuration first and calls RequestLawTables after, so that a
//     build that read the old one is discarded (its generation is older).
//   - asServerPercent[flow][side] and the content threads' sPercent are used under
//     acsPercent[flow][side]; the law thread record fields other than sPercent are written once at
//     start-up before the thread runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/DelayDecision.h"
#include "engine/EngineModel.h"
#include "engine/GlobalContext.h"
#include "engine/LossDecision.h"
#include "engine/PacketContent.h"
#include "host/Event.h"
#include "host/Mutex.h"
#include "schema/Records.h"

constexpr int kLawKindCount = 3;  // eLawKind: loss, delay, content
constexpr int kTableSlots = 2;
constexpr int kLawThreadsPerSide = kLawKindCount * kTableSlots;             // 6
constexpr int kLawThreadCount = NB_FLOW * kSideCount * kLawThreadsPerSide;  // 204

// What a table slot holds. Changed only under the block's mInstall.
enum eSlotState : int32_t {
    SLOT_EMPTY = 0,      // nothing of the current generation
    SLOT_BUILDING = 1,   // its thread (or FixLostThread for loss slot 0) is writing it
    SLOT_READY = 2,      // built for nGeneration, waiting for the table in use to be used up
    SLOT_INSTALLED = 3,  // the table in use was copied from it (replayable)
};

// One generation block: a flow, side and kind's two table slots and their events.
template <class TABLE>
struct GLOBALTABLEBLOCK {
    // 1 while slot t is being filled or installed (mirrors SLOT_BUILDING); a request that finds
    // it 1 is refused. Written under mInstall, read by tests and traces.
    std::atomic<int32_t> anTableUse[kTableSlots]{};
    // Slot t: written only by the thread of table t while anSlotState[t] is SLOT_BUILDING; read
    // under mInstall by the installer.
    TABLE asTable[kTableSlots]{};
    // Manual-reset; signalled at start-up. Handed to the install call, which only records it.
    std::shared_ptr<host::Event> ahEventDriver[kTableSlots];
    // Manual-reset; the request event of table t's thread. Set by any thread; reset by the thread
    // (before it reads the law) and by the withdraw and reset operations.
    std::shared_ptr<host::Event> ahEventThread[kTableSlots];
    // Manual-reset; signalled at start-up; not used by the generators.
    std::shared_ptr<host::Event> hEventAppli;

    // Held by a generator thread from the start of a build of a file-driven law to the end of its
    // hand-over (taken before mInstall, never under it). The two slots take their values from the
    // flow and side's one file buffer in the order they copy them, and are played in the order
    // they become ready; serialising the build keeps the two orders the same, so that the file
    // plays in order.
    host::Mutex mFileOrder ACQUIRED_BEFORE(mInstall);

    // --- hand-over state ---
    host::Mutex mInstall;
    host::CondVar cvSlotFree;  // a slot left SLOT_BUILDING (FixLostThread waits)
    // Bumped by every request, withdraw, reset, fixed law.
    uint64_t nGeneration GUARDED_BY(mInstall) = 0;
    bool bWanted GUARDED_BY(mInstall) = false;  // the kind runs: built tables may be installed
    // Nothing usable is installed: install the next build.
    bool bInstallNow GUARDED_BY(mInstall) = false;
    // The table in use is a fixed-count one: no replay.
    bool bFixedInstalled GUARDED_BY(mInstall) = false;
    // A law request came since the last install: the next table installed replaces another law's
    // table between two frames (PublishedTable::MarkLawChange).
    bool bLawChange GUARDED_BY(mInstall) = false;
    eSlotState anSlotState[kTableSlots] GUARDED_BY(mInstall){SLOT_EMPTY, SLOT_EMPTY};
    // The generation a READY / INSTALLED slot was built for.
    uint64_t anSlotGeneration[kTableSlots] GUARDED_BY(mInstall){};
    // The slot the table in use was copied from, or -1.
    int nLastInstalled GUARDED_BY(mInstall) = -1;
};
using GLOBALLOSTTABLE = GLOBALTABLEBLOCK<LOSTTABLE>;
using GLOBALDELAYTABLE = GLOBALTABLEBLOCK<DELAYTABLE>;
using GLOBALPACKETCONTENTTABLE = GLOBALTABLEBLOCK<PACKETCONTENTTABLE>;

// The blocks, indexed flow * 2 + side. See GLOBALTABLEBLOCK for who writes what.
extern GLOBALLOSTTABLE asGlobalLostTable[NB_FLOW * kSideCount];
extern GLOBALDELAYTABLE asGlobalDelayTable[NB_FLOW * kSideCount];
extern GLOBALPACKETCONTENTTABLE asGlobalPacketContentTable[NB_FLOW * kSideCount];

// asLawThread[flow][side][2 * kind + table]: the generator records. nContext, nInterface, nTable
// and the event handles are written by StartLawThreads before the thread starts and then only
// read; sPercent is the content thread's own percentage state, used under acsPercent[flow][side].
extern sLawThread asLawThread[NB_FLOW][kSideCount][kLawThreadsPerSide];

// The loss percentage state shared by the two loss threads of a flow and side, guarded by
// acsPercent[flow][side] (which the content threads also take around their own state).
extern sServerPercent asServerPercent[NB_FLOW][kSideCount];
extern host::Mutex acsPercent[NB_FLOW][kSideCount];
// apPacketPercent[flow][side][table]: the content thread's sPercent, recorded on its first run so
// that the stop and reset operations can clear it (under acsPercent). Atomic: set by the thread,
// read by service threads.
extern std::atomic<sServerPercent*> apPacketPercent[NB_FLOW][kSideCount][kTableSlots];

// ahLostTableSync[flow][side]: manual-reset; set by a loss thread when it installs, reset by
// ResetFlowLawState; the table-1 loss thread waits for it (with a bounded wait, so that it never
// blocks forever) before it builds.
extern std::shared_ptr<host::Event> ahLostTableSync[NB_FLOW][kSideCount];
// ahFixLostDone[flow][side]: manual-reset; set by FixLostThread at its end. Made by
// StartLawThreads; reset by StartFixLostThread.
extern std::shared_ptr<host::Event> ahFixLostDone[NB_FLOW][kSideCount];

// Makes the events, fills the 204 records, registers the table-used-up handler and starts the
// threads. Once: a second call while they run returns true and does nothing. False when an event
// or a thread cannot be made (what was started is stopped again).
bool StartLawThreads();
// Sets bStopThreads, wakes every generator and joins them and any FixLostThread; then clears
// bStopThreads so that the threads can be started again (tests). Safe when nothing runs.
void StopLawThreads();
// True while the generator threads run.
bool LawThreadsRunning();

// A law of `kind` (0 loss, 1 delay, 2 content) starts or changes for the flow and side: both
// slots are rebuilt from the law now in force and the first built replaces the installed table.
// The percentage state of the kind restarts with the new law. When the running configuration
// gives the flow and side no usable law of the kind (no law, a law number 0 of loss or content,
// a number outside the list, the fixed-count loss law, which FixLostThread serves), the kind is
// withdrawn instead (WithdrawLawTables): no earlier law's table goes on deciding.
// REQUIRES: the new configuration is already published. Invalid numbers do nothing.
void RequestLawTables(int flow, int side, int kind);
// The three kinds of both sides of a flow (flow start), each requested or withdrawn as above.
void RequestAllFlowTables(int flow);
// A law change on a flow and side (a law operation, a context installation): as RequestLawTables,
// except that a fixed-count loss law, whose table FixLostThread installs on request, leaves the
// installed table deciding until that one is installed or the table in use is used up.
// Make-before-break either way: the installed table decides until the new law's first table
// replaces it between two frames. REQUIRES: the new configuration is already published.
void ChangeLawTables(int flow, int side, int kind);
// A configuration was installed on a running flow: every kind of both sides is changed as above
// (ChangeLawTables), so that the uploaded laws and values decide the next frames.
void ChangeAllFlowTables(int flow);
// A configuration was installed: every kind of the flow, on each side, whose installed table
// cannot be of the law now in force (neither a usable law nor, for loss, the fixed-count law) is
// withdrawn (WithdrawLawTables). The others are left as they are. Invalid numbers do nothing.
void WithdrawUnusableLawTables(int flow);
// Whether `context` gives the flow and side a law of `kind` whose table may decide its frames: a
// usable law, or the fixed-count loss law. False for invalid numbers or a null context.
bool LawDecides(const ContextSnapshot& context, int flow, int side, int kind);
// Stops the law kind of the flow and side: withdraws both slots' requests, discards any table
// being built or ready, and detaches the installed table of that kind (the adapter thread drops
// it at its next decision), content tables included, so that a stopped content law changes no
// further frame. For kind 2 the content percentage states are zeroed too.
void WithdrawLawTables(int flow, int side, int kind);
// Flow stop, both sides: zeroes the loss percentage state, resets the loss sync event, zeroes the
// content percentage states and withdraws every generation request of the flow. The installed
// tables stay (the stopped flow takes no frame) and nothing built afterwards is installed until
// the flow's tables are requested again.
void ResetFlowLawState(int flow);

// Starts FixLostThread for the flow, side and table: when the flow runs and its loss law is the
// fixed-count law, installs a table losing the law's first tFixe.uNbPaquet frames (at most 20480),
// then sets ahFixLostDone[flow][side]. False when the numbers are invalid, the threads do not run
// or the thread cannot be started (the done event is then set all the same).
bool StartFixLostThread(int flow, int side, int table);

// The adapter thread of the side used up its table of `kind`: installs the READY slot at once and
// wakes the other slot's thread (see above). Never blocks beyond the block's mInstall. Nothing
// while the generators do not run or for invalid numbers.
void LawTableUsedUp(eLawKind kind, int flow, int side);

// Tables installed by the generators so far (all kinds), replays among them; for tests and
// diagnostics.
uint64_t LawTablesInstalled();
uint64_t LawTablesReplayed();
