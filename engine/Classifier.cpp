#include "engine/Classifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/DataInterface.h"
#include "engine/EngineModel.h"
#include "engine/ProtocolReaders.h"
#include "platform/Trace.h"

namespace {
// The trace mask as sampled at the start of the frame being classified on this thread: the
// classifier tests it at every check, and a change of the mask takes effect from the next frame.
thread_local uint32_t tTraceMask = 0;
}  // namespace

namespace {

constexpr uint32_t kMaxWalkedLength = 0xFFFF;

inline bool IsListEmpty(const RANGELIST& list) {
    return list.asRange[0].lFrom == -1;
}

// Index of the first item (ignoring bInclude) whose range holds `value`, unsigned; -1 for none.
int FindInList(uint32_t value, const RANGELIST& list) {
    for (int k = 0; k < kRangeItems && list.asRange[k].lFrom != -1; ++k) {
        if (static_cast<uint32_t>(list.asRange[k].lFrom) <= value &&
            value <= static_cast<uint32_t>(list.asRange[k].lTo)) {
            return k;
        }
    }
    return -1;
}

// Whether some kept tag value lies in some item of `list`; an empty list counts as found.
template <class T>
bool AnyTagInList(const T* values, int count, const RANGELIST& list) {
    if (IsListEmpty(list)) return true;
    for (int k = 0; k < count; ++k) {
        if (FindInList(values[k], list) >= 0) return true;
    }
    return false;
}

// Traces each item of `list` before `found` (every item when found is -1) that does not hold
// `value`, with `format` taking the value, the index and the item's bounds.
void TraceMissedItems(const char* format, uint32_t value, const RANGELIST& list, int found) {
    for (int k = 0; k < kRangeItems && list.asRange[k].lFrom != -1 && k != found; ++k) {
        WriteTrace(TRACE_MASK, format, static_cast<int>(value), k, list.asRange[k].lFrom,
                   list.asRange[k].lTo);
    }
}

// The tag test of the VLAN and MPLS criteria with its trace lines: each kept tag is looked up in
// the list, each item it misses traced with `missFormat`.
template <class T>
bool AnyTagInListTraced(const T* values, int count, const RANGELIST& list, const char* missFormat) {
    if (IsListEmpty(list)) return true;
    for (int k = 0; k < count; ++k) {
        int index = FindInList(values[k], list);
        TraceMissedItems(missFormat, values[k], list, index);
        if (index >= 0) return true;
    }
    return false;
}

// Include and exclusion hits of `port` over a port list.
struct PortHits {
    bool include = false;
    bool exclusion = false;
    bool anyInclude = false;
    bool anyExclusion = false;
};

PortHits ScanPortList(uint16_t port, const RANGELIST& list) {
    PortHits hits;
    for (int k = 0; k < kRangeItems && list.asRange[k].lFrom != -1; ++k) {
        const RANGEITEM& item = list.asRange[k];
        bool holds =
            static_cast<uint32_t>(item.lFrom) <= port && port <= static_cast<uint32_t>(item.lTo);
        if (item.bInclude) {
            hits.anyInclude = true;
            hits.include |= holds;
        } else {
            hits.anyExclusion = true;
            hits.exclusion |= holds;
        }
    }
    return hits;
}

// A port list is tested when its criterion is enabled: an enabled port criterion always holds a
// list of at least one item, and a disabled one an empty list (the translation empties both).
// Source ports: an include item must hold the port and no exclusion item may. A source list of
// only "!=" items therefore finds no port.
bool CheckPorts(const LOWERLAYERMASK& L, uint16_t srcPort, uint16_t dstPort, int flow) {
    if (!L.bSrcPort) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:Mask Port Src NOT TESTED");
    } else {
        PortHits hits = ScanPortList(srcPort, L.sSrcPort);
        bool found = hits.include && !hits.exclusion;
        TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                      "PXrv:Mask %d Port Src x%x In INC %d EXC %d->Found %d", flow, srcPort,
                      hits.include ? 1 : 0, hits.exclusion ? 1 : 0, found ? 1 : 0);
        if (found == static_cast<bool>(L.bSrcPortExcl)) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                          found ? "PXrv:Mask %d Port Src x%x Excluded"
                                : "PXrv:Mask %d Port Src x%x not in the list",
                          flow, srcPort);
            return false;
        }
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:Mask Port Src x%x successful", srcPort);
    }
    if (!L.bDstPort) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:Mask Port Dst NOT TESTED");
        return true;
    }
    // Destination ports: a list of only "!=" items finds every port but the listed ones.
    PortHits hits = ScanPortList(dstPort, L.sDstPort);
    if (tTraceMask & TRACE_MASK) {
        for (int k = 0; k < kRangeItems && L.sDstPort.asRange[k].lFrom != -1; ++k) {
            const RANGEITEM& item = L.sDstPort.asRange[k];
            bool holds = static_cast<uint32_t>(item.lFrom) <= dstPort &&
                         dstPort <= static_cast<uint32_t>(item.lTo);
            if (holds && item.bInclude) continue;
            WriteTrace(TRACE_MASK,
                       holds ? "PXrv:Mask %d List Index %d Port Dst %d From %d To %d EXCLUDED"
                             : "PXrv:Mask %d List Index %d Port Dst %d From %d To %d NOT FOUND",
                       flow, k, dstPort, item.lFrom, item.lTo);
        }
    }
    bool found = !hits.exclusion && (hits.include || (!hits.anyInclude && hits.anyExclusion));
    if (found == static_cast<bool>(L.bDstPortExcl)) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                      found ? "PXrv:Mask %d Port Dest x%x Excluded"
                            : "PXrv:Mask %d Port Dest x%x not in the list",
                      flow, dstPort);
        return false;
    }
    TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:Mask Port Dst x%x successful", dstPort);
    return true;
}

