// S_ApplyImpairments: the impairments of one classified frame, between the classifier and the
// send queue.
//
// Thread safety: called by the adapter working thread of the receiving side only; both sides'
// threads may call it at the same time, each with its own side. It touches only that side's
// DATAINTERFACE (and, once the flow traces exist, the flow's trace records).
#pragma once

#include <cstdint>

// Applies the flow's loss, delay and content decisions to one frame received on `side`.
//   *drop: the frame must not be sent (lost).
//   *delay: the delay in 100-ns units; REQUIRES the caller to set it to 0 beforehand.
//   *changed: the content decision changed bytes of the frame in place.
//   *duplicates: extra copies to queue.
// Returns false when the frame is refused (a side other than 0 or 1, or a drop by the delay
// decision); true otherwise, also for a lost frame. A NO_FLOW frame, and a frame of a flow with no
// installed table, passes unimpaired: drop false, delay 0, changed false, no duplicates.
bool S_ApplyImpairments(int side, int flow, uint32_t length, uint8_t* frame, uint32_t frameType,
                        uint32_t payloadOffset, bool* drop, uint64_t* delay, bool* changed,
                        int* duplicates);
