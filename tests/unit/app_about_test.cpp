// ctest-labels: tsan
// The About box and new-version notice without the toolkit: their templates, the download link's
// markup and what it accepts, the notice dialog's answer, the road from the version check to the
// operator (window or stderr), and the log list box's scroll-range rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/AboutModel.h"
#include "app/HtmlText.h"
#include "app/ListBoxExtent.h"
#include "app/NewVersionNotice.h"
#include "platform/Trace.h"

namespace {

// One pixel per byte, 10-pixel lines: enough to read back what a markup lays out.
class ByteMeasurer : public HtmlMeasurer {
  public:
    int TextWidth(const HtmlFont&, std::string_view text) override {
        return static_cast<int>(text.size());
    }
    HtmlFontMetrics Metrics(const HtmlFont&) override { return {10, 8, 2}; }
};

// The texts a markup draws, and its links, laid out 2000 pixels wide.
struct Laid {
    std::vector<std::string> texts;
    std::vector<HtmlLink> links;
    std::vector<HtmlFont> fonts;
};
Laid Layout(const std::string& markup) {
    CXHTMLModel model;
    model.SetText(markup);
    ByteMeasurer measurer;
    HtmlPaintContext context;
    context.width = 2000;
    context.height = 400;
    Laid laid;
    for (const HtmlDrawOp& op : model.Paint(context, measurer)) {
        // Line breaks draw blank runs.
        if (op.kind != HtmlDrawOp::kText || op.text.find_first_not_of(" \r\n") == std::string::npos)
            continue;
        laid.texts.push_back(op.text);
        laid.fonts.push_back(op.font);
    }
    laid.links = model.Links();
    return laid;
}

const DialogControlSpec* Find(std::span<const DialogControlSpec> controls, int id) {
    for (const DialogControlSpec& spec : controls)
        if (spec.id == id) return &spec;
    return nullptr;
}

TEST(AboutBox, TemplateHoldsItsTextsInsideItsSize) {
    EXPECT_STREQ(kAboutCaption, "About Pellix Server...");
    const auto controls = AboutDialogControls();
    ASSERT_NE(Find(controls, IDOK_BUTTON), nullptr);
    EXPECT_EQ(Find(controls, IDOK_BUTTON)->kind, DialogControlSpec::kDefaultButton);
    EXPECT_STREQ(Find(controls, IDOK_BUTTON)->text, "OK");
    EXPECT_STREQ(Find(controls, IDC_ABOUT_PRODUCT)->text,
                 "Pellix Server - Version 7.0 - January 2024");
    EXPECT_STREQ(Find(controls, IDC_ABOUT_DESCRIPTION)->text, "Impairment Tool for IP Networks");
    std::set<int> ids;
    for (const auto& [controlsOf, width, height] :
         {std::tuple{AboutDialogControls(), kAboutWidthDu, kAboutHeightDu},
          std::tuple{NewVersionDialogControls(), kNewVersionWidthDu, kNewVersionHeightDu}}) {
        for (const DialogControlSpec& spec : controlsOf) {
            EXPECT_GE(spec.x, 0) << spec.id;
            EXPECT_LE(spec.x + spec.w, width) << spec.id;
            EXPECT_LE(spec.y + spec.h, height) << spec.id;
        }
    }
}

TEST(NewVersionNotice, TemplateMarkupDrawsThePartsTexts) {
    const auto controls = NewVersionDialogControls();
    EXPECT_STREQ(Find(controls, IDC_NEWVERSION_DONT_CHECK)->text,
                 "Don't check new version anymore");
    const Laid thanks = Layout(Find(controls, IDC_NEWVERSION_THANKS)->text);
    ASSERT_EQ(thanks.texts.size(), 1u);
    EXPECT_EQ(thanks.texts[0], "Thank you for using our software!");
    EXPECT_EQ(thanks.fonts[0].weight, 700);
    EXPECT_EQ(thanks.fonts[0].height, HtmlFont{}.height - 6);
    const Laid available = Layout(Find(controls, IDC_NEWVERSION_AVAILABLE)->text);
    ASSERT_EQ(available.texts.size(), 1u);
    EXPECT_EQ(available.texts[0], "A new version is available for downloading");
    const Laid link = Layout(Find(controls, IDC_NEWVERSION_LINK)->text);
    ASSERT_EQ(link.texts.size(), 2u);
    EXPECT_EQ(link.texts[0], "You may download it from:");
    ASSERT_EQ(link.links.size(), 1u);
    EXPECT_EQ(link.links[0].target, kDefaultDownloadAddress);
}

TEST(NewVersionNotice, LinkMarkupShowsSafeAddressesOnly) {
    struct Case {
        std::string address;
        bool safe;
    } cases[] = {
        {"https://downloads.example/pellix/7.1/", true},
        {"HTTP://example.org/x?y=1", true},
        {"ftp://example.org/server.zip", false},  // not a page the browser is handed
        {"file:///etc/passwd", false},
        {"APP:Save", false},
        {"http://a\"><A HREF=\"APP:Quit", false},
        {"http://a/<B>", false},
        {"http://a/&lt;", false},
        {"http://a b", false},
        {"http://", false},
        {"https://" + std::string(600, 'a'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DownloadAddressIsSafe(c.address), c.safe) << c.address;
        const Laid laid = Layout(NewVersionLinkMarkup(c.address));
        const std::string shown = c.safe ? c.address : kDefaultDownloadAddress;
        ASSERT_EQ(laid.links.size(), 1u) << c.address;
        EXPECT_EQ(laid.links[0].target, shown);
        // "You may download it from:", the address at size +2, the final period.
        ASSERT_EQ(laid.texts.size(), 3u) << c.address;
        EXPECT_EQ(laid.texts[0], "You may download it from:");
        EXPECT_EQ(laid.texts[1], shown);
        EXPECT_EQ(laid.fonts[1].height, HtmlFont{}.height - 2);
        EXPECT_TRUE(laid.fonts[1].underline);
        EXPECT_EQ(laid.texts[2], ".");
    }
}

TEST(NewVersionNotice, AnswerFollowsTheBoxOnOkAndStaysTrueOtherwise) {
    struct Case {
        bool ok;
        bool ticked;
        bool answer;
    } cases[] = {{true, false, true}, {true, true, false}, {false, true, true}};
    for (const Case& c : cases) {
        CNewVersionUIModel model;
        EXPECT_TRUE(model.m_strLink.empty());
        bool controlsSet = false;
        model.OnInitDialog([&] { controlsSet = true; });
        EXPECT_TRUE(controlsSet);
        if (c.ok) model.OnOK(c.ticked);  // else Cancel or the close box: the model is not told
        EXPECT_EQ(model.m_bCheckNewVersion, c.answer) << c.ok << c.ticked;
    }
}

TEST(NewVersionNotice, TracesItsSteps) {
    const uint32_t saved = nTraceLevel.load();
    nTraceLevel = TRACE_FLOW;
    testing::internal::CaptureStderr();
    CNewVersionUIModel model;
    model.OnInitDialog(nullptr);
    model.OnOK(false);
    const std::string err = testing::internal::GetCapturedStderr();
    nTraceLevel = saved;
    const size_t init = err.find("CNewVersionUI: OnInitDialog");
    const size_t set = err.find("CNewVersionUI: values set");
    const size_t ok = err.find("CNewVersionUI: onOK");
    ASSERT_NE(init, std::string::npos) << err;
    ASSERT_NE(set, std::string::npos) << err;
    ASSERT_NE(ok, std::string::npos) << err;
    EXPECT_LT(init, set);
    EXPECT_LT(set, ok);
}

boost::property_tree::ptree Versions(const std::string& version, const std::string& link) {
    return ParseVersionsFile(R"({"PellixServer": {"version": ")" + version + R"(", "link": ")" +
                             link + R"("}})");
}