bool PrefixMatches(const uint8_t* address, const uint8_t* wanted, int bits) {
    if (bits < 1 || bits > 128) bits = 128;
    int bytes = bits / 8;
    if (std::memcmp(address, wanted, bytes) != 0) return false;
    int rest = bits % 8;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (address[bytes] & mask) == (wanted[bytes] & mask);
}

// Eight groups of four hexadecimal digits; one run of zero groups starting at group 1 to 5 is
// written as an empty group.
void FormatIPv6(const uint8_t* a, char* out, size_t size) {
    uint16_t g[8];
    for (int k = 0; k < 8; ++k) g[k] = ReadBe16(a + 2 * k);
    int runStart = -1, runEnd = -1;
    for (int k = 1; k <= 5; ++k) {
        if (g[k] != 0) continue;
        int end = k;
        while (end + 1 < 8 && g[end + 1] == 0) ++end;
        runStart = k;
        runEnd = end;
        break;
    }
    size_t used = 0;
    for (int k = 0; k < 8 && used < size; ++k) {
        if (k == runStart) {
            used += std::snprintf(out + used, size - used, ":");
            k = runEnd;
            continue;
        }
        used += std::snprintf(out + used, size - used, k == 0 ? "%4.4x" : ":%4.4x", g[k]);
    }
}

int SideNumber(const DATAINTERFACE& side) {
    return &side == &asDataInterface[0] ? 0 : 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// List tests and the pattern
// ---------------------------------------------------------------------------------------------

bool OneInRange(uint32_t value, const RANGELIST& list) {
    if (list.bOpenValue != 0) return false;
    bool positiveHit = false, positiveMiss = false, exclusionHit = false, exclusionMiss = false;
    int read = 0;
    for (; read < kRangeItems && list.asRange[read].lFrom != -1; ++read) {
        const RANGEITEM& item = list.asRange[read];
        bool holds =
            static_cast<uint32_t>(item.lFrom) <= value && value <= static_cast<uint32_t>(item.lTo);
        if (item.bInclude) {
            (holds ? positiveHit : positiveMiss) = true;
        } else {
            (holds ? exclusionHit : exclusionMiss) = true;
        }
        if (holds) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:OneInRange %d FOUND in [%d..%d]",
                          static_cast<int>(value), item.lFrom, item.lTo);
        }
    }
    return (positiveHit && !exclusionHit) || (read > 0 && exclusionMiss && !positiveMiss);
}

bool IsDSCPMatching(uint8_t tos, const LOWERLAYERMASK& set) {
    if (!set.bDscp) return false;
    uint32_t dscp = (tos >> 2) & 0x3F;
    if (FindInList(dscp, set.sDscp) >= 0) {
        if (set.bDscpExcl)
            TRACE_IF_MASK(tTraceMask, TRACE_MASK, "IsDSCPMatching(predef.) DSCP x%x Excluded",
                          dscp);
        else
            TRACE_IF_MASK(tTraceMask, TRACE_MASK, "IsDSCPMatching(predef.) DSCP x%x match DS %d",
                          dscp, tos);
        return !set.bDscpExcl;
    }
    TRACE_IF_MASK(tTraceMask, TRACE_MASK, "IsDSCPMatching(predef.) DSCP x%x not Expected", dscp);
    return set.bDscpExcl;
}

bool IsProtocolMatching(uint8_t protocol, const LOWERLAYERMASK& set) {
    if (!set.bProtocol) return false;
    if (FindInList(protocol, set.sProtocol) >= 0) {
        if (set.bProtocolExcl) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK, "IsProtocolMatching(open) Protocol x%x Excluded",
                          protocol);
        }
        return !set.bProtocolExcl;
    }
    TRACE_IF_MASK(tTraceMask, TRACE_MASK, "IsProtocolMatching(open) Protocol x%x not found",
                  protocol);
    return set.bProtocolExcl;
}

bool PatternCompare(const uint8_t* frame, uint32_t frameLength, int32_t offset,
                    const unsigned char* mask, const unsigned char* result, int32_t length) {
    if (length <= 0 || offset < 0) return false;
    const int n = std::min<int32_t>(length, 50);
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(n) > frameLength) return false;
    const uint8_t* data = frame + offset;
    if (tTraceMask & TRACE_GENERAL) {
        uint8_t d[5] = {}, r[5] = {};
        for (int k = 0; k < 5 && k < n; ++k) {
            d[k] = data[k];
            r[k] = result[k];
        }
        WriteTrace(TRACE_GENERAL, "Data x%x x%x x%x x%x x%x", d[0], d[1], d[2], d[3], d[4]);
        WriteTrace(TRACE_GENERAL, "Exp  x%x x%x x%x x%x x%x (%d)", r[0], r[1], r[2], r[3], r[4], n);
    }
    for (int k = 0; k < n; ++k) {
        if ((data[k] & mask[k]) != result[k]) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Header readers
// ---------------------------------------------------------------------------------------------

void GetIPValue(const uint8_t* frame, uint32_t length, FRAMEINFO& info) {
    const uint32_t ip = info.usIPOffset;
    if (ip + 20 > length) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:GetIPValue IPv4 header cut at %d (frame %d)",
                      static_cast<int>(ip), static_cast<int>(length));
        info.usTransportOffset = info.usDataOffset = static_cast<uint16_t>(length);
        info.usDataLength = 0;
        return;
    }
    info.bIPHeaderComplete = 1;
    std::memcpy(&info.ulSrcAddr, frame + ip + 12, 4);
    std::memcpy(&info.ulDstAddr, frame + ip + 16, 4);
    info.bProtocol = frame[ip + 9];
    info.bTos = frame[ip + 1];
    const uint32_t headerWords = std::max<uint32_t>(frame[ip] & 0x0F, 5);
    const uint32_t transport = std::min(ip + headerWords * 4, length);
    info.usTransportOffset = static_cast<uint16_t>(transport);
    if (transport + 4 <= length) {
        info.usSrcPort = ReadBe16(frame + transport);
        info.usDstPort = ReadBe16(frame + transport + 2);
        info.bPortsComplete = 1;
    }
    uint32_t data = transport;
    if (info.bProtocol == 6) {
        data = transport + 13 <= length ? transport + (frame[transport + 12] >> 4) * 4u : length;
    } else if (info.bProtocol == 17) {
        data = transport + 8;
    } else {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                      "PXrv:GetIPValue (Nor) UNKNOWN PROTOCOL Proto x%x to calculate Data Offset",
                      info.bProtocol);
    }
    data = std::min(data, length);
    info.usDataOffset = static_cast<uint16_t>(data);
    info.usDataLength = static_cast<uint16_t>(length - data);
    TRACE_IF_MASK(
        tTraceMask, TRACE_MASK,
        "PXrv:GetIPValue(v4) #VLAN=%d ID=x%4.4x Proto=x%x TOS=x%x Port Src %d Dst %d DataPos %d",
        info.usVlanCount, info.usVlanCount ? info.ausVlanId[0] : 0, info.bProtocol, info.bTos,
        info.usSrcPort, info.usDstPort, info.usDataOffset);
}

