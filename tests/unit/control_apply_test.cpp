// ctest-labels: tsan
// S_ApplyImpairments on its own: installed tables give known decisions frame by frame, and the
// outcome, the frame and the flow's text trace are checked together.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/DelayDecision.h"
#include "engine/EngineModel.h"
#include "engine/FlowTrace.h"
#include "engine/ImpairmentDispatch.h"
#include "engine/LossDecision.h"
#include "engine/PacketContent.h"
#include "host/Clock.h"
#include "platform/Trace.h"

namespace {

struct Outcome {
    bool result;
    bool drop;
    uint64_t delay;
    bool changed;
    int duplicates;
};

class ApplyImpairments : public ::testing::Test {
  protected:
    void SetUp() override {
        savedTrace_ = nTraceLevel.exchange(0);
        ResetEngineModel();
        dir_ = std::filesystem::temp_directory_path() /
               ("control_apply_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        oldDir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        for (int flow = 0; flow < NB_FLOW; ++flow) CloseFlowTraces(flow);
        StopFlowTraceWriter();
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            for (int side = 0; side < kSideCount; ++side) {
                StopLostTable(flow, side);
                StopDelayTable(flow, side);
                asPacketContentTable[flow][side].RequestStop(true);
            }
        }
        std::filesystem::current_path(oldDir_);
        std::filesystem::remove_all(dir_);
        ResetEngineModel();
        nTraceLevel.store(savedTrace_);
    }

    // Installs a loss table with these values (0 kept, 1 lost, -n n copies) for flow, side A.
    static void LossValues(int flow, std::vector<int32_t> values) {
        auto t = std::make_unique<LOSTTABLE>();
        t->nContext = flow;
        t->nInterface = INTERFACE_A;
        t->nMode = LOST_STANDARD;
        t->nThreshold = 1;
        t->nCount = static_cast<int32_t>(values.size());
        std::copy(values.begin(), values.end(), t->anValue);
        ASSERT_TRUE(InstallLostTable(*t));
    }
    static std::unique_ptr<DELAYTABLE> DelayTable(int flow, int32_t type) {
        auto t = std::make_unique<DELAYTABLE>();
        t->nContext = flow;
        t->nInterface = INTERFACE_A;
        t->eType = type;
        return t;
    }
    static void ConstantDelay(int flow, int32_t ms) {
        auto t = DelayTable(flow, DELAY_VALUES);
        std::fill(std::begin(t->anValue), std::end(t->anValue), ms);
        ASSERT_TRUE(InstallDelayTable(*t));
    }

