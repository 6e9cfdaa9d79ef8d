#include "engine/PacketContent.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/DataInterface.h"
#include "engine/ProtocolReaders.h"
#include "engine/TextScanner.h"
#include "host/Clock.h"
#include "platform/NdisApi.h"

PublishedTable<PACKETCONTENTTABLE> asPacketContentTable[NB_FLOW][kSideCount];

namespace {

static_assert(kContentScratchSize >= kMaxContentFrame);

// Transport kinds as the content trace numbers them.
enum TransportKind : int {
    kNoTransport = 0,
    kIgmp = 2,
    kIcmp = 3,
    kUdp = 4,
    kTcp = 5,
};

// The calling thread's random source (xorshift64*): the content change never shares a generator
// between the two adapter threads. Its state lives in a thread-local word; a change works on a
// local copy (ContentRandom) and stores it back when it is done.
thread_local uint64_t tlsContentRandom = 0;

class ContentRandom {
  public:
    ContentRandom() : x_(tlsContentRandom) {
        if (x_ == 0) {
            x_ = host::MonotonicNs() ^ reinterpret_cast<uintptr_t>(&tlsContentRandom) ^
                 0x9E3779B97F4A7C15ULL;
            if (x_ == 0) x_ = 1;
        }
    }
    ~ContentRandom() { tlsContentRandom = x_; }
    ContentRandom(const ContentRandom&) = delete;
    ContentRandom& operator=(const ContentRandom&) = delete;

    uint32_t Next() {
        x_ ^= x_ >> 12;
        x_ ^= x_ << 25;
        x_ ^= x_ >> 27;
        return static_cast<uint32_t>((x_ * 0x2545F4914F6CDD1DULL) >> 32);
    }
    // A whole number in 0..bound-1. REQUIRES: bound > 0.
    uint32_t Below(uint32_t bound) {
        return static_cast<uint32_t>((uint64_t{Next()} * bound) >> 32);
    }

  private:
    uint64_t x_;
};

inline void WriteBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// One's complement sum of data[0, length) as big-endian 16-bit words, not yet folded; `sum` is a
// partial sum of the same kind. Pieces summed one after another must have even lengths except the
// last. The bytes are summed as native 32-bit words (the one's complement sum does not depend on
// the byte order of its words) and swapped to big-endian order at the end.
uint64_t ChecksumAdd(uint64_t sum, const uint8_t* data, uint32_t length) {
    uint64_t native = 0;
    uint32_t i = 0;
    for (; i + 16 <= length; i += 16) {
        uint64_t a, b;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, data + i + 8, 8);
        native += (a & 0xFFFFFFFF) + (a >> 32) + (b & 0xFFFFFFFF) + (b >> 32);
    }
    for (; i + 4 <= length; i += 4) {
        uint32_t w;
        std::memcpy(&w, data + i, 4);
        native += w;
    }
    for (; i + 2 <= length; i += 2) {
        uint16_t w;
        std::memcpy(&w, data + i, 2);
        native += w;
    }
    while (native >> 16) native = (native & 0xFFFF) + (native >> 16);
    uint16_t folded = static_cast<uint16_t>(native);
    if constexpr (std::endian::native == std::endian::little) {
        folded = static_cast<uint16_t>((folded >> 8) | (folded << 8));
    }
    sum += folded;
    if (i < length) sum += uint64_t{data[i]} << 8;
    return sum;
}

