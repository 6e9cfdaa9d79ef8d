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

#include "host/driver/Offload.h"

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
    return 0;
}
