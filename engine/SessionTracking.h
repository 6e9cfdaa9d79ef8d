// Application session tracking: what the application-level criteria remember between frames.
//
// Two kinds of sessions are kept per side and flow: the FTP data connections announced on an FTP
// control connection (PORT, EPRT, 227, 229), and the SIP (or RTSP) calls with the RTP and RTCP
// addresses and ports their SDP bodies announce. A message must lie in one frame: nothing is
// reassembled. The same parsing learns the flow's RTP payload description for the DTX loss rule.
//
// Thread safety:
//   - A side's lists (SESSIONLISTS, embedded in DATAINTERFACE as sSessions) are guarded by that
//     side's mtxSessions. Its adapter thread changes them while classifying a frame; the other
//     side's adapter thread reads them (RTP stream probe); the control threads clear them. Every
//     access holds the mutex, and no thread holds both sides' mutexes at once. The lists and the
//     functions below that need or take the mutex are annotated (GUARDED_BY, REQUIRES, EXCLUDES):
//     the compiler checks every caller. The functions that take a bare list (FindFtpData,
//     FindRtpStream, OneInRange, FindSipCall, FindIpPort) need the mutex of the side the list
//     belongs to; the analysis cannot name it from a list, so that stays in prose.
//   - The parse contexts (SIPPARSECTX) are per thread (SessionParseContexts() is thread_local):
//     the two adapter threads never share one.
//   - asDtxState[flow][side] is written here and by the DTX loss decision (LossDecision.cpp),
//     anMosCodec[flow][side] by the SIP checks (AppLevel.cpp), all on the adapter thread of
//     `side`, which is also their only reader (the loss decision of the frames it receives).
//
// Calls and forks: a call is known by its Call-ID. The streams its first INVITE offers belong to
// the whole call; those a message of one dialog announces (a response, an ACK or a request that
// carries both tags) belong to that dialog, known by its two tags. A BYE, or a failure response,
// ends the dialog it names: its streams, and the dialog itself among the call's confirmed ones (a
// 2xx to INVITE or an ACK confirms one). The call ends with its last confirmed dialog, with a
// CANCEL, or with a BYE or failure when it has no confirmed dialog, so that another fork of the
// same INVITE keeps its media until its own BYE.
//
// Bounds: every read of a payload is bounded by the length given; every number read from text is
// range-checked; each list is capped (oldest records evicted first) and so is what one message
// may add, so that no sequence of frames grows the server without bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/EngineModel.h"
#include "host/Mutex.h"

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
    // RTP/RTCP: the dialog that announced the stream (DialogKey), 0 for the whole call's.
    uint32_t ulDialog;
    int32_t nIPVersion;
    int32_t nPayloadCount;
    RTPMAPENTRY asPayload[kLearnedPayloads];
};

constexpr int kCallIdSize = 256;
constexpr int kTagSize = 64;            // a From or To tag as compared: its first 63 characters
constexpr int kMaxDialogsPerCall = 16;  // confirmed dialogs (forks) one call remembers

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
    // The confirmed dialogs (DialogKey), oldest first; the oldest is forgotten when full.
    uint32_t aulDialog[kMaxDialogsPerCall];
    int32_t nDialogs;
};

// One side's tracked sessions: the heads of its SIP calls and FTP data connections per flow, and
// the mutex that guards them. Embedded in the side's DATAINTERFACE (sSessions).
struct SESSIONLISTS {
    SIPCALL* apSipCall[NB_FLOW] GUARDED_BY(mtxSessions) = {};
    IPPORTENTRY* apFtpData[NB_FLOW] GUARDED_BY(mtxSessions) = {};
    mutable host::Mutex mtxSessions;
};

// The key of the dialog two tags name, the same whichever tag is the From one; 0 when a tag is
// missing (a message outside any dialog, such as a first INVITE).
uint32_t DialogKey(const char* fromTag, const char* toTag);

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
    SESSIONLISTS* pSessions;  // the side the message was received on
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
    uint32_t ulReleasedDialog;  // the dialog it ended; 0: the whole call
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
void ResetParseContext(SIPPARSECTX& ctx, SESSIONLISTS* side, int flow);

