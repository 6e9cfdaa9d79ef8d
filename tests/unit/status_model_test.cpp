// The status dialog's model without a toolkit: adapter texts, colours, the control table, and the
// hand-over of field texts to a view (coalesced posts, nothing after the view has gone).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/StatusDialogModel.h"

namespace {

TEST(StatusFormat, InterfaceTexts) {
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
        if (c.id >= 0) {
            EXPECT_TRUE(ids.insert(c.id).second) << c.id;
        }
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
