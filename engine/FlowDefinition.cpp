#include "engine/FlowDefinition.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "engine/DataInterface.h"
#include "engine/EngineEvents.h"
#include "engine/FlowTrace.h"
#include "engine/ProtocolReaders.h"
#include "engine/TextScanner.h"
#include "host/Mutex.h"
#include "platform/Trace.h"

constexpr MASKCRITERION asMaskCriterion[kCriterionRows + 1] = {
    {"Source MAC Address", 0, 1, kSlotDestinationMacAddress, 0x001, kSlotSourceMacAddress, 0},
    {"Destination MAC Address", 0, 1, kSlotSourceMacAddress, 0x001, kSlotDestinationMacAddress, 1},
    {"Ethernet Packet Length", 0, 1, -1, 0x001, kSlotEthernetPacketLength, 2},
    {"VLAN-ID", 0, 1, -1, 0x001, kSlotVlanId, 4},
    {"MPLS-ID", 0, 1, -1, 0x001, kSlotMplsId, 5},
    {"ARP Frame", 129, 0, -1, 0x001, kSlotArpFrame, 6},
    {"ARP Operation Code", 1, 1, -1, 0x001, kSlotArpOperationCode, 7},
    {"IP Frame Version", 1, 0, -1, 0x001, kSlotIpFrameVersion, 8},
    {"Source IPv4 Address", 0, 1, kSlotDestinationIPv4Address, 0x105, kSlotSourceIPv4Address, 0},
    {"Source IPv4 Address Mask", 0, 0, kSlotDestinationIPv4AddressMask, 0x105,
     kSlotSourceIPv4AddressMask, 1},
    {"Destination IPv4 Address", 0, 1, kSlotSourceIPv4Address, 0x105, kSlotDestinationIPv4Address,
     2},
    {"Destination IPv4 Address Mask", 0, 0, kSlotSourceIPv4AddressMask, 0x105,
     kSlotDestinationIPv4AddressMask, 3},
    {"Source IPv6 Address", 0, 1, kSlotDestinationIPv6Address, 0x105, kSlotSourceIPv6Address, 4},
    {"Source IPv6 Address Mask", 0, 0, kSlotDestinationIPv6AddressMask, 0x105,
     kSlotSourceIPv6AddressMask, 5},
    {"Destination IPv6 Address", 0, 1, kSlotSourceIPv6Address, 0x105, kSlotDestinationIPv6Address,
     6},
    {"Destination IPv6 Address Mask", 0, 0, kSlotSourceIPv6AddressMask, 0x105,
     kSlotDestinationIPv6AddressMask, 7},
    {"Protocol", 2, 1, -2, 0x105, kSlotProtocol, 8},
    {"DSCP", 2, 1, -2, 0x105, kSlotDscp, 9},
    {"Source Port", 0, 1, kSlotDestinationPort, 0x206, kSlotSourcePort, 0},
    {"Destination Port", 0, 1, kSlotSourcePort, 0x206, kSlotDestinationPort, 1},
    {"DHCP Message Type", 1, 1, -2, 0x207, kSlotDhcpMessageType, 0},
    {"DNS Message Type", 1, 1, -2, 0x208, kSlotDnsMessageType, 0},
    {"DNS Message Operation", 1, 1, -2, 0x208, kSlotDnsMessageOperation, 1},
    {"FTP Returned STATUS", 2, 1, -2, 0x209, kSlotFtpReturnedStatus, 0},
    {"FTP Command", 1, 1, -2, 0x209, kSlotFtpCommand, 1},
    {"FTP-DATA", 129, 0, -2, 0x105, kSlotFtpData, 10},
    {"HTTP Returned STATUS", 2, 1, -2, 0x20B, kSlotHttpReturnedStatus, 0},
    {"HTTP Method", 1, 1, -2, 0x20B, kSlotHttpMethod, 1},
    {"(No Property)", 3, 0, -2, 0x20C, kSlotNoProperty, 0},
    {"NTP", 129, 0, -2, 0x105, kSlotNtp, 11},
    {"Audio Payload type", 2, 1, -2, 0x20E, kSlotAudioPayloadType, 0},
    {"Video Payload type", 2, 1, -2, 0x20E, kSlotVideoPayloadType, 1},
    {"DTMF", 0, 1, -2, 0x20E, kSlotDtmf, 2},
    {"RTP (SIP From)", 0, 3, kSlotRtpSipTo, 0x20E, kSlotRtpSipFrom, 3},
    {"RTP (SIP To)", 0, 3, kSlotRtpSipFrom, 0x20E, kSlotRtpSipTo, 4},
    {"SIP From", 0, 3, kSlotSipTo, 0x20F, kSlotSipFrom, 0},
    {"SIP To", 0, 3, kSlotSipFrom, 0x20F, kSlotSipTo, 1},
    {"SIP Returned STATUS", 2, 1, -2, 0x20F, kSlotSipReturnedStatus, 2},
    {"SIP Request", 1, 1, -2, 0x20F, kSlotSipRequest, 3},
    {"PTP General Messages", 1, 1, -2, 0x210, kSlotPtpGeneralMessages, 0},
    {"Ethernet Type", 0, 1, -1, 0x001, kSlotEthernetType, 3},
    {nullptr, -1, 1, -1, -1, 0, 0},
};

namespace {

// The table and the slot names stay in step: every named slot has exactly one row, each row's
// mirror is a row that names it back as its own mirror, and the end row closes the table.
constexpr bool CriterionTableInStep() {
    int rowsOfSlot[kCriterionRows] = {};
    for (int r = 0; r < kCriterionRows; ++r) {
        const MASKCRITERION& row = asMaskCriterion[r];
        if (row.pszName == nullptr || row.nIndex < 0 || row.nIndex > kLastCriterionSlot) {
            return false;
        }
        ++rowsOfSlot[row.nIndex];
        if (row.nMirror < 0) continue;
        bool mirrored = false;
        for (const MASKCRITERION& other : asMaskCriterion) {
            if (other.pszName != nullptr && other.nIndex == row.nMirror) {
                mirrored = other.nMirror == row.nIndex;
            }
        }
        if (!mirrored) return false;
    }
    for (int count : rowsOfSlot) {
        if (count != 1) return false;
    }
    return asMaskCriterion[kCriterionRows].pszName == nullptr;
}
static_assert(CriterionTableInStep(), "asMaskCriterion and CriterionSlot disagree");

}  // namespace

