// Frames and batch requests for the driver tests.
#pragma once

#include <cstring>
#include <vector>

#include "host/driver/Loopback.h"
#include "host/driver/Protocol.h"

namespace driver_test {

using host::driver::Frame;

Frame MakeFrame(size_t length, uint8_t seed) {
    Frame frame(length);
    for (size_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(seed + i * 7);
    return frame;
}

// A batch request over n zeroed buffers, laid out as the bridge lays it out.
struct Batch {
    explicit Batch(uint32_t adapter, uint32_t n) : buffers(n), bytes(FrameBatchRequestSize(n)) {
        request()->AdapterHandle = adapter;
        request()->PacketCount = n;
        for (uint32_t i = 0; i < n; ++i) {
            FrameBuffer* buffer = &buffers[i];
            memcpy(bytes.data() + offsetof(FrameBatchRequest, Buffers) + i * sizeof buffer, &buffer,
                   sizeof buffer);
        }
    }
    FrameBatchRequest* request() { return reinterpret_cast<FrameBatchRequest*>(bytes.data()); }
    Frame FrameAt(uint32_t i) const {
        return Frame(buffers[i].Frame, buffers[i].Frame + buffers[i].Length);
    }
    void Put(uint32_t i, const Frame& frame) {
        buffers[i].Length = static_cast<uint32_t>(frame.size());
        memcpy(buffers[i].Frame, frame.data(), frame.size());
    }

    std::vector<FrameBuffer> buffers;
    std::vector<uint8_t> bytes;
};

}  // namespace driver_test
