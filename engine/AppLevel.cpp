// The application-level criteria of a parameter set: NTP, IPSec, HTTP, DHCP, FTP, PTP, DNS and
// SIP on the frame itself, and the FTP data connections and RTP streams of tracked sessions.
#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/LossDecision.h"
#include "engine/ProtocolReaders.h"
#include "engine/SessionTracking.h"
#include "host/Mutex.h"
#include "platform/Trace.h"

namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;

constexpr uint8_t kIpProtocolTcp = 6;
constexpr uint8_t kIpProtocolUdp = 17;
constexpr uint8_t kIpProtocolEsp = 50;
constexpr uint8_t kIpProtocolAh = 51;

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kNtpPort = 123;
constexpr uint16_t kPtpEventPort = 319;
constexpr uint16_t kPtpGeneralPort = 320;
// PTP straight over Ethernet: its message follows the Ethernet header.
constexpr uint32_t kEthernetHeaderBytes = 14;

int SideOf(const DATAINTERFACE& side) {
    return &side == &asDataInterface[1] ? 1 : 0;
}

DATAINTERFACE& OtherOf(const DATAINTERFACE& side) {
    return &side == &asDataInterface[1] ? asDataInterface[0] : asDataInterface[1];
}

// The transport payload of the frame, bounded by the frame and by the IPv4 total length (so that
// Ethernet padding is never read as payload).
struct Payload {
    const uint8_t* data;
    uint32_t length;
};

Payload AppPayload(const uint8_t* frame, const FRAMEINFO& info) {
    uint32_t end = info.usFrameLength;
    if (info.bIPHeaderComplete && info.usIPOffset + 4u <= end) {
        end = std::min<uint32_t>(end, info.usIPOffset + ReadBe16(frame + info.usIPOffset + 2));
    }
    if (info.usDataOffset >= end) return {frame + std::min<uint32_t>(info.usDataOffset, end), 0};
    return {frame + info.usDataOffset, end - info.usDataOffset};
}

// The TCP flags byte; 0 for another protocol or a header cut short.
uint8_t TcpFlags(const uint8_t* frame, const FRAMEINFO& info) {
    if (info.bProtocol != kIpProtocolTcp || info.usTransportOffset + 13u >= info.usFrameLength) {
        return 0;
    }
    return frame[info.usTransportOffset + 13];
}

AppLevelVerdict MatchIf(bool match) {
    return match ? AppLevelVerdict::kMatch : AppLevelVerdict::kNoMatch;
}

// The verdict built across the criteria of one CompareAppLevel call: the criterion tested last
// decides through its exclusion flag, unless none did (then `result`, which a combination of
// criteria may have settled).
struct Verdict {
    bool found = false;
    const uint8_t* exclude = nullptr;  // the exclusion flag that decides; none when null
    AppLevelVerdict result = AppLevelVerdict::kNoMatch;

    AppLevelVerdict Decide() const {
        if (exclude == nullptr) return result;
        return MatchIf(found != (*exclude != 0));
    }
};

// A protocol step's answer: a verdict that ends the comparison, or empty when the next step
// decides.
using StepVerdict = std::optional<AppLevelVerdict>;

const uint8_t kNeverExcluded = 0;

// Operators 1 and 2: the whole text; 3 and 4: containment. Others never find the text.
bool TextMatches(const char* value, int32_t op, const char* wanted) {
    const size_t size = strnlen(wanted, 128);
    const std::string_view text(value, strnlen(value, 128));
    const std::string_view want(wanted, size);
    if (op == 1 || op == 2) return text == want;
    if (op == 3 || op == 4) return text.find(want) != std::string_view::npos;
    return false;
}

// A From or To text criterion of the SIP or RTP checks, and the parse context its messages go to.
struct TextCriterion {
    uint8_t enabled;
    const uint8_t* excluded;
    int32_t op;
    const char* wanted;
    bool from;  // the From text; else the To text
    SIPPARSECTX* ctx;

