#include "host/driver/FrameFinisher.h"

#include <cstring>

#include "host/driver/FrameFormat.h"
#include "host/driver/Protocol.h"

namespace host::driver {

namespace {

FinishedFrame Dropped(DropReason reason, uint64_t wireFrames) {
    FinishedFrame answer;
    answer.kind = FinishedFrame::kDrop;
    answer.reason = reason;
    answer.wireFrames = wireFrames;
    return answer;
}

// Writes the frame of `in` at out with the kernel's tag back after the addresses (TPID, then TCI,
// in network order); out holds in.length plus a tag's bytes. in.bytes may overlap out.
void PutTagBack(const ReceivedFrame& in, uint8_t* out) {
    if (!in.tag.present) {
        if (in.bytes != out) memmove(out, in.bytes, in.length);
        return;
    }
    // What follows the addresses first: with in.bytes == out it moves out of the tag's way.
    uint8_t* rest = out + kMacPairLength + kVlanTagLength;
    if (rest != in.bytes + kMacPairLength)
        memmove(rest, in.bytes + kMacPairLength, in.length - kMacPairLength);
    if (out != in.bytes) memmove(out, in.bytes, kMacPairLength);
    uint8_t* tag = out + kMacPairLength;
    tag[0] = static_cast<uint8_t>(in.tag.tpid >> 8);
    tag[1] = static_cast<uint8_t>(in.tag.tpid);
    tag[2] = static_cast<uint8_t>(in.tag.tci >> 8);
    tag[3] = static_cast<uint8_t>(in.tag.tci);
}

// A GSO frame that is not cut: too long for a wire of 1514 bytes (its segments would be: a jumbo
// MTU's), of a type not cut, with headers that do not parse, or on a way that does not cut.
FinishedFrame DropGso(const ReceivedFrame& in) {
    uint32_t headers = 0;
    const OffloadState& state = in.state;
    uint64_t frames = WireFramesOf(in.bytes, in.length, in.wireLength, state.gsoSize, &headers);
    if (headers + state.gsoSize >
        kMaxFrameLength + kVlanTagLength * CountVlanTags(in.bytes, in.length))
        return Dropped(DropReason::kGsoTooLong, frames);
    const uint8_t type = state.gsoType & static_cast<uint8_t>(~kGsoEcn);
    if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4)
        return Dropped(DropReason::kGsoTypeNotCut, frames);
    return Dropped(in.mayCut ? DropReason::kGsoHeaders : DropReason::kGsoNoRoom, frames);
}

}  // namespace

uint64_t WireFramesOf(const uint8_t* frame, uint32_t available, uint32_t length, uint16_t gsoSize,
                      uint32_t* headerLength) {
    auto at16 = [&](uint32_t at) { return uint32_t(frame[at]) << 8 | frame[at + 1]; };
    uint32_t header = kEthernetHeaderLength;
    uint32_t type = available >= kEthernetHeaderLength ? at16(kMacPairLength) : 0;
    for (uint32_t tags = 0; tags < kMaxVlanTags && IsVlanTpid(static_cast<uint16_t>(type)) &&
                            header + kVlanTagLength <= available;
         ++tags) {
        type = at16(header + 2);
        header += kVlanTagLength;
    }
    uint32_t protocol = 0, network = 0;
    if (type == kEtherIpv4 && header + kIpv4MinHeaderLength <= available) {
        network = (frame[header] & 0x0F) * 4u;
        protocol = frame[header + 9];
    } else if (type == kEtherIpv6 && header + kIpv6HeaderLength <= available) {
        network = kIpv6HeaderLength;
        protocol = frame[header + 6];
    }
    if (network >= kIpv4MinHeaderLength) {
        uint32_t transport = header + network;
        if (protocol == kProtocolTcp && transport + kTcpMinHeaderLength <= available)
            header = transport + (frame[transport + 12] >> 4) * 4u;
        else if (protocol == kProtocolUdp && transport + kUdpHeaderLength <= available)
            header = transport + kUdpHeaderLength;
        else
            header = transport;
    }
    *headerLength = header;
    uint32_t payload = length > header ? length - header : 0;
    uint32_t size = gsoSize != 0 ? gsoSize : 1;
    return payload == 0 ? 1 : (uint64_t{payload} + size - 1) / size;
}

FinishedFrame FinishFrame(const ReceivedFrame& in, uint8_t* out, uint32_t outSize) {
    if (in.length < kMacPairLength) return Dropped(DropReason::kTooShort, 1);
    const uint32_t tagLength = in.tag.present ? kVlanTagLength : 0;
    const uint32_t full = in.length + tagLength;
    const bool cutShort = in.wireLength > in.length;
    // The room a cutting way reads into holds any frame the kernel makes: one that did not fit
    // is too long whatever its type.
    if (in.mayCut && (cutShort || full > outSize)) return Dropped(DropReason::kTooLong, 1);
    const OffloadState& state = in.state;
    if (state.gsoType != kGsoNone) {
        if (!in.mayCut) return DropGso(in);
        // Cut from where it lies: only a tag to put back moves it (its addresses, when it was
        // read past the room for the tag).
        if (in.tag.present) PutTagBack(in, out);
        const uint8_t* frame = in.tag.present ? out : in.bytes;
        // The kernel's checksum start counts from the frame as it was, without the tag it took.
        OffloadState tagged = state;
        tagged.checksumStart = static_cast<uint16_t>(state.checksumStart + tagLength);
        FinishedFrame answer;
        if (!PlanSegments(frame, full, tagged,
                          kMaxFrameLength + kVlanTagLength * CountVlanTags(frame, full),
                          &answer.plan)) {
            // Counted on the frame with its tag, which may have been written over in.bytes.
            ReceivedFrame whole = in;
            whole.bytes = frame;
            whole.length = whole.wireLength = full;
            return DropGso(whole);
        }
        answer.kind = FinishedFrame::kCut;
        answer.frame = frame;
        return answer;
    }
    if (cutShort || full > kMaxTaggedFrameLength || full > outSize)
        return Dropped(DropReason::kTooLong, 1);
    PutTagBack(in, out);
    // 1514 bytes and four per tag: a full-size frame with two tags is relayed whole.
    if (!FrameFits(out, full)) return Dropped(DropReason::kTooLong, 1);
    if ((state.flags & kOffloadNeedsChecksum) != 0 &&
        !CompleteChecksum(out, full, state.checksumStart + tagLength, state.checksumOffset))
        return Dropped(DropReason::kChecksum, 1);
    FinishedFrame answer;
    answer.kind = FinishedFrame::kWhole;
    answer.length = full;
    return answer;
}

}  // namespace host::driver
