// Application session tracking: what the application-level criteria remember between frames.
//
// Two kinds of sessions are kept per side and flow: the FTP data connections announced on an FTP
// control connection (PORT, EPRT, 227, 229), and the SIP (or RTSP) calls with the RTP and RTCP
// addresses and ports their SDP bodies announce. A message must lie in one frame: nothing is
// reassembled. The same parsing learns the flow's RTP payload description for the DTX loss rule.
//
// Thread safety:
//   - A side's lists (DATAINTERFACE::apSipCall / apFtpData) are guarded by that side's
//     mtxSessions. Its adapter thread changes them while classifying a frame; the other side's
//     adapter thread reads them (RTP stream probe); the control threads clear them. Every access
//     holds the mutex, and no thread holds both sides' mutexes at once. The lists are annotated
//     (GUARDED_BY) and so are the functions below where they are defined: DATAINTERFACE is not
//     complete here, so their REQUIRES stay in prose in this header.
//   - The parse contexts (SIPPARSECTX) are per thread (SessionParseContexts() is thread_local):
//     the two adapter threads never share one.
//   - asDtxState[flow][side] is written here and by the DTX loss decision (LossDecision.cpp),
//     anMosCodec[flow][side] by the SIP checks (AppLevel.cpp), all on the adapter thread of
//     `side`, which is also their only reader (the loss decision of the frames it receives).
//
// Bounds: every read of a payload is bounded by the length given; every number read from text is
// range-checked; each list is capped (oldest records evicted first) and so is what one message
// may add, so that no sequence of frames grows the server without bound.
#pragma once

#include <cstdint>

#include "engine/EngineModel.h"

struct DATAINTERFACE;
struct FRAMEINFO;
struct APPLEVELMASK;

// A payload description learned from an "a=rtpmap:" line (or the static table).
struct RTPMAPENTRY {
    int8_t cPayloadType;
    char acEncoding[23];  // the encoding token as written, at most 19 characters
    int32_t nClockRate;   // Hz
    int32_t nPeriod;      // packet time in ms, 0 when none
};

constexpr int kLearnedPayloads = 10;
constexpr int kMaxLearnedPayloads = 9;  // of the 10 slots

// A tracked address: an RTP, RTCP or FTP data entry.
struct IPPORTENTRY {
    IPPORTENTRY* pNext;
    // RTP/RTCP: a·2^24 + b·2^16 + c·2^8 + d of the text a.b.c.d; FTP data: as in the frame.
    uint32_t ulAddress;
    int32_t lReserved;
    uint8_t abIPv6[16];
    uint16_t usPort;  // RTP/RTCP: a number; FTP data: network order
    uint8_t bDtmfStream;
    int32_t nDtmfPayload;
    int32_t nIPVersion;
    int32_t nPayloadCount;
    RTPMAPENTRY asPayload[kLearnedPayloads];
};

constexpr int kCallIdSize = 256;

// The RTP entries of a tracked call by address and port, so that the per-frame stream probe
// costs a hash probe, not a walk of the list. Rebuilt whenever the list changes (only SIP messages
// change it); open addressing, twice as many slots as a call may hold entries. Each slot keeps the
// entry's position in the list (0 = newest), so that the probe can tell which of two matching
// entries a walk of the list would meet first. A list call never holds two RTP entries of one
// address and port (an entry already present is not added again), so one slot per key says all.
constexpr int kRtpIndexSlots = 512;
struct RTPINDEXSLOT {
    IPPORTENTRY* pEntry;
    int32_t nOrder;
};
struct RTPINDEX {
    RTPINDEXSLOT asSlot[kRtpIndexSlots];
};

// A tracked call.
struct SIPCALL {
    SIPCALL* pNext;
    char szCallID[kCallIdSize];
    IPPORTENTRY* pRtcpList;
    IPPORTENTRY* pRtpList;
    RTPINDEX* pRtpIndex;  // calls of a flow's list only; null for a parse context's call
};

// What ParseSipMessage found in one message.
struct SIPLINE {
    int32_t nCode;      // asSipMethod code; 17 none
    int32_t nStatus;    // response status; -1 none
    int32_t nCSeqCode;  // asSipMethod code of the CSeq method; 17 none
    char szFrom[128];
    char szTo[128];
};

constexpr int kRtpMapLines = 10;

// The working storage of one SIP/RTSP message parse.
struct SIPPARSECTX {
    DATAINTERFACE* pInterface;
    int32_t nFlow;
    SIPCALL sCall;  // collects a message's entries while the flow does not know the call
    int32_t nCodec;
    uint8_t bListed;
    uint8_t bRtsp;
    int32_t nRtpMapCount;
    RTPMAPENTRY asRtpMap[kRtpMapLines];
    RTPMAPENTRY sSavedMap;
    // The Call-ID a BYE, CANCEL or failure response of this parse released on the parsing side:
    // the caller releases it on the other side too, once it no longer holds this side's lock.
    char szReleasedCallID[kCallIdSize];
};