bool GetIPv6Header(const uint8_t* frame, uint32_t length, IPV6INFO& info) {
    const uint32_t ip = info.usIPOffset;
    if (ip + 40 > length) {
        TRACE_IF_MASK(tTraceMask, TRACE_IPV6, "GetIPv6Header - header cut at %d (frame %d)",
                      static_cast<int>(ip), static_cast<int>(length));
        return false;
    }
    info.bHeaderComplete = 1;
    info.bTrafficClass = static_cast<uint8_t>((frame[ip] & 0x0F) << 4 | frame[ip + 1] >> 4);
    std::memcpy(info.abSrcAddr, frame + ip + 8, 16);
    std::memcpy(info.abDstAddr, frame + ip + 24, 16);
    uint8_t next = frame[ip + 6];
    if (next == 59) return false;
    const bool walkTrace =
        (tTraceMask & (TRACE_IPV6 | TRACE_GENERAL)) == (TRACE_IPV6 | TRACE_GENERAL);
    if (walkTrace) {
        WriteTrace(TRACE_IPV6, "Start proto x%x / lg %d-%d ", next, static_cast<int>(ip + 40),
                   static_cast<int>(length));
    }
    bool reached = false;
    uint32_t pos = ip + 40;
    while (pos <= length && length - pos >= 2) {
        if (walkTrace) {
            WriteTrace(TRACE_IPV6, "Current proto x%x / lg %d-%d ", next, static_cast<int>(pos),
                       static_cast<int>(length));
        }
        if (next == 0 || next == 43 || next == 50 || next == 51 || next == 60) {
            // An authentication header counts its length in 32-bit words less two; the other
            // extension headers count 8-byte units beyond their first.
            uint32_t skip = next == 51 ? (frame[pos + 1] + 2u) * 4u : frame[pos + 1] * 8u + 8u;
            next = frame[pos];
            pos += skip;
            continue;
        }
        if (next == 44) {
            if (pos + 8 > length) break;
            info.bFragment = 1;
            info.ulFragmentId = ReadBe32(frame + pos + 4);
            uint16_t field = ReadBe16(frame + pos + 2);
            info.usFragmentOffset = field & 0xFFF8;
            info.bMoreFragments = field & 1;
            next = frame[pos];
            pos += 8;
            continue;
        }
        if (next == 6 || next == 17) {
            info.bNextHeader = next;
            info.usTransportOffset = static_cast<uint16_t>(pos);
            if (pos + 4 <= length) {
                info.usSrcPort = ReadBe16(frame + pos);
                info.usDstPort = ReadBe16(frame + pos + 2);
                info.bPortsComplete = 1;
            }
            info.usDataLength = static_cast<uint16_t>(length - pos);
            reached = true;
            break;
        }
        if (next == 1 || next == 2 || next == 3 || next == 4 || next == 8 || next == 41 ||
            next == 46 || next == 58) {
            info.bNextHeader = next;
            reached = true;
            break;
        }
        if (next != 59)
            TRACE_IF_MASK(tTraceMask, TRACE_IPV6,
                          "GetIPv6Header - Unknown option x%x -> packet ignored", next);
        break;
    }
    if (tTraceMask & TRACE_IPV6) {
        char from[48] = {}, to[48] = {};
        FormatIPv6(info.abSrcAddr, from, sizeof from);
        FormatIPv6(info.abDstAddr, to, sizeof to);
        WriteTrace(TRACE_IPV6, "From %s To %s AppLg %d Proto x%x Port %d/%d", from, to,
                   info.usDataLength, info.bNextHeader, info.usSrcPort, info.usDstPort);
    }
    return reached;
}

// ---------------------------------------------------------------------------------------------
// Lower-layer checks
// ---------------------------------------------------------------------------------------------

