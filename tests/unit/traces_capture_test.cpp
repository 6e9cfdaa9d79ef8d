// ctest-labels: tsan
// Flow traces on disk: the pcap layout (byte fixtures and a tcpdump read), the text trace, the
// capture-name rules, ring overflow, write failure, and flows stopped while frames are traced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/FlowTrace.h"
#include "host/Clock.h"
#include "host/Mutex.h"
#include "platform/NdisApi.h"
#include "platform/Trace.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

uint32_t U32(const std::string& bytes, size_t at) {
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    return v;
}

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<uint8_t> MakeFrame(uint32_t length, uint8_t seed) {
    std::vector<uint8_t> frame(length);
    for (uint32_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(seed + i);
    if (length >= 14) {
        frame[12] = 0x88;  // a local experimental EtherType: tools show it as raw Ethernet
        frame[13] = 0xB5;
    }
    return frame;
}

// Parses a whole capture: the global header, then records up to the exact end of the file.
// Returns the frames, or fails the test.
std::vector<std::string> ParseCapture(const std::string& bytes) {
    std::vector<std::string> frames;
    EXPECT_GE(bytes.size(), 24u);
    if (bytes.size() < 24) return frames;
    EXPECT_EQ(U32(bytes, 0), 0xA1B2C3D4u);
    size_t at = 24;
    while (at < bytes.size()) {
        EXPECT_LE(at + 16, bytes.size());
        if (at + 16 > bytes.size()) break;
        uint32_t incl = U32(bytes, at + 8);
        EXPECT_LT(U32(bytes, at + 4), 1000000u);
        EXPECT_LE(incl, static_cast<uint32_t>(kTraceFrameBytes));
        EXPECT_LE(at + 16 + incl, bytes.size());
        if (incl > static_cast<uint32_t>(kTraceFrameBytes) || at + 16 + incl > bytes.size()) break;
        frames.push_back(bytes.substr(at + 16, incl));
        at += 16 + incl;
    }
    return frames;
}

class Captures : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellix-traces-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        nTraceLevel.store(TRACE_GENERAL | TRACE_TO_FILE);
        ASSERT_TRUE(OpenTraceFile((dir_ + "/server.log").c_str()));
    }
    void TearDown() override {
        for (int flow = 0; flow < NB_FLOW; ++flow) CloseFlowTraces(flow);
        CloseTraceFile();
        ASSERT_EQ(chdir(cwd_), 0);
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // One frame through the road as the dispatch drives it; returns the record written.
    TEXTLINE TraceFrame(int flow, int side, const std::vector<uint8_t>& frame, int delayMs = -1,
                        uint32_t pendingChecksum = 0) {
        int slot, index;
        TEXTLINE record;
        ReserveTraceSlots(flow, &slot, &index, &record);
        record.bAtoB = side == 0 ? 1 : 0;
        record.nDelayMs = delayMs;
        if (slot >= 0) {
            AddEtherealPacketToSave(flow, slot, frame.data(), static_cast<uint32_t>(frame.size()),
                                    &record.ts_sec, &record.ts_usec, pendingChecksum);
        }
        if (index >= 0) AddStatisticsAndComplete(flow, index, record, false);
        return record;
    }

    std::string dir_;
    char cwd_[4096];
};