    // The parsed message's From or To text is present and matches.
    bool Matches(const SIPLINE& line) const {
        const char* value = from ? line.szFrom : line.szTo;
        return value[0] != '\0' && TextMatches(value, op, wanted);
    }
};

struct CriterionState {
    int state = 0;  // 0 not set, 1 tested and not found, 2 found
    uint8_t excluded = 0;
};

// False when one tested criterion went against its flag (traced with `what`).
bool CombineStates(const CriterionState* states, int count, const char* what) {
    for (int k = 0; k < count; ++k) {
        if (states[k].state == 1 && !states[k].excluded) {
            TRACE_IF(TRACE_MASK, "PXrv:CompareAppLevel %s[%d] required but not found", what, k);
            return false;
        }
        if (states[k].state == 2 && states[k].excluded) {
            TRACE_IF(TRACE_MASK, "PXrv:CompareAppLevel %s[%d] unexpected but found", what, k);
            return false;
        }
    }
    return true;
}

// Parses the payload into the context, which ResetParseContext set to parse for `side`.
bool ParseInto(const Payload& payload, SIPPARSECTX& ctx, SESSIONLISTS& side, SIPLINE* line)
    REQUIRES(side.mtxSessions) {
    ContextParsesFor(ctx, side);
    std::memset(line, 0, sizeof *line);
    return ParseSipMessage(reinterpret_cast<const char*>(payload.data),
                           static_cast<int>(payload.length), line, &ctx);
}

// ---- Criteria decided by the frame alone (NTP, IPsec, HTTP, DHCP, FTP replies) ----

AppLevelVerdict NtpVerdict(const FRAMEINFO& info, const APPLEVELMASK& A) {
    Verdict v;
    v.exclude = &A.bNtpExcl;
    v.found = info.bProtocol == kIpProtocolUdp &&
              (info.usDstPort == kNtpPort || info.usSrcPort == kNtpPort);
    return v.Decide();
}

AppLevelVerdict IpsecVerdict(const FRAMEINFO& info, const APPLEVELMASK& A) {
    Verdict v;
    v.exclude = &A.bIpsecExcl;
    v.found = info.bProtocol == kIpProtocolEsp || info.bProtocol == kIpProtocolAh;
    return v.Decide();
}

// A request line whose method is in the list; a response never matches, an unreadable line is
// "not found".
AppLevelVerdict HttpMethodVerdict(uint8_t tcpFlags, const Payload& payload, const APPLEVELMASK& A) {
    Verdict v;
    v.exclude = &A.bHttpMethodExcl;
    if (!(tcpFlags & kTcpPsh)) {
        TRACE_IF(TRACE_FLOW, "PXrv:CompareAppLevel HTTPMeth missing PUSH status x%x", tcpFlags);
        return AppLevelVerdict::kNoMatch;
    }
    const char* name = nullptr;
    int code = 0;
    int status = -1;
    if (!ParseHttpLine(payload.data, payload.length, &name, &code, &status)) return v.Decide();
    if (code == kHttpResponseCode) return AppLevelVerdict::kNoMatch;
    v.found = OneInRange(static_cast<uint32_t>(code), A.sHttpMethod, SimpleRangeTest{});
    return v.Decide();
}

// A status line whose status is in the list; anything else never matches.
AppLevelVerdict HttpStatusVerdict(uint8_t tcpFlags, const Payload& payload, const APPLEVELMASK& A) {
    Verdict v;
    v.exclude = &A.bHttpStatusExcl;
    if (!(tcpFlags & kTcpPsh)) {
        TRACE_IF(TRACE_FLOW, "PXrv:CompareAppLevel HTTPStatus missing PUSH status x%x", tcpFlags);
        return AppLevelVerdict::kNoMatch;
    }
    const char* name = nullptr;
    int code = 0;
    int status = -1;
    if (!ParseHttpLine(payload.data, payload.length, &name, &code, &status) ||
        code != kHttpResponseCode) {
        return AppLevelVerdict::kNoMatch;
    }
    v.found = OneInRange(static_cast<uint32_t>(status), A.sHttpStatus, SimpleRangeTest{});
    return v.Decide();
}