bool CompareEthLevel(const uint8_t* frame, uint32_t length, const FRAMEINFO& info,
                     const LOWERLAYERMASK& lower, bool* hit) {
    if (lower.bDstMac) {
        bool found = std::memcmp(frame, lower.abDstMac, 6) == 0;
        if (found == static_cast<bool>(lower.bDstMacExcl)) {
            TRACE_IF_MASK(
                tTraceMask, TRACE_MASK,
                found ? "PXrv:Receive Dst MAC Excluded" : "PXrv:Receive Dst MAC different");
            return false;
        }
        *hit = true;
    }
    if (lower.bSrcMac) {
        bool found = std::memcmp(frame + 6, lower.abSrcMac, 6) == 0;
        if (found == static_cast<bool>(lower.bSrcMacExcl)) {
            TRACE_IF_MASK(
                tTraceMask, TRACE_MASK,
                found ? "PXrv:Receive Src MAC Excluded" : "PXrv:Receive Src MAC different");
            return false;
        }
        *hit = true;
    }
    if (lower.bFrameSize) {
        int index = FindInList(length, lower.sFrameSize);
        bool found = index >= 0;
        if (tTraceMask & TRACE_MASK) {
            TraceMissedItems("PXrv:Eth Size %d not found in index %d [%d .. %d]", length,
                             lower.sFrameSize, index);
        }
        if (found) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:Eth Size %d FOUND in index %d [%d .. %d]",
                          static_cast<int>(length), index, lower.sFrameSize.asRange[index].lFrom,
                          lower.sFrameSize.asRange[index].lTo);
        }
        if (found == static_cast<bool>(lower.bFrameSizeExcl)) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                          found ? "PXrv:Eth Size %d found when not expected"
                                : "PXrv:Eth Size %d not found when expected",
                          static_cast<int>(length));
            return false;
        }
        *hit = true;
    }
    if (lower.bEthType) {
        uint16_t type = ReadBe16(frame + 12);
        int index = FindInList(type, lower.sEthType);
        bool found = index >= 0;
        if (tTraceMask & TRACE_MASK) {
            TraceMissedItems("PXrv:Eth Type x%x not found in index %d [%d .. %d]", type,
                             lower.sEthType, index);
        }
        if (found) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:Eth Type x%x FOUND in index %d [%d .. %d]",
                          type, index, lower.sEthType.asRange[index].lFrom,
                          lower.sEthType.asRange[index].lTo);
        }
        if (found == static_cast<bool>(lower.bEthTypeExcl)) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                          found ? "PXrv:Eth Type x%x found when not expected"
                                : "PXrv:Eth Type x%x not found when expected",
                          type);
            return false;
        }
        *hit = true;
    }
    // A single tag is named in the trace lines; a stack is counted.
    if (lower.bVlan) {
        const int count = info.usVlanCount;
        const bool traced = tTraceMask & TRACE_MASK;
        bool found = traced ? AnyTagInListTraced(info.ausVlanId, count, lower.sVlan,
                                                 "PXrv:VLAN ID %d not found in index %d [%d .. %d]")
                            : AnyTagInList(info.ausVlanId, count, lower.sVlan);
        if (found == static_cast<bool>(lower.bVlanExcl)) {
            if (!traced) {
            } else if (found && count == 1) {
                WriteTrace(TRACE_MASK, "PXrv:VLAN ID %d found but Excluded", info.ausVlanId[0]);
            } else if (found) {
                WriteTrace(TRACE_MASK, "PXrv:One of the %d VLAN ID found but Excluded", count);
            } else if (count == 1) {
                WriteTrace(TRACE_MASK, "PXrv:VLAN ID %d not found (802.1Q x%4.4x)",
                           info.ausVlanId[0], ReadBe16(frame + 12));
            } else {
                WriteTrace(TRACE_MASK, "PXrv:None of the %d VLAN ID found (802.1Q x%4.4x)", count,
                           ReadBe16(frame + 12));
            }
            return false;
        }
        *hit = true;
    }
    if (lower.bMpls) {
        const int count = info.usMplsCount;
        const bool traced = tTraceMask & TRACE_MASK;
        bool found = traced ? AnyTagInListTraced(info.aulMplsLabel, count, lower.sMpls,
                                                 "PXrv:MPLS %d not found in index %d [%d .. %d]")
                            : AnyTagInList(info.aulMplsLabel, count, lower.sMpls);
        if (found == static_cast<bool>(lower.bMplsExcl)) {
            if (!traced) {
            } else if (found && count == 1) {
                WriteTrace(TRACE_MASK, "PXrv:MPLS tag %d found but Excluded",
                           static_cast<int>(info.aulMplsLabel[0]));
            } else if (found) {
                WriteTrace(TRACE_MASK, "PXrv:One of the %d MPLS tag found but Excluded", count);
            } else if (count == 1) {
                WriteTrace(TRACE_MASK, "PXrv:MPLS tag %d not found",
                           static_cast<int>(info.aulMplsLabel[0]));
            } else {
                WriteTrace(TRACE_MASK, "PXrv:None of the %d MPLS tag found", count);
            }
            return false;
        }
        *hit = true;
    }
    return true;
}