TEST_F(Captures, HeaderAndRecordMatchTheFixtures) {
    ASSERT_TRUE(OpenFlowTraces(3, "flow3"));
    std::vector<uint8_t> frame = MakeFrame(60, 1);
    uint32_t before, usec;
    GetTimeStamp(&before, &usec);
    TEXTLINE record = TraceFrame(3, 0, frame);
    FlushFlowTraces();

    std::string pcap = ReadFile("flow3.pcap");
    const uint8_t kGlobalHeader[24] = {0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0xEA, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    ASSERT_EQ(pcap.size(), 24u + 16u + 60u);
    EXPECT_EQ(memcmp(pcap.data(), kGlobalHeader, 24), 0);
    EXPECT_EQ(U32(pcap, 24), record.ts_sec);
    EXPECT_GE(record.ts_sec, before);
    EXPECT_LE(record.ts_sec, before + 5);
    EXPECT_EQ(U32(pcap, 28), record.ts_usec);
    EXPECT_LT(record.ts_usec, 1000000u);
    EXPECT_EQ(U32(pcap, 32), 60u);
    EXPECT_EQ(U32(pcap, 36), 60u);
    EXPECT_EQ(memcmp(pcap.data() + 40, frame.data(), 60), 0);

    // The text line names capture frame 1 with the capture record's own time.
    char expected[kTextLineSize];
    ASSERT_GT(FormatTextLine(expected, sizeof(expected), record), 0);
    EXPECT_EQ(ReadFile("flow3.txt"), expected);
    EXPECT_EQ(std::string(expected).substr(0, 2), "1\t");
    EXPECT_NE(std::string(expected).find("\tA to B\t(no impairment)\r\n"), std::string::npos);
}

TEST_F(Captures, TcpdumpReadsTheFramesAndTimes) {
    if (access("/usr/bin/tcpdump", X_OK) != 0) GTEST_SKIP() << "tcpdump is not installed";
    ASSERT_TRUE(OpenFlowTraces(0, "dump"));
    std::vector<TEXTLINE> records;
    std::vector<uint32_t> lengths = {60, 1514, 1518, 64, 200};
    for (size_t i = 0; i < lengths.size(); ++i) {
        records.push_back(TraceFrame(0, static_cast<int>(i % 2), MakeFrame(lengths[i], i)));
    }
    CloseFlowTraces(0);  // writes what is pending first

    std::string out = RunCommand("tcpdump -r dump.pcap -nn -tt -e 2>&1");
    std::istringstream lines(out);
    std::string line;
    size_t frame = 0;
    while (std::getline(lines, line)) {
        if (line.find("reading from file") != std::string::npos) continue;
        if (line.empty() || line[0] == '\t') continue;  // the hex dump of a frame
        ASSERT_LT(frame, lengths.size()) << out;
        char stamp[32];
        snprintf(stamp, sizeof(stamp), "%u.%06u ", records[frame].ts_sec, records[frame].ts_usec);
        EXPECT_EQ(line.rfind(stamp, 0), 0u) << line;
        EXPECT_NE(line.find("length " + std::to_string(lengths[frame])), std::string::npos) << line;
        ++frame;
    }
    EXPECT_EQ(frame, lengths.size()) << out;

    std::string text = ReadFile("dump.txt");
    for (size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_NE(text.find(std::to_string(i + 1) + "\t"), std::string::npos);
    }
    EXPECT_NE(text.find("\tB to A\t"), std::string::npos);
}

// A full-size frame with two VLAN tags (1522 bytes) is stored cut to the snap length, 1514 bytes,
// and its record keeps the true length; a 1514-byte frame is stored whole.
TEST_F(Captures, SnapLengthCutsTheStoredBytesAndKeepsTheTrueLength) {
    ASSERT_TRUE(OpenFlowTraces(4, "flow4"));
    std::vector<uint8_t> tagged = MakeFrame(1522, 1), plain = MakeFrame(1514, 2);
    TraceFrame(4, 0, tagged);
    TraceFrame(4, 0, plain);
    FlushFlowTraces();
    std::string pcap = ReadFile("flow4.pcap");
    ASSERT_EQ(pcap.size(), 24u + 2 * (16u + 1514u));
    EXPECT_EQ(U32(pcap, 16), 1514u);  // snap length
    EXPECT_EQ(U32(pcap, 32), 1514u);  // stored
    EXPECT_EQ(U32(pcap, 36), 1522u);  // on the wire
    EXPECT_EQ(memcmp(pcap.data() + 40, tagged.data(), 1514), 0);
    const size_t second = 24 + 16 + 1514;
    EXPECT_EQ(U32(pcap, second + 8), 1514u);
    EXPECT_EQ(U32(pcap, second + 12), 1514u);
}

// A segment whose TCP checksum the driver left pending is written with it completed, from the
// writer's copy (the caller's bytes stay as they were), also when the snap length cuts it: a
// 1522-byte twice-tagged segment's checksum covers the bytes past the 1514 stored.
TEST_F(Captures, ASegmentWithItsChecksumPendingIsWrittenAsAWireCarriesIt) {
    ASSERT_TRUE(OpenFlowTraces(4, "flow4"));
    std::vector<uint8_t> plain = MakeFrame(1514, 3), tagged = MakeFrame(1522, 4),
                         other = MakeFrame(200, 5);
    const uint32_t plainTcp = 14 + 20, taggedTcp = 14 + 8 + 20;
    std::vector<uint8_t> plainWire = plain, taggedWire = tagged;
    ASSERT_TRUE(CompletePartialTcpChecksum(plainWire.data(), 1514, plainTcp));
    ASSERT_TRUE(CompletePartialTcpChecksum(taggedWire.data(), 1522, taggedTcp));
    ASSERT_NE(plainWire, plain);
    ASSERT_NE(taggedWire, tagged);
    const std::vector<uint8_t> plainBefore = plain, taggedBefore = tagged;
    TraceFrame(4, 0, plain, -1, plainTcp);
    TraceFrame(4, 0, tagged, -1, taggedTcp);
    TraceFrame(4, 0, other);
    FlushFlowTraces();
    EXPECT_EQ(plain, plainBefore);
    EXPECT_EQ(tagged, taggedBefore);
    std::vector<std::string> frames = ParseCapture(ReadFile("flow4.pcap"));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::string(plainWire.begin(), plainWire.end()));
    EXPECT_EQ(frames[1], std::string(taggedWire.begin(), taggedWire.begin() + 1514));
    EXPECT_EQ(frames[2], std::string(other.begin(), other.end())) << "a whole frame as it is";
}