TEST(NewVersionNotice, FoundOnlyWhenNewerThanTheRunningVersion) {
    struct Case {
        const char* version;
        bool found;
    } cases[] = {{"7.0.1", true}, {"7,1", true},  {"8", true},   {"7.0.0", false},
                 {"7.0", false},  {"6.9", false}, {"7.x", false}};
    for (const Case& c : cases) {
        VersionInfo info(Versions(c.version, "https://d.example/"), "PellixServer", "");
        const auto found = NewVersionFromCheck(info, "7.0.0");
        EXPECT_EQ(found.has_value(), c.found) << c.version;
        if (found) {
            EXPECT_EQ(found->link, "https://d.example/");
        }
    }
    VersionInfo absent(Versions("9.0", "x"), "PellixClient", "");
    EXPECT_FALSE(NewVersionFromCheck(absent, "7.0.0").has_value());
    VersionInfo info(Versions("7,1,2", "l"), "PellixServer", "");
    EXPECT_EQ(NewVersionFromCheck(info, "7.0.0")->version, "7.1.2");
}

TEST(NewVersionNotice, HeadlessGoesToStderrAndAnAttachedViewGetsItInstead) {
    const NewVersionFound found{"7.1.0", "https://d.example/pellix/"};
    testing::internal::CaptureStderr();
    ReportNewVersion(found);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Pellix - New Version available: A new version is available for "
                       "downloading (7.1.0). You may download it from: https://d.example/pellix/"),
              std::string::npos)
        << err;

    // An unsafe address is never shown; the default one is.
    EXPECT_EQ(NewVersionNoticeText({"7.1", "file:///x"}),
              std::string("A new version is available for downloading (7.1). You may download it "
                          "from: ") +
                  kDefaultDownloadAddress);

    std::vector<NewVersionFound> posted;
    AttachNewVersionView([&](const NewVersionFound& f) { posted.push_back(f); });
    testing::internal::CaptureStderr();
    ReportNewVersion(found);
    err = testing::internal::GetCapturedStderr();
    AttachNewVersionView(nullptr);
    ReportNewVersion(found);  // after the window went: not posted
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].version, "7.1.0");
    EXPECT_EQ(posted[0].link, found.link);
    EXPECT_EQ(err.find("A new version is available"), std::string::npos) << err;
}