bool Maskv4(const FRAMEINFO& info, const LOWERLAYERMASK& L, const DATAINTERFACE& side, int flow) {
    const int intf = SideNumber(side);
    if (!L.bIPv4Frame) {
        if (L.bProtocol || L.bDscp || L.bSrcPort || L.bDstPort || L.bSrcAddr || L.bDstAddr ||
            L.bIPv6Frame) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                          "PXrv:Maskv4 Intf %d Ctxt %d doesn't handle V4 required parameters", intf,
                          flow);
            return false;
        }
        TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                      "PXrv:Maskv4 Intf %d Ctxt %d - no need to analyze the IPv4 parameters", intf,
                      flow);
        return true;
    }
    const bool ports = L.bSrcPort || L.bDstPort;
    if (!info.bIPHeaderComplete && (L.bDscp || L.bProtocol || L.bSrcAddr || L.bDstAddr || ports)) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:MaskV4 Intf %d Ctxt %d IPv4 header incomplete",
                      intf, flow);
        return false;
    }
    if (L.bDscp && !IsDSCPMatching(info.bTos, L)) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:MaskV4 DSCP x%x doesn't match", info.bTos);
        return false;
    }
    if (L.bProtocol && !IsProtocolMatching(info.bProtocol, L)) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:MaskV4 Proto x%x doesn't match",
                      info.bProtocol);
        return false;
    }
    auto address = [&](bool enabled, uint8_t excl, uint8_t hasMask, const uint8_t* maskBytes,
                       const uint8_t* wantedBytes, uint32_t actual, const char* which) {
        if (!enabled) return true;
        uint32_t mask, wanted;
        std::memcpy(&mask, maskBytes, 4);
        std::memcpy(&wanted, wantedBytes, 4);
        if (!hasMask || mask == 0) mask = 0xFFFFFFFFu;
        bool found = (actual & mask) == (wanted & mask);
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:MaskV4 x%x addr %s x%lx expected x%lx res %d",
                      mask, which, static_cast<unsigned long>(actual),
                      static_cast<unsigned long>(wanted), found ? 1 : 0);
        if (found == static_cast<bool>(excl)) {
            if (found) {
                TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:MaskV4 addr %s x%lx Excluded", which,
                              static_cast<unsigned long>(actual));
            } else {
                TRACE_IF_MASK(
                    tTraceMask, TRACE_MASK, "PXrv:MaskV4 addr %s x%lx not match (Expected x%lx)",
                    which, static_cast<unsigned long>(actual), static_cast<unsigned long>(wanted));
            }
            return false;
        }
        return true;
    };
    if (!address(L.bSrcAddr, L.bSrcAddrExcl, L.bSrcMask, L.abSrcIPv4Mask, L.abSrcIPv4,
                 info.ulSrcAddr, "Src") ||
        !address(L.bDstAddr, L.bDstAddrExcl, L.bDstMask, L.abDstIPv4Mask, L.abDstIPv4,
                 info.ulDstAddr, "Dst")) {
        return false;
    }
    if (!ports) return true;
    if (info.bProtocol == 6 || info.bProtocol == 17) {
        if (!info.bPortsComplete) return false;
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:Looking for Port Src %d Dst %d", info.usSrcPort,
                      info.usDstPort);
        return CheckPorts(L, info.usSrcPort, info.usDstPort, flow);
    }
    TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                  "PXrv:Unknow protocol to check the Ports - Frame accepted");
    return true;
}

bool Maskv6(const IPV6INFO& info, const LOWERLAYERMASK& L, const DATAINTERFACE& side, int flow) {
    const int intf = SideNumber(side);
    if (!L.bIPv6Frame) {
        if (L.bProtocol || L.bDscp || L.bSrcPort || L.bDstPort || L.bSrcAddr || L.bDstAddr ||
            L.bIPv4Frame) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                          "PXrv:Maskv6 Intf %d Ctxt %d doesn't handle IPv6 required parameters",
                          intf, flow);
            return false;
        }
        TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                      "PXrv:Maskv6 Intf %d Ctxt %d - no need to analyze the IPv6 parameters", intf,
                      flow);
        return true;
    }
    const bool ports = L.bSrcPort || L.bDstPort;
    if (!info.bHeaderComplete && (L.bDscp || L.bProtocol || L.bSrcAddr || L.bDstAddr || ports)) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:MaskV6 Intf %d Ctxt %d IPv6 header incomplete",
                      intf, flow);
        return false;
    }
    if (L.bDscp && !IsDSCPMatching(info.bTrafficClass, L)) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:MaskV6 DSCP x%x doesn't match",
                      info.bTrafficClass);
        return false;
    }
    if (L.bProtocol && !IsProtocolMatching(info.bNextHeader, L)) {
        TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:MaskV6 Protocol x%x doesn't match",
                      info.bNextHeader);
        return false;
    }
    if (L.bSrcAddr) {
        int bits = L.bSrcMask ? L.nSrcIPv6Prefix : 128;
        bool found = PrefixMatches(info.abSrcAddr, L.abSrcIPv6, bits);
        if (found == static_cast<bool>(L.bSrcAddrExcl)) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                          found ? "PXrv:MaskV6 %d Addr Src match but Excluded (size %d)"
                                : "PXrv:MaskV6 %d Addr Src not found (size %d)",
                          flow, bits);
            return false;
        }
    }
    if (L.bDstAddr) {
        int bits = L.bDstMask ? L.nDstIPv6Prefix : 128;
        bool found = PrefixMatches(info.abDstAddr, L.abDstIPv6, bits);
        if (found == static_cast<bool>(L.bDstAddrExcl)) {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                          found ? "PXrv:MaskV6 %d Addr Dest match but Excluded (size %d)"
                                : "PXrv:MaskV6 %d Addr Dest not found (size %d)",
                          flow, bits);
            return false;
        }
    }
    if (ports) {
        if (info.bNextHeader == 6 || info.bNextHeader == 17) {
            if (!info.bPortsComplete) return false;
            TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:Looking for Port Src %d Dst %d",
                          info.usSrcPort, info.usDstPort);
            if (!CheckPorts(L, info.usSrcPort, info.usDstPort, flow)) return false;
        } else {
            TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                          "PXrv:Unknow protocol to check the Ports - Frame accepted");
        }
    }
    TRACE_IF_MASK(tTraceMask, TRACE_MASK, "PXrv:MaskV6 %d OK", flow);
    return true;
}