AppLevelVerdict DhcpVerdict(const Payload& payload, const APPLEVELMASK& A) {
    Verdict v;
    v.exclude = &A.bDhcpTypeExcl;
    int type = 0;
    if (!GetDhcpMessageType(payload.data, payload.length, &type)) return AppLevelVerdict::kNoMatch;
    v.found = OneInRange(static_cast<uint32_t>(type), A.sDhcpType);
    return v.Decide();
}

// A reply line whose status is in the list; another FTP line is "not found", an unreadable one
// never matches.
AppLevelVerdict FtpStatusVerdict(uint8_t tcpFlags, const Payload& payload, const APPLEVELMASK& A) {
    Verdict v;
    v.exclude = &A.bFtpStatusExcl;
    if (!(tcpFlags & kTcpPsh)) {
        TRACE_IF(TRACE_FLOW, "PXrv:CompareAppLevel (FTPStatus) Missing Push flag x%x", tcpFlags);
        return AppLevelVerdict::kNoMatch;
    }
    const char* name = nullptr;
    int code = 0;
    int status = -1;
    if (!ParseFtpLine(payload.data, payload.length, &name, &code, &status)) {
        return AppLevelVerdict::kNoMatch;
    }
    if (code != kFtpReplyCode) return v.Decide();
    v.found = OneInRange(static_cast<uint32_t>(status), A.sFtpStatus, SimpleRangeTest{});
    return v.Decide();
}

// Only the first enabled criterion among these is tested, and it alone decides; empty when none
// is enabled.
StepVerdict SingleCriterionVerdict(const uint8_t* frame, const FRAMEINFO& info,
                                   const Payload& payload, const APPLEVELMASK& A) {
    const uint8_t tcpFlags = TcpFlags(frame, info);
    if (A.bNtp) return NtpVerdict(info, A);
    if (A.bIpsec) return IpsecVerdict(info, A);
    if (A.bHttpMethod) return HttpMethodVerdict(tcpFlags, payload, A);
    if (A.bHttpStatus) return HttpStatusVerdict(tcpFlags, payload, A);
    if (A.bDhcpType) return DhcpVerdict(payload, A);
    if (A.bFtpStatus) return FtpStatusVerdict(tcpFlags, payload, A);
    return std::nullopt;
}

// ---- Criteria that read or feed the tracked sessions (FTP, PTP, DNS, SIP, RTP) ----
//
// They run in this order under the side's session lock, each on the shared Verdict: a step that
// tests a criterion but does not decide leaves its exclusion flag and finding for the next ones.

// One frame being compared against the session-tracked criteria of one set.
struct SessionCheck {
    const uint8_t* frame;
    const FRAMEINFO& info;
    const Payload payload;
    const APPLEVELMASK& A;
    SESSIONLISTS& side;  // the receiving side's sessions, whose lock the steps run under
    const int sideNumber;
    const int flow;
    const uint8_t tcpFlags;
    PARSECONTEXTS& contexts;
    Verdict v;
};

