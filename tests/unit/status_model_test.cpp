// The status dialog's model without a toolkit: formatters, colours, the control table, and the
// hand-over of field texts to a view (coalesced posts, nothing after the view has gone).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/StatusDialogModel.h"

namespace {

TEST(StatusFormat, ThroughputRatePercent) {
    struct Case {
        double rate;
        bool kibi;
        const char* want;
    } cases[] = {
        {999, false, "999 b/s"},        {1000, false, "1000 b/s"},   {1001, false, "1.00 kb/s"},
        {150000, false, "150 kb/s"},    {1001, true, "0.98 Kib/s"},  {0, false, "0.00 b/s"},
        {55.5, false, "55.5 b/s"},      {2.5e9, false, "2.50 Gb/s"}, {1e18, false, "1000 "},
        {1.0 / 0.0, false, "0.00 b/s"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatThroughput(c.rate, c.kibi), c.want) << c.rate;
    EXPECT_EQ(FormatRate(12), "  12 ");
    EXPECT_EQ(FormatPercent(0), "(  0 %)");
    EXPECT_EQ(FormatPercent(0.25), "( 25 %)");
    EXPECT_EQ(FormatPercent(0.0 / 0.0), "(  0 %)");
}

TEST(StatusFormat, ComputeThroughputCountsOnlyEndedSeconds) {
    uint32_t ring[60] = {};
    // now = 100.5 s: current second 100 (slot 40); sampling 5 averages slots 35..39.
    for (int slot = 35; slot <= 39; ++slot) ring[slot] = 100;
    ring[40] = 1000000;  // the still-filling second is never counted
    EXPECT_DOUBLE_EQ(ComputeThroughput(0, ring, false, 100500, 5), 100.0);
    EXPECT_DOUBLE_EQ(ComputeThroughput(0, ring, true, 100500, 5), 800.0);
    // Sampling 0: slot 0 over the whole seconds since the stamp; none elapsed gives 0.
    ring[0] = 3000;
    EXPECT_DOUBLE_EQ(ComputeThroughput(1000, ring, false, 4000, 0), 1000.0);
    EXPECT_DOUBLE_EQ(ComputeThroughput(4100, ring, false, 4900, 0), 0.0);
    // A sampling out of range reads the whole ring, never outside it.
    EXPECT_GE(ComputeThroughput(0, ring, false, 100500, 1000), 0.0);
}

TEST(StatusFormat, RelayingAndInterfaceTexts) {
    EXPECT_EQ(FormatRelayingStatus(0, true, true), "Active relaying process from A to B");
    EXPECT_EQ(FormatRelayingStatus(1, true, false), "No packet handled from B to A");
    EXPECT_EQ(FormatRelayingStatus(1, false, true), "No packet handled from B to A");
    sGetDriverInfo info{};
    info.NumberOfInterface = 1;
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff};
    std::copy(mac, mac + 6, info.InterfaceInfo[0].EthernetAddr);
    EXPECT_EQ(InterfaceText(0, 0, info), "A Interface MAC addr 00-1A-2B-3C-4D-FF");
    EXPECT_EQ(InterfaceText(1, 1, info), "B Interface: not defined");
    EXPECT_EQ(InterfaceText(0, -1, info), "A Interface: not defined");
    info.NumberOfInterface = 1000;  // a count beyond the list reads no further than its 8 entries
    EXPECT_EQ(InterfaceText(1, 9, info), "B Interface: not defined");
}

TEST(StatusColours, EachActivityLabelFollowsItsOwnSide) {
    const bool onlyB[2] = {false, true};
    EXPECT_EQ(StatusControlColours(IDC_ACTIVITY_AB, true, onlyB).text, 0xFF0000u);
    EXPECT_EQ(StatusControlColours(IDC_ACTIVITY_BA, true, onlyB).text, 0x008000u);
    EXPECT_EQ(StatusControlColours(IDC_ACTIVITY_BA, false, onlyB).text, 0xFF0000u);
    // Outgoing on B follows side B in green tones, the right half in lavender.
    EXPECT_EQ(StatusControlColours(1053, true, onlyB).background, 0xDAFBACu);
    EXPECT_EQ(StatusControlColours(1042, true, onlyB).background, 0xF2FFD9u);
    EXPECT_EQ(StatusControlColours(1057, true, onlyB).background, 0xC7BCD6u);
    EXPECT_FALSE(StatusControlColours(IDC_LOG_LIST, true, onlyB).hasText);
    PaintRect halves[2];
    StatusBoxHalves(10, 20, 111, 220, halves);
    EXPECT_EQ(halves[0].right, 111 - (111 - 14) / 2);
    EXPECT_EQ(halves[1].left, 10 + (111 - 4 - 10) / 2);
}

TEST(StatusControls, IdsAreUniqueAndInsideTheDialog) {
    std::set<int> ids;
    for (const StatusControlSpec& c : StatusDialogControls()) {
        if (c.id >= 0) EXPECT_TRUE(ids.insert(c.id).second) << c.id;
        EXPECT_LE(c.x + c.w, kStatusDialogWidthDu) << c.id;
        EXPECT_LE(c.y + c.h, kStatusDialogHeightDu) << c.id;
    }
    // 22 statics and 20 edits named by the dialog's members, plus the rest of the template.
    for (int id : {1001, 1006, 1007, 1017, 1018, 1019, 1027, 1028, 1031, 1032, 1039, 1040,
                   1041, 1048, 1072, 1073, 333,  1049, 1057, 1074, 1076, 1053, 1054, 1055}) {
        EXPECT_TRUE(ids.count(id)) << id;
    }
}

TEST(StatusModel, PostsCoalescedAndDropsUpdatesAfterTheViewHasGone) {
    StatusDialogModel model;
    EXPECT_EQ(model.Text(1037), "Incoming on A");
    std::atomic<int> posts{0};
    model.AttachView([&] { ++posts; });
    EXPECT_EQ(posts.load(), 1);  // the attach hands every text over once
    StatusDialogModel::Updates first = model.TakeUpdates();
    EXPECT_FALSE(first.texts.empty());

    // Many writers, one outstanding post: the UI thread's queue does not grow with them.
    std::thread writers[4];
    for (int t = 0; t < 4; ++t) {
        writers[t] = std::thread([&model, t] {
            for (int i = 0; i < 1000; ++i) model.SetText(1042 + t, std::to_string(i));
        });
    }
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(posts.load(), 2);
    StatusDialogModel::Updates updates = model.TakeUpdates();
    EXPECT_EQ(updates.texts.size(), 4u);
    for (const auto& [id, text] : updates.texts) EXPECT_EQ(text, "999") << id;

    model.RequestClose();
    EXPECT_TRUE(model.TakeUpdates().close);
    model.DetachView();
    model.SetText(1032, "late");
    model.RequestClose();
    EXPECT_EQ(posts.load(), 3);
    model.AttachView([&] { ++posts; });  // a closed window is not opened again
    EXPECT_EQ(posts.load(), 3);
}

}  // namespace
