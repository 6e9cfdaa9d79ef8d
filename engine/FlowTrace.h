// Flow traces: for each flow that has a capture name, a pcap capture of every frame the flow took
// and a text trace with one line per frame saying what was done to it (plus event lines).
//
// Files. "<name>.pcap" (classic pcap, little-endian, microsecond timestamps, snap length 1514,
// linktype Ethernet) and "<name>.txt" (one tab-separated line per record, ending in CR LF, see
// FormatTextLine), created anew in the working directory when the flow starts, and closed when it
// stops, when the client's session ends (EngineControl::EndClientCaptures) and at shutdown. The
// name must be one file-name component: no "/", no "..", and the files are never reached through
// a symbolic link.
//
// Frame road. The impairment dispatch, on the adapter thread of the receiving side, reserves a
// capture slot and a text record for a frame together (a TraceReservation, through
// ReserveTraceSlots), takes the decisions, then fills the slot with the bytes as they are sent
// (AddEtherealPacketToSave) and completes the record (AddStatisticsAndComplete); a slot or record
// it leaves unfilled is given back (CancelEthPacketSlot, CancelTextRecord). Both rings are written
// in reservation order, so the number a text line gives is the frame's position in the capture
// and the lines of both directions come out in that order, each whole.
//
// Held lines. A frame the bridge relays may still be dropped after its decision: a stop finds it
// waiting out its delay, or the other side's send queue is full or gone. Its line is therefore
// held (TraceReservation::Hold: filled, not yet complete) until the relay settles it
// (SettleHeldLine): when the frame leaves, its line says what the decision did (the delay it was
// given, ...); when it is dropped, the line says that instead (FrameFate). The writer stops at a
// held line like at a reserved one, so a flow's text trace trails its traffic by the longest
// delay its frames wait out, and a flow that has more lines waiting than its ring holds loses the
// newest (counted, see Capacity). A trace that closes writes its held lines as decided (their
// frames are still queued to leave).
//
// Times. A frame's records carry its arrival (the kernel's receive time where the back-end has
// it, see ArrivalOf), given at the reservation, in calendar time. Within one direction the times
// never go back: a time earlier than the last one given in that direction is raised to it. The
// two directions are interleaved in the order their frames were reserved, so a record may carry
// an earlier time than the record before it when the two come from different directions.
//
// Capacity. Each traced flow's rings hold kCaptureRingSize frames and kTraceRingSize lines (some
// 200 ms at 2 Gbit/s of full-size frames), so that the writer's pauses (scheduling, a disk that
// stalls a write) and the held lines of delayed frames (a delay of 1 s at 32,000 frames/s)
// cost no record; they are allocated the first time the flow's traces open and
// kept for the life of the process. The writer serves the two rings in turn, a batch of each, so
// the text trace follows the capture. A frame that finds a ring full is not captured (its text
// line then says so, see FormatTextLine) or its line is not written: counted (nOverflowError,
// nTextOverflow), and when the files close an operator line says how many records each file
// misses.
//
// Thread safety. Both adapter threads (one per direction), the service threads (open and close)
// and the writer thread touch a flow's FLOWTRACE:
//   - mtxRing guards the ring indices, the slot and record states, the pending actions, the open
//     flags and the file descriptors' values. Adapter threads hold it only to reserve or to
//     copy a frame or a record (never across a system call), so they never wait for a disk; the
//     writer formats the text lines.
//   - mtxFile serialises every operation on the two files (open, write, close). It is held by the
//     writer thread while it writes and by the service thread that opens or closes the flow's
//     traces, so a file is never closed under a writer, and a close waits for the write in
//     progress and first writes what is pending. Adapter threads never take it.
//   - Lock order: mtxFile, then mtxRing. The trace writer's lock (WriteTrace) is innermost.
//   The fields under mtxRing, the rings' slots, records and states (through their pointers), the
//   functions that need a lock and the order are annotated (the compiler checks them). Not
//   annotated: the fields written under both locks and read under either (the file descriptors
//   and names), the ring pointers themselves (set once under both locks), the handle check
//   (which needs mtxRing, said beside it) and the writer's reads of the filled slots it owns
//   (below), which go through one accessor the analysis does not check.
//   - A capture slot is owned by the thread that reserved it until it is filled (bValid, under
//     mtxRing), then by the writer thread until the writer frees it (under mtxRing); the writer
//     reads filled slots without the lock, and nothing else touches a filled slot.
// File writes are done by one writer thread for all flows, started with the first trace file and
// stopped by StopFlowTraceWriter or by bStopThreads (at its next wake-up). It is never destroyed,
// so adapter threads may still trace during static destruction; the shutdown
// (EngineControl::Shutdown) stops every flow (which writes what is pending for it and closes its
// files) and then calls StopFlowTraceWriter, which closes any file still open.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/Dimensions.h"
#include "host/Mutex.h"
#include "schema/Records.h"