// FTP data (the command connection's lines announce data connections to track) and FTP
// commands. Never decides alone.
void FtpSessionStep(SessionCheck& c) REQUIRES(c.side.mtxSessions) {
    const APPLEVELMASK& A = c.A;
    Verdict& v = c.v;
    if (A.bFtpData) {
        v.exclude = &A.bFtpDataExcl;
        if (c.tcpFlags & kTcpPsh) {
            TrackFtpData(c.payload.data, c.payload.length, c.info.ulSrcAddr, c.side, c.flow);
        }
    }
    if (A.bFtpCommand) {
        v.exclude = &A.bFtpCommandExcl;
        const char* name = nullptr;
        int code = 0;
        int status = -1;
        if (!(c.tcpFlags & kTcpPsh)) {
            TRACE_IF(TRACE_FLOW, "PXrv:CompareAppLevel (FTPCmd) Missing Push flag x%x", c.tcpFlags);
            v.exclude = nullptr;
        } else if (!ParseFtpLine(c.payload.data, c.payload.length, &name, &code, &status)) {
            v.exclude = nullptr;
        } else if (OneInRange(static_cast<uint32_t>(code), A.sFtpCommand, SimpleRangeTest{})) {
            v.found = true;
        }
    }
}

// PTP message types, over Ethernet or on the PTP ports over IP. Decides whenever it is enabled.
StepVerdict PtpVerdict(const SessionCheck& c) {
    const APPLEVELMASK& A = c.A;
    const FRAMEINFO& info = c.info;
    if (!A.bPtp) return std::nullopt;
    int type = 255;
    bool read = false;
    if (!info.bIPv4) {
        read = info.usFrameLength > kEthernetHeaderBytes &&
               GetPtpMessageType(c.frame + kEthernetHeaderBytes,
                                 info.usFrameLength - kEthernetHeaderBytes, &type);
    } else if (info.usDstPort == kPtpEventPort || info.usSrcPort == kPtpGeneralPort) {
        read = GetPtpMessageType(c.payload.data, c.payload.length, &type);
    } else {
        return AppLevelVerdict::kNoMatch;
    }
    if (!read) {
        TRACE_IF(TRACE_FLOW, "PXrv:CompareAppLevel PTP required: failed");
        return AppLevelVerdict::kNoMatch;
    }
    return MatchIf(OneInRange(static_cast<uint32_t>(type), A.sPtp, SimpleRangeTest{}) !=
                   (A.bPtpExcl != 0));
}

// DNS operation and message type, on the DNS port. Decides when one of them is enabled.
StepVerdict DnsVerdict(SessionCheck& c) {
    const APPLEVELMASK& A = c.A;
    Verdict& v = c.v;
    if (c.info.usDstPort != kDnsPort && c.info.usSrcPort != kDnsPort) return std::nullopt;
    CriterionState dns[2];
    int tested = 0;
    int opcode = 0;
    int qr = 0;
    int rcode = 0;
    const bool header = GetDnsHeader(c.payload.data, c.payload.length, &opcode, &qr, &rcode);
    const uint8_t* const flagsOf[2] = {&A.bDnsOperationExcl, &A.bDnsTypeExcl};
    const RANGELIST* const lists[2] = {&A.sDnsOperation, &A.sDnsType};
    const bool enabled[2] = {A.bDnsOperation != 0, A.bDnsType != 0};
    const int values[2] = {opcode, qr};
    for (int k = 0; k < 2; ++k) {
        if (!enabled[k]) continue;
        ++tested;
        dns[k].state = 1;
        dns[k].excluded = *flagsOf[k];
        v.exclude = flagsOf[k];
        if (!header) {
            v.exclude = nullptr;
        } else if (OneInRange(static_cast<uint32_t>(values[k]), *lists[k], SimpleRangeTest{})) {
            dns[k].state = 2;
            v.found = true;
        }
    }
    if (tested == 2) {
        for (int k = 0; k < 2; ++k) {
            if ((dns[k].state == 2 && dns[k].excluded) || (dns[k].state == 1 && !dns[k].excluded)) {
                TRACE_IF(TRACE_MASK, "%s",
                         k == 0 ? "PXrv:CompareAppLevel DNSOp mismatches"
                                : "PXrv:CompareAppLevel DNSMsg mismatches");
                return AppLevelVerdict::kNoMatch;
            }
        }
        return AppLevelVerdict::kMatch;
    }
    if (tested == 1) return v.Decide();
    return std::nullopt;
}

