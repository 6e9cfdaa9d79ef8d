// Flow definitions: the installation of a filter of the running configuration as the definition
// of one flow on one side, and how installed definitions are published to the adapter threads.
// These functions write engine state: only the engine and EngineControl include this header
// (scripts/check-includes.sh keeps it from service/ and app/, which use the records and pure
// builders of FlowRecords.h and change filters through EngineControl).
//
// Installing a filter (one service thread at a time, serialised by mtxFlowInstall):
//   1-2. BuildFlowRequest and BuildFlowContext (FlowRecords.h) build the request and a fresh
//      FLOWCONTEXT from the filter.
//   3. The new context is published whole in asDataInterface[side].asFlowContext[flow] and only
//      then abMaskDefined[flow][side] / abFlowDefined are set.
// A filter whose criteria cannot be read, a flow or side out of range, or a closed driver device
// installs nothing (the previous definition stays) and reports false.
//
// Publication (FlowContextSlot) - writer: the installing service thread; readers: the classifier on
// both adapter threads (a frame's checks may read the other side's contexts too). No reader ever
// sees a context being written:
//   - Each slot owns two buffers. The published one is never written. An installation fills the
//     other buffer and swaps the published pointer (seq_cst store).
//   - Every reader brackets its reads with a ClassifierReadSection, which counts itself among the
//     open sections of its side for the current reader epoch (seq_cst increment on entry, release
//     decrement on exit). Before reusing the retired buffer the writer flips the epoch and waits
//     until the sections counted in the old epoch, on both sides, have closed. A section counts
//     itself only in an epoch still current after its increment (else it retries), so a flip
//     away from that epoch always sees it; a section not yet counted when the writer checked
//     loads the newer pointer (the retirement store, the flip, the writer's counter loads and the
//     reader's increment, re-check and pointer load are all seq_cst), so it never holds the
//     retired buffer. Readers never wait for a writer; a writer waits at most for the frames being
//     classified when it flips, whatever the number of classifying threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/Dimensions.h"
#include "engine/FlowRecords.h"
#include "host/Mutex.h"
#include "schema/Records.h"

struct DATAINTERFACE;

// Serialises installations (service threads only; never taken by an adapter thread).
extern host::Mutex mtxFlowInstall;

// The installed definition of one flow on one side, published to the adapter threads.
class FlowContextSlot {
  public:
    FlowContextSlot() = default;
    FlowContextSlot(const FlowContextSlot&) = delete;
    FlowContextSlot& operator=(const FlowContextSlot&) = delete;

    // The published context: an all-zero context until the first installation. Never null.
    // REQUIRES: inside a ClassifierReadSection; the reference is valid until it closes. The
    // installer may also read it under mtxFlowInstall: it stays valid until the second Publish.
    const FLOWCONTEXT& Current() const { return *current_.load(std::memory_order_seq_cst); }

    // Publishes a copy of `context`. REQUIRES: not inside a read section.
    void Publish(const FLOWCONTEXT& context) REQUIRES(mtxFlowInstall);

  private:
    // The published context; swapped whole by Publish.
    std::atomic<const FLOWCONTEXT*> current_{&kEmpty};
    // One buffer of the pair: its storage and the context placed in it. Each context is placed
    // at its own cache-line offset within a page, so that the contexts of the 17 flows, which are
    // read one after the other for every frame, do not compete for the same cache sets.
    struct Buffer {
        std::unique_ptr<std::byte[]> storage;
        FLOWCONTEXT* context = nullptr;
    };
    // Written only by Publish while not published.
    Buffer buffers_[2] GUARDED_BY(mtxFlowInstall);
    static const FLOWCONTEXT kEmpty;
};

// Marks the calling thread as reading the flow contexts while classifying a frame of `side`.
class ClassifierReadSection {
  public:
    explicit ClassifierReadSection(int side);
    ~ClassifierReadSection();
    ClassifierReadSection(const ClassifierReadSection&) = delete;
    ClassifierReadSection& operator=(const ClassifierReadSection&) = delete;

  private:
    int side_;
    uint32_t epoch_;  // the reader epoch this section counts in
};

// asIPFlowRequest[flow][side]: the installed definitions in request form, the record of what was
// installed. Written by InstallFlowRequest under mtxFlowInstall; read by the service under it
// (GetInstalledFlowRequest). The classifier never reads it.
extern IPFLOWREQUEST asIPFlowRequest[NB_FLOW][kSideCount] GUARDED_BY(mtxFlowInstall);

// abMaskDefined[flow][side]: asIPFlowRequest[flow][side] holds a definition and the flow's context
// on that side is published. Set (release) by InstallFlowRequest after the publication, cleared
// only by ResetFlowDefinitions; read (acquire) by the classifier.
extern std::atomic<uint8_t> abMaskDefined[NB_FLOW][kSideCount];

// Builds `context` from the request, publishes it in side.asFlowContext[request.nFlow] and sets
// side.abFlowDefined. Nothing is published, and the result is false, when a criterion cannot be
// read or the flow is out of range.
bool TrtSetMask(DATAINTERFACE& side, const IPFLOWREQUEST& request) REQUIRES(mtxFlowInstall);

// Installs a request: records it in asIPFlowRequest, publishes its context and sets abMaskDefined.
// The flow's tracked sessions on that side are forgotten when the application-level criteria
// change (SameAppLevelCriteria), and kept otherwise. False (nothing installed) for a flow outside
// 0..16, a side other than 0 and 1, or a criterion that cannot be read.
bool InstallFlowRequest(const IPFLOWREQUEST& request) EXCLUDES(mtxFlowInstall);

// The whole installation of filter `mask` of `context` for a flow and side; what the bridge's
// fSetMask does. False when the device is closed, the mask number is outside 0..99, or
// InstallFlowRequest refuses.
bool SetMaskFromContext(const sContext& context, int mask, int flow, int side, bool deviceOpen)
    EXCLUDES(mtxFlowInstall);

// One operator line when the filter installed for the flow on the asked sides can take no frame
// (every set unmatchable: see WhyNoFrame), naming every such side: "(sides A and B)" when both
// have the same filter. Said once an installation is whole (a configuration, a filter change),
// not per side installed. Nothing for the catch-all flow.
void SayUnmatchableFilter(int flow, bool sideA, bool sideB) EXCLUDES(mtxFlowInstall);

// Whether the filter installed for the flow and side can take no frame (every set unmatchable: see
// SayUnmatchableFilter). False when nothing is installed there.
bool InstalledFilterTakesNoFrame(int flow, int side) EXCLUDES(mtxFlowInstall);

// Copies asIPFlowRequest[flow][side] under mtxFlowInstall. False when nothing is installed there.
bool GetInstalledFlowRequest(int flow, int side, IPFLOWREQUEST* request) EXCLUDES(mtxFlowInstall);

// The name of the filter installed for the flow and side (its acName, up to its first zero).
// False when nothing is installed there.
bool InstalledFilterName(int flow, int side, std::string* name) EXCLUDES(mtxFlowInstall);

// Uninstalls every definition (abMaskDefined, abFlowDefined, the published contexts, the request
// records). For tests and start-up. REQUIRES: no adapter thread classifying.
void ResetFlowDefinitions() EXCLUDES(mtxFlowInstall);