// Text records per traced flow (the ring of TEXTLINE records, in reservation order).
constexpr int kTraceRingSize = 32768;
// Capture slots per traced flow: 200 ms of full-size frames at 2 Gbit/s, 65 ms at half a million
// frames per second (51 MB, allocated when the flow's capture first opens).
constexpr int kCaptureRingSize = 32768;
// Frame bytes a capture slot holds.
constexpr int kTraceFrameBytes = 1528;
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kPcapSnapLength = 1514;
constexpr uint32_t kPcapLinktypeEthernet = 1;
constexpr int kPcapGlobalHeaderSize = 24;
constexpr int kPcapRecordHeaderSize = 16;
// The last field of a frame's text line whose capture record is missing.
constexpr const char* kNotCapturedText = "(not in the capture)";
// Longest text line with its CR LF and NUL (every field at its widest fits).
constexpr int kTextLineSize = 512;
// Room for a trace file name: a capture name of at most kCaptureNameMax characters plus ".pcap".
constexpr int kCaptureNameMax = 250;
constexpr int kTraceFileNameSize = 256;

// Pending actions of a capture file (FLOWTRACE::nAction).
constexpr int32_t kTraceActionOpen = 1;
constexpr int32_t kTraceActionClose = 2;
constexpr int32_t kTraceActionWrite = 4;

// One frame of the capture ring: its state, its number, its record header and bytes exactly as
// they go to the file (ts_sec to the last frame byte are contiguous).
struct PCAPSLOT {
    uint8_t bValid;     // filled, not yet written
    uint8_t bReserved;  // handed out and not yet written
    uint8_t bSkip;      // reserved and given up: the writer passes over it
    int32_t nNumber;    // the frame's number in the capture file, from 1
    // The TCP header offset of a segment whose checksum the driver left partial, which the writer
    // completes before it writes the record (abFrame then holds all orig_len bytes); 0: none.
    uint16_t nPendingChecksum;
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len;
    uint32_t orig_len;
    uint8_t abFrame[kTraceFrameBytes];
};

// What became of a frame after its decision, for a line held until the frame left (see
// TraceReservation::Hold): the decided impairments, or a drop that came later.
enum class FrameFate : uint8_t {
    kAsDecided = 0,      // it left as decided, or was still waiting when the trace closed
    kDroppedAtStop = 1,  // the stop found it waiting in a send queue: never sent
    kSendQueueFull = 2,  // refused: the send queue of the other side was full
    kNoOtherSide = 3,    // refused: no interface on the other side to relay it to
};

// What was done to one frame, or one event; one line of the text trace.
struct TEXTLINE {
    int32_t nPcapNumber;  // frame number in the capture; -1 when it has none
    uint8_t bAtoB;        // 1: from side A to side B
    uint8_t bLost;        // lost or dropped
    int32_t nDuplicated;  // extra copies sent; -1 = none
    int32_t nDelayMs;     // delay applied in ms; -1 = none
    uint8_t bChanged;     // the content was changed
    FrameFate nFate;      // a drop after the decision, which the line then says instead
    int32_t nFirstByte;   // first changed byte (0-based); -1 = none
    int32_t nLength;      // length of the changed range
    uint32_t ts_sec;      // the frame's time as in its capture record; 0 = not yet set
    uint32_t ts_usec;
    int32_t nKind;     // -1 frame line; 0, 1, 2 selection of a loss, delay or content law; 3 filter
    char szName[40];   // law or filter name of a selection line
    uint8_t bText;     // an event text follows
    char szText[128];  // event text
};

