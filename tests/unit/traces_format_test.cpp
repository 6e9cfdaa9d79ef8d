// Text trace lines: every part of the line format, as a table of records and their exact lines.
// Each record is one line: the descriptions of a frame are fields of that line.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "engine/FlowTrace.h"

namespace {

// 2023-11-14 22:13:20.123 UTC.
constexpr uint32_t kSec = 1700000000;
constexpr uint32_t kUsec = 123456;
const std::string kWhen = "2023-11-14  22:13:20.123";
const std::string kSep = "\t";

TEXTLINE Frame(int number) {
    TEXTLINE r{};
    r.nPcapNumber = number;
    r.bAtoB = 1;
    r.nDuplicated = -1;
    r.nDelayMs = -1;
    r.nFirstByte = -1;
    r.nKind = -1;
    r.ts_sec = kSec;
    r.ts_usec = kUsec;
    return r;
}

std::string Format(const TEXTLINE& r) {
    char line[kTextLineSize];
    memset(line, 'x', sizeof(line));
    int n = FormatTextLine(line, sizeof(line), r);
    EXPECT_GT(n, 0);
    EXPECT_EQ(line[n], '\0');
    return std::string(line, n > 0 ? n : 0);
}

struct Case {
    const char* what;
    TEXTLINE record;
    std::string line;
};

TEST(TextTraceLine, Formats) {
    std::vector<Case> cases;
    {
        cases.push_back(
            {"nothing happened", Frame(1), "1\t" + kWhen + "\tA to B\t(no impairment)\r\n"});
    }
    {
        TEXTLINE r = Frame(-1);
        r.bAtoB = 0;
        cases.push_back({"a frame without its capture record, B to A", r,
                         "\t" + kWhen + "\tB to A\t(no impairment)\t(not in the capture)\r\n"});
    }
    {
        TEXTLINE r = Frame(-1);
        r.bLost = 1;
        cases.push_back(
            {"a lost frame without its capture record", r,
             "\t" + kWhen + "\tA to B\tThe packet has been lost\t(not in the capture)\r\n"});
    }
    {
        TEXTLINE r = Frame(8);
        r.nDuplicated = 1;
        r.nDelayMs = 40;
        cases.push_back({"duplicated and delayed: one line", r,
                         "8\t" + kWhen +
                             "\tA to B\tThe packet has been dupplicated 1 times \tThe packet has "
                             "been delayed by 40 ms \r\n"});
    }
    {
        TEXTLINE r = Frame(7);
        r.bLost = 1;
        r.nDuplicated = 2;
        r.nDelayMs = 5;
        r.bChanged = 1;
        cases.push_back({"lost: no other impairment text", r,
                         "7\t" + kWhen + "\tA to B\tThe packet has been lost\r\n"});
    }
    {
        TEXTLINE r = Frame(9);
        r.nDuplicated = 1;
        r.nDelayMs = 30;
        r.bChanged = 1;
        r.nFate = FrameFate::kDroppedAtStop;
        cases.push_back(
            {"dropped at the stop: only the drop, never the delay", r,
             "9\t" + kWhen + "\tA to B\tThe packet has been dropped at the stop (never sent)\r\n"});
    }
    {
        TEXTLINE r = Frame(-1);
        r.nDelayMs = 30;
        r.nFate = FrameFate::kNoOtherSide;
        cases.push_back({"dropped for want of the other side, not captured", r,
                         "\t" + kWhen +
                             "\tA to B\tThe packet has been dropped: no interface on the other "
                             "side\t(not in the capture)\r\n"});
    }
    {
        TEXTLINE r = Frame(10);
        r.nDelayMs = 30;
        r.nFate = FrameFate::kSendQueueFull;
        cases.push_back({"dropped by a full send queue", r,
                         "10\t" + kWhen +
                             "\tA to B\tThe packet has been dropped: the send queue was full\r\n"});
    }
    {
        TEXTLINE r = Frame(3);
        r.nDelayMs = 25;
        r.bChanged = 1;
        r.nFirstByte = 14;
        r.nLength = 46;
        cases.push_back({"delayed 25 ms, changed bytes 14..59", r,
                         "3\t" + kWhen + "\tA to B\tThe packet has been delayed by 25 ms " + kSep +
                             "The packet content has been changed from byte 15 to byte 61\r\n"});
    }
    {
        TEXTLINE r = Frame(4);
        r.nDuplicated = 2;
        r.nDelayMs = 20;
        r.bChanged = 1;
        r.nFirstByte = 0;
        r.nLength = 1;
        r.bText = 1;
        strcpy(r.szText, "Found RTP flow 10.0.0.1/5004");
        cases.push_back({"all four, in order", r,
                         "4\t" + kWhen + "\tA to B\tThe packet has been dupplicated 2 times " +
                             kSep + "The packet has been delayed by 20 ms " + kSep +
                             "The packet content has been changed from byte 1 to byte 2" + kSep +
                             "Found RTP flow 10.0.0.1/5004\r\n"});
    }
    {
        TEXTLINE r = Frame(5);
        r.nDuplicated = 0;
        r.nDelayMs = 0;
        cases.push_back({"no copy and a delay under 1 ms say nothing", r,
                         "5\t" + kWhen + "\tA to B\t(no impairment)\r\n"});
    }
    {
        TEXTLINE r = Frame(-1);
        r.bText = 1;
        r.bAtoB = 0;
        strcpy(r.szText, "End of RTP CallID 'abc@host'");
        cases.push_back(
            {"event line", r, "\t" + kWhen + "\tB to A\tEnd of RTP CallID 'abc@host'\r\n"});
    }
    const char* selections[] = {
        "Selection of the Loss/Duplication Law 'L1'", "Selection of the Delay/Jitter Law 'L1'",
        "Selection of the Packet Content Change Law 'L1'", "Selection of the Filter 'L1'"};
    for (int kind = 0; kind < 4; ++kind) {
        TEXTLINE r = Frame(-1);
        r.nKind = kind;
        r.nDelayMs = 9;  // a selection line carries no frame text
        strcpy(r.szName, "L1");
        cases.push_back({"selection", r, "\t" + kWhen + "\tA to B\t" + selections[kind] + "\r\n"});
    }
    {
        TEXTLINE r = Frame(-1);
        r.bLost = 1;
        r.nKind = 3;
        strcpy(r.szName, "F");
        cases.push_back({"selection after the lost text", r,
                         "\t" + kWhen +
                             "\tA to B\tThe packet has been lostSelection of the Filter "
                             "'F'\r\n"});
    }
    {
        TEXTLINE r = Frame(0);
        r.ts_sec = 0;
        r.ts_usec = 999999;
        cases.push_back({"epoch, last millisecond", r,
                         "0\t1970-01-01  00:00:00.999\tA to B\t(no impairment)\r\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Format(c.record), c.line);
    }
}

TEST(TextTraceLine, WidestRecordFitsAndUnterminatedTextsAreBounded) {
    TEXTLINE r = Frame(INT_MAX);
    r.nDuplicated = INT_MAX;
    r.nDelayMs = INT_MAX;
    r.bChanged = 1;
    r.nFirstByte = INT_MIN;
    r.nLength = INT_MIN;
    r.bText = 1;
    r.ts_sec = UINT32_MAX;
    memset(r.szText, 'T', sizeof(r.szText));  // no terminating NUL
    memset(r.szName, 'N', sizeof(r.szName));
    std::string line = Format(r);
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_NE(line.find(std::string(128, 'T')), std::string::npos);
    EXPECT_EQ(line.find(std::string(129, 'T')), std::string::npos);

    char tiny[16];
    EXPECT_EQ(FormatTextLine(tiny, sizeof(tiny), r), 0);
    EXPECT_EQ(tiny[0], '\0');
}

}  // namespace