TEST_F(Captures, FramesAreWrittenInReservationOrder) {
    ASSERT_TRUE(OpenFlowTraces(1, "order"));
    int slotA, slotB, slotC, indexA, indexB, indexC;
    TEXTLINE a, b, c;
    ReserveTraceSlots(1, &slotA, &indexA, &a);
    ReserveTraceSlots(1, &slotB, &indexB, &b);
    ReserveTraceSlots(1, &slotC, &indexC, &c);
    EXPECT_EQ(a.nPcapNumber, 1);
    EXPECT_EQ(b.nPcapNumber, 2);
    EXPECT_EQ(c.nPcapNumber, 3);
    std::vector<uint8_t> fa = MakeFrame(60, 10), fb = MakeFrame(61, 20), fc = MakeFrame(62, 30);
    AddEtherealPacketToSave(1, slotB, fb.data(), 61, nullptr, nullptr);
    FlushFlowTraces();
    EXPECT_EQ(ReadFile("order.pcap").size(), 24u);  // frame 1 is not there yet
    CancelEthPacketSlot(1, slotC);                  // frame 3 will never come
    AddEtherealPacketToSave(1, slotA, fa.data(), 60, nullptr, nullptr);
    // A slot cannot be filled twice, nor a cancelled one.
    AddEtherealPacketToSave(1, slotA, fc.data(), 62, nullptr, nullptr);
    AddEtherealPacketToSave(1, slotC, fc.data(), 62, nullptr, nullptr);
    FlushFlowTraces();
    std::vector<std::string> frames = ParseCapture(ReadFile("order.pcap"));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], std::string(fa.begin(), fa.end()));
    EXPECT_EQ(frames[1], std::string(fb.begin(), fb.end()));

    // The text lines follow the same order whatever order their frames completed in (the two
    // adapter threads complete theirs independently); a line given up takes no place.
    b.nDelayMs = 7;
    AddStatisticsAndComplete(1, indexB, b, false);
    FlushFlowTraces();
    EXPECT_EQ(ReadFile("order.txt"), "");
    CancelTextRecord(1, indexC);
    AddStatisticsAndComplete(1, indexA, a, false);
    FlushFlowTraces();
    const std::string text = ReadFile("order.txt");
    // Numbers are looked for at a line's start: a time of day may end in the same digit.
    const size_t first = text.find("1\t");
    const size_t second = text.find("\n2\t");
    EXPECT_EQ(first, 0u) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_GT(second, first);
    EXPECT_NE(text.find("delayed by 7 ms", second), std::string::npos) << text;
    EXPECT_EQ(text.find("\n3\t"), std::string::npos) << text;
}

// A frame road that leaves without completing its reservation (an early return) gives the capture
// slot back when the guard goes out of scope: the frames reserved after it are still written, and
// the abandoned one takes no place in the file and writes no text line.
TEST_F(Captures, AnAbandonedReservationDoesNotHoldTheWriterBack) {
    ASSERT_TRUE(OpenFlowTraces(5, "abandon"));
    std::vector<uint8_t> first = MakeFrame(60, 1), third = MakeFrame(62, 3);
    {
        TraceReservation done(5);
        done.Complete(first.data(), 60);
    }
    { TraceReservation abandoned(5); }
    {
        TraceReservation done(5);
        EXPECT_EQ(done.record.nPcapNumber, 3);
        done.Complete(third.data(), 62);
    }
    FlushFlowTraces();
    std::vector<std::string> frames = ParseCapture(ReadFile("abandon.pcap"));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], std::string(first.begin(), first.end()));
    EXPECT_EQ(frames[1], std::string(third.begin(), third.end()));
    std::string text = ReadFile("abandon.txt");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(Captures, CaptureNamesStayInTheWorkingDirectory) {
    ASSERT_EQ(mkdir("sub", 0700), 0);
    std::string longName(kCaptureNameMax + 1, 'n');
    const char* refused[] = {"",         "..",   ".",         "../up",         "sub/x",
                             "/tmp/abs", "a..b", "tab\tname", longName.c_str()};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(IsValidCaptureName(name));
        EXPECT_FALSE(OpenFlowTraces(2, name));
        EXPECT_EQ(GetNextEthPacketIndexToSave(2), -1);
        EXPECT_EQ(GetNextPacketIndexToSave(2, -1, false), -1);
    }
    EXPECT_EQ(access("../up.pcap", F_OK), -1);
    EXPECT_EQ(access("sub/x.pcap", F_OK), -1);
    EXPECT_NE(ReadFile(dir_ + "/server.log")
                  .find("S_OpenIPFlowFile - Pellix Server was unable to create the trace file"),
              std::string::npos);
    EXPECT_TRUE(IsValidCaptureName(std::string(kCaptureNameMax, 'n').c_str()));
    EXPECT_TRUE(IsValidCaptureName("call-1.v2"));

    // A symbolic link in place of a trace file is not followed; the link's target is untouched.
    std::ofstream("target") << "keep";
    ASSERT_EQ(symlink((dir_ + "/target").c_str(), "linked.pcap"), 0);
    EXPECT_FALSE(OpenFlowTraces(2, "linked"));
    EXPECT_EQ(ReadFile("target"), "keep");
    EXPECT_EQ(GetNextEthPacketIndexToSave(2), -1);  // the flow runs without its capture
    TEXTLINE record = TraceFrame(2, 0, MakeFrame(60, 0));
    EXPECT_EQ(record.nPcapNumber, -1);
    CloseFlowTraces(2);
    EXPECT_NE(ReadFile("linked.txt").find("\t(no impairment)\t(not in the capture)\r\n"),
              std::string::npos);
    EXPECT_EQ(ReadFile("linked.txt")[0], '\t');

    // Nor is a second hard link to a file elsewhere emptied.
    ASSERT_EQ(link("target", "hard.pcap"), 0);
    EXPECT_FALSE(OpenFlowTraces(2, "hard"));
    EXPECT_EQ(ReadFile("target"), "keep");
    CloseFlowTraces(2);

    // A FIFO never blocks the open.
    ASSERT_EQ(mkfifo("fifo.pcap", 0600), 0);
    EXPECT_FALSE(OpenFlowTraces(2, "fifo"));
}