// SIP criteria: 0 status, 1 request, 2 From, 3 To. One criterion alone decides; several must all
// agree with their flags, and then settle the result for the RTP step to leave or overrule.
StepVerdict SipVerdict(SessionCheck& c) REQUIRES(c.side.mtxSessions) {
    const APPLEVELMASK& A = c.A;
    Verdict& v = c.v;
    SIPPARSECTX& ctx = c.contexts.sSip;
    ResetParseContext(ctx, &c.side, c.flow);
    CriterionState sip[4];
    int tested = 0;
    SIPLINE line;
    if (A.bSipStatus || A.bSipRequest) {
        const bool both = A.bSipStatus && A.bSipRequest;
        if (A.bSipStatus) sip[0] = {1, A.bSipStatusExcl};
        if (A.bSipRequest) sip[1] = {1, A.bSipRequestExcl};
        tested += both ? 2 : 1;
        v.exclude = A.bSipStatus ? &A.bSipStatusExcl : &A.bSipRequestExcl;
        if (both) ctx.nCodec = -1;
        ParseInto(c.payload, ctx, c.side, &line);
        if (both && ctx.nCodec != -1) anMosCodec[c.flow][c.sideNumber] = ctx.nCodec;
        const bool response = line.nCode == kSipResponseCode;
        if (A.bSipStatus && response &&
            OneInRange(static_cast<uint32_t>(line.nStatus), A.sSipStatus, SimpleRangeTest{})) {
            sip[0].state = 2;
            v.found = true;
            if (both && OneInRange(static_cast<uint32_t>(line.nCSeqCode), A.sSipRequest,
                                   SimpleRangeTest{})) {
                sip[1].state = 2;
            }
        } else if (!A.bSipStatus && !response &&
                   OneInRange(static_cast<uint32_t>(line.nCode), A.sSipRequest,
                              SimpleRangeTest{})) {
            sip[1].state = 2;
            v.found = true;
        }
    }
    const TextCriterion texts[2] = {
        {A.bSipFrom, &A.bSipFromNot, A.nSipFromOperator, A.acSipFrom, true, &ctx},
        {A.bSipTo, &A.bSipToNot, A.nSipToOperator, A.acSipTo, false, &ctx}};
    for (int k = 0; k < 2; ++k) {
        const TextCriterion& t = texts[k];
        if (!t.enabled) continue;
        ++tested;
        sip[2 + k] = {1, *t.excluded};
        v.exclude = t.excluded;
        if (ParseInto(c.payload, *t.ctx, c.side, &line)) {
            v.found = t.Matches(line);
            if (v.found) sip[2 + k].state = 2;
        }
    }
    if (tested == 1) return v.Decide();
    if (tested >= 2) {
        if (!CombineStates(sip, 4, "SIP")) return AppLevelVerdict::kNoMatch;
        v.result = AppLevelVerdict::kMatch;
        v.exclude = nullptr;
    }
    return std::nullopt;
}

// RTP criteria: 0 From, 1 To, 2 any. They only learn the calls (and the DTX payload) of the SIP
// messages they read: a frame that tests one is never matched by it (the call's RTP frames are,
// through IPv4Content).
StepVerdict RtpVerdict(SessionCheck& c) REQUIRES(c.side.mtxSessions);

// The session-tracked criteria in their order, under the side's session lock.
AppLevelVerdict SessionVerdict(SessionCheck& check) REQUIRES(check.side.mtxSessions) {
    FtpSessionStep(check);
    if (const StepVerdict ptp = PtpVerdict(check)) return *ptp;
    if (const StepVerdict dns = DnsVerdict(check)) return *dns;
    if (const StepVerdict sip = SipVerdict(check)) return *sip;
    if (const StepVerdict rtp = RtpVerdict(check)) return *rtp;
    return check.v.Decide();
}