bool CompareARPLevel(const uint8_t* frame, uint32_t length, const FRAMEINFO& info,
                     const LOWERLAYERMASK& L, const DATAINTERFACE&, int) {
    if (!L.bArpOpcode) return true;
    int code = 0;
    uint32_t at = info.usArpOffset;
    if (at > length || !GetArpOperation(frame + at, length - at, &code)) {
        TRACE_IF_MASK(tTraceMask, TRACE_GENERAL, "PXrv:CompareARPLevel Bad ARP packet");
        return false;
    }
    bool found = OneInRange(static_cast<uint32_t>(code), L.sArpOpcode);
    TRACE_IF_MASK(tTraceMask, TRACE_MASK,
                  found ? "PXrv:CompareARPLevel ARP cmd %d found"
                        : "PXrv:CompareARPLevel ARP cmd %d not found in range",
                  code);
    return found != static_cast<bool>(L.bArpOpcodeExcl);
}

// ---------------------------------------------------------------------------------------------
// The classifier
// ---------------------------------------------------------------------------------------------

namespace {

// Everything S_ReceiveFrame learned about one frame.
struct FrameView {
    const uint8_t* frame;
    uint32_t length;  // capped at kMaxWalkedLength
    FRAMEINFO info;
    IPV6INFO v6;
    uint32_t type;
};

void WalkHeaderChain(FrameView& v, int side) {
    const uint8_t* f = v.frame;
    uint16_t type = ReadBe16(f + 12);
    uint32_t pos = 14;
    while (true) {
        TRACE_IF_MASK(tTraceMask, TRACE_INFO, "PXrv:Intf %d Analyzing Type x%x", side, type);
        if (type == 0x8100) {
            if (pos + 4 > v.length) return;
            if (v.info.usVlanCount < kMaxKeptTags) {
                v.info.ausVlanId[v.info.usVlanCount++] = ReadBe16(f + pos) & 0x0FFF;
            }
            type = ReadBe16(f + pos + 2);
            pos += 4;
        } else if (type == 0x8847) {
            if (pos + 4 > v.length) return;
            uint32_t entry = ReadBe32(f + pos);
            if (v.info.usMplsCount < kMaxKeptTags)
                v.info.aulMplsLabel[v.info.usMplsCount++] = entry >> 12;
            pos += 4;
            if (entry & 0x100) {
                if (pos + 14 > v.length) return;
                type = ReadBe16(f + pos + 12);
                pos += 14;
            }
        } else if (type == 0x0800) {
            v.info.usIPOffset = static_cast<uint16_t>(pos);
            v.info.bIPv4 = 1;
            v.type |= FRAME_IPV4;
            return;
        } else if (type == 0x0806) {
            v.info.usArpOffset = static_cast<uint16_t>(pos);
            v.type |= FRAME_ARP;
            return;
        } else if (type == 0x86DD) {
            v.type |= FRAME_IPV6;
            v.v6.usIPOffset = static_cast<uint16_t>(pos);
            GetIPv6Header(f, v.length, v.v6);
            TRACE_IF_MASK(tTraceMask, TRACE_INFO, "PXrv:IPv6 frame type - no more check");
            return;
        } else {
            if (v.info.usVlanCount == 0 && v.info.usMplsCount == 0) v.type |= FRAME_OTHER;
            return;
        }
    }
}

bool HasLowerLayerCriterion(const LOWERLAYERMASK& L) {
    return L.bDstMac || L.bSrcMac || L.bFrameSize || L.bEthType || L.bVlan || L.bMpls ||
           L.bArpFrame || L.bArpOpcode || L.bDstAddr || L.bSrcAddr || L.bDstPort || L.bSrcPort ||
           L.bDscp || L.bProtocol;
}

// The FTP data case of an IPv4 frame: the frames of the control connection the set describes (in
// either direction) are tracked but not taken; active-mode data frames (port 20) are taken.
bool FtpDataCase(FrameView& v, const LOWERLAYERMASK& L, const APPLEVELMASK& A, DATAINTERFACE& me,
                 int f, int s, bool* hit) {
    const int side = SideNumber(me);
    TRACE_IF_MASK(tTraceMask, TRACE_FLOW,
                  "PXrv:Intf %d mask %d - Use FTPData found - #1 Compare %d (Pkt port %d -> %d)",
                  side, f, *hit ? 1 : 0, v.info.usSrcPort, v.info.usDstPort);
    LOWERLAYERMASK scratch;
    if (!*hit) {
        std::memcpy(&scratch, &L, sizeof scratch);
        std::swap(scratch.sSrcPort, scratch.sDstPort);
        std::swap(scratch.bSrcPort, scratch.bDstPort);
        std::swap(scratch.bSrcPortExcl, scratch.bDstPortExcl);
        *hit = Maskv4(v.info, scratch, me, f);
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW,
                      "PXrv:Intf %d mask %d - Use FTPData found - #2 Compare %d", side, f,
                      *hit ? 1 : 0);
    }
    if (*hit) {
        CompareAppLevel(v.frame, v.info, A, me, f);
        *hit = false;
        return false;
    }
    bool wk = IPv4Content(me, f, A, s, v.info, v.frame, nullptr);
    TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Intf %d mask %d - Use FTPData found - #3 WK %d",
                  side, f, wk ? 1 : 0);
    if (wk) return true;
    auto onlyPort20 = [&](bool source) {
        std::memset(&scratch.sSrcPort, 0xFF, sizeof scratch.sSrcPort);
        std::memset(&scratch.sDstPort, 0xFF, sizeof scratch.sDstPort);
        RANGELIST& list = source ? scratch.sSrcPort : scratch.sDstPort;
        list.asRange[0] = {20, 20, 1};
        scratch.bSrcPort = source;
        scratch.bDstPort = !source;
        scratch.bSrcPortExcl = scratch.bDstPortExcl = 0;
        return Maskv4(v.info, scratch, me, f);
    };
    wk = onlyPort20(true);
    TRACE_IF_MASK(tTraceMask, TRACE_FLOW,
                  "PXrv:Intf %d mask %d - Use FTPData found - #4 (Src port 20) WK %d", side, f,
                  wk ? 1 : 0);
    if (!wk) {
        wk = onlyPort20(false);
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW,
                      "PXrv:Intf %d mask %d - Use FTPData found - #5 (Dst port 20) WK %d", side, f,
                      wk ? 1 : 0);
    }
    return wk;
}