TEST_F(Captures, FullRingLosesTheFrameAndCountsIt) {
    ASSERT_TRUE(OpenFlowTraces(4, "full"));
    std::vector<uint8_t> frame = MakeFrame(100, 3);
    {
        // The writer is kept off the files: the frame road must go on without waiting.
        host::MutexLock hold(asFlowTrace[4].mtxFile);
        for (int i = 0; i < kCaptureRingSize - 1; ++i) {
            TEXTLINE record = TraceFrame(4, 0, frame);
            ASSERT_EQ(record.nPcapNumber, i + 1);
        }
        TEXTLINE lost = TraceFrame(4, 1, frame);
        EXPECT_EQ(lost.nPcapNumber, -1);
        uint32_t writeErrors, overflows;
        CopyCaptureCounters(4, &writeErrors, &overflows);
        EXPECT_EQ(writeErrors, 0u);
        EXPECT_EQ(overflows, 1u);
        sStatEthereal stats[NB_FLOW] = {};
        CopyCaptureCounters(stats, NB_FLOW);
        EXPECT_EQ(stats[4].OverflowError, 1u);
        EXPECT_EQ(stats[3].OverflowError, 0u);
    }
    FlushFlowTraces();
    EXPECT_EQ(ParseCapture(ReadFile("full.pcap")).size(),
              static_cast<size_t>(kCaptureRingSize - 1));
    // After the drain the ring takes frames again; a new open clears the counters.
    EXPECT_EQ(TraceFrame(4, 0, frame).nPcapNumber, kCaptureRingSize);
    CloseFlowTraces(4);
    // Each file holds every frame but the one lost, and the close says so.
    const std::string lines = ReadFile("full.txt");
    EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')),
              static_cast<size_t>(kCaptureRingSize));
    EXPECT_EQ(ParseCapture(ReadFile("full.pcap")).size(), static_cast<size_t>(kCaptureRingSize));
    EXPECT_NE(ReadFile("server.log")
                  .find("The capture 'full' of flow 4 misses 1 frames in "
                        "full.pcap and 1 lines in full.txt"),
              std::string::npos);
    ASSERT_TRUE(OpenFlowTraces(4, "full"));
    uint32_t overflows;
    CopyCaptureCounters(4, nullptr, &overflows);
    EXPECT_EQ(overflows, 0u);
    EXPECT_EQ(TraceFrame(4, 0, frame).nPcapNumber, 1);
    FlushFlowTraces();
    // The reopened files start anew.
    std::string text = ReadFile("full.txt");
    EXPECT_EQ(text.rfind("1\t", 0), 0u) << text;
    EXPECT_EQ(text.find("\r\n"), text.size() - 2);
    EXPECT_EQ(ParseCapture(ReadFile("full.pcap")).size(), 1u);
}

TEST_F(Captures, FailedWriteClosesTheCapture) {
    ASSERT_TRUE(OpenFlowTraces(5, "fail"));
    {
        // Replace the capture's descriptor by a read-only one: the next write fails.
        host::MutexLock file(asFlowTrace[5].mtxFile);
        int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(readOnly, 0);
        ASSERT_GE(dup2(readOnly, asFlowTrace[5].hPcapFile), 0);
        close(readOnly);
    }
    TraceFrame(5, 0, MakeFrame(60, 0));
    FlushFlowTraces();
    uint32_t writeErrors;
    CopyCaptureCounters(5, &writeErrors, nullptr);
    EXPECT_EQ(writeErrors, 1u);
    EXPECT_EQ(GetNextEthPacketIndexToSave(5), -1);
    // Nothing of the record could be written: its header is the part reported (EBADF).
    EXPECT_NE(
        ReadFile(dir_ + "/server.log")
            .find("---EthPcapUpdate failed to write header packet 1 16 bytes cause x9 Info x0 "
                  "- Closing File"),
        std::string::npos);
    // The text trace goes on.
    EXPECT_EQ(TraceFrame(5, 0, MakeFrame(60, 0)).nPcapNumber, -1);
    FlushFlowTraces();
    EXPECT_NE(ReadFile("fail.txt").find("\t(no impairment)\r\n\t"), std::string::npos);
    EXPECT_NE(ReadFile("fail.txt").find("\t(no impairment)\t(not in the capture)\r\n"),
              std::string::npos);
}

// Only the text trace misses lines (event lines that found its ring full while the writer was kept
// off the files): the close says so, with no frame missing. The next capture of the flow starts
// its count anew, so that its close, with nothing missing, says nothing.
TEST_F(Captures, MissingLinesAloneAreReportedAndAReopenedTraceCountsAnew) {
    ASSERT_TRUE(OpenFlowTraces(6, "lines"));
    {
        host::MutexLock hold(asFlowTrace[6].mtxFile);
        for (int i = 0; i < kTraceRingSize + 4; ++i) AddTextEvent(0, "event", 6);
    }
    EXPECT_EQ(TextLinesNotWritten(6), 5u);
    CloseFlowTraces(6);
    const std::string said = "The capture 'lines' of flow 6 misses ";
    EXPECT_NE(ReadFile(dir_ + "/server.log")
                  .find(said + "0 frames in lines.pcap and 5 lines in lines.txt"),
              std::string::npos);
    const std::string text = ReadFile("lines.txt");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kTraceRingSize - 1);

    ASSERT_TRUE(OpenFlowTraces(6, "lines"));
    AddTextEvent(0, "event", 6);
    CloseFlowTraces(6);
    const std::string log = ReadFile(dir_ + "/server.log");
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << log;
    EXPECT_EQ(ReadFile("lines.txt").size(), text.size() / (kTraceRingSize - 1));
}