TEST(NewVersionNotice, NoViewRunsAfterItsDetachReturns) {
    std::atomic<bool> attached{false};
    std::atomic<int> late{0}, posted{0};
    std::atomic<bool> stop{false};
    testing::internal::CaptureStderr();  // the headless notices
    std::vector<std::thread> checks;
    for (int t = 0; t < 4; ++t) {
        checks.emplace_back([&] {
            while (!stop) ReportNewVersion({"7.1", "https://d.example/"});
        });
    }
    // Until the reporting threads have run into attached views often enough (at most 10 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0;
         (round < 200 || posted.load() < 50) && std::chrono::steady_clock::now() < deadline;
         ++round) {
        attached = true;
        AttachNewVersionView([&](const NewVersionFound&) {
            if (!attached) ++late;
            ++posted;
        });
        std::this_thread::yield();
        AttachNewVersionView(nullptr);
        attached = false;
    }
    stop = true;
    for (std::thread& check : checks) check.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(late.load(), 0);
    EXPECT_GT(posted.load(), 0);
}

TEST(ListBoxExtent, WidestLineGivesTheRange) {
    EXPECT_EQ(ListItemTextWidth(100, false), 103);
    EXPECT_EQ(ListItemTextWidth(100, true), 102);
    EXPECT_EQ(ListItemTextWidth(0x10005, true), 7);      // the low 16 bits
    EXPECT_EQ(ListItemTextWidth(0xFFFF, true), -1 + 2);  // signed

    std::vector<int> widths;
    ListBoxExtent extent;
    auto add = [&](int width) {
        widths.push_back(width);
        extent.Widen(width);
    };
    auto erase = [&](size_t index) {
        widths.erase(widths.begin() + index);
        extent.Recompute(static_cast<int>(widths.size()), [&](int i) { return widths[i]; });
    };
    add(50);
    add(203);
    add(80);
    EXPECT_EQ(extent.Get(), 203);
    add(10);  // narrower: never shrinks on an add
    EXPECT_EQ(extent.Get(), 203);
    erase(1);  // the widest goes: back to the widest remaining
    EXPECT_EQ(extent.Get(), 80);
    erase(0);
    erase(0);
    erase(0);
    EXPECT_EQ(extent.Get(), 0);
    add(40);
    extent.Reset();
    EXPECT_EQ(extent.Get(), 0);
}

}  // namespace