StepVerdict RtpVerdict(SessionCheck& c) REQUIRES(c.side.mtxSessions) {
    const APPLEVELMASK& A = c.A;
    Verdict& v = c.v;
    PARSECONTEXTS& contexts = c.contexts;
    ResetParseContext(contexts.sRtpFrom, &c.side, c.flow);
    ResetParseContext(contexts.sRtpTo, &c.side, c.flow);
    CriterionState rtp[3];
    int tested = 0;
    SIPLINE line;
    const TextCriterion texts[2] = {
        {A.bRtpFrom, &A.bRtpFromNot, A.nRtpFromOperator, A.acRtpFrom, true, &contexts.sRtpFrom},
        {A.bRtpTo, &A.bRtpToNot, A.nRtpToOperator, A.acRtpTo, false, &contexts.sRtpTo}};
    for (int k = 0; k < 2; ++k) {
        const TextCriterion& t = texts[k];
        if (!t.enabled) continue;
        ++tested;
        rtp[k] = {1, *t.excluded};
        v.exclude = t.excluded;
        if (ParseInto(c.payload, *t.ctx, c.side, &line)) {
            CopyDtxPayload(*t.ctx, c.sideNumber, c.flow);
            v.found = t.Matches(line);
            if (v.found) rtp[k].state = 2;
        }
    }
    if (A.bRtpAny) {
        ++tested;
        rtp[2] = {1, 0};
        v.exclude = &kNeverExcluded;
        if (ParseInto(c.payload, contexts.sRtpFrom, c.side, &line)) {
            CopyDtxPayload(contexts.sRtpFrom, c.sideNumber, c.flow);
            rtp[2].state = 2;
            v.found = true;
        }
    }
    if (tested == 0) return std::nullopt;
    if (CombineStates(rtp, 3, "nRTP")) AdoptParsedCalls(c.side, c.flow, A);
    return AppLevelVerdict::kNoMatch;
}

}  // namespace

bool OneInRange(uint32_t value, const RANGELIST& list, SimpleRangeTest) {
    if (list.bOpenValue) return false;
    for (int k = 0; k < kRangeItems; ++k) {
        const RANGEITEM& item = list.asRange[k];
        if (item.lFrom == -1) break;
        if (static_cast<uint32_t>(item.lFrom) <= value &&
            value <= static_cast<uint32_t>(item.lTo)) {
            return true;
        }
    }
    return false;
}

bool IsAppLevelRequired(const APPLEVELMASK& A) {
    return A.bNtp || A.bIpsec || A.bHttpMethod || A.bHttpStatus || A.bFtpData || A.bFtpCommand ||
           A.bFtpStatus || A.bDnsOperation || A.bDnsType || A.bDhcpType || A.bVideoType ||
           A.bAudioType || A.bDtmf || A.bRtpFrom || A.bRtpTo || A.bSipFrom || A.bSipTo ||
           A.bSipRequest || A.bSipStatus || A.bPtp;
}

bool IsRtpPayloadRequired(const DATAINTERFACE& side, int flow, int set, const FRAMEINFO&) {
    if (!IsValidFlow(flow) || set < 0 || set >= kParamSets) return false;
    return side.asFlowContext[flow].Current().abRtpPayload[set] != 0 ||
           OtherOf(side).asFlowContext[flow].Current().abRtpPayload[set] != 0;
}

int LearnedDtxPayloadType(const DATAINTERFACE& side, int flow) {
    if (!IsValidFlow(flow)) return 0;
    return asDtxState[flow][SideOf(side)].cPayloadType;
}