    Outcome Apply(int flow, std::vector<uint8_t>& frame, uint32_t frameType = 0, int side = 0,
                  uint64_t arrival = 0) {
        Outcome o{};
        o.duplicates = -7;
        o.result = S_ApplyImpairments(side, flow, static_cast<uint32_t>(frame.size()), frame.data(),
                                      frameType, 14 + 20 + 8, &o.drop, &o.delay, &o.changed,
                                      &o.duplicates, arrival);
        return o;
    }
    // The text trace's lines without their number and time columns.
    std::vector<std::string> Lines(int flow, const std::string& name) {
        CloseFlowTraces(flow);
        std::ifstream in(dir_ / (name + ".txt"), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        std::vector<std::string> lines;
        size_t at = 0;
        while (true) {
            size_t end = text.find("\r\n", at);
            if (end == std::string::npos) break;
            std::string line = text.substr(at, end - at);
            at = end + 2;
            size_t second = line.find('\t', line.find('\t') + 1);
            lines.push_back(line.substr(second + 1));
        }
        return lines;
    }

    std::vector<uint8_t> Frame() const {
        std::vector<uint8_t> f(1500, 0x5A);
        f[12] = 0x08;
        f[13] = 0x00;
        return f;
    }

    std::filesystem::path dir_, oldDir_;
    uint32_t savedTrace_ = 0;
};

TEST_F(ApplyImpairments, EachDecisionShowsInTheOutcomeAndTheTrace) {
    const int flow = 2;
    ASSERT_TRUE(OpenFlowTraces(flow, "apply"));
    LossValues(flow, {0, 1, -2, 0});
    ConstantDelay(flow, 20);
    struct Case {
        bool drop;
        uint64_t delay;
        int duplicates;
        const char* line;
    } cases[] = {
        {false, 200000, 0, "A to B\tThe packet has been delayed by 20 ms "},
        {true, 0, 0, "A to B\tThe packet has been lost"},
        {false, 200000, 2,
         "A to B\tThe packet has been dupplicated 2 times \tThe packet has been delayed by 20 "
         "ms "},
        {false, 200000, 0, "A to B\tThe packet has been delayed by 20 ms "},
    };
    for (const Case& c : cases) {
        auto frame = Frame();
        Outcome o = Apply(flow, frame);
        EXPECT_TRUE(o.result);
        EXPECT_EQ(o.drop, c.drop) << c.line;
        EXPECT_EQ(o.delay, c.delay) << c.line;
        EXPECT_EQ(o.duplicates, c.duplicates) << c.line;
        EXPECT_FALSE(o.changed);
        EXPECT_EQ(frame, Frame());
    }
    auto lines = Lines(flow, "apply");
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << i;
    // Every frame, the lost one included, is in the capture (as received).
    EXPECT_EQ(std::filesystem::file_size(dir_ / "apply.pcap"), 24 + 4 * (16 + Frame().size()));
}

TEST_F(ApplyImpairments, RouterDropIsRefusedAndTracedAsLost) {
    const int flow = 4;
    ASSERT_TRUE(OpenFlowTraces(flow, "router"));
    auto t = DelayTable(flow, DELAY_TX);
    t->nThroughput = 1000;  // a 1500-byte frame takes some 12 ms to leave
    t->nMaxMem = 2;         // 2048 bytes of buffer: the second frame finds it full
    ASSERT_TRUE(InstallDelayTable(*t));
    // Both frames arrive at the same instant (the decision runs from the arrival, not the
    // clock), so the first is still in the buffer however late the second is decided.
    const uint64_t arrival = host::Monotonic100ns();
    auto first = Frame(), second = Frame();
    Outcome a = Apply(flow, first, 0, 0, arrival);
    EXPECT_TRUE(a.result);
    EXPECT_FALSE(a.drop);
    Outcome b = Apply(flow, second, 0, 0, arrival);
    EXPECT_FALSE(b.result);
    EXPECT_TRUE(b.drop);
    EXPECT_EQ(b.duplicates, 0);
    auto lines = Lines(flow, "router");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "A to B\tThe packet has been lost");
}

TEST_F(ApplyImpairments, FramesDelayedUnderAMillisecondKeepTheirLines) {
    const int flow = 5;
    ASSERT_TRUE(OpenFlowTraces(flow, "fast"));
    auto t = DelayTable(flow, DELAY_TX);
    t->nThroughput = 100000;  // about 0.12 ms per frame: the frames queue up behind each other
    ASSERT_TRUE(InstallDelayTable(*t));
    for (int i = 0; i < 3; ++i) {
        auto frame = Frame();
        Outcome o = Apply(flow, frame);
        EXPECT_TRUE(o.result);
        EXPECT_LT(o.delay, 10000u);  // under 1 ms
    }
    EXPECT_EQ(Lines(flow, "fast").size(), 3u);
}

TEST_F(ApplyImpairments, DelayIsCountedFromTheFramesArrival) {
    // A cadence of 10 ms between frames that arrived 2 ms apart, half a second ago (read late):
    // the second waits 8 ms from its arrival. Counted from the clock it would pass at once.
    const int flow = 6;
    auto t = DelayTable(flow, DELAY_CADENCE);
    std::fill(std::begin(t->anValue), std::end(t->anValue), 10);
    ASSERT_TRUE(InstallDelayTable(*t));
    const uint64_t arrival = host::Monotonic100ns() - 5000000;
    auto frame = Frame();
    Outcome first = Apply(flow, frame, 0, 0, arrival);
    EXPECT_EQ(first.delay, 0u);
    frame = Frame();
    Outcome second = Apply(flow, frame, 0, 0, arrival + 20000);
    EXPECT_TRUE(second.result);
    EXPECT_EQ(second.delay, 80000u);
}

TEST_F(ApplyImpairments, NoFlowAndInvalidSidesAreLeftAlone) {
    LossValues(3, {1});
    auto frame = Frame();
    Outcome none = Apply(NO_FLOW, frame);
    EXPECT_TRUE(none.result);
    EXPECT_FALSE(none.drop);
    EXPECT_EQ(none.delay, 0u);
    EXPECT_FALSE(none.changed);
    EXPECT_EQ(none.duplicates, 0);
    Outcome badSide = Apply(3, frame, 0, 2);
    EXPECT_FALSE(badSide.result);
    EXPECT_FALSE(badSide.drop);
    // A flow with no table passes unimpaired.
    Outcome bare = Apply(9, frame);
    EXPECT_TRUE(bare.result);
    EXPECT_FALSE(bare.drop);
    EXPECT_EQ(bare.delay, 0u);
    // The DTX decision is for IPv4 only: an IPv6 RTP frame takes the plain loss decision.
    Outcome v6 = Apply(3, frame, FRAME_DTX | FRAME_IPV6);
    EXPECT_TRUE(v6.result);
    EXPECT_TRUE(v6.drop);
}

}  // namespace