// While capture records keep waiting, the writer still writes text lines between its capture
// batches: with the text trace's descriptor a pipe nobody reads yet, the writer blocks in its first
// text write, and by then it has written only part of the capture.
TEST_F(Captures, TheWriterServesTheTextBetweenCaptureBatches) {
    constexpr int kFrames = kCaptureRingSize / 2;
    ASSERT_TRUE(OpenFlowTraces(10, "turns"));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    {
        host::MutexLock hold(asFlowTrace[10].mtxFile);
        ASSERT_GE(dup2(ends[1], asFlowTrace[10].hTxtFile), 0);
        for (int i = 0; i < kFrames; ++i) TraceFrame(10, i % 2, MakeFrame(64, i));
    }
    close(ends[1]);
    pollfd ready{ends[0], POLLIN, 0};
    const int polled = poll(&ready, 1, 20000);
    // The writer is now inside a text write that the pipe cannot take whole.
    const size_t captured = ParseCapture(ReadFile("turns.pcap")).size();
    std::string text;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    });
    CloseFlowTraces(10);
    reader.join();
    close(ends[0]);
    ASSERT_EQ(polled, 1) << "no text line written";
    EXPECT_GT(captured, 0u);
    EXPECT_LT(captured, static_cast<size_t>(kFrames)) << "the capture was drained first";
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kFrames);
    EXPECT_EQ(ParseCapture(ReadFile("turns.pcap")).size(), static_cast<size_t>(kFrames));
}