uint16_t ChecksumFinish(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A character of the replacement text that is not a hexadecimal digit counts as 0.
int HexDigit(char c) {
    return std::max(HexDigitValue(c), 0);
}

// Where the checksummed headers of a frame lie.
struct FrameLayout {
    bool bIPv4 = false;
    bool bIPv6 = false;
    uint32_t nIpOffset = 0;
    uint32_t nIpHeaderLength = 0;  // IPv4 only
    uint32_t nTransportOffset = 0;
    uint32_t nDataEnd = 0;  // end of the IP datagram within the frame (padding excluded)
    int nKind = kNoTransport;
    uint8_t nProtocol = 0;
    bool bTransportAllowed = false;
};

int KindOf(uint8_t protocol, bool ipv6) {
    switch (protocol) {
        case 6:
            return kTcp;
        case 17:
            return kUdp;
        case 1:
            return ipv6 ? kNoTransport : kIcmp;
        case 2:
            return ipv6 ? kNoTransport : kIgmp;
        case 58:
            return ipv6 ? kIcmp : kNoTransport;
        default:
            return kNoTransport;
    }
}

// Smallest transport header that holds the checksum field.
uint32_t MinTransportHeader(int kind) {
    switch (kind) {
        case kTcp:
            return 20;
        case kUdp:
            return 8;
        default:
            return 4;
    }
}

void LocateIPv4(const uint8_t* frame, uint32_t length, uint32_t ip, FrameLayout* l) {
    if (length < ip + 20 || (frame[ip] >> 4) != 4) return;
    uint32_t ihl = (frame[ip] & 0x0F) * 4u;
    if (ihl < 20 || ip + ihl > length) return;
    l->bIPv4 = true;
    l->nIpOffset = ip;
    l->nIpHeaderLength = ihl;
    l->nTransportOffset = ip + ihl;
    uint32_t total = ReadBe16(frame + ip + 2);
    l->nDataEnd = total >= ihl && ip + total <= length ? ip + total : length;
    if (total < ihl) return;
    uint16_t fragment = ReadBe16(frame + ip + 6);
    l->nProtocol = frame[ip + 9];
    l->nKind = KindOf(l->nProtocol, false);
    // A fragment (more to come, or not the first) does not hold the whole segment.
    l->bTransportAllowed = (fragment & 0x3FFF) == 0;
}

void LocateIPv6(const uint8_t* frame, uint32_t length, uint32_t ip, FrameLayout* l) {
    if (length < ip + 40 || (frame[ip] >> 4) != 6) return;
    l->bIPv6 = true;
    l->nIpOffset = ip;
    uint32_t payload = ReadBe16(frame + ip + 4);
    l->nDataEnd = ip + 40 + payload <= length ? ip + 40 + payload : length;
    uint8_t next = frame[ip + 6];
    uint32_t offset = ip + 40;
    bool fragment = false;
    for (int hops = 0; hops < 8; ++hops) {
        if (next == 0 || next == 43 || next == 60) {
            if (offset + 8 > l->nDataEnd) return;
            next = frame[offset];
            offset += (frame[offset + 1] + 1u) * 8;
        } else if (next == 44) {
            if (offset + 8 > l->nDataEnd) return;
            if ((ReadBe16(frame + offset + 2) & 0xFFF9) != 0) fragment = true;
            next = frame[offset];
            offset += 8;
        } else if (next == 51) {
            if (offset + 8 > l->nDataEnd) return;
            next = frame[offset];
            offset += (frame[offset + 1] + 2u) * 4;
        } else {
            break;
        }
    }
    if (offset > l->nDataEnd) return;
    l->nTransportOffset = offset;
    l->nProtocol = next;
    l->nKind = KindOf(next, true);
    l->bTransportAllowed = !fragment;
}

FrameLayout LocateHeaders(const uint8_t* frame, uint32_t length) {
    FrameLayout l;
    if (length < 14) return l;
    uint16_t type = ReadBe16(frame + 12);
    uint32_t ip = 14;
    if (type == 0x8100 || type == 0x88A8) {
        if (length < 18) return l;
        type = ReadBe16(frame + 16);
        ip = 18;
    }
    if (type == 0x0800) {
        LocateIPv4(frame, length, ip, &l);
    } else if (type == 0x86DD) {
        LocateIPv6(frame, length, ip, &l);
    }
    if (l.nKind != kNoTransport &&
        (l.nTransportOffset + MinTransportHeader(l.nKind) > l.nDataEnd)) {
        l.nKind = kNoTransport;
    }
    if (l.nKind == kNoTransport) l.bTransportAllowed = false;
    return l;
}

uint32_t ChecksumFieldOffset(int kind) {
    switch (kind) {
        case kTcp:
            return 16;
        case kUdp:
            return 6;
        default:
            return 2;
    }
}

uint16_t TransportChecksum(uint8_t* frame, const FrameLayout& l) {
    const uint32_t size = l.nDataEnd - l.nTransportOffset;
    const uint8_t* segment = frame + l.nTransportOffset;
    uint64_t sum = 0;
    bool pseudo = l.nKind == kTcp || l.nKind == kUdp || l.bIPv6;
    if (pseudo && l.bIPv4) {
        sum = ChecksumAdd(sum, frame + l.nIpOffset + 12, 8);
        sum += l.nProtocol;
        sum += size;
    } else if (pseudo) {
        sum = ChecksumAdd(sum, frame + l.nIpOffset + 8, 32);
        sum += (size >> 16) + (size & 0xFFFF);
        sum += l.nProtocol;
    }
    sum = ChecksumAdd(sum, segment, size);
    return ChecksumFinish(sum);
}

// Few selected bytes are also listed in order, so that the change visits them without scanning
// the zone.
constexpr uint32_t kListedSelection = 64;

// Marks exactly `count` of scratch[0, range) with 1 (the others 0), uniformly (Floyd's sampling
// of the smaller of the chosen and the unchosen sets). When at most kListedSelection bytes are
// chosen, their positions are also written to list[0, count) in ascending order; returns whether
// they were.
bool SelectBytes(uint8_t* scratch, uint32_t range, uint32_t count, uint16_t* list,
                 ContentRandom& random) {
    const bool chooseKept = count > range / 2;
    const uint32_t draws = chooseKept ? range - count : count;
    const bool listed = !chooseKept && count <= kListedSelection;
    std::memset(scratch, chooseKept ? 1 : 0, range);
    const uint8_t mark = chooseKept ? 0 : 1;
    uint32_t n = 0;
    for (uint32_t j = range - draws; j < range; ++j) {
        uint32_t t = random.Below(j + 1);
        uint32_t chosen = scratch[t] == mark ? j : t;
        scratch[chosen] = mark;
        if (listed) {
            // Insertion into the ascending list.
            uint32_t at = n++;
            while (at > 0 && list[at - 1] > chosen) {
                list[at] = list[at - 1];
                --at;
            }
            list[at] = static_cast<uint16_t>(chosen);
        }
    }
    return listed;
}

// The first selected position at or after k (range when none); every position is selected when
// `scratch` is null. Skips unselected bytes eight at a time.
uint32_t NextSelected(const uint8_t* scratch, uint32_t k, uint32_t range) {
    if (scratch == nullptr) return k;
    while (k + 8 <= range) {
        uint64_t w;
        std::memcpy(&w, scratch + k, 8);
        if (w != 0) break;
        k += 8;
    }
    while (k < range && !scratch[k]) ++k;
    return k;
}

// Walks the selected positions of a zone in ascending order: from the list when there is one,
// else from the scratch marks (every position when `scratch` is null).
struct SelectionCursor {
    const uint8_t* scratch;
    const uint16_t* list;
    uint32_t listCount;
    uint32_t range;
    uint32_t i = 0;
    uint32_t k = 0;
    // The next selected position, or range when none is left.
    uint32_t Next() {
        if (list != nullptr) return i < listCount ? list[i++] : range;
        k = NextSelected(scratch, k, range);
        return k < range ? k++ : range;
    }
};

// Applies the mode to the selected bytes of frame[start, start + range); a null `scratch` selects
// every byte, a non-null `list` lists the selected positions.
void ChangeBytes(uint8_t* zone, const uint8_t* scratch, const uint16_t* list, uint32_t range,
                 uint32_t count, const sPacketImpairment& imp, uint32_t start,
                 ContentRandom& random) {
    SelectionCursor cursor{scratch, list, list != nullptr ? count : 0, range};
    const bool traceBytes = TraceEnabled(TRACE_CONTENT);
    int bits = imp.nNumberOfBits;
    if (bits <= 0 || bits > 8) bits = 8;
    const uint8_t invertMask = static_cast<uint8_t>((1u << bits) - 1);
    auto traced = [&](uint32_t k, uint8_t old) {
        if (traceBytes) {
            WriteTrace(TRACE_CONTENT, "PXrv:Byte %d x%x changed into x%x", start + k, old, zone[k]);
        }
    };
    if (list == nullptr && !traceBytes &&
        (imp.nImpairmentMode == INVERT_BITS || imp.nImpairmentMode == INVERT_BITS_TWO_BY_TWO)) {
        // Untraced bit changes over a dense or full selection: eight bytes at a time, without a
        // branch per byte (a random selection would mispredict half of them).
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        const bool invert = imp.nImpairmentMode == INVERT_BITS;
        const uint64_t mask = kOnes * invertMask;
        const uint64_t odd = kOnes * 0x55;
        uint32_t k = 0;
        for (; k + 8 <= range; k += 8) {
            uint64_t w, marks = kOnes;
            std::memcpy(&w, zone + k, 8);
            if (scratch != nullptr) std::memcpy(&marks, scratch + k, 8);
            const uint64_t selected = marks * 0xFF;  // each mark byte 0 or 1 becomes 0x00 or 0xFF
            const uint64_t changed = invert ? w ^ mask : ((w & odd) << 1) | ((w >> 1) & odd);
            w = (changed & selected) | (w & ~selected);
            std::memcpy(zone + k, &w, 8);
        }
        for (; k < range; ++k) {
            if (scratch != nullptr && !scratch[k]) continue;
            uint8_t x = zone[k];
            zone[k] = invert ? static_cast<uint8_t>(x ^ invertMask)
                             : static_cast<uint8_t>(((x & 0x55) << 1) | ((x >> 1) & 0x55));
        }
        return;
    }
    switch (imp.nImpairmentMode) {
        case INVERT_BITS:
            for (uint32_t k = cursor.Next(); k < range; k = cursor.Next()) {
                uint8_t old = zone[k];
                zone[k] = old ^ invertMask;
                traced(k, old);
            }
            break;
        case INVERT_BITS_TWO_BY_TWO:
            for (uint32_t k = cursor.Next(); k < range; k = cursor.Next()) {
                uint8_t old = zone[k];
                zone[k] = static_cast<uint8_t>(((old & 0x55) << 1) | ((old >> 1) & 0x55));
                traced(k, old);
            }
            break;
        case BIT_RANDOMLY_SELECTED:
            for (uint32_t k = cursor.Next(); k < range; k = cursor.Next()) {
                uint8_t old = zone[k];
                zone[k] = static_cast<uint8_t>(old ^ (1u << (random.Next() & 7)));
                traced(k, old);
            }
            break;
        case INVERT_BYTES_TWO_BY_TWO: {
            for (uint32_t swap = 0; swap < count / 2; ++swap) {
                uint32_t i = cursor.Next();
                if (i >= range) {
                    TRACE_IF(TRACE_CONTENT, "PXrv:Invert 2 by 2 ERROR (k %d/max %d)-c1", i, range);
                    break;
                }
                uint32_t j = cursor.Next();
                if (j >= range) {
                    TRACE_IF(TRACE_CONTENT, "PXrv:Invert 2 by 2 ERROR (k %d/max %d)-c2", j, range);
                    break;
                }
                uint8_t a = zone[i];
                zone[i] = zone[j];
                zone[j] = a;
                traced(i, a);
                traced(j, zone[i]);
            }
            break;
        }
        case REPLACE_N_BYTES_WITH_HEXAVALUE: {
            TRACE_IF(TRACE_CONTENT, "PXrv:ChangePacketContent Fixed values");
            constexpr uint32_t kHexSize = sizeof(imp.xHexaValue);
            uint32_t p = 0;
            for (uint32_t k = cursor.Next(); k < range; k = cursor.Next()) {
                uint8_t old = zone[k];
                char c1 = imp.xHexaValue[p];
                char c2 = p + 1 < kHexSize ? imp.xHexaValue[p + 1] : '\0';
                zone[k] = static_cast<uint8_t>((HexDigit(c1) << 4) | HexDigit(c2));
                traced(k, old);
                p += 2;
                if (p + 1 >= kHexSize || imp.xHexaValue[p] == '\0') p = 0;
            }
            break;
        }
        default:
            break;
    }
}

void ConsumeValue(PACKETCONTENTSTATE& state, int flow, int side) {
    state.nIndex += 1;
    if (state.nIndex >= kLawTableValues) {
        state.nIndex = 0;
        asPacketContentTable[flow][side].Drop(state.pContentTable);
        RequestFreshTable(LAW_KIND_PACKET, flow, side);
    }
}

}  // namespace