// First-line keyword of a SIP or RTSP message.
struct SIPMETHOD {
    const char* pszName;
    int32_t nCode;
};
constexpr int kSipNoCode = 17;
constexpr int kSipResponseCode = 15;
constexpr int kRtspResponseCode = 16;
constexpr int kSipMessageCode = 6;
extern const SIPMETHOD asSipMethod[16];

// Static RTP payload types; the end row's type is 0xFF (as an int8: -1).
extern const RTPMAPENTRY asRtpStaticPayload[19];

// Limits of what is tracked.
constexpr int kMaxFtpDataEntries = 64;     // per flow and side
constexpr int kMaxCallsPerFlow = 16;       // per flow and side
constexpr int kMaxEntriesPerCall = 256;    // RTP entries of a call (and as many RTCP entries)
constexpr int kMaxEntriesPerMessage = 64;  // RTP entries one message may announce
constexpr int kMaxSdpAddresses = 16;       // the n of a.b.c.d/ttl/n
constexpr int kMaxSdpPorts = 16;           // the m of p/m

// The three parse contexts of this thread's application-level test: SIP criteria, the
// bRtpFrom/bRtpAny criteria, and the bRtpTo criterion.
struct PARSECONTEXTS {
    SIPPARSECTX sSip;
    SIPPARSECTX sRtpFrom;
    SIPPARSECTX sRtpTo;
};
PARSECONTEXTS& SessionParseContexts();

// Zeroes a context for a new parse, freeing the entries a previous parse left in it.
void ResetParseContext(SIPPARSECTX& ctx, DATAINTERFACE* side, int flow);

// ---- FTP data connections (REQUIRES: the side's mtxSessions held) ----

// Records the data connection a PORT, EPRT, 227 or 229 line of the payload announces.
void TrackFtpData(const uint8_t* payload, uint32_t length, DATAINTERFACE& side, int flow);
// h1,h2,h3,h4,p1,p2 with `separator`. Address bytes in frame order, port in host order.
bool ParsePortArgument(const char* text, int length, char separator, uint8_t address[4],
                       uint16_t* port);
// The RFC 2428 form. The entry is zeroed first; a part that cannot be read stays zero.
void ParseExtendedAddress(const char* text, int length, IPPORTENTRY* entry);
IPPORTENTRY* FindFtpData(const FRAMEINFO& info, IPPORTENTRY* list);
void ReleaseFTPDataConnection(IPPORTENTRY** head, IPPORTENTRY* entry, DATAINTERFACE& side,
                              int flow);

// ---- SIP and RTSP (REQUIRES: the context's side's mtxSessions held) ----

// Parses one message; false only when the payload holds no line.
bool ParseSipMessage(const char* payload, int length, SIPLINE* line, SIPPARSECTX* ctx);
// Call-IDs are compared whole, without regard to case, trailing blanks left out.
SIPCALL* FindSipCall(const char* callId, SIPCALL* list);
// Releases the call on the context's side and notes its Call-ID in szReleasedCallID.
void ReleaseSipCall(const char* callId, SIPPARSECTX* ctx, int flow);
// Releases the call of that Call-ID from the side's list of the flow (the other side of a BYE).
// Takes the side's mtxSessions: the caller holds no session lock.
void ReleaseSipCallOnSide(DATAINTERFACE& side, int flow, const char* callId);
// which: 0 the RTP list, 1 the RTCP list.
IPPORTENTRY* FindIpPort(SIPCALL* call, uint32_t address, uint16_t port, int which);
// Moves what the two RTP parse contexts learned into the flow's call list and learns payload
// types (run once the RTP criteria of `set` were met).
void AdoptParsedCalls(DATAINTERFACE& side, int flow, const APPLEVELMASK& set);
// Copies the context's saved payload description into the flow's DTX state when it has one.
void CopyDtxPayload(const SIPPARSECTX& ctx, int side, int flow);

// ---- RTP streams (REQUIRES: the list's side's mtxSessions held) ----

// True when a tracked RTP entry of the call list matches the frame's destination or source;
// *value is the payload type, or the telephone event when `events` is set.
bool FindRtpStream(const SIPCALL* list, const uint8_t* rtp, uint32_t rtpLength,
                   const FRAMEINFO& info, bool events, int* value);
// The payload-map test: the value is a learned payload type of an RTP entry of the list's first
// call.
bool OneInRange(int value, const SIPCALL* list);

// ---- Allocation and clearing ----

void* SipAlloc(size_t size);
void SipFree(IPPORTENTRY* entry);
void SipFree(SIPCALL* call);
// Rebuilds a list call's index after its RTP list changed.
void ReindexSipCall(SIPCALL* call);

// Frees the tracked sessions of one flow (flow -1: every flow) of one side (side -1: both).
// Called when a filter whose application-level criteria differ from the installed one's is
// installed, a flow stops, the engine is reset, a side is inactivated,
// and at shutdown. Takes the sides' mtxSessions.
void ClearTrackedSessions(int side, int flow);