// A trace file replaced by a pipe that a thread reads until told to stop. Once nobody reads, the
// writer cannot write more than the pipe holds: what it wrote before the stop is what was read
// and what waits in the pipe, give or take one pipe's worth.
class PipedTraceFile {
  public:
    // Puts the pipe in place of the descriptor *file (the caller keeps the writer off the files).
    explicit PipedTraceFile(int* file) {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        EXPECT_GE(dup2(ends[1], *file), 0);
        close(ends[1]);
        read_ = ends[0];
        reader_ = std::thread([this] {
            char buffer[65536];
            while (!stop_.load()) {
                pollfd ready{read_, POLLIN, 0};
                if (poll(&ready, 1, 50) != 1) continue;
                const ssize_t n = read(read_, buffer, sizeof(buffer));
                if (n <= 0) break;
                bytes_.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    // Stops reading; every byte written so far (read, or waiting in the pipe).
    std::string Stop() {
        stop_.store(true);
        reader_.join();
        int waiting = 0;
        EXPECT_EQ(ioctl(read_, FIONREAD, &waiting), 0);
        std::string all = bytes_;
        all.resize(bytes_.size() + static_cast<size_t>(waiting));
        EXPECT_EQ(read(read_, all.data() + bytes_.size(), waiting), waiting);
        reader_ = std::thread([this] {
            char buffer[65536];
            while (read(read_, buffer, sizeof(buffer)) > 0) {
            }
        });
        return all;
    }
    // After Stop: waits until the file is closed, its reader reading the rest.
    ~PipedTraceFile() {
        stop_.store(true);
        reader_.join();
        close(read_);
    }

  private:
    int read_ = -1;
    std::atomic<bool> stop_{false};
    std::string bytes_;
    std::thread reader_;
};

// A flush returns only once both rings are empty, however many writer passes that takes: records
// queued while the writer is kept off the files (many times what one pass writes), in one ring
// while the other is empty or in both, have all been written when it returns.
TEST_F(Captures, AFlushWaitsUntilBothRingsAreEmpty) {
    constexpr int kRecords = kCaptureRingSize - 1;
    const struct {
        const char* name;
        bool frames, lines;
    } cases[] = {
        {"capture records alone", true, false},
        {"text lines alone", false, true},
        {"both", true, true},
    };
    const std::vector<uint8_t> frame = MakeFrame(60, 9);
    for (const auto& c : cases) {
        ASSERT_TRUE(OpenFlowTraces(11, "drain")) << c.name;
        std::string capture, text;
        {
            std::unique_ptr<PipedTraceFile> capturePipe, textPipe;
            {
                host::MutexLock hold(asFlowTrace[11].mtxFile);
                capturePipe = std::make_unique<PipedTraceFile>(&asFlowTrace[11].hPcapFile);
                textPipe = std::make_unique<PipedTraceFile>(&asFlowTrace[11].hTxtFile);
                for (int i = 0; i < kRecords; ++i) {
                    const int slot = c.frames ? GetNextEthPacketIndexToSave(11) : -1;
                    if (slot >= 0) {
                        AddEtherealPacketToSave(11, slot, frame.data(), 60, nullptr, nullptr);
                    }
                    if (c.lines) AddTextEvent(0, "queued", 11);
                }
            }
            FlushFlowTraces();
            capture = capturePipe->Stop();
            text = textPipe->Stop();
            CloseFlowTraces(11);  // the pipes' readers end with the files
        }
        EXPECT_EQ(capture.size(), c.frames ? kRecords * (16u + 60u) : 0u) << c.name;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines ? kRecords : 0) << c.name;
    }
}

// A frame's records carry its arrival as calendar time; in one direction a time never goes back
// (an earlier arrival is raised to the last time given), while the other direction keeps its own.
TEST_F(Captures, RecordTimesAreArrivalsThatNeverGoBackInADirection) {
    ASSERT_TRUE(OpenFlowTraces(12, "times"));
    uint32_t nowSec, nowUsec;
    GetTimeStamp(&nowSec, &nowUsec);
    const uint64_t mono = host::Monotonic100ns();
    constexpr uint64_t kSecond = 10000000;  // 100-ns units
    auto trace = [&](bool aToB, uint64_t arrival) {
        int slot, index;
        TEXTLINE record;
        ReserveTraceSlots(12, &slot, &index, &record, aToB, arrival);
        EXPECT_EQ(record.bAtoB, aToB ? 1 : 0);
        std::vector<uint8_t> frame = MakeFrame(60, 0);
        if (slot >= 0) AddEtherealPacketToSave(12, slot, frame.data(), 60, nullptr, nullptr);
        if (index >= 0) AddStatisticsAndComplete(12, index, record, false);
        return uint64_t{record.ts_sec} * 1000000 + record.ts_usec;
    };
    const uint64_t a1 = trace(true, mono - 2 * kSecond);
    const uint64_t a2 = trace(true, mono - 3 * kSecond);
    const uint64_t b1 = trace(false, mono - 3 * kSecond);
    const uint64_t b2 = trace(false, 0);
    const uint64_t now = uint64_t{nowSec} * 1000000 + nowUsec;
    EXPECT_LT(a1, now - 1000000) << "two seconds before now";
    EXPECT_GT(a1, now - 60000000);
    EXPECT_EQ(a2, a1) << "raised to the direction's last time";
    EXPECT_LT(b1, a1) << "the other direction keeps its own times";
    EXPECT_GE(b2, now);
    CloseFlowTraces(12);
    const std::string pcap = ReadFile("times.pcap");
    ASSERT_EQ(pcap.size(), 24u + 4 * (16u + 60u));
    const uint64_t expected[] = {a1, a2, b1, b2};
    for (int i = 0; i < 4; ++i) {
        const size_t at = 24 + i * (16 + 60);
        EXPECT_EQ(uint64_t{U32(pcap, at)} * 1000000 + U32(pcap, at + 4), expected[i]) << i;
    }
}

// A stop while the writer is inside a write waits for that write, then for the frames still
// pending, and only then closes the file.
TEST_F(Captures, StopWaitsForTheWriteInProgress) {
    ASSERT_TRUE(OpenFlowTraces(8, "slow"));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    {
        host::MutexLock file(asFlowTrace[8].mtxFile);
        ASSERT_GE(dup2(ends[1], asFlowTrace[8].hPcapFile), 0);
    }
    close(ends[1]);
    // More than the pipe holds: the writer blocks in its write.
    constexpr int kFrames = 6;
    for (int i = 0; i < kFrames; ++i) TraceFrame(8, 0, MakeFrame(1514, i));
    std::atomic<bool> closed{false};
    std::thread stopper([&] {
        CloseFlowTraces(8);
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load());
    std::string received;
    char buffer[8192];
    ssize_t n;
    while ((n = read(ends[0], buffer, sizeof(buffer))) > 0) received.append(buffer, n);
    close(ends[0]);
    stopper.join();
    EXPECT_TRUE(closed.load());
    ASSERT_EQ(received.size(), static_cast<size_t>(kFrames * (16 + 1514)));
    for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> frame = MakeFrame(1514, i);
        EXPECT_EQ(U32(received, i * (16 + 1514) + 8), 1514u);
        EXPECT_EQ(received.substr(i * (16 + 1514) + 16, 1514),
                  std::string(frame.begin(), frame.end()));
    }
}

// A held line (a frame waiting in a send queue) holds the lines behind it until the relay says
// what became of its frame: as decided when it left, its drop otherwise. A trace that closes
// writes its held lines as decided and the lines behind them; a settle that comes after the
// close, or after a new open, touches nothing.
TEST_F(Captures, AHeldLineWaitsForItsFrameAndSaysWhatBecameOfIt) {
    ASSERT_TRUE(OpenFlowTraces(4, "held"));
    const std::vector<uint8_t> frame = MakeFrame(60, 1);
    auto hold = [&](int delayMs) {
        TraceReservation trace(4, true);
        trace.record.nDelayMs = delayMs;
        return trace.Hold(frame.data(), 60);
    };
    const int sent = hold(30), stopped = hold(40), full = hold(50);
    ASSERT_GE(sent, 0);
    ASSERT_GE(stopped, 0);
    ASSERT_GE(full, 0);
    TraceFrame(4, 1, frame);  // an undelayed frame behind them
    FlushFlowTraces();
    EXPECT_EQ(ParseCapture(ReadFile("held.pcap")).size(), 4u);  // the capture waits for none
    EXPECT_EQ(ReadFile("held.txt"), "");
    SettleHeldLine(4, stopped, FrameFate::kDroppedAtStop);
    SettleHeldLine(4, full, FrameFate::kSendQueueFull);
    FlushFlowTraces();
    EXPECT_EQ(ReadFile("held.txt"), "");  // the first still waits
    SettleHeldLine(4, sent, FrameFate::kAsDecided);
    SettleHeldLine(4, sent, FrameFate::kDroppedAtStop);  // settled once only
    FlushFlowTraces();
    std::string text = ReadFile("held.txt");
    EXPECT_EQ(ParseCapture(ReadFile("held.pcap")).size(), 4u);
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 4u) << text;
    EXPECT_NE(got[0].find("A to B\tThe packet has been delayed by 30 ms \r"), std::string::npos);
    EXPECT_NE(got[1].find("A to B\tThe packet has been dropped at the stop (never sent)\r"),
              std::string::npos);
    EXPECT_NE(got[2].find("A to B\tThe packet has been dropped: the send queue was full\r"),
              std::string::npos);
    EXPECT_NE(got[3].find("B to A\t(no impairment)\r"), std::string::npos);
    EXPECT_EQ(text.find("delayed by 40"), std::string::npos) << text;

    // Closed while a frame waits: its line as decided, and the one behind it.
    const int waiting = hold(60);
    TraceFrame(4, 0, frame);
    CloseFlowTraces(4);
    text = ReadFile("held.txt");
    EXPECT_NE(text.find("delayed by 60 ms \r\n6\t"), std::string::npos) << text;
    ASSERT_TRUE(OpenFlowTraces(4, "held2"));
    const int fresh = hold(70);
    SettleHeldLine(4, waiting, FrameFate::kDroppedAtStop);
    FlushFlowTraces();
    EXPECT_EQ(ReadFile("held2.txt"), "");
    SettleHeldLine(4, fresh, FrameFate::kAsDecided);
    CloseFlowTraces(4);
    EXPECT_NE(ReadFile("held2.txt").find("delayed by 70 ms"), std::string::npos);
    EXPECT_EQ(ReadFile("held.txt"), text);
}

TEST_F(Captures, EventLinesAndClosedFlows) {
    // Nothing is traced for a flow without open files, and nothing is created.
    AddTextEvent(0, "Found FTP Data 1.2.3.4/20", 6);
    TEXTLINE none = TraceFrame(6, 0, MakeFrame(60, 0));
    EXPECT_EQ(none.nPcapNumber, -1);
    EXPECT_EQ(none.nDuplicated, -1);
    EXPECT_EQ(none.nKind, -1);
    EXPECT_EQ(GetNextPacketIndexToSave(NB_FLOW, -1, true), -1);
    EXPECT_EQ(GetNextEthPacketIndexToSave(-1), -1);

    ASSERT_TRUE(OpenFlowTraces(6, "events"));
    std::string longText(300, 'e');
    AddTextEvent(1, longText.c_str(), 6);
    AddTextEvent(0, "Found RTP CallID 'a@b'", 6);
    CloseFlowTraces(6);
    std::string text = ReadFile("events.txt");
    EXPECT_NE(text.find("\tB to A\t" + std::string(127, 'e') + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tA to B\tFound RTP CallID 'a@b'\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(0, 1), "\t");
    // The closed flow takes nothing more.
    AddTextEvent(0, "late", 6);
    FlushFlowTraces();
    EXPECT_EQ(ReadFile("events.txt"), text);
}

// A frame whose slot and text record were reserved before a stop and that is completed after the
// next start belongs to no file: it neither takes the place of the new capture's first record nor
// adds a line to the new text trace.
TEST_F(Captures, SlotsReservedBeforeAStopStayOutOfTheNextFiles) {
    ASSERT_TRUE(OpenFlowTraces(8, "before"));
    int oldSlot, oldIndex;
    TEXTLINE oldRecord;
    ReserveTraceSlots(8, &oldSlot, &oldIndex, &oldRecord);
    ASSERT_GE(oldSlot, 0);
    ASSERT_GE(oldIndex, 0);
    CloseFlowTraces(8);
    ASSERT_TRUE(OpenFlowTraces(8, "after"));
    int newSlot, newIndex;
    TEXTLINE newRecord;
    ReserveTraceSlots(8, &newSlot, &newIndex, &newRecord);
    EXPECT_EQ(newRecord.nPcapNumber, 1);

    const std::vector<uint8_t> oldFrame = MakeFrame(70, 1), newFrame = MakeFrame(80, 2);
    AddEtherealPacketToSave(8, oldSlot, oldFrame.data(), 70, nullptr, nullptr);
    oldRecord.nDelayMs = 11;
    AddStatisticsAndComplete(8, oldIndex, oldRecord, false);
    CancelEthPacketSlot(8, oldSlot);  // a late give-up touches nothing either
    AddEtherealPacketToSave(8, newSlot, newFrame.data(), 80, nullptr, nullptr);
    newRecord.nDelayMs = 22;
    AddStatisticsAndComplete(8, newIndex, newRecord, false);
    CloseFlowTraces(8);

    std::vector<std::string> frames = ParseCapture(ReadFile("after.pcap"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], std::string(newFrame.begin(), newFrame.end()));
    EXPECT_EQ(ReadFile("before.pcap").size(), 24u);
    std::string text = ReadFile("after.txt");
    EXPECT_NE(text.find("1\t"), std::string::npos) << text;
    EXPECT_NE(text.find("delayed by 22 ms"), std::string::npos) << text;
    EXPECT_EQ(text.find("delayed by 11 ms"), std::string::npos) << text;
    EXPECT_EQ(ReadFile("before.txt").find("delayed by 11 ms"), std::string::npos);
}

// Session numbers wrap: the handles of the last session before the wrap and of the first one
// after it are valid and name their records.
TEST_F(Captures, HandlesStayValidWhereSessionNumbersWrap) {
    {
        host::MutexLock ring(asFlowTrace[9].mtxRing);
        // The open below advances each session once more, to the last one before the wrap.
        asFlowTrace[9].nPcapSession = INT32_MAX / kCaptureRingSize - 2;
        asFlowTrace[9].nTxtSession = INT32_MAX / kTraceRingSize - 2;
    }
    for (const char* name : {"wrapA", "wrapB"}) {
        ASSERT_TRUE(OpenFlowTraces(9, name));
        int slot, index;
        TEXTLINE record;
        ReserveTraceSlots(9, &slot, &index, &record);
        EXPECT_GE(slot, 0) << name;
        EXPECT_GE(index, 0) << name;
        EXPECT_EQ(TraceFrame(9, 0, MakeFrame(60, 3), 5).nPcapNumber, 2) << name;
        CancelEthPacketSlot(9, slot);
        CancelTextRecord(9, index);
        CloseFlowTraces(9);
        std::vector<std::string> frames = ParseCapture(ReadFile(std::string(name) + ".pcap"));
        ASSERT_EQ(frames.size(), 1u) << name;
        const std::vector<uint8_t> expected = MakeFrame(60, 3);
        EXPECT_EQ(frames[0], std::string(expected.begin(), expected.end())) << name;
        EXPECT_NE(ReadFile(std::string(name) + ".txt").find("2\t"), std::string::npos) << name;
    }
}

// Both adapter threads trace one flow while it is stopped and started again. Each frame carries
// its identity in its bytes and, as its delay, in its text line: every capture must parse to its
// last byte, hold each side's frames in the order they were traced and no frame twice across
// captures, and every text line that numbers a frame must name the frame that its capture holds
// at that number (a frame in flight at a stop may be missing from both files, never misplaced).
TEST_F(Captures, StopAndStartWhileFramesAreTraced) {
    std::atomic<bool> done{false};
    std::atomic<int> traced{0};
    auto adapter = [&](int side) {
        int32_t sequence = 0;
        while (!done.load()) {
            const int32_t id = side * 1000000 + ++sequence;
            std::vector<uint8_t> frame = MakeFrame(60 + (sequence % 64) * 20, 0);
            memcpy(frame.data() + 14, &id, sizeof id);
            int slot, index;
            TEXTLINE record;
            ReserveTraceSlots(7, &slot, &index, &record);
            // Widen the window between the reservation and its use, where a stop may fall.
            if (sequence % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            record.bAtoB = side == 0 ? 1 : 0;
            record.nDelayMs = id;
            if (slot >= 0) {
                AddEtherealPacketToSave(7, slot, frame.data(), static_cast<uint32_t>(frame.size()),
                                        &record.ts_sec, &record.ts_usec);
            }
            if (index >= 0) AddStatisticsAndComplete(7, index, record, false);
            AddTextEvent(side, "event", 7);
            ++traced;
        }
    };
    std::thread a(adapter, 0), b(adapter, 1);
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        std::string name = "cycle" + std::to_string(round);
        ASSERT_TRUE(OpenFlowTraces(7, name.c_str()));
        // Short sessions too: a frame reserved early in one meets the first slots of the next.
        int target = traced.load() + (round % 2 ? 2 : 200);
        while (traced.load() < target) std::this_thread::yield();
        CloseFlowTraces(7);
    }
    done = true;
    a.join();
    b.join();
    size_t total = 0, lines = 0;
    std::set<int32_t> seen;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::string name = "cycle" + std::to_string(round);
        std::vector<std::string> frames = ParseCapture(ReadFile(name + ".pcap"));
        std::vector<int32_t> ids;
        int32_t last[2] = {0, 0};
        for (const std::string& frame : frames) {
            ASSERT_GE(frame.size(), 18u);
            int32_t id;
            memcpy(&id, frame.data() + 14, sizeof id);
            const int side = id / 1000000;
            ASSERT_TRUE(IsValidSide(side)) << id;
            EXPECT_GT(id, last[side]) << "frames of one side out of order";
            last[side] = id;
            EXPECT_TRUE(seen.insert(id).second) << "frame " << id << " in two captures";
            ids.push_back(id);
        }
        total += frames.size();
        std::string text = ReadFile(name + ".txt");
        ASSERT_TRUE(text.empty() || text.substr(text.size() - 2) == "\r\n");
        std::istringstream stream(text);
        std::string line;
        while (std::getline(stream, line)) {
            // Every physical line is a record start or a continuation of the last one.
            ASSERT_TRUE(line.rfind("\t", 0) == 0 || isdigit(static_cast<unsigned char>(line[0])))
                << line;
            if (line[0] == '\t') continue;
            const size_t number = std::stoul(line);
            const size_t at = line.find("delayed by ");
            ASSERT_NE(at, std::string::npos) << line;
            const int32_t id = std::stoi(line.substr(at + 11));
            ++lines;
            if (number <= ids.size()) {
                EXPECT_EQ(ids[number - 1], id) << "line " << line;
            } else {
                // Only a frame in flight when the capture closed may lack its record.
                EXPECT_EQ(seen.count(id), 0u) << "line " << line;
            }
        }
    }
    EXPECT_GT(total, 0u);
    EXPECT_GT(lines, 0u);
}

}  // namespace