// Capture and text-trace state of one flow. Lives in static storage only (asFlowTrace), where it
// starts zeroed; the rings are never copied.
struct FLOWTRACE {
    FLOWTRACE();
    FLOWTRACE(const FLOWTRACE&) = delete;
    FLOWTRACE& operator=(const FLOWTRACE&) = delete;

    int32_t nContext;  // the flow; constant
    // Capture part. Under mtxRing: nAction, bPcapOpen, nPcapRead, nPcapWrite, nPcapNumber,
    // nPcapSession, aLastRecordUs, the slot states; hPcapFile and strPcapName are changed under
    // both locks, read under either.
    int32_t nAction GUARDED_BY(mtxRing);
    int hPcapFile;
    char strPcapName[kTraceFileNameSize];
    uint8_t bPcapOpen GUARDED_BY(mtxRing);
    int32_t nPcapRead GUARDED_BY(mtxRing);   // next slot to write to the file
    int32_t nPcapWrite GUARDED_BY(mtxRing);  // next slot to reserve
    int32_t nPcapNumber
        GUARDED_BY(mtxRing);  // number of the next reserved frame; 1 after each open
    // Capture session: advanced each time the ring is emptied (open, close), so that a slot
    // reserved before cannot be filled in the capture that follows.
    uint32_t nPcapSession GUARDED_BY(mtxRing);
    // The last record time given in each direction ([1]: A to B), in microseconds since 1970;
    // cleared with the capture ring.
    uint64_t aLastRecordUs[2] GUARDED_BY(mtxRing);
    // kCaptureRingSize slots, allocated at the first open (under both locks) and kept. The slots
    // are reached under mtxRing (annotated); the writer reads the filled slots it owns through
    // one unchecked accessor (see Thread safety).
    PCAPSLOT* aPcapSlot PT_GUARDED_BY(mtxRing);
    // Text part, under the same rules.
    int32_t nTxtAction GUARDED_BY(mtxRing);
    int hTxtFile;
    char strTxtName[kTraceFileNameSize];
    uint8_t bTxtOpen GUARDED_BY(mtxRing);
    int32_t nTxtRead GUARDED_BY(mtxRing);   // next text record to write to the file
    int32_t nTxtWrite GUARDED_BY(mtxRing);  // next text record to hand out
    // Text session: advanced at each open and close of the text trace, like nPcapSession.
    uint32_t nTxtSession GUARDED_BY(mtxRing);
    // kTraceRingSize records and their states (kTextFree, kTextReserved, kTextHeld,
    // kTextComplete, kTextSkip), allocated at the first open and kept. The writer formats
    // completed records off the frame road, in ring order, and stops at the first one still
    // reserved or held.
    TEXTLINE* aTextLine PT_GUARDED_BY(mtxRing);
    uint8_t* aTextState PT_GUARDED_BY(mtxRing);
    // Capture counters since the capture file was opened (sStatEthereal). Added to under
    // mtxRing or by the writer; read without a lock.
    std::atomic<uint32_t> nWriteError;
    std::atomic<uint32_t> nOverflowError;
    // Text lines lost to a full text ring since the text trace was opened.
    std::atomic<uint32_t> nTextOverflow;
    // Either file is open: lets the frame road skip the lock for flows without traces. Written
    // under mtxRing; read relaxed (a stale value only costs one locked check).
    std::atomic<bool> bTracing;
    host::Mutex mtxFile ACQUIRED_BEFORE(mtxRing);
    host::Mutex mtxRing;
};

// The traces of flows 0..16.
extern FLOWTRACE asFlowTrace[NB_FLOW];

