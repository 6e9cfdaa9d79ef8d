#include "platform/Trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = nTraceLevel.load(); }
    void TearDown() override {
        nTraceLevel = saved_;
        CloseTraceFile();
    }
    static std::string Capture(uint32_t mask, uint32_t level, const char* text) {
        nTraceLevel = mask;
        ::testing::internal::CaptureStderr();
        WriteTrace(level, "%s", text);
        return ::testing::internal::GetCapturedStderr();
    }
    std::string TempPath() {
        char path[] = "/tmp/pellix-trace-XXXXXX";
        int fd = mkstemp(path);
        close(fd);
        return path;
    }
    uint32_t saved_ = 0;
};

TEST_F(TraceTest, LevelAgainstMask) {
    struct Case {
        uint32_t mask, level;
        bool written;
    } cases[] = {
        {TRACE_GENERAL, TRACE_GENERAL, true},
        {TRACE_GENERAL, TRACE_FLOW, false},
        {TRACE_GENERAL, 0, false},
        {TRACE_FLOW | TRACE_INFO, TRACE_INFO | TRACE_PACKET, true},
        {0xFFFFFFFF, 0, false},
    };
    for (const Case& c : cases) {
        std::string out = Capture(c.mask, c.level, "hello");
        EXPECT_EQ(!out.empty(), c.written) << std::hex << c.mask << " " << c.level;
    }
}

TEST_F(TraceTest, PrefixAndLineEnd) {
    std::string out = Capture(TRACE_GENERAL, TRACE_GENERAL, "abc");
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d-\d\d\d PXSvr:abc\n)"))) << out;
}

TEST_F(TraceTest, ReturnsMaskReadOnEntry) {
    nTraceLevel = TRACE_FLOW;
    EXPECT_EQ(WriteTrace(TRACE_GENERAL, "x"), TRACE_FLOW);
}

TEST_F(TraceTest, LongLineIsCutNotOverflowed) {
    std::string big(10000, 'x');
    std::string out = Capture(TRACE_GENERAL, TRACE_GENERAL, big.c_str());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.size(), static_cast<size_t>(kTraceLineSize - 1));
}

TEST_F(TraceTest, FileGetsCrLfOnlyWithToFileBit) {
    std::string path = TempPath();
    ASSERT_TRUE(OpenTraceFile(path.c_str()));
    Capture(TRACE_GENERAL, TRACE_GENERAL, "not in file");
    Capture(TRACE_GENERAL | TRACE_TO_FILE, TRACE_GENERAL, "in file");
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_TRUE(
        std::regex_match(content.str(), std::regex(R"(\d\d:\d\d:\d\d-\d\d\d PXSvr:in file\r\n)")))
        << content.str();
    unlink(path.c_str());
}

TEST_F(TraceTest, ToFileWithoutFileGoesToStderrOnly) {
    CloseTraceFile();
    std::string out = Capture(TRACE_GENERAL | TRACE_TO_FILE, TRACE_GENERAL, "x");
    EXPECT_NE(out.find("PXSvr:x\n"), std::string::npos);
}

TEST_F(TraceTest, FailedFileWriteEndsFileOutput) {
    // /dev/full accepts the open and fails every write.
    ASSERT_TRUE(OpenTraceFile("/dev/full"));
    std::string out = Capture(TRACE_GENERAL | TRACE_TO_FILE, TRACE_GENERAL, "first");
    EXPECT_NE(out.find("PX:Write trace failed\n"), std::string::npos) << out;
    EXPECT_FALSE(IsTraceFileOpen());
    out = Capture(TRACE_GENERAL | TRACE_TO_FILE, TRACE_GENERAL, "second");
    EXPECT_EQ(out.find("Write trace failed"), std::string::npos);
}

}  // namespace