// Parameter set `set` of `flow`, whose filter is `context` on the receiving side `me`. `hit`
// carries the pattern's result in.
bool MatchSet(FrameView& view, const FLOWCONTEXT& context, int set, DATAINTERFACE& me, int flow,
              bool hit) {
    const LOWERLAYERMASK& L = context.asLowerLayer[set];
    const APPLEVELMASK& A = context.asAppLevel[set];
    const int side = SideNumber(me);
    const bool isIPv4 = view.type & FRAME_IPV4, isIPv6 = view.type & FRAME_IPV6,
               isArp = view.type & FRAME_ARP;
    TRACE_IF_MASK(tTraceMask, TRACE_PACKET,
                  "PXrv:Receive Filtering:Flow %d/%d bFilter %d V4 %d V6 %d ARP %d", flow, set,
                  HasLowerLayerCriterion(L) ? 1 : 0, L.bIPv4Frame, L.bIPv6Frame, L.bArpFrame);
    if (static_cast<bool>(L.bArpFrame) != isArp) {
        TRACE_IF_MASK(tTraceMask, TRACE_PACKET,
                      "PXrv:Receive ARP mismatches (nFlow %d bARP %d/Mask %d)", flow, isArp ? 1 : 0,
                      L.bArpFrame);
        return false;
    }
    if (!CompareEthLevel(view.frame, view.length, view.info, L, &hit)) return false;
    if (L.bIPv4Frame && !isIPv4) {
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Intf %d mask %d - IPv4 frame required", side,
                      flow);
        return false;
    }
    if (L.bIPv6Frame && !isIPv6) {
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Intf %d mask %d - IPv6 frame required", side,
                      flow);
        return false;
    }
    if (L.bEthType && !hit) {
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Intf %d mask %d - EthType frame required", side,
                      flow);
        return false;
    }
    if (isIPv4) {
        hit = Maskv4(view.info, L, me, flow);
        bool wk = false;
        bool ftpData = A.bFtpData && view.info.bProtocol == 6;
        if (ftpData) {
            wk = FtpDataCase(view, L, A, me, flow, set, &hit);
        } else if (!hit && !L.bDstPort && !L.bSrcPort && !L.bDstAddr && !L.bSrcAddr) {
            wk = IPv4Content(me, flow, A, set, view.info, view.frame, nullptr);
        }
        TRACE_IF_MASK(tTraceMask, TRACE_GENERAL,
                      "PXrv:Intf %d mask %d - Compare IPv4 Header %d wk %d - FTPData %d Proto %d",
                      side, flow, hit ? 1 : 0, wk ? 1 : 0, ftpData ? 1 : 0, view.info.bProtocol);
        if ((view.info.bProtocol == 6 || view.info.bProtocol == 17) &&
            (tTraceMask & TRACE_GENERAL)) {
            WriteTrace(TRACE_GENERAL, "     IP src x%x/%d Dst x%x/%d (Set #%d/%d)",
                       view.info.ulSrcAddr, view.info.usSrcPort, view.info.ulDstAddr,
                       view.info.usDstPort, set, context.nParamSets);
        }
        if (wk) return true;
        if (!hit) {
            if ((view.info.bProtocol == 6 || view.info.bProtocol == 17) &&
                IsRtpPayloadRequired(me, flow, set, view.info)) {
                CompareAppLevel(view.frame, view.info, A, me, flow);
            }
            return false;
        }
    } else if (isIPv6) {
        hit = Maskv6(view.v6, L, me, flow);
        if (!hit) return false;
    } else if (isArp) {
        hit = true;
    }
    TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Intf %d Ctxt %d - Checking Upper layer", side,
                  flow);
    if (isIPv4) {
        const AppLevelVerdict r = CompareAppLevel(view.frame, view.info, A, me, flow);
        // A set without application-level criteria of its own takes what its lower-layer
        // criteria select, whatever the other side's filter of the flow asks of RTP payloads
        // (its own payload criteria make CompareAppLevel decide).
        bool app = r != AppLevelVerdict::kNoMatch;
        int payloadType = 0;
        bool cont = IPv4Content(me, flow, A, set, view.info, view.frame, &payloadType);
        TRACE_IF_MASK(
            tTraceMask, TRACE_GENERAL,
            "PXrv:(Enh)Intf %d Ctxt %d - Checking APP v4 -> AppLvl %d && ContIPv4 %d - nPT %d",
            side, flow, app ? 1 : 0, cont ? 1 : 0, payloadType);
        if (!app && !cont) return false;
        if (context.bAssociate && context.nAssociatedFlow >= 0 &&
            context.nAssociatedFlow < OTHER_FLOW) {
            const FLOWCONTEXT& associated = me.asFlowContext[context.nAssociatedFlow].Current();
            CompareAppLevel(view.frame, view.info, associated.asAppLevel[set], me,
                            context.nAssociatedFlow);
        }
        if (cont && payloadType != 0 && payloadType == LearnedDtxPayloadType(me, flow)) {
            view.type |= FRAME_DTX;
            TRACE_IF_MASK(tTraceMask, TRACE_DTX, "Setting bDTX to TRUE");
        }
    } else if (isIPv6) {
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Intf %d Ctxt %d - Checking APP v6", side, flow);
        if (!CompareAppLevelV6(view.frame, view.v6, A, me, flow)) return false;
    } else if (isArp) {
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Intf %d Ctxt %d - Checking ARP", side, flow);
        if (!CompareARPLevel(view.frame, view.length, view.info, L, me, flow)) return false;
    } else if (L.bEthType) {
        if (CompareAppLevel(view.frame, view.info, A, me, flow) == AppLevelVerdict::kNoMatch)
            return false;
    }
    return hit;
}