AppLevelVerdict CompareAppLevel(const uint8_t* frame, const FRAMEINFO& info, const APPLEVELMASK& A,
                                DATAINTERFACE& side, int flow) {
    const int sideNumber = SideOf(side);
    if (!IsAppLevelRequired(A)) {
        TRACE_IF(TRACE_MASK, "PXrv:CompareAppLevel (Intf %d #%d) APP LEVEL IS NOT REQUIRED",
                 sideNumber, flow);
        return AppLevelVerdict::kNotRequired;
    }
    if (!IsValidFlow(flow) || frame == nullptr) return AppLevelVerdict::kNoMatch;
    const Payload payload = AppPayload(frame, info);
    if (const StepVerdict single = SingleCriterionVerdict(frame, info, payload, A)) {
        return *single;
    }

    // A call (or dialog) that a message of this frame ended is ended on the other side too, once
    // this side's lock is released (no thread holds both sides' session locks).
    char released[kCallIdSize] = {};
    uint32_t releasedDialog = 0;
    AppLevelVerdict verdict;
    {
        PARSECONTEXTS& contexts = SessionParseContexts();
        SessionCheck check{frame,          info,       payload, A,
                           side.sSessions, sideNumber, flow,    TcpFlags(frame, info),
                           contexts,       Verdict{}};
        host::MutexLock lock(check.side.mtxSessions);
        // Whatever a parse leaves in a context is freed when this block ends.
        struct ContextsReset {
            PARSECONTEXTS& c;
            SESSIONLISTS* side;
            int flow;
            char* released;
            uint32_t* releasedDialog;
            ~ContextsReset() {
                for (SIPPARSECTX* ctx : {&c.sSip, &c.sRtpFrom, &c.sRtpTo}) {
                    if (ctx->szReleasedCallID[0] != '\0') {
                        std::memcpy(released, ctx->szReleasedCallID, kCallIdSize);
                        *releasedDialog = ctx->ulReleasedDialog;
                    }
                    ResetParseContext(*ctx, side, flow);
                }
            }
        } reset{contexts, &side.sSessions, flow, released, &releasedDialog};
        verdict = SessionVerdict(check);
    }
    if (released[0] != '\0') {
        ReleaseSipCallOnSide(OtherOf(side).sSessions, flow, released, releasedDialog);
    }
    return verdict;
}

namespace {

bool FindStream(DATAINTERFACE& side, int flow, const Payload& rtp, const FRAMEINFO& info,
                bool events, int* value) {
    SESSIONLISTS& d = side.sSessions;
    host::MutexLock lock(d.mtxSessions);
    return FindRtpStream(d.apSipCall[flow], rtp.data, rtp.length, info, events, value);
}

bool InPayloadMap(DATAINTERFACE& side, int flow, int type) {
    SESSIONLISTS& d = side.sSessions;
    host::MutexLock lock(d.mtxSessions);
    return OneInRange(type, d.apSipCall[flow]);
}

}  // namespace

