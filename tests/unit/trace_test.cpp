// ctest-labels: tsan
#include "platform/Trace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "engine/EngineEvents.h"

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
        FlushTrace();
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

// The debugger output goes nowhere unless asked: a kept line reaches the trace file only, while an
// operator line reaches stderr whatever the mask (once, also when the debugger output is stderr)
// and the file only when its level is kept. A log line with no list to show it is such a line.
TEST_F(TraceTest, DebuggerOutputOnlyWhenAskedOperatorLinesAlways) {
    const bool savedOutput = DebugOutputOnStderr();
    const std::string path = TempPath();
    ASSERT_TRUE(OpenTraceFile(path.c_str()));
    struct Case {
        bool debugOutput, operatorLine;
        uint32_t mask;
        int onStderr;  // copies of the line on stderr
        bool inFile;
    } cases[] = {
        {false, false, TRACE_GENERAL | TRACE_TO_FILE, 0, true},
        {true, false, TRACE_GENERAL | TRACE_TO_FILE, 1, true},
        {false, true, TRACE_GENERAL | TRACE_TO_FILE, 1, true},
        {true, true, TRACE_GENERAL | TRACE_TO_FILE, 1, true},
        {false, true, 0, 1, false},
        {false, true, TRACE_FLOW | TRACE_TO_FILE, 1, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SetDebugOutputOnStderr(c.debugOutput);
        nTraceLevel = c.mask;
        const std::string text = "line " + std::to_string(index++);
        ::testing::internal::CaptureStderr();
        if (c.operatorLine) {
            WriteOperatorTrace(TRACE_GENERAL, "%s", text.c_str());
        } else {
            WriteTrace(TRACE_GENERAL, "%s", text.c_str());
        }
        FlushTrace();
        const std::string out = ::testing::internal::GetCapturedStderr();
        int copies = 0;
        for (size_t at = out.find(text + "\n"); at != std::string::npos;
             at = out.find(text + "\n", at + 1)) {
            ++copies;
        }
        std::ifstream in(path);
        std::stringstream file;
        file << in.rdbuf();
        EXPECT_EQ(copies, c.onStderr) << text << ": " << out;
        EXPECT_EQ(file.str().find(text + "\r\n") != std::string::npos, c.inFile) << text;
    }
    // A log line of the default sink (no list) at mask 0: on stderr all the same.
    SetDebugOutputOnStderr(false);
    nTraceLevel = 0;
    ::testing::internal::CaptureStderr();
    LogLine("operator sees %d", 7);
    DebugOutput("developer line");
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("operator sees 7\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("developer line"), std::string::npos) << out;
    SetDebugOutputOnStderr(savedOutput);
    unlink(path.c_str());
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

// A stderr pipe whose reader has gone: lines written directly and relayed ones fail quietly and
// the process goes on (it would end with SIGPIPE, status 141 in a shell).
TEST_F(TraceTest, StderrWithoutReaderNeverEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
    // The child starts a thread after a fork of a threaded process, which ThreadSanitizer
    // refuses; the test is about a signal, not a race.
    GTEST_SKIP() << "fork of a threaded process under ThreadSanitizer";
#endif
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        IgnoreBrokenPipes();
        int ends[2];
        if (pipe(ends) != 0) _exit(2);
        close(ends[0]);
        dup2(ends[1], STDERR_FILENO);
        nTraceLevel = TRACE_GENERAL;
        WriteTrace(TRACE_GENERAL, "direct");
        std::thread([] {
            SetTraceNeverWaits(true);
            WriteTrace(TRACE_GENERAL, "relayed");
        }).join();
        FlushTrace();
        _exit(0);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Stderr is a pipe nobody reads. A thread that writes its own lines blocks in it; a
// never-waiting thread (the frame path's) goes on tracing to the file all the same, its stderr
// copies dropped and counted, and the count reaches stderr once it is read again.
TEST_F(TraceTest, BlockedStderrNeverStallsTheFramePath) {
    std::string path = TempPath();
    ASSERT_TRUE(OpenTraceFile(path.c_str()));
    nTraceLevel = TRACE_GENERAL | TRACE_TO_FILE;
    ASSERT_TRUE(FlushTrace());
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    const std::string filler(200, 'f');

    std::atomic<bool> writerDone{false};
    std::thread blocked([&] {
        for (int i = 0; i < 1000; ++i) WriteTrace(TRACE_GENERAL, "own %s", filler.c_str());
        writerDone = true;
    });
    auto relayed = std::async(std::launch::async, [&] {
        SetTraceNeverWaits(true);
        for (int i = 0; i < 3000; ++i) WriteTrace(TRACE_GENERAL, "frame %d %s", i, filler.c_str());
    });
    bool finished = relayed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the never-waiting thread stalled on stderr";
    EXPECT_FALSE(writerDone.load()) << "stderr never blocked: the test shows nothing";

    // Read stderr again until both threads are through and the relay is empty.
    std::string out;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    });
    blocked.join();
    relayed.wait();
    EXPECT_TRUE(FlushTrace());
    dup2(saved, STDERR_FILENO);
    close(saved);
    reader.join();
    close(ends[0]);
    CloseTraceFile();

    EXPECT_TRUE(std::regex_search(out, std::regex("PX:[1-9][0-9]* trace lines lost\n")));
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::string all = text.str();
    size_t frameLines = 0;
    for (size_t at = 0; (at = all.find("PXSvr:frame ", at)) != std::string::npos; ++at)
        ++frameLines;
    EXPECT_EQ(frameLines, 3000u);
    unlink(path.c_str());
}

}  // namespace