bool TakesFrame(FrameView& v, const FLOWCONTEXT& c, DATAINTERFACE& me, int f) {
    const int sets = std::clamp(c.nParamSets, 0, kParamSets);
    if (f < OTHER_FLOW && (v.type & FRAME_OTHER)) {
        bool checksFrame = c.sPattern.bDefined;
        for (int s = 0; s < sets && !checksFrame; ++s) {
            checksFrame = c.asLowerLayer[s].bEthType || c.asLowerLayer[s].bFrameSize;
        }
        if (!checksFrame) {
            TRACE_IF_MASK(tTraceMask, TRACE_INFO,
                          "PXrv:Context %d Ethernet Frame without frame type checking [%d mask]", f,
                          sets);
            return false;
        }
    }
    bool hit = false;
    if (c.sPattern.bDefined) {
        const int64_t end = int64_t{c.sPattern.lOffset} + int64_t{c.sPattern.lPatternLength};
        if (c.sPattern.lOffset < 0 || end > int64_t{v.length}) {
            TRACE_IF_MASK(tTraceMask, TRACE_FLOW,
                          "PXrv:Context %d off %d size %d : too small for the pattern", f,
                          c.sPattern.lOffset, static_cast<int>(v.length));
            return false;
        }
        if (!PatternCompare(v.frame, v.length, c.sPattern.lOffset, c.sPattern.abPattern,
                            c.sPattern.abResult, c.sPattern.lPatternLength)) {
            TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Context %d : pattern not found at pos %d",
                          f, c.sPattern.lOffset);
            return false;
        }
        hit = true;
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Context %d pattern found", f);
    } else {
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Context %d has no pattern defined", f);
    }
    TRACE_IF_MASK(tTraceMask, TRACE_PACKET, "PXrv:Receive Filtering:Packet type x%X", v.type);
    TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "PXrv:Intf %d Checking packet against mask %d",
                  SideNumber(me), f);
    if (f == OTHER_FLOW) {
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW,
                      "PXrv:Packet belongs to mask %d due to DEFAULT filter", f);
        return true;
    }
    if (sets == 0) return hit;
    for (int s = 0; s < sets; ++s) {
        if (MatchSet(v, c, s, me, f, hit)) {
            TRACE_IF_MASK(tTraceMask, TRACE_FLOW,
                          "PXrv:Packet belongs to mask %d with FILTER appliance", f);
            return true;
        }
    }
    return false;
}

}  // namespace

bool S_ReceiveFrame(int side, uint32_t length, uint8_t* frame, int* flow, uint32_t* frameType,
                    uint32_t* payloadOffset) {
    if (!IsValidSide(side) || frame == nullptr || length < kMinClassifiedFrame ||
        frameType == nullptr || flow == nullptr) {
        return false;
    }
    *frameType = 0;
    tTraceMask = nTraceLevel.load(std::memory_order_relaxed);
    FrameView v;
    v.frame = frame;
    v.length = std::min(length, kMaxWalkedLength);
    std::memset(&v.info, 0, sizeof v.info);
    std::memset(&v.v6, 0, sizeof v.v6);
    v.info.usFrameLength = static_cast<uint16_t>(v.length);
    v.type = 0;
    const uint16_t outerType = ReadBe16(frame + 12);
    const bool knownType = outerType == 0x0800 || outerType == 0x0806 || outerType == 0x8100 ||
                           outerType == 0x8847 || outerType == 0x86DD;
    if (!knownType && frame[0] == 0x45) v.type |= FRAME_RAW_IPV4;
    if (knownType)
        TRACE_IF_MASK(tTraceMask, TRACE_PACKET, "PXrv:Intf %d Receive Frame Type x%4.4x", side,
                      outerType);
    WalkHeaderChain(v, side);
    if (v.info.bIPv4) {
        GetIPValue(frame, v.length, v.info);
        TRACE_IF_MASK(tTraceMask, TRACE_FLOW, "Pkt: IPSrc x%x IPDst x%x Proto %d PortS %d PortD %d",
                      v.info.ulSrcAddr, v.info.ulDstAddr, v.info.bProtocol, v.info.usSrcPort,
                      v.info.usDstPort);
    }

    DATAINTERFACE& me = asDataInterface[side];
    int taken = NO_FLOW;
    {
        ClassifierReadSection reading(side);
        for (int f = 0; f < NB_FLOW; ++f) {
            if (!abFlowActive[f].load(std::memory_order_acquire) ||
                !abMaskDefined[f][side].load(std::memory_order_acquire)) {
                TRACE_IF_MASK(tTraceMask, TRACE_INFO, "PXrv:Context %d ignored state or maskDef",
                              f);
                continue;
            }
            if (TakesFrame(v, me.asFlowContext[f].Current(), me, f)) {
                taken = f;
                break;
            }
        }
    }
    *flow = taken;
    *frameType = v.type;
    if (payloadOffset != nullptr) {
        *payloadOffset = (v.type & FRAME_IPV6) ? v.v6.usTransportOffset
                                               : ((v.type & FRAME_IPV4) ? v.info.usDataOffset : 0);
    }
    return true;
}