bool IPv4Content(DATAINTERFACE& side, int flow, const APPLEVELMASK& set, int setIndex,
                 const FRAMEINFO& info, const uint8_t* frame, int* payloadType) {
    if (!IsValidFlow(flow) || setIndex < 0 || setIndex >= kParamSets || frame == nullptr) {
        return false;
    }
    DATAINTERFACE& other = OtherOf(side);
    const APPLEVELMASK& otherSet = other.asFlowContext[flow].Current().asAppLevel[setIndex];
    const Payload payload = AppPayload(frame, info);

    if (info.bProtocol == kIpProtocolTcp) {
        if (!set.bFtpData && !otherSet.bFtpData) return false;
        // The announcement was seen on one side (PORT from the client, 227 from the server);
        // the data connection's frames cross both: each side's list is looked at in turn.
        for (SESSIONLISTS* d : {&side.sSessions, &other.sSessions}) {
            host::MutexLock lock(d->mtxSessions);
            IPPORTENTRY* entry = FindFtpData(info, d->apFtpData[flow]);
            if (entry == nullptr) continue;
            if (TcpFlags(frame, info) & (kTcpFin | kTcpRst)) {
                ReleaseFTPDataConnection(&d->apFtpData[flow], entry, *d, flow);
            }
            return true;
        }
        return false;
    }
    if (info.bProtocol != kIpProtocolUdp) return false;
    const bool payloadCriteria = IsRtpPayloadRequired(side, flow, setIndex, info);
    const bool rtpRelevant =
        payloadCriteria || set.bRtpTo || set.bRtpFrom || otherSet.bRtpTo || otherSet.bRtpFrom;
    if (!rtpRelevant) return false;
    int type = 0;
    if (!payloadCriteria) {
        if (!FindStream(side, flow, payload, info, false, &type)) return false;
        if (payloadType != nullptr) *payloadType = type;
        return true;
    }

    Verdict v;
    auto mediaCriterion = [&](uint8_t APPLEVELMASK::*enabled) -> const APPLEVELMASK* {
        if (set.*enabled) return &set;
        if (otherSet.*enabled) return &otherSet;
        return nullptr;
    };
    auto testMedia = [&](const uint8_t* excluded, const RANGELIST& list, bool otherMap) {
        v.exclude = excluded;
        if (!FindStream(side, flow, payload, info, false, &type) &&
            !FindStream(other, flow, payload, info, false, &type)) {
            v.exclude = nullptr;
            return;
        }
        if (OneInRange(static_cast<uint32_t>(type), list, SimpleRangeTest{}) ||
            InPayloadMap(side, flow, type) || (otherMap && InPayloadMap(other, flow, type))) {
            v.found = true;
            if (payloadType != nullptr) *payloadType = type;
        }
    };
    if (const APPLEVELMASK* audio = mediaCriterion(&APPLEVELMASK::bAudioType)) {
        testMedia(&audio->bAudioTypeExcl, audio->sAudioType, true);
    }
    if (const APPLEVELMASK* video = mediaCriterion(&APPLEVELMASK::bVideoType)) {
        testMedia(&video->bVideoTypeExcl, video->sVideoType, false);
    }
    if (const APPLEVELMASK* dtmf = mediaCriterion(&APPLEVELMASK::bDtmf)) {
        v.exclude = &dtmf->bDtmfExcl;
        int event = 0;
        if (!FindStream(side, flow, payload, info, true, &event)) return false;
        if (OneInRange(static_cast<uint32_t>(event), dtmf->sDtmf, SimpleRangeTest{}))
            v.found = true;
    }
    if (v.exclude == nullptr) return false;
    return v.found != (*v.exclude != 0);
}

bool CompareAppLevelV6(const uint8_t* frame, const IPV6INFO& info, const APPLEVELMASK& set,
                       DATAINTERFACE& side, int flow) {
    if (!IsAppLevelRequired(set)) return true;
    if (frame == nullptr || !info.bPortsComplete) return false;
    // The same criteria on the IPv6 payload. Sessions are tracked for IPv4 only: the FTP data
    // connections and RTP streams an IPv6 exchange announces are not recorded for IPv6 frames.
    FRAMEINFO v4{};
    v4.bIPv4 = 1;  // an IP payload: PTP is read at the payload, not after the Ethernet header
    v4.bProtocol = info.bNextHeader;
    v4.usSrcPort = info.usSrcPort;
    v4.usDstPort = info.usDstPort;
    v4.usTransportOffset = info.usTransportOffset;
    v4.usFrameLength = static_cast<uint16_t>(info.usTransportOffset + info.usDataLength);
    uint32_t data = info.usTransportOffset;
    if (info.bNextHeader == kIpProtocolTcp && data + 13u <= v4.usFrameLength) {
        data += (frame[data + 12] >> 4) * 4u;
    } else if (info.bNextHeader == kIpProtocolUdp) {
        data += 8;
    }
    v4.usDataOffset = static_cast<uint16_t>(std::min<uint32_t>(data, v4.usFrameLength));
    v4.usDataLength = static_cast<uint16_t>(v4.usFrameLength - v4.usDataOffset);
    return CompareAppLevel(frame, v4, set, side, flow) != AppLevelVerdict::kNoMatch;
}