// ---- Frame road (adapter threads) ----
//
// A reservation is a handle, not a ring index: it names the slot or record and the session of the
// file it was handed out for. A flow stopped and started again between a reservation and its use
// opens a new session, and the late frame or line is then dropped instead of taking the place of
// one of the new files' records.

// Reserves the next capture slot of the flow, with the current time as the record's (direction B
// to A); -1 when its capture file is not open or the ring is full (counted in nOverflowError).
int GetNextEthPacketIndexToSave(int flow);
// Hands out the next text record of the flow, cleared, with the given capture number; -1 when
// the text trace is not open or its ring is full (counted in nTextOverflow). A line is written
// only while the text trace is open, forced or not.
int GetNextPacketIndexToSave(int flow, int pcapNumber, bool force);
// Both reservations for one frame that arrived at arrivalMono (monotonic clock, 100-ns units, as
// ArrivalOf gives it; 0 or a time not in the past: now) in the direction aToB. The frame's record
// time is its arrival in calendar time, raised to the last one given in its direction (see
// Times), and is set in the capture slot. *record is set to the cleared record (nPcapNumber from
// the slot, -1 without one, bAtoB, the record time when the flow is traced), also when no record
// was handed out, so that the caller can fill it unconditionally.
void ReserveTraceSlots(int flow, int* slot, int* recordIndex, TEXTLINE* record, bool aToB = false,
                       uint64_t arrivalMono = 0);
// Fills a reserved capture slot with the frame as sent (at most kPcapSnapLength bytes are
// written; orig_len keeps the length) and hands it to the writer. *tsSec / *tsUsec receive the
// record's time (given at the reservation) when the frame was captured and are left alone
// otherwise. Nothing is captured for a slot of an earlier session. pendingChecksum: the TCP header
// offset of a segment whose checksum the driver left partial (0: none); the writer thread
// completes it in the slot, off the frame road, so that the file holds the wire frame.
void AddEtherealPacketToSave(int flow, int handle, const uint8_t* frame, uint32_t length,
                             uint32_t* tsSec, uint32_t* tsUsec, uint32_t pendingChecksum = 0);
// Gives up a reserved capture slot that will not be filled; its number stays unused.
void CancelEthPacketSlot(int flow, int handle);
// Gives up a text record that will not be completed: the writer passes over it.
void CancelTextRecord(int flow, int handle);
// The trace reservations of one frame, as a guard: it reserves on construction (see
// ReserveTraceSlots, with the frame's direction and arrival) and Complete captures the frame and
// completes the text line. A slot or record left unused when the guard goes out of scope is given
// back (CancelEthPacketSlot, CancelTextRecord), so that a road that leaves early never holds the
// flow's writer back. Owned by the one adapter thread that reserved it; neither copied nor moved.
class TraceReservation {
  public:
    explicit TraceReservation(int flow, bool aToB = false, uint64_t arrivalMono = 0);
    ~TraceReservation();
    TraceReservation(const TraceReservation&) = delete;
    TraceReservation& operator=(const TraceReservation&) = delete;

    // Captures the frame as it is now and queues the text line (record); both at most once.
    // pendingChecksum: as AddEtherealPacketToSave's.
    void Complete(const uint8_t* frame, uint32_t length, uint32_t pendingChecksum = 0);
    // Captures the frame as Complete does, but holds its text line (record, stored now) until
    // SettleHeldLine says what became of the frame. Returns the line's handle for
    // SettleHeldLine, -1 when the flow has no line for it (nothing to settle then).
    int Hold(const uint8_t* frame, uint32_t length, uint32_t pendingChecksum = 0);

    // The text line, filled by the caller before Complete (nPcapNumber is already set).
    TEXTLINE record;

  private:
    // Fills the reserved capture slot with the frame as it is now (at most once).
    void Capture(const uint8_t* frame, uint32_t length, uint32_t pendingChecksum);

