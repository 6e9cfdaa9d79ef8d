// S_ApplyImpairments: the impairments of one classified frame, between the classifier and the
// send queue.
//
// Thread safety: called by the adapter working thread of the receiving side only; both sides'
// threads may call it at the same time, each with its own side. It touches only that side's
// DATAINTERFACE (whose consumption states belong to that thread) and the flow's trace records,
// which FlowTrace shares between the two sides under its own ring lock, and, for a delay law
// change that re-times the frames queued on its link, the other side's send queue, under that
// queue's lock (DelayDecision.h). Installed tables are
// adopted through their PublishedTable hand-off, so a table being replaced is never read half
// written. Nothing here waits for a file write; a decision that uses its table up waits at most
// for the generator block's short install lock (LawThreads.h) while the next table is handed
// over.
#pragma once

#include <cstdint>

// Applies the flow's loss, delay and content decisions to one frame received on `side`, in that
// order, and records the frame in the flow's capture and text trace.
//   *drop: the frame must not be sent (lost).
//   *delay: the delay in 100-ns units; REQUIRES the caller to set it to 0 beforehand.
//   *changed: the content decision changed bytes of the frame in place.
//   *duplicates: extra copies to queue (each with the same delay).
// The delay is counted from arrivalMono, the frame's arrival on the monotonic clock (100-ns units,
// ArrivalOf in DelayedPacketQueue.h), which the send queue also counts it from; 0 reads the clock.
// A law that spaces frames (cadence, router) thus spaces them by their arrivals.
// Returns false when the frame is refused (a side other than 0 or 1, or a drop by the delay
// decision: router buffer full, no further value of a time-driven law); true otherwise, also for
// a lost frame. A NO_FLOW frame passes unimpaired and untraced (drop false, delay 0, changed
// false, no duplicates); so does a frame of a flow with no installed table.
//
// The frame's capture record and text line carry its arrival as their time (FlowTrace.h, Times).
// What is traced is what was sent: the capture record is taken after the content change, and the
// text line of a sent frame carries its duplication, delay (also under 1 ms) and change. A lost
// frame is captured as received, with its text line saying it was lost.
// pendingChecksum (null: none): the offset of the TCP header of a segment whose checksum the
// driver left partial (PendingChecksumStart, Protocol.h), 0 for a whole frame. A content change
// completes it first and sets it to 0 (S_ChangePacketContent); a capture of a frame still pending
// is completed by the trace writer in its own copy (AddEtherealPacketToSave). The caller completes
// it for anything else that needs the frame's wire bytes.
// heldLine (null: the line is completed at once): for a frame to be relayed (not dropped), the
// text line is held instead (TraceReservation::Hold) and *heldLine receives its handle, -1 when
// it has none; the caller REQUIRES to settle it (SettleHeldLine) when the frame leaves or is
// dropped. A dropped frame's line is completed at once and *heldLine is -1.
bool S_ApplyImpairments(int side, int flow, uint32_t length, uint8_t* frame, uint32_t frameType,
                        uint32_t payloadOffset, bool* drop, uint64_t* delay, bool* changed,
                        int* duplicates, uint64_t arrivalMono = 0,
                        uint32_t* pendingChecksum = nullptr, int* heldLine = nullptr);