// States that the context parses for `side` (set by ResetParseContext), whose mutex the caller
// holds: the analysis cannot follow the context's pointer, so this tells it, and aborts when the
// context belongs to another side.
void ContextParsesFor(const SIPPARSECTX& ctx, const SESSIONLISTS& side) REQUIRES(side.mtxSessions)
    ASSERT_CAPABILITY(ctx.pSessions->mtxSessions);

// ---- FTP data connections ----

// Records the data connection a PORT, EPRT, 227 or 229 line of the payload announces. A 229 reply
// gives no address: the data connection's is the reply's sender, `replySource` (as the four bytes
// stand in the frame), or none when it is 0 (a control connection over IPv6). IPv4 connections
// are recorded with nIPVersion 4 and matched; IPv6 ones (EPRT |2|, 229 over IPv6) are recorded
// with nIPVersion 6 and never matched (IPv6 frames are not looked up in the sessions).
void TrackFtpData(const uint8_t* payload, uint32_t length, uint32_t replySource, SESSIONLISTS& side,
                  int flow) REQUIRES(side.mtxSessions);
// h1,h2,h3,h4,p1,p2 with `separator`. Address bytes in frame order, port in host order.
bool ParsePortArgument(const char* text, int length, char separator, uint8_t address[4],
                       uint16_t* port);
// The RFC 2428 form. The entry is zeroed first; a part that cannot be read stays zero. An IPv4
// address (|1|) is kept in ulAddress with nIPVersion 4, an IPv6 one (|2|) in abIPv6 with 6; with
// no address (|||port|) nIPVersion stays 0.
void ParseExtendedAddress(const char* text, int length, IPPORTENTRY* entry);
// The IPv4 entry whose address and port are the frame's source or destination (TCP only).
IPPORTENTRY* FindFtpData(const FRAMEINFO& info, IPPORTENTRY* list);
void ReleaseFTPDataConnection(IPPORTENTRY** head, IPPORTENTRY* entry, SESSIONLISTS& side, int flow)
    REQUIRES(side.mtxSessions);

// ---- SIP and RTSP ----

// Parses one message; false only when the payload holds no line.
bool ParseSipMessage(const char* payload, int length, SIPLINE* line, SIPPARSECTX* ctx)
    REQUIRES(ctx->pSessions->mtxSessions);
// Call-IDs are compared whole, without regard to case, trailing blanks and tabs left out.
SIPCALL* FindSipCall(const char* callId, SIPCALL* list);
// Ends the dialog `dialog` of the call (the whole call when `dialog` is 0) on the context's side
// and notes both in szReleasedCallID and ulReleasedDialog.
void ReleaseSipCall(const char* callId, uint32_t dialog, SIPPARSECTX* ctx, int flow)
    REQUIRES(ctx->pSessions->mtxSessions);
// The same on the side's list of the flow (the other side of a BYE). Takes the side's
// mtxSessions: the caller holds no session lock.
void ReleaseSipCallOnSide(SESSIONLISTS& side, int flow, const char* callId, uint32_t dialog)
    EXCLUDES(side.mtxSessions);
// which: 0 the RTP list, 1 the RTCP list.
IPPORTENTRY* FindIpPort(SIPCALL* call, uint32_t address, uint16_t port, int which);
// Moves what the two RTP parse contexts learned into the flow's call list and learns payload
// types (run once the RTP criteria of `set` were met).
void AdoptParsedCalls(SESSIONLISTS& side, int flow, const APPLEVELMASK& set)
    REQUIRES(side.mtxSessions);
// Copies the context's saved payload description into the flow's DTX state when it has one.
void CopyDtxPayload(const SIPPARSECTX& ctx, int side, int flow);

// ---- RTP streams (the list's side's mtxSessions held) ----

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
