#include "engine/SessionTracking.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/FlowTrace.h"
#include "engine/LossDecision.h"
#include "engine/ProtocolReaders.h"
#include "engine/TextScanner.h"
#include "host/Mutex.h"
#include "platform/Trace.h"

const SIPMETHOD asSipMethod[16] = {
    {"INVITE", 5},  {"ACK", 1},  {"REGISTER", 11},  {"OPTIONS", 8},
    {"CANCEL", 3},  {"BYE", 2},  {"PRACK", 9},      {"NOTIFY", 7},
    {"REFER", 10},  {"INFO", 4}, {"SUBSCRIBE", 12}, {"UPDATE", 13},
    {"MESSAGE", 6}, {"SIP", 15}, {"RTSP", 16},      {nullptr, kSipNoCode},
};

const RTPMAPENTRY asRtpStaticPayload[19] = {
    {0, "PCMU", 8000, 20},
    {3, "GSM", 8000, 20},
    {4, "G723", 8000, 30},
    {5, "DVI4", 8000, 20},
    {6, "DVI4", 16000, 20},
    {7, "LPC", 8000, 20},
    {8, "PCMA", 8000, 20},
    {9, "G722", 8000, 20},
    {10, "L16", 44100, 20},
    {11, "L16", 44100, 20},
    {12, "QCELP", 8000, 20},
    {13, "CN", 8000, 20},
    {14, "MPA", 90000, 20},
    {15, "G728", 8000, 20},
    {16, "DVI4", 11025, 20},
    {17, "DVI4", 22050, 20},
    {18, "G729", 8000, 20},
    {33, "MP2T", 90000, 20},
    {static_cast<int8_t>(0xFF), "", 0, 0},
};

