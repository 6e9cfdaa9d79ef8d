// The frame finisher: one table of received frames (whole, cut, each drop reason), finished as
// each receive way hands them over: a ring slot copied into a buffer, a whole-frame socket's
// message read past the room for its tag, a socket way's message finished in its own buffer.
// Whole frames are compared with the frame as a wire carries it, built by the fixtures on their
// own; segments are checked as wire frames whose payloads put together are the frame's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/driver/FrameFinisher.h"
#include "host/driver/PacketBackend.h"
#include "host/driver/Protocol.h"
#include "unit/support/FinisherFixtures.h"

namespace {

using namespace finisher_test;
using host::driver::FinishFrame;
using host::driver::PacketBackend;
using host::driver::ReceivedFrame;

// Where a way has the frame's bytes when it finishes it, and into what.
struct Way {
    const char* name;
    bool mayCut;
    uint32_t outSize;
    uint32_t atHand;   // bytes a way's read keeps at most
    uint32_t bytesAt;  // the frame's bytes: at out + bytesAt, or apart (~0u)
};
constexpr uint32_t kApart = ~0u;
const Way kWays[] = {
    {"Ring", false, kMaxTaggedFrameLength, PacketBackend::kRingFrameSize - 80, kApart},
    {"WholeFrameSocket", true, PacketBackend::kWholeFrameSize,
     PacketBackend::kWholeFrameSize - kVlanTagLength, kVlanTagLength},
    {"SocketWay", false, kMaxTaggedFrameLength, kMaxTaggedFrameLength, 0},
};

std::string Name(DropReason reason) {
    switch (reason) {
        case DropReason::kTooShort:
            return "too short";
        case DropReason::kTooLong:
            return "too long";
        case DropReason::kChecksum:
            return "checksum";
        case DropReason::kGsoTooLong:
            return "long GSO";
        case DropReason::kGsoTypeNotCut:
            return "GSO type not cut";
        case DropReason::kGsoHeaders:
            return "GSO headers";
        case DropReason::kGsoNoRoom:
            return "GSO, no room to cut";
    }
    return "?";
}

class FinisherTable : public ::testing::TestWithParam<Fixture> {};

TEST_P(FinisherTable, EachWayFinishesTheFrameAsAWireCarriesIt) {
    const Fixture& f = GetParam();
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        Bytes kernel;
        ReceivedFrame in = KernelView(f, &kernel);
        in.mayCut = way.mayCut;
        in.length = std::min(in.length, way.atHand);
        Bytes out(way.outSize, 0xEE);
        Bytes apart;
        if (way.bytesAt == kApart) {
            apart.assign(kernel.begin(), kernel.begin() + in.length);
            in.bytes = apart.data();
        } else {
            std::memcpy(out.data() + way.bytesAt, kernel.data(), in.length);
            in.bytes = out.data() + way.bytesAt;
        }
        FinishedFrame::Kind kind = f.kind;
        DropReason reason = f.reason;
        if (!way.mayCut) WithoutCut(f, &kind, &reason);

        const FinishedFrame got = FinishFrame(in, out.data(), way.outSize);
        ASSERT_EQ(got.kind, kind);
        if (kind == FinishedFrame::kWhole) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + got.length), WireFrame(f.shape));
        } else if (kind == FinishedFrame::kDrop) {
            EXPECT_EQ(Name(got.reason), Name(reason));
            EXPECT_EQ(got.wireFrames, f.wireFrames);
        } else {
            ASSERT_EQ(got.plan.count, f.wireFrames);
            const size_t headers = L4Offset(f.shape) + (f.shape.udp ? 8 : 20);
            Bytes payload;
            for (uint32_t i = 0; i < got.plan.count; ++i) {
                Bytes segment(kMaxTaggedFrameLength, 0xEE);
                segment.resize(host::driver::MakeSegment(got.frame, got.plan, i, segment.data()));
                EXPECT_LE(segment.size(), 1514u + 4u * f.shape.tags) << "segment " << i;
                EXPECT_TRUE(IsWireFrame(segment, f.shape)) << "segment " << i;
                EXPECT_TRUE(std::equal(segment.begin(), segment.begin() + 12, f.frame.begin()));
                payload.insert(payload.end(), segment.begin() + headers, segment.end());
            }
            EXPECT_EQ(payload, Bytes(f.frame.begin() + headers, f.frame.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Finisher, FinisherTable, ::testing::ValuesIn(Fixtures()),
                         [](const auto& test) { return test.param.name; });

// A frame a way read only in part (its buffer was shorter than the frame) is too long, whatever
// the way; a GSO frame read in part by a way that does not cut is still its wire frames.
TEST(Finisher, AFrameReadInPartIsTooLong) {
    Shape shape{.udp = true, .payload = 3000};
    Bytes frame = WireFrame(shape);
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        ReceivedFrame in;
        in.bytes = frame.data();
        in.length = 1000;
        in.wireLength = static_cast<uint32_t>(frame.size());
        in.mayCut = way.mayCut;
        Bytes out(way.outSize);
        FinishedFrame got = FinishFrame(in, out.data(), way.outSize);
        ASSERT_EQ(got.kind, FinishedFrame::kDrop);
        EXPECT_EQ(Name(got.reason), Name(DropReason::kTooLong));
        EXPECT_EQ(got.wireFrames, 1u);
        in.state.gsoType = host::driver::kGsoUdpL4;
        in.state.gsoSize = 1000;
        got = FinishFrame(in, out.data(), way.outSize);
        ASSERT_EQ(got.kind, FinishedFrame::kDrop);
        EXPECT_EQ(Name(got.reason),
                  Name(way.mayCut ? DropReason::kTooLong : DropReason::kGsoNoRoom));
        EXPECT_EQ(got.wireFrames, way.mayCut ? 1u : 3u);
    }
}

}  // namespace
