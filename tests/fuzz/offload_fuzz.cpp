// libFuzzer harness over the finishing of offloaded frames (host/driver/Offload.h): whatever the
// vnet header and the frame say, a plan either is refused or cuts segments that fit the caller's
// buffer, and no byte outside the frame or the buffer is touched.
// Input: bytes 0-9 a virtio_net_hdr as a packet socket reads it; the rest is the frame, in a
// buffer of exactly its size. No interface is involved: the harness drives the code that
// finishes frames from senders that keep their offloads on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/driver/FrameFinisher.h"
#include "host/driver/Offload.h"
#include "host/driver/Protocol.h"

using namespace host::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kVnetHeaderLength || size - kVnetHeaderLength > (1u << 17)) return 0;
    OffloadState state = ReadVnetHeader(data);
    // Types the cut knows, most of the time: the rest of the header is left to the fuzzer.
    if ((state.gsoType & 0x40) == 0) state.gsoType = data[1] % 6;
    const uint32_t length = static_cast<uint32_t>(size - kVnetHeaderLength);
    std::vector<uint8_t> frame(data + kVnetHeaderLength, data + size);
    constexpr uint32_t kMaxSegment = 1522;
    SegmentPlan plan;
    if (PlanSegments(frame.data(), length, state, kMaxSegment, &plan)) {
        if (plan.count == 0 || plan.headerLength + plan.segmentSize < plan.headerLength) abort();
        uint32_t total = 0;
        for (uint32_t i = 0; i < plan.count; ++i) {
            std::vector<uint8_t> out(kMaxSegment);
            uint32_t made = MakeSegment(frame.data(), plan, i, out.data());
            if (made > kMaxSegment || made <= plan.headerLength) abort();
            total += made - plan.headerLength;
        }
        if (total != length - plan.headerLength) abort();
    }
    CompleteChecksum(frame.data(), length, state.checksumStart, state.checksumOffset);

    // The frame finisher on the same bytes, as a way that cuts (read past the room for a tag, as
    // the whole-frame socket reads) or as one that does not (a frame buffer of its own): nothing
    // is written past its room, and what it answers fits a frame buffer.
    ReceivedFrame in;
    in.state = state;
    in.length = in.wireLength = length;
    in.tag.present = (size & 1) != 0;
    in.tag.tci = static_cast<uint16_t>(size);
    in.mayCut = (size & 2) != 0;
    const uint32_t room = in.mayCut ? length + kVlanTagLength : kMaxTaggedFrameLength;
    std::vector<uint8_t> out(room);
    std::vector<uint8_t> apart(data + kVnetHeaderLength, data + size);
    if (in.mayCut) {
        std::memcpy(out.data() + kVlanTagLength, data + kVnetHeaderLength, length);
        in.bytes = out.data() + kVlanTagLength;
    } else {
        in.bytes = apart.data();
    }
    FinishedFrame finished = FinishFrame(in, out.data(), room);
    if (finished.kind == FinishedFrame::kWhole && finished.length > kMaxTaggedFrameLength) abort();
    if (finished.kind == FinishedFrame::kDrop && finished.wireFrames == 0) abort();
    if (finished.kind == FinishedFrame::kCut) {
        for (uint32_t i = 0; i < finished.plan.count; ++i) {
            std::vector<uint8_t> segment(kMaxTaggedFrameLength);
            if (MakeSegment(finished.frame, finished.plan, i, segment.data()) >
                kMaxTaggedFrameLength)
                abort();
        }
    }
    return 0;
}
