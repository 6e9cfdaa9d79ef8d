// ctest-labels: tsan
// The status window's log list: line cap, top index, horizontal extent, and the event sink that
// feeds it (timed lines only while the dialog runs, nothing reaches a detached list).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/LogList.h"
#include "engine/EngineEvents.h"

namespace {

TEST(LogList, OverflowDropsTheTenOldestAndKeepsTheNewestVisible) {
    CLogList list;
    for (int i = 1; i <= 501; ++i) EXPECT_EQ(list.AddString("line " + std::to_string(i)), i - 1);
    EXPECT_EQ(list.GetCount(), 501u);
    EXPECT_EQ(list.AddString("line 502"), 491);
    CLogList::View view = list.Snapshot();
    ASSERT_EQ(view.lines.size(), 492u);
    EXPECT_EQ(view.lines.front(), "line 11");
    EXPECT_EQ(view.lines.back(), "line 502");
    EXPECT_EQ(view.topIndex, 491);
    // The list keeps cycling between 492 and 501 lines.
    for (int i = 503; i <= 1500; ++i) list.AddString("line " + std::to_string(i));
    EXPECT_LE(list.GetCount(), 501u);
    EXPECT_GE(list.GetCount(), 492u);
    EXPECT_EQ(list.Snapshot().lines.back(), "line 1500");
}

TEST(LogList, ExtentFollowsTheWidestLine) {
    // The measurer: 2 pixels a byte.
    CLogList list([](std::string_view text) { return static_cast<int>(text.size()) * 2; });
    list.AddString("wide line number one, the widest");  // 32 bytes: 64 + 3
    EXPECT_EQ(list.GetHorizontalExtent(), 67);
    for (int i = 0; i < 9; ++i) list.AddString("abc");
    list.AddString("short");
    EXPECT_EQ(list.GetHorizontalExtent(), 67);
    // Pushing the wide line out by overflow (the 502nd line) brings the extent back to the widest
    // remaining line.
    for (int i = 0; i < 490; ++i) list.AddString("abc");
    EXPECT_EQ(list.GetHorizontalExtent(), 67);
    list.AddString("abc");
    EXPECT_EQ(list.GetCount(), 492u);
    EXPECT_EQ(list.GetHorizontalExtent(), 2 * 5 + 3);
    list.ResetContent();
    EXPECT_EQ(list.GetHorizontalExtent(), 0);
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(LogList, TimedLineFormat) {
    struct tm t {};
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    EXPECT_EQ(FormatTimedLogLine(&t, "abc"), "09h05mn07s abc");
    EXPECT_EQ(FormatTimedLogLine(nullptr, "abc"), "-1h-1mn-1s abc");
    EXPECT_EQ(FormatTimedLogLine(&t, "100% sure"), "09h05mn07s 100% sure");
    std::string longText(400, 'x');
    EXPECT_EQ(FormatTimedLogLine(&t, longText.c_str()).size(), kMaxTimedLogLine);
}

class LogListSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_.AttachList(&list_);
        SetEngineEventSink(&sink_);
    }
    void TearDown() override {
        SetEngineEventSink(nullptr);
        StopEngineEvents();
    }
    LogListSink sink_;
    CLogList list_;
};

TEST_F(LogListSinkTest, TimedLinesOnlyWhileTheDialogRuns) {
    AddTimedLogLine("dropped");
    AddLogLine("plain 100%");
    sink_.SetDialogRunning(true);
    AddTimedLogLine("kept");
    sink_.SetDialogRunning(false);
    AddTimedLogLine("dropped again");
    FlushEngineEvents();
    CLogList::View view = list_.Snapshot();
    ASSERT_EQ(view.lines.size(), 2u);
    EXPECT_EQ(view.lines[0], "plain 100%");
    EXPECT_EQ(view.lines[1].substr(10), " kept");
    EXPECT_EQ(view.lines[1].substr(2, 1), "h");
}

TEST_F(LogListSinkTest, ManyThreadsThenDetachedListReceivesNothing) {
    ASSERT_TRUE(StartEngineEvents());
    std::atomic<int> notified{0};
    list_.SetChangeListener([&] { notified.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) AddLogLine(("t" + std::to_string(t)).c_str());
        });
    }
    for (std::thread& thread : threads) thread.join();
    FlushEngineEvents();
    EXPECT_EQ(list_.GetCount(), 400u);
    EXPECT_EQ(notified.load(), 400);
    list_.SetChangeListener(nullptr);
    sink_.AttachList(nullptr);
    AddLogLine("after the window");
    FlushEngineEvents();
    EXPECT_EQ(list_.GetCount(), 400u);
}

}  // namespace