namespace {

constexpr int kTextValue = 128;  // From, To, Content-Type and client address values: 127 characters
constexpr int kMaxPayloadNumbers = 20;  // read from an "m=" line

int SideOf(const SESSIONLISTS* side) {
    return side == &asDataInterface[1].sSessions ? 1 : 0;
}

// Whether `text` (length `length`) begins with `keyword`, compared without regard to case.
bool StartsWithNoCase(const char* text, int length, const char* keyword) {
    int n = static_cast<int>(std::strlen(keyword));
    return length >= n && strncasecmp(text, keyword, static_cast<size_t>(n)) == 0;
}

// Position of `needle` in text[0, length), or -1. Case-sensitive unless `noCase`.
int FindText(const char* text, int length, const char* needle, bool noCase = false) {
    int n = static_cast<int>(std::strlen(needle));
    for (int i = 0; i + n <= length; ++i) {
        if ((noCase ? strncasecmp(text + i, needle, static_cast<size_t>(n))
                    : std::memcmp(text + i, needle, static_cast<size_t>(n))) == 0) {
            return i;
        }
    }
    return -1;
}

// Copies at most `capacity` - 1 characters of text[0, length) and a NUL.
void CopyBounded(char* out, size_t capacity, const char* text, int length) {
    size_t n = std::min(static_cast<size_t>(std::max(length, 0)), capacity - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The tag parameter of a From or To header line (";tag=" without regard to case) into `out`, at
// most kTagSize - 1 characters; empty when the line has none.
void ReadTag(const char* line, int size, char* out) {
    out[0] = '\0';
    int at = -1;
    for (int i = 0; i + 5 <= size; ++i) {
        if (strncasecmp(line + i, ";tag=", 5) == 0) {
            at = i + 5;
            break;
        }
    }
    if (at < 0) return;
    int end = at;
    while (end < size && line[end] != ';' && line[end] != ',' && line[end] != '>' &&
           line[end] != ' ' && line[end] != '\t' && line[end] != '\r') {
        ++end;
    }
    CopyBounded(out, kTagSize, line + at, end - at);
}

// The length of a Call-ID without the blanks (spaces, tabs) that end it.
size_t CallIdLength(const char* callId) {
    size_t n = strnlen(callId, kCallIdSize);
    while (n > 0 && (callId[n - 1] == ' ' || callId[n - 1] == '\t')) --n;
    return n;
}

// A decimal number of 1 to `maxDigits` digits filling text[0, length); false otherwise.
bool ReadNumber(const char* text, int length, int maxDigits, long* value) {
    if (length < 1 || length > maxDigits) return false;
    long v = 0;
    for (int i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

void TraceEvent(const SESSIONLISTS& side, int flow, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void TraceEvent(const SESSIONLISTS& side, int flow, const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    AddTextEvent(SideOf(&side), text, flow);
    TRACE_IF(TRACE_FLOW, "%s", text);
}

void FreeEntryList(IPPORTENTRY* entry) {
    while (entry != nullptr) {
        IPPORTENTRY* next = entry->pNext;
        SipFree(entry);
        entry = next;
    }
}

// Keeps a list at most `limit` long by freeing its oldest (last) records.
template <typename Record>
void TrimList(Record* head, int limit) {
    int count = 1;
    for (Record* r = head; r != nullptr; r = r->pNext, ++count) {
        if (count == limit) {
            Record* oldest = r->pNext;
            r->pNext = nullptr;
            while (oldest != nullptr) {
                Record* next = oldest->pNext;
                SipFree(oldest);
                oldest = next;
            }
            return;
        }
    }
}

void PushEntry(IPPORTENTRY** head, IPPORTENTRY* entry, int limit) {
    entry->pNext = *head;
    *head = entry;
    TrimList(entry, limit);
}

IPPORTENTRY* NewEntry() {
    return static_cast<IPPORTENTRY*>(SipAlloc(sizeof(IPPORTENTRY)));
}

}  // namespace

// ---- Allocation ------------------------------------------------------------------------------

void* SipAlloc(size_t size) {
    void* memory = ::operator new(size, std::nothrow);
    if (memory == nullptr) {
        TRACE_IF(TRACE_GENERAL, "SIP:Failed to allocate %d bytes", static_cast<int>(size));
        return nullptr;
    }
    std::memset(memory, 0, size);
    return memory;
}

void SipFree(IPPORTENTRY* entry) {
    ::operator delete(entry);
}

void SipFree(SIPCALL* call) {
    if (call == nullptr) return;
    FreeEntryList(call->pRtpList);
    FreeEntryList(call->pRtcpList);
    ::operator delete(call->pRtpIndex);
    ::operator delete(call);
}

namespace {

uint32_t IndexSlot(uint32_t address, uint16_t port) {
    uint32_t key = address * 0x9E3779B1u ^ (uint32_t{port} * 0x85EBCA6Bu);
    return (key ^ key >> 15) % kRtpIndexSlots;
}

// An RTP entry of a call and its position in the call's list (0 = newest).
struct RtpMatch {
    const IPPORTENTRY* pEntry = nullptr;
    int32_t nOrder = 0;
};

// The entry of the call for (address, port): through the index when the call has one.
RtpMatch FindRtpEntry(const SIPCALL* call, uint32_t address, uint16_t port) {
    if (call->pRtpIndex == nullptr) {
        int32_t order = 0;
        for (const IPPORTENTRY* e = call->pRtpList; e != nullptr; e = e->pNext, ++order) {
            if (e->ulAddress == address && e->usPort == port) return {e, order};
        }
        return {};
    }
    for (uint32_t k = IndexSlot(address, port), probes = 0; probes < kRtpIndexSlots;
         k = (k + 1) % kRtpIndexSlots, ++probes) {
        const RTPINDEXSLOT& slot = call->pRtpIndex->asSlot[k];
        if (slot.pEntry == nullptr) return {};
        if (slot.pEntry->ulAddress == address && slot.pEntry->usPort == port)
            return {slot.pEntry, slot.nOrder};
    }
    return {};
}

}  // namespace

void ReindexSipCall(SIPCALL* call) {
    if (call->pRtpIndex == nullptr) {
        call->pRtpIndex = static_cast<RTPINDEX*>(SipAlloc(sizeof(RTPINDEX)));
        if (call->pRtpIndex == nullptr) return;  // the probe walks the list instead
    } else {
        std::memset(call->pRtpIndex, 0, sizeof(RTPINDEX));
    }
    // Newest first, like the list: the first entry of a key is the one a walk would find.
    int32_t order = 0;
    for (IPPORTENTRY* e = call->pRtpList; e != nullptr; e = e->pNext, ++order) {
        for (uint32_t k = IndexSlot(e->ulAddress, e->usPort);; k = (k + 1) % kRtpIndexSlots) {
            RTPINDEXSLOT& slot = call->pRtpIndex->asSlot[k];
            if (slot.pEntry == nullptr) {
                slot = {e, order};
                break;
            }
            if (slot.pEntry->ulAddress == e->ulAddress && slot.pEntry->usPort == e->usPort) break;
        }
    }
}

PARSECONTEXTS& SessionParseContexts() {
    thread_local PARSECONTEXTS contexts{};
    return contexts;
}

void ResetParseContext(SIPPARSECTX& ctx, SESSIONLISTS* side, int flow) {
    FreeEntryList(ctx.sCall.pRtpList);
    FreeEntryList(ctx.sCall.pRtcpList);
    ctx.sCall.pRtpList = ctx.sCall.pRtcpList = nullptr;
    // Most frames (RTP, or anything but a SIP message) leave a context as they found it: the
    // fields a parse writes are tested first, so that such frames skip clearing the whole record.
    const bool clean = ctx.sCall.szCallID[0] == '\0' && ctx.nCodec == 0 && !ctx.bListed &&
                       !ctx.bRtsp && ctx.nRtpMapCount == 0 && ctx.sSavedMap.cPayloadType == 0 &&
                       ctx.sSavedMap.nPeriod == 0 && ctx.szReleasedCallID[0] == '\0' &&
                       ctx.sCall.nDialogs == 0;
    if (clean) {
        ctx.pSessions = side;
        ctx.nFlow = flow;
        return;
    }
    std::memset(&ctx, 0, sizeof ctx);
    ctx.pSessions = side;
    ctx.nFlow = flow;
}

void ContextParsesFor(const SIPPARSECTX& ctx, const SESSIONLISTS& side) {
    if (ctx.pSessions != &side) std::abort();
}

void ClearTrackedSessions(int side, int flow) {
    for (int s = 0; s < kSideCount; ++s) {
        if (side >= 0 && side != s) continue;
        SESSIONLISTS& d = asDataInterface[s].sSessions;
        host::MutexLock lock(d.mtxSessions);
        for (int f = 0; f < NB_FLOW; ++f) {
            if (flow >= 0 && flow != f) continue;
            while (SIPCALL* call = d.apSipCall[f]) {
                d.apSipCall[f] = call->pNext;
                SipFree(call);
            }
            FreeEntryList(d.apFtpData[f]);
            d.apFtpData[f] = nullptr;
        }
    }
}

// ---- FTP data connections --------------------------------------------------------------------

bool ParsePortArgument(const char* text, int length, char separator, uint8_t address[4],
                       uint16_t* port) {
    int separators = 0;
    for (int i = 0; i < length; ++i) separators += text[i] == separator;
    if (separators < 4) return false;
    int pos = 0;
    for (int group = 0; group < 4; ++group) {
        int digits = 0;
        int value = 0;
        while (pos < length && text[pos] >= '0' && text[pos] <= '9') {
            if (++digits > 3) return false;
            value = (value * 10 + (text[pos] - '0')) % 256;
            ++pos;
        }
        if (digits == 0 || pos >= length || text[pos] != separator) return false;
        address[group] = static_cast<uint8_t>(value);
        ++pos;
    }
    long p1 = 0;
    long p2 = 0;
    int comma = pos;
    while (comma < length && text[comma] != separator) ++comma;
    int end = comma + 1;
    while (end < length && text[end] >= '0' && text[end] <= '9') ++end;
    if (!ReadNumber(text + pos, comma - pos, 3, &p1) ||
        !ReadNumber(text + comma + 1, end - comma - 1, 3, &p2) || p1 > 255 || p2 > 255) {
        return false;
    }
    *port = static_cast<uint16_t>(p1 * 256 + p2);
    return true;
}

void ParseExtendedAddress(const char* text, int length, IPPORTENTRY* entry) {
    IPPORTENTRY* next = entry->pNext;
    std::memset(entry, 0, sizeof *entry);
    entry->pNext = next;
    if (length < 1) return;
    const char delimiter = text[0];
    int marks[5];
    int count = 0;
    for (int i = 0; i < length && count < 5; ++i) {
        if (text[i] == delimiter) marks[count++] = i;
    }
    auto field = [&](int k, int maxLength, std::string_view* out) {
        if (k + 1 >= count) return false;
        int size = marks[k + 1] - marks[k] - 1;
        if (size < 0 || size > maxLength) return false;
        *out = std::string_view(text + marks[k] + 1, static_cast<size_t>(size));
        return true;
    };
    auto readPort = [&](int k) {
        std::string_view digits;
        long value = 0;
        if (field(k, 5, &digits) &&
            ReadNumber(digits.data(), static_cast<int>(digits.size()), 5, &value) &&
            value <= 65535) {
            entry->usPort = htons(static_cast<uint16_t>(value));
        }
    };
    std::string_view protocol;
    if (count >= 3 && marks[0] == 0 && marks[1] == 1 && marks[2] == 2) {
        readPort(2);  // |||port|
        return;
    }
    if (!field(0, 1, &protocol)) return;
    std::string_view address;
    if (protocol == "1") {
        if (!field(1, 15, &address)) return;
        uint8_t bytes[4] = {};
        int group = 0;
        int digits = 0;
        int value = 0;
        for (char c : address) {
            if (c == '.') {
                if (digits == 0 || group >= 3) return;
                bytes[group++] = static_cast<uint8_t>(value);
                digits = value = 0;
            } else if (c >= '0' && c <= '9' && digits < 3) {
                value = value * 10 + (c - '0');
                ++digits;
            } else {
                return;
            }
        }
        if (digits == 0 || value > 255) return;
        bytes[group] = static_cast<uint8_t>(value);
        std::memcpy(&entry->ulAddress, bytes, 4);
        entry->lReserved = -1;
        entry->nIPVersion = 4;
        readPort(2);
    } else if (protocol == "2") {
        if (!field(1, 43, &address)) return;
        ReadIPv6Address(address, entry->abIPv6);
        entry->nIPVersion = 6;
        readPort(2);
    }
}

void TrackFtpData(const uint8_t* payload, uint32_t length, uint32_t replySource, SESSIONLISTS& side,
                  int flow) {
    const char* name = nullptr;
    int code = 0;
    int status = -1;
    if (!ParseFtpLine(payload, length, &name, &code, &status)) return;
    const char* text = reinterpret_cast<const char*>(payload);
    const int size = static_cast<int>(std::min<uint32_t>(length, 65535));
    const bool port = name != nullptr && std::strcmp(name, "PORT") == 0;
    const bool eprt = name != nullptr && std::strcmp(name, "EPRT") == 0;
    const bool reply = code == kFtpReplyCode && (status == 227 || status == 229);
    if (!port && !eprt && !reply) return;

    int start = 0;
    int stop = -1;
    if (reply) {
        int open = FindText(text, size, "(");
        int close = open < 0 ? -1 : FindText(text + open, size - open, ")");
        if (open >= 0 && close >= 0) {
            start = open + 1;
            stop = open + close;
        }
    } else {
        start = static_cast<int>(std::strlen(name)) + 1;
        int cr = start <= size ? FindText(text + start, size - start, "\r") : -1;
        if (cr >= 0) stop = start + cr;
    }
    const bool version4 = port || (reply && status == 227);
    uint8_t address[4] = {};
    uint16_t portNumber = 0;
    if (stop < start ||
        (version4 && !ParsePortArgument(text + start, stop - start, ',', address, &portNumber))) {
        TRACE_IF(TRACE_GENERAL,
                 "PXrv:CompareAppLevel (FTPData) BAD LINE FORMAT (Code %d Status %d)", code,
                 status);
        return;
    }
    IPPORTENTRY* entry = NewEntry();
    if (entry == nullptr) {
        TRACE_IF(TRACE_GENERAL,
                 "PXrv:CompareAppLevel (FTPData) MEM ALLOCATION FAILED (Code %d Status %d)", code,
                 status);
        return;
    }
    if (version4) {
        std::memcpy(&entry->ulAddress, address, 4);
        entry->usPort = htons(portNumber);
        entry->nIPVersion = 4;
        if (reply) entry->lReserved = -1;
    } else {
        ParseExtendedAddress(text + start, stop - start, entry);
        // A 229 reply names no address: the data connection goes to the reply's sender. An EPRT
        // of family 1 carries its IPv4 address; family 2, or a reply over IPv6, stays version 6.
        if (entry->nIPVersion == 0 && reply && replySource != 0) {
            entry->ulAddress = replySource;
            entry->lReserved = -1;
            entry->nIPVersion = 4;
        } else if (entry->nIPVersion != 4) {
            entry->nIPVersion = 6;
        }
    }
    if (entry->nIPVersion == 4) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&entry->ulAddress);
        TraceEvent(side, flow, "Found FTP Data %d.%d.%d.%d/%d", a[0], a[1], a[2], a[3],
                   ntohs(entry->usPort));
    } else {
        TraceEvent(side, flow, "Found FTP Data IPv6 port %d", ntohs(entry->usPort));
    }
    PushEntry(&side.apFtpData[flow], entry, kMaxFtpDataEntries);
}

IPPORTENTRY* FindFtpData(const FRAMEINFO& info, IPPORTENTRY* list) {
    if (info.bProtocol != 6) return nullptr;
    for (IPPORTENTRY* e = list; e != nullptr; e = e->pNext) {
        if (e->nIPVersion != 4) continue;
        if ((e->ulAddress == info.ulSrcAddr && e->usPort == htons(info.usSrcPort)) ||
            (e->ulAddress == info.ulDstAddr && e->usPort == htons(info.usDstPort))) {
            return e;
        }
    }
    return nullptr;
}

void ReleaseFTPDataConnection(IPPORTENTRY** head, IPPORTENTRY* entry, SESSIONLISTS& side,
                              int flow) {
    for (IPPORTENTRY** link = head; *link != nullptr; link = &(*link)->pNext) {
        if (*link != entry) continue;
        *link = entry->pNext;
        if (entry->nIPVersion == 4) {
            const uint8_t* a = reinterpret_cast<const uint8_t*>(&entry->ulAddress);
            TraceEvent(side, flow, "Release FTP Data %d.%d.%d.%d/%d", a[0], a[1], a[2], a[3],
                       ntohs(entry->usPort));
        } else {
            TraceEvent(side, flow, "Release FTP Data IPv6 port %d", ntohs(entry->usPort));
        }
        SipFree(entry);
        return;
    }
    TRACE_IF(TRACE_GENERAL, "ReleaseFTPDataConnection: FTPData ctxt not found");
}

// ---- SIP calls -------------------------------------------------------------------------------

uint32_t DialogKey(const char* fromTag, const char* toTag) {
    if (fromTag == nullptr || toTag == nullptr || fromTag[0] == '\0' || toTag[0] == '\0') return 0;
    // FNV-1a over the two tags in a fixed order, so that either direction gives one key.
    const bool inOrder = std::strncmp(fromTag, toTag, kTagSize) <= 0;
    uint32_t key = 2166136261u;
    for (const char* tag : {inOrder ? fromTag : toTag, inOrder ? toTag : fromTag}) {
        for (size_t i = 0; i < kTagSize && tag[i] != '\0'; ++i) {
            key = (key ^ static_cast<uint8_t>(tag[i])) * 16777619u;
        }
        key = (key ^ 0xFFu) * 16777619u;  // no tag byte: the two tags stay apart
    }
    return key == 0 ? 1 : key;
}

namespace {

// Adds a confirmed dialog to the call unless it is there; when full, the oldest is forgotten.
void AddDialog(SIPCALL* call, uint32_t dialog) {
    if (call == nullptr || dialog == 0) return;
    for (int k = 0; k < call->nDialogs; ++k) {
        if (call->aulDialog[k] == dialog) return;
    }
    if (call->nDialogs == kMaxDialogsPerCall) {
        std::memmove(call->aulDialog, call->aulDialog + 1,
                     sizeof call->aulDialog[0] * (kMaxDialogsPerCall - 1));
        --call->nDialogs;
    }
    call->aulDialog[call->nDialogs++] = dialog;
}

// Removes the dialog from the call's confirmed ones; false when the call did not hold it.
bool RemoveDialog(SIPCALL* call, uint32_t dialog) {
    for (int k = 0; k < call->nDialogs; ++k) {
        if (call->aulDialog[k] != dialog) continue;
        std::memmove(call->aulDialog + k, call->aulDialog + k + 1,
                     sizeof call->aulDialog[0] * static_cast<size_t>(call->nDialogs - k - 1));
        --call->nDialogs;
        return true;
    }
    return false;
}

// Frees the entries of the list that the dialog announced; the number freed.
int FreeDialogEntries(IPPORTENTRY** head, uint32_t dialog) {
    int freed = 0;
    for (IPPORTENTRY** link = head; *link != nullptr;) {
        IPPORTENTRY* e = *link;
        if (e->ulDialog == dialog) {
            *link = e->pNext;
            SipFree(e);
            ++freed;
        } else {
            link = &e->pNext;
        }
    }
    return freed;
}

}  // namespace

SIPCALL* FindSipCall(const char* callId, SIPCALL* list) {
    if (callId == nullptr || callId[0] == '\0') return nullptr;
    // The whole Call-ID: a call is never taken for another whose identifier begins like it. A
    // blank after it (some agents send "Call-ID: x " in one message and not in the next) is no
    // part of it.
    const size_t length = CallIdLength(callId);
    for (SIPCALL* call = list; call != nullptr; call = call->pNext) {
        if (CallIdLength(call->szCallID) == length &&
            strncasecmp(call->szCallID, callId, length) == 0) {
            return call;
        }
    }
    return nullptr;
}

IPPORTENTRY* FindIpPort(SIPCALL* call, uint32_t address, uint16_t port, int which) {
    if (call == nullptr) return nullptr;
    for (IPPORTENTRY* e = which == 0 ? call->pRtpList : call->pRtcpList; e != nullptr;
         e = e->pNext) {
        if (e->ulAddress == address && e->usPort == port) return e;
    }
    return nullptr;
}

namespace {

// Ends the dialog of the call of that Call-ID on a side (see the header's "Calls and forks"):
// its streams, and the whole call when no other confirmed dialog is left or `dialog` is 0.
void ReleaseFromList(SESSIONLISTS& side, int flow, const char* callId, uint32_t dialog)
    REQUIRES(side.mtxSessions) {
    SIPCALL** head = &side.apSipCall[flow];
    SIPCALL* call = FindSipCall(callId, *head);
    if (call == nullptr) return;
    if (dialog != 0 && call->nDialogs > 0) {
        RemoveDialog(call, dialog);
        const int freed = FreeDialogEntries(&call->pRtpList, dialog) +
                          FreeDialogEntries(&call->pRtcpList, dialog);
        if (call->nDialogs > 0) {
            if (freed > 0) {
                ReindexSipCall(call);
                TraceEvent(side, flow, "End of RTP dialog of CallID '%.100s'", call->szCallID);
            }
            return;
        }
    }
    for (SIPCALL** link = head; *link != nullptr; link = &(*link)->pNext) {
        if (*link == call) {
            *link = call->pNext;
            break;
        }
    }
    TraceEvent(side, flow, "End of RTP CallID '%.100s'", call->szCallID);
    SipFree(call);
}

// A message that confirms a dialog (a 2xx to INVITE, an ACK): the dialog joins the call the flow
// tracks, and the parse context's call, which a call adopted from it starts with.
void NoteDialog(SIPPARSECTX* ctx, const char* callId, uint32_t dialog)
    REQUIRES(ctx->pSessions->mtxSessions) {
    if (ctx->pSessions == nullptr || !IsValidFlow(ctx->nFlow) || dialog == 0) return;
    AddDialog(&ctx->sCall, dialog);
    AddDialog(FindSipCall(callId, ctx->pSessions->apSipCall[ctx->nFlow]), dialog);
}

}  // namespace

void ReleaseSipCall(const char* callId, uint32_t dialog, SIPPARSECTX* ctx, int flow) {
    if (ctx->pSessions == nullptr || !IsValidFlow(flow) || callId == nullptr) return;
    // The call's streams were learned on both sides (the offer on the side that received the
    // INVITE, the answer on the other): the caller ends them there too.
    CopyBounded(ctx->szReleasedCallID, sizeof ctx->szReleasedCallID, callId,
                static_cast<int>(strnlen(callId, kCallIdSize - 1)));
    ctx->ulReleasedDialog = dialog;
    ReleaseFromList(*ctx->pSessions, flow, callId, dialog);
}

void ReleaseSipCallOnSide(SESSIONLISTS& side, int flow, const char* callId, uint32_t dialog) {
    if (!IsValidFlow(flow) || callId == nullptr || callId[0] == '\0') return;
    host::MutexLock lock(side.mtxSessions);
    ReleaseFromList(side, flow, callId, dialog);
}

namespace {

// Whether the call has the RTP entry (address, port) or the RTCP entry one port above it.
bool HoldsStream(SIPCALL* call, uint32_t address, uint16_t port) {
    return FindIpPort(call, address, port, 0) != nullptr ||
           FindIpPort(call, address, static_cast<uint16_t>(port + 1), 1) != nullptr;
}

// Reads a.b.c.d, a.b.c.d/ttl or a.b.c.d/ttl/n into a number and a count.
bool ReadSdpAddress(const char* text, uint32_t* address, int* count) {
    uint32_t value = 0;
    int groups = 0;
    const char* p = text;
    while (groups < 4) {
        int digits = 0;
        uint32_t group = 0;
        while (*p >= '0' && *p <= '9' && digits < 3) {
            group = group * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || group > 255) return false;
        value = value << 8 | group;
        ++groups;
        if (groups < 4) {
            if (*p != '.') return false;
            ++p;
        }
    }
    *count = 1;
    if (*p == '/') {
        const char* ttl = ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (p == ttl) return false;
        if (*p == '/') {
            long n = 0;
            const char* start = ++p;
            while (*p >= '0' && *p <= '9') ++p;
            if (!ReadNumber(start, static_cast<int>(p - start), 5, &n) || n < 1) return false;
            *count = static_cast<int>(std::min<long>(n, kMaxSdpAddresses));
        }
    }
    *address = value;
    return *p == '\0';
}

// Reads p or p/m.
bool ReadSdpPort(const char* text, long* port, int* count) {
    const char* slash = std::strchr(text, '/');
    int length = static_cast<int>(slash ? slash - text : static_cast<long>(std::strlen(text)));
    if (!ReadNumber(text, length, 5, port) || *port > 65535) return false;
    *count = 1;
    if (slash != nullptr) {
        long m = 0;
        if (!ReadNumber(slash + 1, static_cast<int>(std::strlen(slash + 1)), 5, &m) || m < 1) {
            return false;
        }
        *count = static_cast<int>(std::min<long>(m, kMaxSdpPorts));
    }
    return true;
}

// Reached only from ParseSipMessage, under the context's side lock; the SDP reader hands the
// context on inside a SdpReading, which the analysis does not follow.
IPPORTENTRY* UpdateRtpContext(const char* callId, uint32_t dialog, const char* version,
                              const char* addressText, const char* portText, SIPPARSECTX* ctx,
                              int* madeThisMessage) NO_THREAD_SAFETY_ANALYSIS {
    SIPCALL* call = &ctx->sCall;
    if (ctx->pSessions == nullptr || !IsValidFlow(ctx->nFlow)) return nullptr;
    if (std::strlen(version) > 19) {
        TRACE_IF(TRACE_FLOW, "Invalid pIPVersion length %d",
                 static_cast<int>(std::strlen(version)));
        return nullptr;
    }
    uint32_t address = 0;
    int addresses = 0;
    if (std::strlen(version) < 3 || version[2] != '4' || std::strlen(addressText) > 19 ||
        !ReadSdpAddress(addressText, &address, &addresses)) {
        return nullptr;
    }
    if (portText[0] == '\0') {
        TRACE_IF(TRACE_FLOW, "Missing the port information");
        return nullptr;
    }
    if (std::strlen(portText) > 19) {
        TRACE_IF(TRACE_FLOW, "Invalid szPortInfo length %d",
                 static_cast<int>(std::strlen(portText)));
        return nullptr;
    }
    long port = 0;
    int ports = 0;
    if (!ReadSdpPort(portText, &port, &ports)) return nullptr;

    SESSIONLISTS& side = *ctx->pSessions;
    IPPORTENTRY* last = nullptr;
    for (int i = 0; i < addresses; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        for (int j = 0; j < ports; ++j) {
            if (a == 0 || port == 0) {
                TRACE_IF(TRACE_FLOW, "   CAN'T ADD NULL IP INFO x%x/%d", a, static_cast<int>(port));
                continue;
            }
            if (port > 65534) return last;  // the RTCP port would pass 65535
            const uint16_t p = static_cast<uint16_t>(port);
            // The call the message belongs to, when the flow tracks it, holds what its earlier
            // messages announced: a refresh of the same SDP (a re-INVITE) adds nothing.
            SIPCALL* known = FindSipCall(callId, side.apSipCall[ctx->nFlow]);
            const bool present = HoldsStream(&ctx->sCall, a, p) || HoldsStream(known, a, p);
            if (present) {
                TRACE_IF(TRACE_FLOW, "  ALREADY EXIST flow IP x%x / %d (%d)", a, p, j);
                // A new offer or answer for the stream (a re-INVITE) says anew what it carries:
                // its telephone events are those the lines after this one give.
                IPPORTENTRY* existing = FindIpPort(&ctx->sCall, a, p, 0);
                if (existing == nullptr) existing = FindIpPort(known, a, p, 0);
                if (existing != nullptr) {
                    existing->bDtmfStream = 0;
                    existing->nDtmfPayload = 0;
                    last = existing;
                }
                continue;
            }
            if (*madeThisMessage >= kMaxEntriesPerMessage) return last;
            call = known != nullptr ? known : &ctx->sCall;
            IPPORTENTRY* rtp = NewEntry();
            IPPORTENTRY* rtcp = rtp ? NewEntry() : nullptr;
            if (rtcp == nullptr) {
                if (rtp) SipFree(rtp);
                TRACE_IF(TRACE_FLOW, "Alloc IP & Port structure failed!");
                return last;
            }
            ctx->bListed = 1;
            rtp->ulAddress = a;
            rtp->usPort = p;
            rtp->nIPVersion = 4;
            rtp->lReserved = -1;
            rtp->ulDialog = dialog;
            *rtcp = *rtp;
            rtcp->usPort = static_cast<uint16_t>(p + 1);
            PushEntry(&call->pRtpList, rtp, kMaxEntriesPerCall);
            PushEntry(&call->pRtcpList, rtcp, kMaxEntriesPerCall);
            if (call != &ctx->sCall) ReindexSipCall(call);
            ++*madeThisMessage;
            TraceEvent(side, ctx->nFlow, "Found RTP flow %d.%d.%d.%d/%d", a >> 24, (a >> 16) & 0xFF,
                       (a >> 8) & 0xFF, a & 0xFF, p);
            TraceEvent(side, ctx->nFlow, "Found RTCP flow %d.%d.%d.%d/%d", a >> 24,
                       (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, p + 1);
            last = rtp;
            port += 2;
        }
    }
    return last;
}

// "%s %s %s" (or more) of a line into 256-byte tokens; the count converted.
struct Tokens {
    char t[4][256] = {};
    int count = 0;
};

Tokens ScanTokens(const char* line, int length, const char* format) {
    Tokens tokens;
    tokens.count = spscanf(std::string_view(line, static_cast<size_t>(length)), format,
                           {tokens.t[0], tokens.t[1], tokens.t[2], tokens.t[3]});
    return tokens;
}

// The next line of a header block or SDP body: false at its end (fewer than 3 bytes left, or
// the empty line that closes the headers) or when no complete line is left.
bool NextBlockLine(const char** text, int* remaining, const char** line, int* size) {
    if (*text == nullptr || *remaining < 3 || ((*text)[0] == '\r' && (*text)[1] == '\n')) {
        return false;
    }
    return GetNextLine(text, remaining, line, size);
}

// What the lines of one SDP body read so far say: the connection the next media lines use, the
// payload numbers of the last media line and the RTP entry it made.
struct SdpReading {
    const char* callId;
    uint32_t dialog;  // the dialog the message names; 0 the whole call's (a first INVITE)
    SIPPARSECTX* ctx;
    bool ack;  // the body answers an INVITE: the payload map with a ptime is kept for DTX
    char version[256] = "IP4";
    char address[256] = "0.0.0.0";
    int32_t payloads[kMaxPayloadNumbers] = {};
    int payloadCount = 0;
    IPPORTENTRY* lastRtp = nullptr;
    int made = 0;  // RTP entries made for this message
};

// "c=IN IP4 <address>": the connection of the media lines that follow.
void ReadSdpConnection(SdpReading& sdp, const char* line, int size) {
    if (!StartsWithNoCase(line, size, "c=IN")) {
        TRACE_IF(TRACE_FLOW, "Connection not IN '%.*s'", size, line);
        return;
    }
    Tokens tk = ScanTokens(line, size, "%s %s %s");
    if (tk.count < 3 || std::strlen(tk.t[0]) >= 20 || std::strlen(tk.t[1]) >= 20 ||
        std::strlen(tk.t[2]) >= 255) {
        TRACE_IF(TRACE_FLOW, "INVALID SCANF#1 '%.*s'", size, line);
        return;
    }
    std::strcpy(sdp.version, tk.t[1]);
    std::strcpy(sdp.address, tk.t[2]);
}

// "m=audio|video <port> RTP/AVP <payloads>": an RTP stream (and its RTCP) at the connection.
void ReadSdpMedia(SdpReading& sdp, const char* line, int size) {
    const bool audio = StartsWithNoCase(line, size, "m=audio");
    const bool video = StartsWithNoCase(line, size, "m=video");
    if (!audio && !video) {
        TRACE_IF(
            TRACE_FLOW,
            StartsWithNoCase(line, size, "m=") ? "Media not handled '%.*s'" : "Unknown desc '%.*s'",
            size, line);
        return;
    }
    Tokens tk = ScanTokens(line, size, "%s %s %s");
    if (tk.count < 3 || std::strlen(tk.t[0]) >= 20 || std::strlen(tk.t[1]) >= 20) {
        TRACE_IF(TRACE_FLOW, "INVALID SCANF#2 '%.*s'", size, line);
        return;
    }
    if (std::strlen(tk.t[2]) >= 255) {
        TRACE_IF(TRACE_FLOW, "INVALID SCANF#3 '%.*s'", size, line);
        return;
    }
    if (strncasecmp(tk.t[2], "rtp", 3) != 0) {
        TRACE_IF(TRACE_FLOW, audio ? "Unknown audio protocol '%s'" : "Unknown video protocol '%s'",
                 tk.t[2]);
        return;
    }
    sdp.lastRtp = UpdateRtpContext(sdp.callId, sdp.dialog, sdp.version, sdp.address, tk.t[1],
                                   sdp.ctx, &sdp.made);
    // The payload numbers: "%d" conversions after "RTP/AVP" (from the transport token when it is
    // absent), each the leading number of a token, 0 for a token without one; so
    // "RTP/AVPF 0 101" gives 0, 0 and 101.
    int at = FindText(line, size, "RTP/AVP");
    if (at >= 0) {
        at += 7;
    } else {
        at = FindText(line, size, tk.t[2]);
    }
    sdp.payloadCount = 0;
    if (at >= 0) {
        int32_t* n = sdp.payloads;
        sdp.payloadCount = spscanf(
            std::string_view(line + at, static_cast<size_t>(size - at)),
            "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d",
            {&n[0],  &n[1],  &n[2],  &n[3],  &n[4],  &n[5],  &n[6],  &n[7],  &n[8],  &n[9],
             &n[10], &n[11], &n[12], &n[13], &n[14], &n[15], &n[16], &n[17], &n[18], &n[19]});
    }
}

// "a=rtcp:<port> [IN IP4 <address>]": an RTCP port of its own (and, with an address, the
// connection from then on).
void ReadSdpRtcp(SdpReading& sdp, const char* line, int size) {
    Tokens tk = ScanTokens(line, size, size < 16 ? "%s" : "%s %s %s %s");
    if (size >= 16) {
        if (tk.count < 4) return;
        if (std::strlen(tk.t[2]) >= 20 || std::strlen(tk.t[3]) >= 255) return;
        std::strcpy(sdp.version, tk.t[2]);
        std::strcpy(sdp.address, tk.t[3]);
    }
    UpdateRtpContext(sdp.callId, sdp.dialog, sdp.version, sdp.address, tk.t[0] + 7, sdp.ctx,
                     &sdp.made);
}

// "a=ptime:<ms>": the packet period of the last payload map that has none yet.
void ReadSdpPtime(SdpReading& sdp, const char* line, int size) {
    SIPPARSECTX* ctx = sdp.ctx;
    int32_t ptime = 0;
    spscanf(std::string_view(line + 8, static_cast<size_t>(size - 8)), "%d", {&ptime});
    RTPMAPENTRY* lastMap = ctx->nRtpMapCount > 0 ? &ctx->asRtpMap[ctx->nRtpMapCount - 1] : nullptr;
    if (lastMap != nullptr && lastMap->cPayloadType != 0 && lastMap->nPeriod == 0) {
        lastMap->nPeriod = ptime;
        if (sdp.ack) ctx->sSavedMap = *lastMap;
    } else {
        TRACE_IF(TRACE_FLOW, "  CAN'T HANDLE ptime: #%d pt %d (ptime %d)", ctx->nRtpMapCount,
                 lastMap ? lastMap->cPayloadType : -1, ptime);
    }
}

// "a=rtpmap:<type> <encoding>/<clock>": a payload map row (or, for telephone events listed by the
// last media line, that stream's DTMF payload).
void ReadSdpRtpmap(SdpReading& sdp, const char* line, int size) {
    SIPPARSECTX* ctx = sdp.ctx;
    int32_t type = -1;
    char token[256] = {};
    int n =
        spscanf(std::string_view(line + 9, static_cast<size_t>(size - 9)), "%d %s", {&type, token});
    if (n < 2 || std::strlen(token) >= 255) {
        TRACE_IF(TRACE_FLOW, "++ SCANF failed lg %d/%d", size, 255);
        return;
    }
    if (type < 0 || type > 127) return;
    if (StartsWithNoCase(token, static_cast<int>(std::strlen(token)), "telephone-event/")) {
        int32_t* end = sdp.payloads + sdp.payloadCount;
        bool listed = std::find(sdp.payloads, end, type) != end;
        if (listed && sdp.lastRtp != nullptr) {
            sdp.lastRtp->bDtmfStream = 1;
            sdp.lastRtp->nDtmfPayload = type;
            TRACE_IF(TRACE_FLOW, "Adding DTMF payload %d", type);
        }
        return;
    }
    int32_t clock = 8000;
    if (const char* slash = std::strchr(token, '/')) {
        long rate = 0;
        const char* digits = slash + 1;
        int k = 0;
        while (digits[k] >= '0' && digits[k] <= '9') ++k;
        if (ReadNumber(digits, k, 7, &rate)) clock = static_cast<int32_t>(rate);
    }
    if (type < 96) {
        for (const RTPMAPENTRY& row : asRtpStaticPayload) {
            if (row.cPayloadType == static_cast<int8_t>(0xFF)) break;
            if (row.cPayloadType == type) clock = row.nClockRate;
        }
    }
    RTPMAPENTRY* slot = nullptr;
    for (int k = 0; k < ctx->nRtpMapCount; ++k) {
        if (ctx->asRtpMap[k].cPayloadType == type) slot = &ctx->asRtpMap[k];
    }
    if (slot == nullptr && ctx->nRtpMapCount < kRtpMapLines) {
        slot = &ctx->asRtpMap[ctx->nRtpMapCount++];
    }
    if (slot == nullptr) {
        TRACE_IF(TRACE_FLOW, "RTP PT %d No more roorm available (%d/%d)", type, ctx->nRtpMapCount,
                 kRtpMapLines);
        return;
    }
    std::memset(slot, 0, sizeof *slot);
    slot->cPayloadType = static_cast<int8_t>(type);
    CopyBounded(slot->acEncoding, 20, token, static_cast<int>(std::strlen(token)));
    slot->nClockRate = clock;
}

void ReadSdpAttribute(SdpReading& sdp, const char* line, int size) {
    if (StartsWithNoCase(line, size, "a=rtcp:")) {
        ReadSdpRtcp(sdp, line, size);
    } else if (StartsWithNoCase(line, size, "a=ptime:")) {
        ReadSdpPtime(sdp, line, size);
    } else if (StartsWithNoCase(line, size, "a=rtpmap:")) {
        ReadSdpRtpmap(sdp, line, size);
    } else {
        TRACE_IF(TRACE_FLOW, "Content not handle '%.*s'", size, line);
    }
}

void ParseSdpBody(const char* callId, uint32_t dialog, const char* body, int length,
                  SIPPARSECTX* ctx, const char* client, bool ack) {
    SdpReading sdp{callId, dialog, ctx, ack};
    if (client != nullptr) {
        CopyBounded(sdp.address, sizeof sdp.address, client, static_cast<int>(std::strlen(client)));
    }
    ctx->nRtpMapCount = 0;
    const char* text = body;
    int remaining = length;
    const char* line = nullptr;
    int size = 0;
    while (NextBlockLine(&text, &remaining, &line, &size)) {
        switch (line[0]) {
            case 'c':
                ReadSdpConnection(sdp, line, size);
                break;
            case 'm':
                ReadSdpMedia(sdp, line, size);
                break;
            case 'a':
                ReadSdpAttribute(sdp, line, size);
                break;
            default:
                TRACE_IF(TRACE_FLOW, "unhandled code '%c'", line[0]);
                break;
        }
    }
}

// The value after a header keyword, to the end of its line, into `out` (bounded).
void HeaderValue(const char* line, int size, const char* keyword, char* out, size_t capacity) {
    int k = static_cast<int>(std::strlen(keyword));
    CopyBounded(out, capacity, line + k, size - k);
}

// The body after the first "\r\n\r\n"; length 0 and null when none.
void FindBody(const char* text, int length, const char** body, int* bodyLength) {
    int at = FindText(text, length, "\r\n\r\n");
    *body = at < 0 ? nullptr : text + at + 4;
    *bodyLength = at < 0 ? 0 : length - at - 4;
}

// The headers and body of a request (or RTSP response); an ACK (`confirms`) confirms the dialog
// its tags name.
void ParseSipHeaders(const char* text, int length, SIPLINE* line, SIPPARSECTX* ctx, bool confirms)
    REQUIRES(ctx->pSessions->mtxSessions) {
    const char* body = nullptr;
    int bodyLength = 0;
    FindBody(text, length, &body, &bodyLength);
    char callId[kCallIdSize] = {};
    char fromTag[kTagSize] = {};
    char toTag[kTagSize] = {};
    char client[kTextValue] = {};
    bool haveClient = false;
    int remaining = length;
    const char* l = nullptr;
    int size = 0;
    while (NextBlockLine(&text, &remaining, &l, &size)) {
        if (StartsWithNoCase(l, size, "Call-ID: ")) {
            HeaderValue(l, size, "Call-ID: ", callId, sizeof callId);
        } else if (StartsWithNoCase(l, size, "Content-Type: ")) {
            char type[kTextValue];
            HeaderValue(l, size, "Content-Type: ", type, sizeof type);
            if (strncasecmp(type, "application/sdp", 15) != 0) {
                TRACE_IF(TRACE_FLOW, "%sInvalid coding '%s'", "H&B: ", type);
            }
        } else if (StartsWithNoCase(l, size, "Content-Length: ")) {
            long declared = 0;
            int k = 16;
            int digits = 0;
            while (k + digits < size && digits < 5 && l[k + digits] >= '0' && l[k + digits] <= '9')
                ++digits;
            if (ReadNumber(l + k, digits, 5, &declared) && declared != bodyLength) {
                TRACE_IF(TRACE_FLOW, "H&B: Content missmatchs msg=%d offset=%d",
                         static_cast<int>(declared), bodyLength);
            }
        } else if (StartsWithNoCase(l, size, "From: ")) {
            HeaderValue(l, size, "From: ", line->szFrom, sizeof line->szFrom);
            ReadTag(l, size, fromTag);
        } else if (StartsWithNoCase(l, size, "To: ")) {
            HeaderValue(l, size, "To: ", line->szTo, sizeof line->szTo);
            ReadTag(l, size, toTag);
        } else if (StartsWithNoCase(l, size, "Transport: ")) {
            int at = FindText(l, size, "client_ip=", true);
            if (at >= 0) {
                const char* value = l + at + 10;
                int rest = size - at - 10;
                int semicolon = FindText(value, rest, ";");
                if (semicolon >= 0) {
                    CopyBounded(client, sizeof client, value, semicolon);
                    haveClient = true;
                }
            }
        }
    }
    if (callId[0] != '\0') {
        std::memcpy(ctx->sCall.szCallID, callId, sizeof callId);
    } else {
        TRACE_IF(TRACE_FLOW, "%s",
                 ctx->bRtsp ? "H&B: ignore missing CallID!" : "H&B: Missing CallID!");
    }
    const uint32_t dialog = DialogKey(fromTag, toTag);
    ParseSdpBody(callId, dialog, body, bodyLength, ctx, haveClient ? client : nullptr, false);
    if (confirms && callId[0] != '\0') NoteDialog(ctx, callId, dialog);
}

// The version token check shared by the request handlers: the n-th token of the first line must
// begin with `version`.
bool FirstLineVersion(const char* msg, int length, int token, const char* version,
                      const char* handler) {
    int lineEnd = FindText(msg, length, "\r\n");
    Tokens tk = ScanTokens(msg, lineEnd < 0 ? length : lineEnd, "%s %s %s");
    const char* found = tk.count > token ? tk.t[token] : "";
    if (strncasecmp(found, version, std::strlen(version)) != 0) {
        TRACE_IF(TRACE_FLOW, "%s: Unknown version '%s'", handler, found);
        return false;
    }
    return true;
}

// The text after the first line (CR LF included in what is skipped).
void AfterFirstLine(const char* msg, int length, const char** rest, int* restLength) {
    int lineEnd = FindText(msg, length, "\r\n");
    *rest = lineEnd < 0 ? msg + length : msg + lineEnd + 2;
    *restLength = lineEnd < 0 ? 0 : length - lineEnd - 2;
}

void HandleInvite(const char* msg, int length, SIPLINE* line, SIPPARSECTX* ctx)
    REQUIRES(ctx->pSessions->mtxSessions) {
    if (!FirstLineVersion(msg, length, 2, "SIP/2.0", "INVITE")) return;
    const char* rest;
    int restLength;
    AfterFirstLine(msg, length, &rest, &restLength);
    ParseSipHeaders(rest, restLength, line, ctx, false);
}

void HandleAck(const char* msg, int length, SIPLINE* line, SIPPARSECTX* ctx, bool confirms)
    REQUIRES(ctx->pSessions->mtxSessions) {
    if (!FirstLineVersion(msg, length, 2, "SIP/2.0", "ACK")) return;
    const char* rest;
    int restLength;
    AfterFirstLine(msg, length, &rest, &restLength);
    ParseSipHeaders(rest, restLength, line, ctx, confirms);
    ctx->nCodec = 0;
}

void HandleRtspStatus(const char* msg, int length, SIPLINE* line, SIPPARSECTX* ctx)
    REQUIRES(ctx->pSessions->mtxSessions) {
    if (!FirstLineVersion(msg, length, 0, "RTSP/1.0", "RTSP")) return;
    ctx->bRtsp = 1;
    const char* rest;
    int restLength;
    AfterFirstLine(msg, length, &rest, &restLength);
    ParseSipHeaders(rest, restLength, line, ctx, false);
}

// A BYE ends the dialog its tags name; a CANCEL (`wholeCall`) the whole call.
void HandleBye(const char* msg, int length, SIPPARSECTX* ctx, bool wholeCall)
    REQUIRES(ctx->pSessions->mtxSessions) {
    const char* text;
    int remaining;
    AfterFirstLine(msg, length, &text, &remaining);
    const char* l = nullptr;
    int size = 0;
    char callId[kCallIdSize] = {};
    char fromTag[kTagSize] = {};
    char toTag[kTagSize] = {};
    while (NextBlockLine(&text, &remaining, &l, &size)) {
        if (StartsWithNoCase(l, size, "Call-ID: ")) {
            if (callId[0] == '\0') HeaderValue(l, size, "Call-ID: ", callId, sizeof callId);
        } else if (StartsWithNoCase(l, size, "From: ")) {
            ReadTag(l, size, fromTag);
        } else if (StartsWithNoCase(l, size, "To: ")) {
            ReadTag(l, size, toTag);
        }
    }
    if (callId[0] == '\0') {
        TRACE_IF(TRACE_FLOW, "BYE: Call ID is missing");
        return;
    }
    ReleaseSipCall(callId, wholeCall ? 0 : DialogKey(fromTag, toTag), ctx, ctx->nFlow);
}

// The first entry of `names` whose name begins, without regard to case, with `method`; -1 none.
int FindMethod(const char* method, const char* const* names, int count) {
    size_t n = std::strlen(method);
    for (int k = 0; k < count; ++k) {
        if (strncasecmp(names[k], method, n) == 0 && std::strlen(names[k]) >= n) return k;
    }
    return -1;
}

void doSIP(const char* msg, int length, SIPLINE* line, SIPPARSECTX* ctx)
    REQUIRES(ctx->pSessions->mtxSessions) {
    if (!StartsWithNoCase(msg, length, "SIP/1.0") && !StartsWithNoCase(msg, length, "SIP/2.0")) {
        TRACE_IF(TRACE_FLOW, "SIP version unknown");
        return;
    }
    const char* body = nullptr;
    int bodyLength = 0;
    FindBody(msg, length, &body, &bodyLength);
    int lineEnd = FindText(msg, length, "\r\n");
    int32_t status = -1;
    char first[256] = {};
    char reason[256] = {};
    spscanf(std::string_view(msg, static_cast<size_t>(lineEnd < 0 ? length : lineEnd)), "%s %d %s",
            {first, &status, reason});

    char callId[kCallIdSize] = {};
    char fromTag[kTagSize] = {};
    char toTag[kTagSize] = {};
    char method[256] = {};
    bool haveCSeq = false;
    const char* text;
    int remaining;
    AfterFirstLine(msg, length, &text, &remaining);
    const char* l = nullptr;
    int size = 0;
    while (NextBlockLine(&text, &remaining, &l, &size)) {
        if (StartsWithNoCase(l, size, "Call-ID: ")) {
            HeaderValue(l, size, "Call-ID: ", callId, sizeof callId);
        } else if (StartsWithNoCase(l, size, "CSeq: ")) {
            char keyword[256] = {};
            int32_t sequence = 0;
            spscanf(std::string_view(l, static_cast<size_t>(size)), "%s %d %s",
                    {keyword, &sequence, method});
            haveCSeq = true;
        } else if (StartsWithNoCase(l, size, "From: ")) {
            HeaderValue(l, size, "From: ", line->szFrom, sizeof line->szFrom);
            ReadTag(l, size, fromTag);
        } else if (StartsWithNoCase(l, size, "To: ")) {
            HeaderValue(l, size, "To: ", line->szTo, sizeof line->szTo);
            ReadTag(l, size, toTag);
        }
    }
    const uint32_t dialog = DialogKey(fromTag, toTag);
    const char* names[15];
    for (int k = 0; k < 15; ++k) names[k] = asSipMethod[k].pszName;
    int row = FindMethod(method, names, 15);
    line->nCSeqCode = row < 0 ? kSipNoCode : asSipMethod[row].nCode;
    static const char* const kEnding[3] = {"BYE", "INVITE", "CANCEL"};
    int ending = method[0] != '\0' ? FindMethod(method, kEnding, 3) : -1;
    const bool endsCall = ending >= 0;
    // Without a CSeq the response answers nothing: it is not taken as an answer to INVITE.
    const bool answersInvite = haveCSeq && ending == 1;

    if (status >= 0 && status < 200 && callId[0] != '\0' && body != nullptr) {
        std::memcpy(ctx->sCall.szCallID, callId, sizeof callId);
        ParseSdpBody(callId, dialog, body, bodyLength, ctx, nullptr, false);
    } else if (status >= 200 && status <= 299 && callId[0] != '\0' && body != nullptr) {
        // The answer's streams belong to the call: a call adopted from it keeps the Call-ID, so
        // that the call's BYE ends them too.
        std::memcpy(ctx->sCall.szCallID, callId, sizeof callId);
        ParseSdpBody(callId, dialog, body, bodyLength, ctx, nullptr, answersInvite);
    } else if (status >= 300 && endsCall && callId[0] != '\0') {
        ReleaseSipCall(callId, dialog, ctx, ctx->nFlow);
    }
    if (status >= 200 && status <= 299 && answersInvite && callId[0] != '\0') {
        NoteDialog(ctx, callId, dialog);
    }
    line->nStatus = status;
}

}  // namespace

bool ParseSipMessage(const char* payload, int length, SIPLINE* line, SIPPARSECTX* ctx) {
    line->nCode = kSipNoCode;
    line->nStatus = -1;
    line->nCSeqCode = kSipNoCode;
    const char* text = payload;
    int remaining = length;
    const char* first = nullptr;
    int firstLength = 0;
    if (!GetNextLine(&text, &remaining, &first, &firstLength)) return false;
    const SIPMETHOD* method = nullptr;
    for (const SIPMETHOD& m : asSipMethod) {
        if (m.pszName == nullptr) break;
        if (StartsWithNoCase(first, firstLength, m.pszName)) {
            method = &m;
            break;
        }
    }
    if (method == nullptr) {
        TRACE_IF(TRACE_FLOW, "PXrv:NOT HANDLER for line (%d) '%.*s'", firstLength, firstLength,
                 first);
        return true;
    }
    if (method->nCode == kSipMessageCode) {
        TRACE_IF(TRACE_FLOW, "PXrv:NOT HANDLER for code %d", method->nCode);
        return true;
    }
    line->nCode = method->nCode;
    const int fromFirst = static_cast<int>(payload + length - first);
    switch (method->nCode) {
        case 5:
            HandleInvite(first, fromFirst, line, ctx);
            break;
        case 1:
        case 9:
            HandleAck(first, fromFirst, line, ctx, method->nCode == 1);
            break;
        case 2:
        case 3:
            HandleBye(first, fromFirst, ctx, method->nCode == 3);
            break;
        case kSipResponseCode:
            doSIP(first, fromFirst, line, ctx);
            break;
        case kRtspResponseCode:
            HandleRtspStatus(first, fromFirst, line, ctx);
            break;
        default:
            break;
    }
    return true;
}

// ---- Adoption and payload learning -----------------------------------------------------------

namespace {

void MoveEntries(IPPORTENTRY** from, IPPORTENTRY** into) {
    while (IPPORTENTRY* e = *from) {
        *from = e->pNext;
        IPPORTENTRY* known = nullptr;
        for (IPPORTENTRY* k = *into; k != nullptr && known == nullptr; k = k->pNext) {
            if (k->ulAddress == e->ulAddress && k->usPort == e->usPort) known = k;
        }
        if (known != nullptr) {
            // The stream is tracked already: it keeps its place and takes what the newer
            // message says it carries (a re-INVITE that adds or changes telephone events).
            known->bDtmfStream = e->bDtmfStream;
            known->nDtmfPayload = e->nDtmfPayload;
            SipFree(e);
        } else {
            PushEntry(into, e, kMaxEntriesPerCall);
        }
    }
}

// Adds `type` to every RTP entry of the call that lacks it; true when one was added.
bool LearnPayload(SIPCALL* call, const RTPMAPENTRY& map) {
    bool added = false;
    for (IPPORTENTRY* e = call->pRtpList; e != nullptr; e = e->pNext) {
        bool held = false;
        for (int k = 0; k < e->nPayloadCount && !held; ++k) {
            held = e->asPayload[k].cPayloadType == map.cPayloadType;
        }
        if (held || e->nPayloadCount >= kMaxLearnedPayloads) continue;
        e->asPayload[e->nPayloadCount++].cPayloadType = map.cPayloadType;
        added = true;
    }
    return added;
}

void AdoptContext(SESSIONLISTS& side, int flow, const APPLEVELMASK& set, SIPPARSECTX& ctx)
    REQUIRES(side.mtxSessions) {
    SIPCALL*& head = side.apSipCall[flow];
    SIPCALL* call = head;
    if (call == nullptr) {
        if (ctx.sCall.pRtpList != nullptr || ctx.sCall.pRtcpList != nullptr) {
            call = static_cast<SIPCALL*>(SipAlloc(sizeof(SIPCALL)));
            if (call == nullptr) {
                TRACE_IF(TRACE_GENERAL, "PXrv: ALLOCATE failed");
                return;
            }
            std::memcpy(call->szCallID, ctx.sCall.szCallID, sizeof call->szCallID);
            std::memcpy(call->aulDialog, ctx.sCall.aulDialog, sizeof call->aulDialog);
            call->nDialogs = ctx.sCall.nDialogs;
            call->pRtpList = ctx.sCall.pRtpList;
            call->pRtcpList = ctx.sCall.pRtcpList;
            ctx.sCall.pRtpList = ctx.sCall.pRtcpList = nullptr;
            ReindexSipCall(call);
            call->pNext = head;
            head = call;
            TrimList(head, kMaxCallsPerFlow);
            TraceEvent(side, flow, "Found RTP CallID '%.100s'", call->szCallID);
        } else {
            TRACE_IF(TRACE_FLOW, "PXrv: Intf %d Ctxt %d has RTP list empty", SideOf(&side), flow);
            return;
        }
    } else if (ctx.bListed) {
        MoveEntries(&ctx.sCall.pRtcpList, &call->pRtcpList);
        MoveEntries(&ctx.sCall.pRtpList, &call->pRtpList);
        ReindexSipCall(call);
    }
    bool added = false;
    const RANGELIST& audio = set.sAudioType;
    const RANGELIST& video = set.sVideoType;
    for (int k = 0; k < ctx.nRtpMapCount; ++k) {
        const RTPMAPENTRY& map = ctx.asRtpMap[k];
        const size_t encoding = strnlen(map.acEncoding, sizeof map.acEncoding);
        if (set.bAudioType && audio.bOpenValue) {
            const size_t open = strnlen(audio.acOpenValue, sizeof audio.acOpenValue);
            if (encoding >= 1 && encoding <= 19 && open >= 1 && open <= 49 && open >= encoding &&
                std::memcmp(audio.acOpenValue, map.acEncoding, encoding) == 0) {
                added |= LearnPayload(call, map);
            }
        }
        if (set.bVideoType && video.bOpenValue) {
            const size_t open = strnlen(video.acOpenValue, sizeof video.acOpenValue);
            if (open >= encoding && std::memcmp(video.acOpenValue, map.acEncoding, encoding) == 0) {
                added |= LearnPayload(call, map);
            }
        }
    }
    if (!added) {
        TRACE_IF(TRACE_MASK, "PXrv: ignored (failed Open RTP PT Audio %d, Video %d or PL x%x)",
                 set.bAudioType, set.bVideoType, static_cast<unsigned>(ctx.nRtpMapCount));
    }
}

}  // namespace

void AdoptParsedCalls(SESSIONLISTS& side, int flow, const APPLEVELMASK& set) {
    PARSECONTEXTS& contexts = SessionParseContexts();
    AdoptContext(side, flow, set, contexts.sRtpFrom);
    AdoptContext(side, flow, set, contexts.sRtpTo);
}

void CopyDtxPayload(const SIPPARSECTX& ctx, int side, int flow) {
    if (ctx.sSavedMap.cPayloadType == 0) return;
    DTXSTATE& dtx = asDtxState[flow][side];
    std::memset(&dtx, 0, sizeof dtx);
    dtx.cPayloadType = ctx.sSavedMap.cPayloadType;
    std::memcpy(dtx.acEncoding, ctx.sSavedMap.acEncoding, sizeof dtx.acEncoding);
    dtx.nClockRate = ctx.sSavedMap.nClockRate;
    dtx.nPeriod = ctx.sSavedMap.nPeriod;
}

// ---- RTP streams -----------------------------------------------------------------------------

bool FindRtpStream(const SIPCALL* list, const uint8_t* rtp, uint32_t rtpLength,
                   const FRAMEINFO& info, bool events, int* value) {
    if (info.bProtocol != 17) return false;
    const uint32_t src = ntohl(info.ulSrcAddr);
    const uint32_t dst = ntohl(info.ulDstAddr);
    for (const SIPCALL* call = list; call != nullptr; call = call->pNext) {
        // A walk of the call's entries meets, of the entries matching the frame, the one of its
        // destination or the one of its source, whichever is newer.
        const RtpMatch toDst = FindRtpEntry(call, dst, info.usDstPort);
        const RtpMatch fromSrc = FindRtpEntry(call, src, info.usSrcPort);
        if (toDst.pEntry == nullptr && fromSrc.pEntry == nullptr) continue;
        if (rtpLength < 12) return false;
        const int version = rtp[0] >> 6;
        const int csrc = rtp[0] & 0x0F;
        if (version == 0 || csrc == 15) {
            TRACE_IF(TRACE_GENERAL, "Unknown RTP version %d NbCSRC %d - stopped", version, csrc);
            continue;  // the next call
        }
        const int type = rtp[1] & 0x7F;
        if (!events) {
            *value = type;
            return true;
        }
        // The walk passes over entries without telephone events: the first matching entry that
        // has them, in the list's order.
        const IPPORTENTRY* e = nullptr;
        if (toDst.pEntry != nullptr && toDst.pEntry->bDtmfStream) e = toDst.pEntry;
        if (fromSrc.pEntry != nullptr && fromSrc.pEntry->bDtmfStream &&
            (e == nullptr || fromSrc.nOrder < toDst.nOrder)) {
            e = fromSrc.pEntry;
        }
        if (e == nullptr) continue;
        if (type != e->nDtmfPayload) {
            TRACE_IF(TRACE_GENERAL, "--- Unexpected PT %d for DTMF", type);
            continue;  // the next call
        }
        const uint32_t at = 12 + 4 * static_cast<uint32_t>(csrc);
        if (at >= rtpLength) return false;
        *value = rtp[at] & 0x1F;
        return true;
    }
    return false;
}

bool OneInRange(int value, const SIPCALL* list) {
    if (list == nullptr) return false;
    for (const IPPORTENTRY* e = list->pRtpList; e != nullptr; e = e->pNext) {
        for (int k = 0; k < e->nPayloadCount; ++k) {
            if (e->asPayload[k].cPayloadType == value) return true;
        }
    }
    return false;
}