void SeedContentRandom(uint64_t seed) {
    tlsContentRandom = seed != 0 ? seed : 1;
}

uint16_t ComputeChecksum(const uint8_t* data, uint32_t length) {
    return ChecksumFinish(ChecksumAdd(0, data, length));
}

bool InstallPacketContentTable(const PACKETCONTENTTABLE& table) {
    if (!IsValidFlow(table.nContext) || !IsValidSide(table.nInterface)) return false;
    asPacketContentTable[table.nContext][table.nInterface].Publish(table);
    return true;
}

bool S_ChangePacketContent(DATAINTERFACE* pInterface, uint32_t length, int flow, uint8_t* frame,
                           CONTENTCHANGEINFO* info, uint32_t* pendingChecksum) {
    if (length == 0 || length > kMaxContentFrame) {
        TRACE_IF(TRACE_GENERAL, "S_ChangePacketContent no info or wrong size (%d)",
                 static_cast<int>(length));
        return false;
    }
    if (pInterface == nullptr || !IsValidSide(pInterface->nInterface) || !IsValidFlow(flow)) {
        return false;
    }
    const int side = pInterface->nInterface;
    TRACE_IF(TRACE_PACKET, "PXrv:ChangePacketContent %d", side);
    PACKETCONTENTSTATE& state = pInterface->asPacketContentState[flow];
    bool reset = false;
    PACKETCONTENTTABLE* table = asPacketContentTable[flow][side].Adopt(state.pContentTable, &reset);
    if (table == nullptr) {
        TRACE_IF(TRACE_CONTENT, "PXrv:ChangePacketContent no buffer (Ctxt %d Intf %d)", flow, side);
        return false;
    }
    if (state.nIndex < 0 || state.nIndex >= kLawTableValues) state.nIndex = 0;
    if (table->anValue[state.nIndex] == 0) {
        TRACE_IF(TRACE_CONTENT, "PXrv:Packet Content Value is ZERO (Ptr x%x Cur Index %d)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(table)), state.nIndex);
        ConsumeValue(state, flow, side);
        return false;
    }

    const sPacketImpairment& imp = table->sImpairment;
    if (imp.nOffsetStart < 0 || imp.nOffsetLength < 0 || imp.nNumberOfBytes < 0) {
        TRACE_IF(TRACE_CONTENT, "PXrv:ChangePacketContent INVALID zone S %d L %d N %d (Ctxt %d)",
                 imp.nOffsetStart, imp.nOffsetLength, imp.nNumberOfBytes, flow);
        ConsumeValue(state, flow, side);
        return false;
    }
    const uint32_t start = static_cast<uint32_t>(imp.nOffsetStart);
    if (start >= length) return false;  // too short: the value waits for a longer frame
    if (frame == nullptr) {
        TRACE_IF(TRACE_CONTENT, "PXrv:ChangePacketContent INTERNAL missing frame (Ctxt %d Intf %d)",
                 flow, side);
        return false;
    }

    ContentRandom random;
    uint32_t range =
        imp.bRandomLength ? 1 + random.Below(length) : static_cast<uint32_t>(imp.nOffsetLength);
    if (range == 0 || range > length - start) range = length - start;
    uint32_t count =
        imp.bRandomNumber ? 1 + random.Below(length) : static_cast<uint32_t>(imp.nNumberOfBytes);
    if (count == 0 || count > range) count = range;

    uint8_t* scratch = nullptr;
    uint16_t list[kListedSelection];
    bool listed = false;
    if (count < range) {
        scratch = pInterface->abContentScratch;
        listed = SelectBytes(scratch, range, count, list, random);
    }

    // The header layout serves only the checksum update and the trace.
    const bool traced = TraceEnabled(TRACE_CONTENT);
    const FrameLayout layout =
        imp.bRecalculateCRC || traced ? LocateHeaders(frame, length) : FrameLayout{};
    if (traced) {
        int bits = imp.nNumberOfBits <= 0 || imp.nNumberOfBits > 8 ? 8 : imp.nNumberOfBits;
        WriteTrace(TRACE_CONTENT,
                   "PXrv:ChangePacketContent Type %d Size %d Loc IP %d Protocol %d DataSize %d",
                   layout.nKind, static_cast<int>(length), static_cast<int>(layout.nIpOffset),
                   static_cast<int>(layout.nTransportOffset),
                   static_cast<int>(layout.nDataEnd - layout.nTransportOffset));
        WriteTrace(TRACE_CONTENT, "PXrv:ChangePacketContent S %d L %d N %d n %d Mode %d",
                   static_cast<int>(start), static_cast<int>(range), static_cast<int>(count), bits,
                   static_cast<int>(imp.nImpairmentMode));
    }
    if (info != nullptr) {
        info->bChanged = 1;
        info->nFirstByte = static_cast<int32_t>(start);
        info->nRangeLength = static_cast<int32_t>(range);
    }

    // The segment as a wire would carry it, then changed.
    if (pendingChecksum != nullptr && *pendingChecksum != 0) {
        CompletePartialTcpChecksum(frame, length, *pendingChecksum);
        *pendingChecksum = 0;
    }
    // An IPv4 UDP checksum of 0 means "none": it stays so.
    bool udpWithoutChecksum =
        layout.bIPv4 && layout.nKind == kUdp && ReadBe16(frame + layout.nTransportOffset + 6) == 0;

    ChangeBytes(frame + start, scratch, listed ? list : nullptr, range, count, imp, start, random);

    if (imp.bRecalculateCRC) {
        const uint32_t areaEnd = start + range;
        if (layout.bIPv4 && start < layout.nIpOffset + layout.nIpHeaderLength &&
            areaEnd > layout.nIpOffset) {
            uint8_t* ip = frame + layout.nIpOffset;
            uint16_t old = ReadBe16(ip + 10);
            WriteBE16(ip + 10, 0);
            uint16_t fresh = ComputeChecksum(ip, layout.nIpHeaderLength);
            WriteBE16(ip + 10, fresh);
            TRACE_IF(TRACE_CONTENT, "PXrv:IP Checksum Old x%x New x%x", old, fresh);
        }
        // The transport checksum covers the segment and, for TCP, UDP and every IPv6 upper
        // layer, the addresses of the pseudo-header.
        const bool pseudo = layout.nKind == kTcp || layout.nKind == kUdp || layout.bIPv6;
        const uint32_t addresses = layout.nIpOffset + (layout.bIPv6 ? 8 : 12);
        const uint32_t addressesEnd = addresses + (layout.bIPv6 ? 32 : 8);
        const bool segmentTouched = areaEnd > layout.nTransportOffset && start < layout.nDataEnd;
        const bool addressesTouched = pseudo && areaEnd > addresses && start < addressesEnd;
        if (layout.bTransportAllowed && (segmentTouched || addressesTouched) &&
            !udpWithoutChecksum) {
            uint8_t* field = frame + layout.nTransportOffset + ChecksumFieldOffset(layout.nKind);
            uint16_t old = ReadBe16(field);
            WriteBE16(field, 0);
            uint16_t fresh = TransportChecksum(frame, layout);
            if (fresh == 0 && layout.nKind == kUdp) fresh = 0xFFFF;
            WriteBE16(field, fresh);
            TRACE_IF(TRACE_CONTENT, "PXrv:Data Checksum Old x%x New x%x", old, fresh);
        }
    }
    TRACE_IF(TRACE_CONTENT, "PXrv:Packet Content changed: index %d Next value %d", state.nIndex,
             state.nIndex + 1 < kLawTableValues ? table->anValue[state.nIndex + 1] : -1);
    ConsumeValue(state, flow, side);
    return true;
}