    int flow_;
    int slot_ = -1;
    int recordIndex_ = -1;
};
// Stores a filled text record and hands it to the writer. Nothing when the text trace is not
// open, nor for a record of an earlier session. A record whose ts_sec is 0 gets the current
// time.
void AddStatisticsAndComplete(int flow, int handle, const TEXTLINE& record, bool force);
// Lets the writer have a held line (TraceReservation::Hold) of the flow: as decided
// (FrameFate::kAsDecided, the frame left) or saying the frame's later drop. Nothing for a handle
// of -1, nor for a line of a trace closed since (it was written as decided then).
void SettleHeldLine(int flow, int handle, FrameFate fate);
// Queues an event line (at most 127 characters of text) for the flow, direction from the side.
void AddTextEvent(int side, const char* text, int flow);

// ---- Files (service threads and the writer) ----

// Performs the pending actions of the flow's capture: writes the filled slots, closes, opens
// (a new file with its global header). Takes mtxFile. It still works after bStopThreads is 1,
// so that the shutdown writes and closes the files; only the writer thread leaves then.
void EthPcapUpdate(FLOWTRACE& trace);
// Creates one trace file in the working directory (fileName must be one file-name component,
// never followed through a symbolic link). Returns false after a log line; *hFile gets the
// descriptor on success.
bool S_OpenIPFlowFile(const char* fileName, int* hFile);
// Marks text record recordIndex complete for the writer, which formats and writes its line in
// ring order.
void TxtStatFileUpdate(FLOWTRACE& trace, int flow, int recordIndex) REQUIRES(trace.mtxRing);
// Writes the completed text lines, and the held ones as decided (a reservation still in flight
// is passed over), then closes the text trace and clears bTxtOpen. Takes mtxFile.
void CloseTextTrace(FLOWTRACE& trace);
// Formats one text line (CR LF included) into out; returns its length (0 when size is too small
// for any line). Never writes more than size bytes, NUL included. The line is the capture number
// (empty when the record has none), the time, the direction, then the descriptions, each a field
// of its own: a frame's impairments in order, or its drop (lost, or a later drop its FrameFate
// says), or an event text, or a selection; "(no impairment)" when there is none. A frame's line
// without a capture number ends with the field kNotCapturedText: its capture record is missing
// (full ring, capture not open).
int FormatTextLine(char* out, size_t size, const TEXTLINE& record);
// The current UTC time as seconds since 1970 (low 32 bits) and microseconds.
void GetTimeStamp(uint32_t* tsSec, uint32_t* tsUsec);

// ---- Flow start and stop (EthernetBridge::fStart / fStop) ----

// Whether a capture base name can be used: non-empty, at most kCaptureNameMax characters, no
// "/", no "..", no control character.
bool IsValidCaptureName(const char* name);
// Why a capture base name cannot be used, in a few words; null when it can.
const char* CaptureNameRefusal(const char* name);
// Opens the flow's capture "<name>.pcap" (new file, global header) and text trace "<name>.txt".
// Files already open stay open. Returns false when either file could not be created (the flow
// then runs without it).
bool OpenFlowTraces(int flow, const char* captureName);
// Writes what is pending and closes both files of the flow; waits for a write in progress.
// When either file misses records (full rings), one operator line says how many.
void CloseFlowTraces(int flow);
// The base name of the flow's open capture (its trace files without ".pcap" / ".txt"), empty
// when neither file is open. Takes the flow's ring lock.
std::string OpenCaptureName(int flow);
// The text lines the flow's text trace lost to a full ring since it was opened.
uint32_t TextLinesNotWritten(int flow);
// The flow's capture counters since its capture file was opened.
void CopyCaptureCounters(int flow, uint32_t* writeErrors, uint32_t* overflowErrors);
// The same for flows 0..count - 1 into the statistics answer (sGetStats::StatEthereal).
void CopyCaptureCounters(sStatEthereal* out, int count);
// Writes what is pending and waits until the writer has done it (tests, shutdown).
void FlushFlowTraces();
// Closes every trace file and ends the writer thread (shutdown). Traces opened later restart it.
void StopFlowTraceWriter();