host::Mutex mtxFlowInstall;
IPFLOWREQUEST asIPFlowRequest[NB_FLOW][kSideCount];
std::atomic<uint8_t> abMaskDefined[NB_FLOW][kSideCount];

// ---------------------------------------------------------------------------------------------
// Publication
// ---------------------------------------------------------------------------------------------

namespace {

// Open read sections, counted per side and per reader epoch. A section counts itself in
// anActiveReaders[side][epoch] for the epoch current when it opened. Each counter sits on its own
// cache line so that the two sides' adapter threads do not share one.
struct alignas(64) ReaderCount {
    std::atomic<uint32_t> nOpen{0};
};
ReaderCount anActiveReaders[kSideCount][2];
// The reader epoch, 0 or 1: flipped only by installing writers (under mtxFlowInstall).
std::atomic<uint32_t> nReaderEpoch{0};

// Returns once every read section that was open at the call has closed. Sections opened after the
// flip count in the other epoch and are not waited for, so a steady stream of frames never holds
// a writer back for longer than one frame's classification.
void WaitForReaders() {
    const uint32_t old = nReaderEpoch.load(std::memory_order_relaxed);
    nReaderEpoch.store(old ^ 1u, std::memory_order_seq_cst);
    for (auto& side : anActiveReaders) {
        while (side[old].nOpen.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
}

}  // namespace

const FLOWCONTEXT FlowContextSlot::kEmpty{};

void FlowContextSlot::Publish(const FLOWCONTEXT& context) {
    static unsigned nPlaced GUARDED_BY(mtxFlowInstall) = 0;
    const FLOWCONTEXT* current = current_.load(std::memory_order_relaxed);
    Buffer& spare = buffers_[0].context == current ? buffers_[1] : buffers_[0];
    if (spare.context == nullptr) {
        constexpr size_t kLine = 64, kPage = 4096;
        const size_t offset = (nPlaced++ * 7 % (kPage / kLine)) * kLine;
        spare.storage = std::make_unique<std::byte[]>(sizeof(FLOWCONTEXT) + kPage + kLine);
        uintptr_t base = reinterpret_cast<uintptr_t>(spare.storage.get());
        base = (base + kLine - 1) & ~uintptr_t{kLine - 1};
        spare.context = new (reinterpret_cast<void*>(base + offset)) FLOWCONTEXT();
    } else {
        // The spare was published before `current`; a read section opened before that swap may
        // still hold it.
        WaitForReaders();
    }
    std::memcpy(static_cast<void*>(spare.context), &context, sizeof(FLOWCONTEXT));
    current_.store(spare.context, std::memory_order_seq_cst);
}

ClassifierReadSection::ClassifierReadSection(int side) : side_(side & 1), epoch_(0) {
    // Counted in an epoch only while that epoch is still current after the increment: a writer
    // that flips from it afterwards is then sure to see this section open.
    while (true) {
        epoch_ = nReaderEpoch.load(std::memory_order_seq_cst);
        anActiveReaders[side_][epoch_].nOpen.fetch_add(1, std::memory_order_seq_cst);
        if (nReaderEpoch.load(std::memory_order_seq_cst) == epoch_) return;
        anActiveReaders[side_][epoch_].nOpen.fetch_sub(1, std::memory_order_release);
    }
}

ClassifierReadSection::~ClassifierReadSection() {
    anActiveReaders[side_][epoch_].nOpen.fetch_sub(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Criterion text readers
// ---------------------------------------------------------------------------------------------

namespace {

void EmptyList(RANGELIST& list) {
    std::memset(&list, 0xFF, sizeof list);
}

// The text of a criterion slot, bounded by its 50 bytes.
std::string_view SlotText(const sMaskParameter& p) {
    return FieldText(p.anOpenValues);
}

int SlotItems(const sMaskParameter& p) {
    return std::clamp(p.nNumOfItem, 0, static_cast<int>(sizeof p.anValues));
}

// One single-value range per item, in a list emptied first.
void ItemsToList(const sMaskParameter& p, RANGELIST& list) {
    EmptyList(list);
    list.bOpenValue = 0;
    for (int k = 0; k < SlotItems(p); ++k) list.asRange[k] = {p.anValues[k], p.anValues[k], 1};
}

}  // namespace

bool PortRange(std::string_view text, RANGELIST& list) {
    TRACE_IF(TRACE_CALL, "PXrv:PortRange '%.*s'", static_cast<int>(text.size()), text.data());
    EmptyList(list);
    int count = 0;
    uint64_t value = 0;
    int32_t from = 0;
    bool started = false;  // the current item has digits or a "-"
    bool range = false;
    bool exclusion = false;
    auto endItem = [&] {
        if (count < kRangeItems) {
            int32_t to = static_cast<int32_t>(value);
            list.asRange[count++] = {range ? from : to, to,
                                     static_cast<uint8_t>(exclusion ? 0 : 1)};
        }
        value = 0;
        from = 0;
        started = range = exclusion = false;
    };
    for (size_t pos = 0; pos < text.size() && count < kRangeItems; ++pos) {
        char c = text[pos];
        int at = static_cast<int>(pos);
        if (c == ' ') continue;
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > 0x7FFFFFFFu) {
                TRACE_IF(TRACE_GENERAL, "PXrv:Value too large at pos %d", at);
                return false;
            }
            started = true;
        } else if (c == '!') {
            if (started) {
                TRACE_IF(TRACE_GENERAL, "PXrv:Invalid char [%c] at pos %d (Missing ';')", c, at);
                return false;
            }
            if (pos + 1 >= text.size() || text[pos + 1] != '=') {
                TRACE_IF(TRACE_GENERAL, "PXrv:Invalid char [%c] at pos %d (Missing '=')", c, at);
                return false;
            }
            exclusion = true;
            ++pos;
        } else if (c == '-') {
            if (pos == 0) {
                TRACE_IF(TRACE_GENERAL, "PXrv:Invalid char [%c] at pos %d", c, at);
                return false;
            }
            if (range) {
                TRACE_IF(TRACE_GENERAL, "PXrv:Missing first arg. of range ");
                return false;
            }
            from = static_cast<int32_t>(value);
            value = 0;
            range = started = true;
        } else if (c == ';') {
            if (pos == 0) {
                TRACE_IF(TRACE_GENERAL, "PXrv:Invalid char [%c] at pos %d", c, at);
                return false;
            }
            endItem();
        } else {
            TRACE_IF(TRACE_GENERAL, "PXrv:unknown char [%c] at pos %d", c, at);
            return false;
        }
    }
    bool lastRange = range;
    endItem();
    if (count > 0) {
        const RANGEITEM& last = list.asRange[count - 1];
        TRACE_IF(TRACE_MASK,
                 lastRange ? "PXrv:Last both is [%d..%d]" : "PXrv:Last same is [%d..%d]",
                 last.lFrom, last.lTo);
    }
    TRACE_IF(TRACE_MASK, "PXrv:%d range found", count);
    return true;
}

namespace {

// Reads the ":"-separated groups of `text` (no "::" inside) into `groups`; false for an empty
// group, a group of more than four digits or more than `room` groups.
bool ReadIPv6Groups(std::string_view text, uint16_t* groups, int room, int* count) {
    *count = 0;
    if (text.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t end = text.find(':', start);
        std::string_view group =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        if (group.empty() || group.size() > 4 || *count >= room) return false;
        uint16_t value = 0;
        for (char c : group)
            value = static_cast<uint16_t>(value * 16 + std::max(HexDigitValue(c), 0));
        groups[(*count)++] = value;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

bool ReadIPv6Address(std::string_view text, uint8_t address[16]) {
    std::memset(address, 0, 16);
    text = text.substr(0, text.find('%'));
    if (text.empty()) return false;
    uint16_t head[8] = {}, tail[8] = {};
    int headCount = 0, tailCount = 0;
    size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!ReadIPv6Groups(text, head, 8, &headCount)) return false;
    } else {
        std::string_view rest = text.substr(gap + 2);
        if (rest.find("::") != std::string_view::npos) return false;
        if (!ReadIPv6Groups(text.substr(0, gap), head, 8, &headCount) ||
            !ReadIPv6Groups(rest, tail, 8 - headCount, &tailCount)) {
            return false;
        }
    }
    for (int g = 0; g < headCount; ++g) {
        address[2 * g] = static_cast<uint8_t>(head[g] >> 8);
        address[2 * g + 1] = static_cast<uint8_t>(head[g]);
    }
    for (int g = 0; g < tailCount; ++g) {
        int slot = 8 - tailCount + g;
        address[2 * slot] = static_cast<uint8_t>(tail[g] >> 8);
        address[2 * slot + 1] = static_cast<uint8_t>(tail[g]);
    }
    return true;
}

bool StatusClassRange(int code, RANGEITEM* item) {
    static constexpr int32_t kRanges[11][2] = {{100, 199}, {200, 299}, {300, 399}, {400, 499},
                                               {500, 599}, {600, 699}, {200, 200}, {404, 404},
                                               {301, 301}, {100, 100}, {180, 180}};
    if (code < 1 || code > 11) return false;
    *item = {kRanges[code - 1][0], kRanges[code - 1][1], 1};
    return true;
}

// ---------------------------------------------------------------------------------------------
// Translation of the criteria
// ---------------------------------------------------------------------------------------------

namespace {

// Reads `count` numbers of `format` (all "%d" or all "%h") into consecutive bytes of `out`.
bool ReadBytes(const sMaskParameter& p, const char* format, int count, uint8_t* out) {
    int32_t v[6] = {};
    int made = spscanf(SlotText(p), format, {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]});
    if (made < count) return false;
    for (int k = 0; k < count; ++k) out[k] = static_cast<uint8_t>(v[k]);
    return true;
}

// Items of a reply-status criterion: class codes; an unknown code ends the list there.
void StatusItemsToList(const sMaskParameter& p, RANGELIST& list) {
    EmptyList(list);
    for (int k = 0; k < SlotItems(p); ++k) {
        if (!StatusClassRange(p.anValues[k], &list.asRange[k])) break;
    }
    list.bOpenValue = 0;
}

bool StatusCriterion(const sMaskParameter& p, RANGELIST& list) {
    if (p.bOpenValues) {
        if (!PortRange(SlotText(p), list)) return false;
        list.bOpenValue = 0;
    } else {
        StatusItemsToList(p, list);
    }
    return true;
}

void PayloadTypeCriterion(const sMaskParameter& p, bool excl, const char* kind, uint8_t& enabled,
                          uint8_t& exclusion, RANGELIST& list) {
    EmptyList(list);
    list.bOpenValue = 0;
    if (!p.bOpenValues) {
        ItemsToList(p, list);
    } else {
        std::string_view text = SlotText(p);
        if (PortRange(text, list)) {
            list.bOpenValue = 0;
            TRACE_IF(TRACE_GENERAL, "PXrv: %s using RANGE values (lg %d)", kind,
                     static_cast<int>(text.size()));
        } else {
            EmptyList(list);
            list.bOpenValue = 0;
            if (text.size() < sizeof list.acOpenValue) {
                std::memcpy(list.acOpenValue, text.data(), text.size());
                list.acOpenValue[text.size()] = '\0';
                list.bOpenValue = 1;
                TRACE_IF(TRACE_MASK, "PXrv: %s open value %d bytes", kind,
                         static_cast<int>(text.size()));
            }
        }
    }
    enabled = (list.bOpenValue || p.nNumOfItem != 0 || p.bOpenValues) ? 1 : 0;
    exclusion = excl;
}

void SipTextCriterion(const sMaskParameter& p, uint8_t& enabled, uint8_t& negated, int32_t& op,
                      char (&text)[128]) {
    std::memcpy(text, p.anOpenValues, sizeof p.anOpenValues);
    text[sizeof p.anOpenValues] = '\0';
    enabled = p.bOpenValues != 0;
    op = p.nOperator;
    negated = (p.nOperator == 2 || p.nOperator == 4) ? 1 : 0;
}

// Translates one defined criterion slot of a parameter set of `flow` into the set's lower-layer
// mask `lower` or its application-level mask `app`; false (with its message) when the slot's
// text cannot be read.
bool TranslateSlot(int flow, int slot, const sMaskParameter& param, LOWERLAYERMASK& lower,
                   APPLEVELMASK& app) {
    const uint8_t excl = param.nOperator == 2 ? 1 : 0;
    const int shown = flow + 1;
    const std::string_view text = SlotText(param);
    const int textLength = static_cast<int>(text.size());
    auto fail = [&](const char* message) {
        TRACE_IF(TRACE_GENERAL, "IPFlow %d %s", shown, message);
        return false;
    };
    auto failWithText = [&](const char* message) {
        TRACE_IF(TRACE_GENERAL, "IPFlow %d %s (%.*s)", shown, message, textLength, text.data());
        return false;
    };
    // The prefix messages give the prefix the set keeps (the one read before, or 0).
    auto failWithNumber = [&](const char* message, int number) {
        TRACE_IF(TRACE_GENERAL, "IPFlow %d %s (%d)", shown, message, number);
        return false;
    };
    switch (slot) {
        case kSlotSourceMacAddress:
        case kSlotDestinationMacAddress: {
            bool src = slot == kSlotSourceMacAddress;
            if (!ReadBytes(param, "%h %h %h %h %h %h", 6, src ? lower.abSrcMac : lower.abDstMac)) {
                return failWithText(src ? "Invalid Src MAC Addr" : "Invalid Dst MAC Addr");
            }
            (src ? lower.bSrcMac : lower.bDstMac) = 1;
            (src ? lower.bSrcMacExcl : lower.bDstMacExcl) = excl;
            return true;
        }
        case kSlotEthernetPacketLength:
            if (!PortRange(text, lower.sFrameSize)) return fail("Invalid PKT Len");
            lower.bFrameSize = 1;
            lower.bFrameSizeExcl = excl;
            return true;
        case kSlotIpFrameVersion:
            lower.bIPv4Frame = param.anValues[0] & 1;
            lower.bIPv6Frame = (param.anValues[0] >> 1) & 1;
            return true;
        case kSlotArpFrame:
            lower.bArpFrame = 1;
            return true;
        case kSlotArpOperationCode:
            ItemsToList(param, lower.sArpOpcode);
            lower.bArpOpcode = 1;
            lower.bArpOpcodeExcl = excl;
            return true;
        case kSlotVlanId:
            if (!PortRange(text, lower.sVlan)) return fail("Invalid VLAN ID");
            lower.bVlan = 1;
            lower.bVlanExcl = excl;
            return true;
        case kSlotMplsId:
            if (!PortRange(text, lower.sMpls)) return fail("Invalid MPLS range");
            lower.bMpls = 1;
            lower.bMplsExcl = excl;
            return true;
        case kSlotSourceIPv4Address:
            if (!ReadBytes(param, "%d.%d.%d.%d", 4, lower.abSrcIPv4))
                return fail("Invalid Src IP Addr");
            lower.bSrcAddr = 1;
            lower.bSrcAddrExcl = excl;
            TRACE_IF(TRACE_MASK, "PXrv:Set IP Src x%8.8x bEx %d", ReadBe32(lower.abSrcIPv4), excl);
            return true;
        case kSlotSourceIPv4AddressMask:
            if (!ReadBytes(param, "%d.%d.%d.%d", 4, lower.abSrcIPv4Mask))
                return fail("Invalid Src IP Mask");
            lower.bSrcMask = 1;
            TRACE_IF(TRACE_MASK, "PXrv:Set SubNet Src x%8.8x", ReadBe32(lower.abSrcIPv4Mask));
            return true;
        case kSlotDestinationIPv4Address:
            if (!ReadBytes(param, "%d.%d.%d.%d", 4, lower.abDstIPv4))
                return fail("Invalid Dst IP Addr");
            lower.bDstAddr = 1;
            lower.bDstAddrExcl = excl;
            TRACE_IF(TRACE_MASK, "PXrv:Set IP Dst x%8.8x bEx %d", ReadBe32(lower.abDstIPv4), excl);
            return true;
        case kSlotDestinationIPv4AddressMask:
            if (!ReadBytes(param, "%d.%d.%d.%d", 4, lower.abDstIPv4Mask))
                return fail("Invalid Dst IP Mask");
            lower.bDstMask = 1;
            TRACE_IF(TRACE_MASK, "PXrv:Set SubNet Dst x%8.8x", ReadBe32(lower.abDstIPv4Mask));
            return true;
        case kSlotSourceIPv6Address:
            if (!ReadIPv6Address(text, lower.abSrcIPv6))
                return failWithText("Invalid Src IPv6 Addr");
            lower.bSrcAddr = 1;
            return true;
        case kSlotSourceIPv6AddressMask:
            if (!ReadBytes(param, "%d", 1, &lower.nSrcIPv6Prefix))
                return failWithNumber("Invalid Src IPv6 Mask", lower.nSrcIPv6Prefix);
            lower.bSrcMask = 1;
            return true;
        case kSlotDestinationIPv6Address:
            if (!ReadIPv6Address(text, lower.abDstIPv6))
                return failWithText("Invalid Dst IPv6 Addr");
            lower.bDstAddr = 1;
            return true;
        case kSlotDestinationIPv6AddressMask:
            if (!ReadBytes(param, "%d", 1, &lower.nDstIPv6Prefix))
                return failWithNumber("Invalid Dst IPv6 Mask", lower.nDstIPv6Prefix);
            lower.bDstMask = 1;
            return true;
        case kSlotProtocol:
        case kSlotDscp: {
            RANGELIST& list = slot == kSlotProtocol ? lower.sProtocol : lower.sDscp;
            if (param.bOpenValues) {
                if (!PortRange(text, list)) {
                    return fail(slot == kSlotProtocol ? "Invalid Protocol port range"
                                                      : "Invalid DSCP port range");
                }
            } else {
                ItemsToList(param, list);
            }
            (slot == kSlotProtocol ? lower.bProtocol : lower.bDscp) = 1;
            (slot == kSlotProtocol ? lower.bProtocolExcl : lower.bDscpExcl) = excl;
            return true;
        }
        case kSlotSourcePort:
            if (!PortRange(text, lower.sSrcPort)) return fail("Invalid Src port range");
            lower.bSrcPort = 1;
            lower.bSrcPortExcl = excl;
            return true;
        case kSlotDestinationPort:
            if (!PortRange(text, lower.sDstPort)) return fail("Invalid Dst port range");
            lower.bDstPort = 1;
            lower.bDstPortExcl = excl;
            return true;
        case kSlotDhcpMessageType:
            ItemsToList(param, app.sDhcpType);
            app.bDhcpType = param.nNumOfItem != 0;
            app.bDhcpTypeExcl = excl;
            return true;
        case kSlotDnsMessageType:
            EmptyList(app.sDnsType);
            app.sDnsType.bOpenValue = 0;
            for (int k = 0; k < SlotItems(param); ++k) {
                if (param.anValues[k] == 1) app.sDnsType.asRange[k] = {0, 0, 1};
                if (param.anValues[k] == 2) app.sDnsType.asRange[k] = {1, 1, 1};
            }
            app.bDnsType = param.nNumOfItem != 0;
            app.bDnsTypeExcl = excl;
            return true;
        case kSlotDnsMessageOperation:
            ItemsToList(param, app.sDnsOperation);
            app.bDnsOperation = param.nNumOfItem != 0;
            app.bDnsOperationExcl = excl;
            return true;
        case kSlotFtpReturnedStatus:
            if (!StatusCriterion(param, app.sFtpStatus))
                return fail("Invalid FTP Status port range");
            app.bFtpStatus = 1;
            app.bFtpStatusExcl = excl;
            return true;
        case kSlotFtpCommand:
            ItemsToList(param, app.sFtpCommand);
            app.bFtpCommand = param.nNumOfItem != 0;
            app.bFtpCommandExcl = excl;
            return true;
        case kSlotFtpData:
            app.bFtpData = 1;
            return true;
        case kSlotHttpReturnedStatus:
            if (!StatusCriterion(param, app.sHttpStatus))
                return fail("Invalid HTTP Status port range");
            app.bHttpStatus = 1;
            app.bHttpStatusExcl = excl;
            return true;
        case kSlotHttpMethod:
            ItemsToList(param, app.sHttpMethod);
            app.bHttpMethod = param.nNumOfItem != 0;
            app.bHttpMethodExcl = excl;
            return true;
        case kSlotNoProperty:
            return true;
        case kSlotNtp:
            app.bNtp = 1;
            return true;
        case kSlotAudioPayloadType:
            PayloadTypeCriterion(param, excl, "AUDIO_TYPE", app.bAudioType, app.bAudioTypeExcl,
                                 app.sAudioType);
            return true;
        case kSlotVideoPayloadType:
            PayloadTypeCriterion(param, excl, "VIDEO_TYPE", app.bVideoType, app.bVideoTypeExcl,
                                 app.sVideoType);
            return true;
        case kSlotDtmf:
            ItemsToList(param, app.sDtmf);
            app.bDtmf = param.nNumOfItem != 0;
            app.bDtmfExcl = excl;
            return true;
        case kSlotRtpSipFrom:
            SipTextCriterion(param, app.bRtpFrom, app.bRtpFromNot, app.nRtpFromOperator,
                             app.acRtpFrom);
            return true;
        case kSlotRtpSipTo:
            SipTextCriterion(param, app.bRtpTo, app.bRtpToNot, app.nRtpToOperator, app.acRtpTo);
            return true;
        case kSlotSipFrom:
            SipTextCriterion(param, app.bSipFrom, app.bSipFromNot, app.nSipFromOperator,
                             app.acSipFrom);
            return true;
        case kSlotSipTo:
            SipTextCriterion(param, app.bSipTo, app.bSipToNot, app.nSipToOperator, app.acSipTo);
            return true;
        case kSlotSipReturnedStatus:
            if (!StatusCriterion(param, app.sSipStatus))
                return fail("Invalid SIP Status port range");
            app.bSipStatus = param.nNumOfItem != 0;
            app.bSipStatusExcl = excl;
            return true;
        case kSlotSipRequest:
            ItemsToList(param, app.sSipRequest);
            app.bSipRequest = param.nNumOfItem != 0;
            app.bSipRequestExcl = excl;
            return true;
        case kSlotPtpGeneralMessages:
            ItemsToList(param, app.sPtp);
            app.bPtp = param.nNumOfItem != 0;
            app.bPtpExcl = excl;
            return true;
        case kSlotEthernetType:
            if (!PortRange(text, lower.sEthType)) return fail("Invalid ETH Type");
            lower.bEthType = 1;
            lower.bEthTypeExcl = excl;
            TRACE_IF(TRACE_GENERAL, "IPFlow %d SETTING ETH TYPE", shown);
            return true;
        default:
            return true;
    }
}

// Decodes `digits` hexadecimal digits of `text` into bytes, high digit first; a character that is
// not a hexadecimal digit counts as 0 and an odd last digit is dropped. Never reads past the text's
// 50 bytes nor writes past `bytes`. Returns the byte count.
int DecodeHex(const unsigned char (&text)[50], int32_t digits, unsigned char (&bytes)[50]) {
    auto nibble = [](unsigned char c) { return std::max(HexDigitValue(static_cast<char>(c)), 0); };
    unsigned char decoded[50] = {};
    int count = std::clamp<int32_t>(digits, 0, 50) / 2;
    for (int k = 0; k < count; ++k) {
        decoded[k] = static_cast<unsigned char>(nibble(text[2 * k]) << 4 | nibble(text[2 * k + 1]));
    }
    std::memcpy(bytes, decoded, sizeof decoded);
    return count;
}

void DecodePattern(sPatternParameters& pattern) {
    int32_t digits = pattern.lPatternLength;
    DecodeHex(pattern.abPattern, digits, pattern.abPattern);
    pattern.lPatternLength = DecodeHex(pattern.abResult, digits, pattern.abResult);
}

void TraceSets(const FLOWCONTEXT& c) {
    if (!TraceEnabled(TRACE_GENERAL)) return;
    const int flow = c.nFlow;
    for (int s = 0; s < c.nParamSets; ++s) {
        const LOWERLAYERMASK& L = c.asLowerLayer[s];
        if (L.bIPv4Frame && L.bIPv6Frame && L.bArpFrame) {
            WriteTrace(TRACE_GENERAL,
                       "     TrtSetMask:Ctxt %d Syntax error IPv4+6+ARP SET => NOT ACTIVE", flow);
        } else if (L.bIPv4Frame && L.bIPv6Frame) {
            WriteTrace(TRACE_GENERAL, "     TrtSetMask:Ctxt %d: IPv4 TRUE & IPv6 TRUE", flow);
        } else if (L.bIPv4Frame && (L.bSrcAddr || L.bDstAddr)) {
            WriteTrace(
                TRACE_GENERAL,
                "     TrtSetMask:Ctxt %d IPv4 Src Addr x%x fMask %d - Dest Addr x%x fMask %d ",
                flow, ReadBe32(L.abSrcIPv4), L.bSrcMask, ReadBe32(L.abDstIPv4), L.bDstMask);
        } else if (L.bIPv6Frame && (L.bSrcAddr || L.bDstAddr)) {
            WriteTrace(
                TRACE_GENERAL,
                "     TrtSetMask:Ctxt %d IPv6 Src Addr x%x fMask %d - Dest Addr x%x fMask %d ",
                flow, ReadBe32(L.abSrcIPv6 + 12), L.bSrcMask, ReadBe32(L.abDstIPv6 + 12),
                L.bDstMask);
        } else if (L.bArpFrame) {
            WriteTrace(TRACE_GENERAL, "     TrtSetMask:Ctxt %d ARP", flow);
        } else if (L.bEthType) {
            WriteTrace(TRACE_GENERAL, "     TrtSetMask:Ctxt %d ETH TYPE", flow);
        }
    }
    WriteTrace(TRACE_GENERAL, "     TrtSetMask:Intf %d Ctxt %d -> Aggregate %d", c.nInterface, flow,
               c.nAggregate);
}

}  // namespace

bool SetIPFlowParameters(FLOWCONTEXT& context, const IPFLOWREQUEST& request) {
    const int sets = std::clamp(request.nParamSets, 0, kParamSets);
    for (int s = 0; s < sets; ++s) {
        LOWERLAYERMASK& L = context.asLowerLayer[s];
        APPLEVELMASK& A = context.asAppLevel[s];
        EmptyList(L.sDstPort);
        EmptyList(L.sSrcPort);
        ++context.nParamSets;
        TRACE_IF(TRACE_GENERAL, "IPFlow #%2.2d Parameter Set #%d", request.nFlow,
                 context.nParamSets);
        for (int slot = 0; slot <= kLastCriterionSlot; ++slot) {
            const sMaskParameter& p = request.asParam[s][slot];
            if (!p.bDefined) continue;
            TRACE_IF(TRACE_GENERAL,
                     "IPFlow #%2.2d Parameter x%x Def=%1.1d openV=%1.1d nbIt=%2.2d Oper=%1.1d",
                     request.nFlow, slot, p.bDefined ? 1 : 0, p.bOpenValues ? 1 : 0, p.nNumOfItem,
                     p.nOperator);
            if (!TranslateSlot(request.nFlow, slot, p, L, A)) return false;
        }
        context.abRtpPayload[s] = A.bDtmf || A.bAudioType || A.bVideoType;
        if (!A.bRtpFrom && !A.bRtpTo && context.abRtpPayload[s]) A.bRtpAny = 1;
    }
    return true;
}

bool BuildFlowContext(const IPFLOWREQUEST& request, FLOWCONTEXT& c) {
    std::memset(static_cast<void*>(&c), 0, sizeof c);
    if (request.nFlow == OTHER_FLOW) {
        c.nFlow = request.nFlow;
        c.nInterface = request.nInterface;
        c.nAggregate = request.nAggregate;
        TRACE_IF(TRACE_GENERAL, "     TrtSetMask:Ctxt OTHER FLOW Intf %d -> Aggregate %d",
                 request.nInterface, request.nAggregate);
        return true;
    }
    c.nFlow = request.nFlow;
    c.nInterface = request.nInterface;
    c.nAggregate = request.nAggregate;
    if (!SetIPFlowParameters(c, request)) return false;
    c.bAssociate = request.bAssociate != 0;
    if (c.bAssociate) {
        if (request.nAssociatedFlow >= 0 && request.nAssociatedFlow < OTHER_FLOW) {
            c.nAssociatedFlow = request.nAssociatedFlow;
        } else {
            c.bAssociate = 0;
        }
    }
    c.sRules = request.sRules;
    c.sPattern = request.sPattern;
    c.bTrigger = c.sRules.bRuleDefined && c.sRules.sStartWithTrigger.bDefined;
    if (c.bTrigger) {
        const sApplicationRules& r = c.sRules;
        TRACE_IF(TRACE_GENERAL, "     TRIGGER Ctxt %d Intf %d off %d loop %d delay %d Unit %d",
                 c.nFlow, c.nInterface, r.sStartWithTrigger.lOffset, r.lLoop, r.lDelayLoop,
                 static_cast<int>(r.eDelayCondUnit));
        TRACE_IF(TRACE_GENERAL, "     TRIGGER Start %d cond %d unit %d Stop %d cond %d unit %d ",
                 r.bStartRule ? 1 : 0, r.lStartCondition, static_cast<int>(r.eStartCondUnit),
                 r.bStopRule ? 1 : 0, r.lStopCondition, static_cast<int>(r.eStopCondUnit));
    } else {
        TRACE_IF(TRACE_GENERAL, "     No Trigger Ctxt %d Intf %d Pattern %d Trigger %d", c.nFlow,
                 c.nInterface, c.sPattern.bDefined ? 1 : 0, c.sRules.bRuleDefined ? 1 : 0);
    }
    if (c.sPattern.bDefined) DecodePattern(c.sPattern);
    if (c.bTrigger) DecodePattern(c.sRules.sStartWithTrigger);
    TraceSets(c);
    return true;
}

namespace {

// The flow's text trace gets a filter line (also when the trace is closed: it is kept for it).
void RecordFilterInTrace(const IPFLOWREQUEST& request) {
    int index = GetNextPacketIndexToSave(request.nFlow, -1, true);
    if (index < 0) return;
    TEXTLINE record{};
    record.nPcapNumber = -1;
    record.nDuplicated = -1;
    record.nDelayMs = -1;
    record.nFirstByte = -1;
    record.bAtoB = request.nInterface == 0 ? 1 : 0;
    record.nKind = 3;
    static_assert(sizeof record.szName == sizeof request.acName);
    std::memcpy(record.szName, request.acName, sizeof record.szName);
    record.szName[sizeof record.szName - 1] = '\0';
    AddStatisticsAndComplete(request.nFlow, index, record, true);
}

// Why a set of lower-layer criteria can take no frame, or null when it can take some. The IP frame
// version (slot 3) decides which IP header the IP criteria are read from: 1 (IPv4) or 2 (IPv6).
// 3 asks for a frame that is both, and without a version the IP criteria (protocol, DSCP,
// addresses, ports) match no IP frame.
const char* WhyNoFrame(const LOWERLAYERMASK& L) {
    if (L.bIPv4Frame && L.bIPv6Frame) {
        return "its IP frame version (slot 3) is 3, and a frame is IPv4 or IPv6, never both "
               "(1 = IPv4, 2 = IPv6)";
    }
    if (!L.bIPv4Frame && !L.bIPv6Frame &&
        (L.bProtocol || L.bDscp || L.bSrcAddr || L.bDstAddr || L.bSrcPort || L.bDstPort)) {
        return "it has IP criteria (protocol, DSCP, addresses or ports) and no IP frame version "
               "(slot 3: 1 = IPv4, 2 = IPv6)";
    }
    return nullptr;
}

// Why every set of the context can take no frame (the first set's reason), or null when one set
// can take some.
const char* WhyContextTakesNoFrame(const FLOWCONTEXT& c) {
    const char* why = nullptr;
    const int sets = std::clamp(c.nParamSets, 0, kParamSets);
    for (int s = 0; s < sets; ++s) {
        why = WhyNoFrame(c.asLowerLayer[s]);
        if (why == nullptr) break;
    }
    return why;
}

}  // namespace

std::string ImpossibleCriterion(const FLOWCONTEXT& c) {
    struct Bound {
        const char* name;
        uint8_t LOWERLAYERMASK::*enabled;
        RANGELIST LOWERLAYERMASK::*list;
        int32_t largest;
    };
    // The largest value each numbered criterion can take in a frame.
    static constexpr Bound kBounds[] = {
        {"Ethernet packet length", &LOWERLAYERMASK::bFrameSize, &LOWERLAYERMASK::sFrameSize, 65535},
        {"Ethernet type", &LOWERLAYERMASK::bEthType, &LOWERLAYERMASK::sEthType, 65535},
        {"VLAN ID", &LOWERLAYERMASK::bVlan, &LOWERLAYERMASK::sVlan, 4095},
        {"MPLS label", &LOWERLAYERMASK::bMpls, &LOWERLAYERMASK::sMpls, 1048575},
        {"destination port", &LOWERLAYERMASK::bDstPort, &LOWERLAYERMASK::sDstPort, 65535},
        {"source port", &LOWERLAYERMASK::bSrcPort, &LOWERLAYERMASK::sSrcPort, 65535},
        {"DSCP", &LOWERLAYERMASK::bDscp, &LOWERLAYERMASK::sDscp, 63},
        {"IP protocol", &LOWERLAYERMASK::bProtocol, &LOWERLAYERMASK::sProtocol, 255},
    };
    const int sets = std::clamp(c.nParamSets, 0, kParamSets);
    for (int s = 0; s < sets; ++s) {
        const LOWERLAYERMASK& lower = c.asLowerLayer[s];
        for (const Bound& bound : kBounds) {
            if (!(lower.*bound.enabled)) continue;
            const RANGELIST& list = lower.*bound.list;
            if (list.bOpenValue == 1) continue;  // a free text: no number to check
            for (const RANGEITEM& item : list.asRange) {
                if (item.lFrom == -1) break;
                std::string where = std::string(bound.name) + " of set " + std::to_string(s);
                if (item.lFrom > item.lTo) {
                    return where + ": the range " + std::to_string(item.lFrom) + "-" +
                           std::to_string(item.lTo) + " is reversed (write it low-high)";
                }
                if (item.lTo > bound.largest) {
                    return where + ": " + std::to_string(item.lTo) + " is above " +
                           std::to_string(bound.largest) + ", the largest a frame can carry";
                }
            }
        }
    }
    return {};
}

bool TrtSetMask(DATAINTERFACE& side, const IPFLOWREQUEST& request) {
    if (!IsValidFlow(request.nFlow)) return false;
    // Built off the published slots: a filter is ~100 KB, too large for an adapter-sized stack.
    static FLOWCONTEXT building GUARDED_BY(mtxFlowInstall);
    if (!BuildFlowContext(request, building)) {
        TRACE_IF(TRACE_GENERAL, "PXrv:TrtSetMask:Law '%.*s' Context %d Interf %d not installed",
                 static_cast<int>(FieldText(request.acName).size()), request.acName, request.nFlow,
                 request.nInterface);
        return false;
    }
    side.asFlowContext[request.nFlow].Publish(building);
    if (request.nFlow != OTHER_FLOW) {
        RecordFilterInTrace(request);
    }
    TRACE_IF(TRACE_GENERAL, "PXrv:TrtSetMask:Law '%.*s' Context %d Interf %d",
             static_cast<int>(FieldText(request.acName).size()), request.acName, request.nFlow,
             request.nInterface);
    side.abFlowDefined[request.nFlow].store(1, std::memory_order_release);
    return true;
}

void BuildFlowRequest(const sMaskList& filter, int32_t configuredAggregate, int flow, int side,
                      IPFLOWREQUEST& request) {
    std::memset(static_cast<void*>(&request), 0, sizeof request);
    const sMaskList_v4& basic = filter.sBasic;
    request.nInterface = side;
    std::memcpy(request.acName, basic.Identification, sizeof request.acName);
    request.acName[sizeof request.acName - 1] = '\0';
    const int extra = std::clamp(filter.nAddParam, 0, kParamSets - 1);
    request.nParamSets = 1 + extra;
    for (int s = 0; s < request.nParamSets; ++s) {
        const sMaskParameter* set = s == 0 ? basic.sParam : filter.sAddParam[s - 1];
        for (int slot = 0; slot < kCriterionSlots; ++slot) request.asParam[s][slot] = set[slot];
        if (side == basic.cSensOrigine) continue;
        for (const MASKCRITERION* row = asMaskCriterion; row->pszName != nullptr; ++row) {
            if (row->nMirror < 0) continue;
            request.asParam[s][row->nIndex] = set[row->nMirror];
        }
    }
    request.nFlow = flow;
    request.bAssociate = basic.bAssociate;
    request.nAssociatedFlow = basic.nAssociatedFlow;
    request.sRules = basic.sRules;
    request.sPattern = basic.sPattern;
    request.nAggregate = configuredAggregate < 1 ? -1 : configuredAggregate;
}

bool InstallFlowRequest(const IPFLOWREQUEST& request) {
    const int flow = request.nFlow;
    const int side = request.nInterface;
    if (!IsValidFlow(flow) || !IsValidSide(side)) {
        TRACE_IF(TRACE_GENERAL, "PXrv:fSetMask flow %d side %d out of range: nothing installed",
                 flow, side);
        return false;
    }
    bool criteriaChanged = false;
    {
        host::MutexLock lock(mtxFlowInstall);
        // The installer is the only publisher (under this lock): the context published before
        // stays in its buffer until the next publication, so it can be read across this one.
        const FlowContextSlot& slot = asDataInterface[side].asFlowContext[flow];
        const FLOWCONTEXT& before = slot.Current();
        if (!TrtSetMask(asDataInterface[side], request)) return false;
        criteriaChanged = !SameAppLevelCriteria(before, slot.Current());
        std::memcpy(static_cast<void*>(&asIPFlowRequest[flow][side]), &request, sizeof request);
        abMaskDefined[flow][side].store(1, std::memory_order_release);
    }
    // The sessions the old criteria tracked are not the new criteria's. A filter with the same
    // application-level criteria (a law or a lower-layer change, a context reapplied) keeps the
    // ongoing calls' streams and the announced FTP data connections.
    if (criteriaChanged) ClearTrackedSessions(side, flow);
    return true;
}

bool SameAppLevelCriteria(const FLOWCONTEXT& a, const FLOWCONTEXT& b) {
    if (a.nParamSets != b.nParamSets) return false;
    for (int s = 0; s < a.nParamSets && s < kParamSets; ++s) {
        // Both are built from zeroed records, so their padding compares equal too.
        if (std::memcmp(&a.asAppLevel[s], &b.asAppLevel[s], sizeof(APPLEVELMASK)) != 0)
            return false;
    }
    return true;
}

bool SetMaskFromContext(const sContext& context, int mask, int flow, int side, bool deviceOpen) {
    if (mask < 0 || mask >= kMaskCount) {
        TRACE_IF(TRACE_GENERAL, "PXrv:fSetMask MaskID %d out of range", mask);
        return false;
    }
    const sMaskList& filter = context.sMaskList[mask];
    TRACE_IF(TRACE_INFO, "Server::fSetMask Ctxt %d interf %d MaskID %d '%.*s'", flow, side, mask,
             static_cast<int>(FieldText(filter.sBasic.Identification).size()),
             filter.sBasic.Identification);
    if (!deviceOpen) return false;
    const int32_t aggregate = IsValidFlow(flow) ? context.anAggregate[flow] : -1;
    static host::Mutex mtxRequest;
    static IPFLOWREQUEST request GUARDED_BY(mtxRequest);  // ~30 KB
    host::MutexLock lock(mtxRequest);
    BuildFlowRequest(filter, aggregate, flow, side, request);
    return InstallFlowRequest(request);
}

void SayUnmatchableFilter(int flow, bool sideA, bool sideB) {
    if (!IsValidFlow(flow) || flow == OTHER_FLOW) return;
    host::MutexLock lock(mtxFlowInstall);
    const bool asked[kSideCount] = {sideA, sideB};
    const char* why[kSideCount] = {};
    for (int side = 0; side < kSideCount; ++side) {
        if (!asked[side] || !abMaskDefined[flow][side].load(std::memory_order_relaxed)) continue;
        why[side] = WhyContextTakesNoFrame(asDataInterface[side].asFlowContext[flow].Current());
    }
    const IPFLOWREQUEST* requests = asIPFlowRequest[flow];
    auto say = [&](int side, const char* sides) {
        const char* name = requests[side].acName;
        LogLine("Filter '%.*s' of flow %d (%s) can take no frame: %s",
                static_cast<int>(FieldText(requests[side].acName).size()), name, flow, sides,
                why[side]);
    };
    if (why[0] != nullptr && why[0] == why[1] &&
        FieldText(requests[0].acName) == FieldText(requests[1].acName)) {
        say(0, "sides A and B");
        return;
    }
    if (why[0] != nullptr) say(0, "side A");
    if (why[1] != nullptr) say(1, "side B");
}

bool InstalledFilterTakesNoFrame(int flow, int side) {
    if (!IsValidFlow(flow) || !IsValidSide(side)) return false;
    host::MutexLock lock(mtxFlowInstall);
    if (!abMaskDefined[flow][side].load(std::memory_order_relaxed)) return false;
    return WhyContextTakesNoFrame(asDataInterface[side].asFlowContext[flow].Current()) != nullptr;
}

bool GetInstalledFlowRequest(int flow, int side, IPFLOWREQUEST* request) {
    if (!IsValidFlow(flow) || !IsValidSide(side) || request == nullptr) return false;
    host::MutexLock lock(mtxFlowInstall);
    if (!abMaskDefined[flow][side].load(std::memory_order_relaxed)) return false;
    std::memcpy(static_cast<void*>(request), &asIPFlowRequest[flow][side], sizeof *request);
    return true;
}

bool InstalledFilterName(int flow, int side, std::string* name) {
    if (!IsValidFlow(flow) || !IsValidSide(side) || name == nullptr) return false;
    host::MutexLock lock(mtxFlowInstall);
    if (!abMaskDefined[flow][side].load(std::memory_order_relaxed)) return false;
    const char* text = asIPFlowRequest[flow][side].acName;
    name->assign(text, strnlen(text, sizeof asIPFlowRequest[flow][side].acName));
    return true;
}

void ResetFlowDefinitions() {
    host::MutexLock lock(mtxFlowInstall);
    static const FLOWCONTEXT empty{};
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        for (int side = 0; side < kSideCount; ++side) {
            abMaskDefined[flow][side].store(0, std::memory_order_relaxed);
            asDataInterface[side].abFlowDefined[flow].store(0, std::memory_order_relaxed);
            asDataInterface[side].asFlowContext[flow].Publish(empty);
            std::memset(static_cast<void*>(&asIPFlowRequest[flow][side]), 0, sizeof(IPFLOWREQUEST));
        }
    }
}
