// The About box, the new-version notice, the HTML-like text painter and the two small controls
// of the status window on a real display (run under Xvfb by run_under_xvfb.sh). The test's own
// thread is the UI thread; modal runs are ended by calls queued before they start. Screenshots
// of the About box and the notice are kept beside this test's binary (about_box.png,
// new_version_notice.png); each case runs in a process of its own, as a second screen capture in
// one process reads back the first one's pixels.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/AboutModel.h"
#include "app/NewVersionNotice.h"
#include "app/Settings.h"
#include "app/wx/AboutDialog.h"
#include "app/wx/AuxControls.h"
#include "app/wx/HtmlTextCtrl.h"
#include "gui/support/WindowCapture.h"

namespace {

using namespace std::chrono_literals;

class TestApp : public wxApp {
  public:
    bool OnInit() override { return true; }
};

// Runs the UI thread's events for `duration`.
void Pump(std::chrono::milliseconds duration = 200ms) {
    const auto end = std::chrono::steady_clock::now() + duration;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (std::chrono::steady_clock::now() < end) {
        while (loop->Pending()) loop->Dispatch();
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();  // deletes destroyed windows
        std::this_thread::sleep_for(5ms);
    }
}

void Screenshot(wxWindow* window, const std::string& name) {
    EXPECT_TRUE(pellix::gui::CaptureWindow(window).SaveFile(
        std::string(PELLIX_GUI_ARTEFACT_DIR) + "/" + name, wxBITMAP_TYPE_PNG));
}

std::string Label(wxWindow* parent, int id) {
    wxWindow* control = parent->FindWindow(id);
    return control == nullptr ? "<no control " + std::to_string(id) + ">"
                              : control->GetLabel().utf8_string();
}

// The open top-level dialog with this title, or null.
wxDialog* FindDialog(const wxString& title) {
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog != nullptr && dialog->IsShown() && dialog->GetTitle() == title) return dialog;
    }
    return nullptr;
}

void Click(wxWindow* parent, int id) {
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(parent->FindWindow(id));
    parent->FindWindow(id)->GetEventHandler()->ProcessEvent(click);
}

// Counts the pixels of `image` inside `rect` that are near `colour`.
int PixelsNear(const wxImage& image, const wxRect& rect, const wxColour& colour, int tolerance) {
    int count = 0;
    const wxRect clipped = rect.Intersect(wxRect(image.GetSize()));
    for (int y = clipped.GetTop(); y <= clipped.GetBottom(); ++y) {
        for (int x = clipped.GetLeft(); x <= clipped.GetRight(); ++x) {
            if (std::abs(image.GetRed(x, y) - colour.Red()) <= tolerance &&
                std::abs(image.GetGreen(x, y) - colour.Green()) <= tolerance &&
                std::abs(image.GetBlue(x, y) - colour.Blue()) <= tolerance)
                ++count;
        }
    }
    return count;
}

wxRect ToRect(const HtmlRect& rect) {
    return wxRect(wxPoint(rect.left, rect.top), wxPoint(rect.right - 1, rect.bottom - 1));
}

class AuxDialogs : public testing::Test {
  protected:
    void SetUp() override {
        frame_ = new wxFrame(nullptr, wxID_ANY, "Pellix test", wxPoint(20, 20), wxSize(600, 400));
        frame_->Show();
        Pump();
    }
    void TearDown() override {
        frame_->Destroy();
        Pump(50ms);
    }
    wxFrame* frame_ = nullptr;
};

TEST_F(AuxDialogs, AboutBoxShowsItsTextsAndOkEndsIt) {
    auto* about = new CAboutDlg(frame_);
    about->Show();
    Pump(300ms);
    EXPECT_EQ(about->GetTitle(), "About Pellix Server...");
    EXPECT_EQ(Label(about, IDC_ABOUT_PRODUCT), "Pellix Server - Version 7.0 - January 2024");
    EXPECT_EQ(Label(about, IDC_ABOUT_DESCRIPTION), "Impairment Tool for IP Networks");
    EXPECT_EQ(Label(about, IDOK_BUTTON), "OK");
    EXPECT_EQ(about->GetClientSize(),
              about->ConvertDialogToPixels(wxSize(kAboutWidthDu, kAboutHeightDu)));
    Screenshot(about, "about_box.png");
    about->Destroy();

    // The system menu's way: modal, ended by "OK" (the click is queued before the run starts).
    bool seen = false;
    wxTheApp->CallAfter([&seen] {
        wxDialog* open = FindDialog("About Pellix Server...");
        seen = open != nullptr && open->IsModal();
        if (open != nullptr) Click(open, IDOK_BUTTON);
    });
    ShowAboutBox(frame_);
    EXPECT_TRUE(seen);
    EXPECT_EQ(FindDialog("About Pellix Server..."), nullptr);
}

TEST_F(AuxDialogs, ReportedNewVersionOpensTheNoticeWithTheFoundLink) {
    AttachNewVersionNotices(frame_);
    bCheckNewVersion = true;
    // Reported from another thread, as a version check would.
    std::thread checker([] { ReportNewVersion({"7.1.0", "https://downloads.example/pellix/"}); });
    checker.join();

    struct Seen {
        bool open = false;
        std::string title, thanks, available, link, checkBox;
        int linkForeground = 0, background = 0;
        std::vector<HtmlLink> links;
    } seen;
    // Queued before the notice's modal run starts; looks at it once it has been drawn.
    wxTimer look;
    look.Bind(wxEVT_TIMER, [&seen](wxTimerEvent&) {
        auto* notice = dynamic_cast<CNewVersionUI*>(FindDialog("Pellix - New Version available"));
        if (notice == nullptr) return;
        seen.open = notice->IsModal();
        seen.title = notice->GetTitle().utf8_string();
        seen.thanks = Label(notice, IDC_NEWVERSION_THANKS);
        seen.available = Label(notice, IDC_NEWVERSION_AVAILABLE);
        seen.link = Label(notice, IDC_NEWVERSION_LINK);
        seen.checkBox = Label(notice, IDC_NEWVERSION_DONT_CHECK);
        CXHTMLStatic* link = notice->TextControl(IDC_NEWVERSION_LINK);
        const wxImage drawn = link->RenderedBitmap().ConvertToImage();
        seen.links = link->Model().Links();
        const wxRect all(drawn.GetSize());
        seen.linkForeground = PixelsNear(drawn, all, wxColour(0x29, 0x54, 0x8C), 40);
        seen.background = PixelsNear(drawn, all, wxColour(0xC0, 0xC0, 0xC0), 0);
        notice->CheckBox()->SetValue(true);
        Click(notice, IDOK_BUTTON);
    });
    look.StartOnce(600);
    Pump(2000ms);
    DetachNewVersionNotices();

    ASSERT_TRUE(seen.open);
    EXPECT_EQ(seen.title, "Pellix - New Version available");
    EXPECT_NE(seen.thanks.find(">Thank you for using our software!<"), std::string::npos);
    EXPECT_NE(seen.available.find(">A new version is available for downloading<"),
              std::string::npos);
    EXPECT_EQ(seen.link, NewVersionLinkMarkup("https://downloads.example/pellix/"));
    EXPECT_EQ(seen.checkBox, "Don't check new version anymore");
    ASSERT_EQ(seen.links.size(), 1u);
    EXPECT_EQ(seen.links[0].target, "https://downloads.example/pellix/");
    EXPECT_GT(seen.linkForeground, 20);  // the text colour #29548C
    EXPECT_GT(seen.background, 100);     // the background #C0C0C0
    EXPECT_EQ(FindDialog("Pellix - New Version available"), nullptr);
    EXPECT_FALSE(bCheckNewVersion.load());  // OK with the box ticked

    // After the window went, a notice is not posted to it.
    testing::internal::CaptureStderr();
    ReportNewVersion({"7.2", "https://downloads.example/"});
    Pump(100ms);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("A new version is available"),
              std::string::npos);
    EXPECT_EQ(FindDialog("Pellix - New Version available"), nullptr);
}

TEST_F(AuxDialogs, NoticeClosedWithoutOkKeepsCheckingAndWhenUntickedToo) {
    for (bool ok : {false, true}) {
        auto* notice = new CNewVersionUI(frame_);
        notice->m_strLink = NewVersionLinkMarkup("https://a.example/");
        notice->Show();
        Pump(300ms);
        EXPECT_FALSE(notice->CheckBox()->GetValue());
        if (ok) Screenshot(notice, "new_version_notice.png");
        notice->CheckBox()->SetValue(!ok);  // ticked, then closed by the close box
        if (ok) {
            Click(notice, IDOK_BUTTON);
        } else {
            notice->Close();
        }
        Pump(50ms);
        EXPECT_TRUE(notice->m_bCheckNewVersion) << ok;
        notice->Destroy();
    }
}

TEST_F(AuxDialogs, HtmlPainterDrawsColoursWhereTheLayoutPutsTextAndLinksReachTheModel) {
    auto* html = new CXHTMLStatic(frame_, wxID_ANY, "", wxPoint(0, 0), wxSize(400, 80));
    Pump(50ms);
    html->SetBackgroundColor("White");
    html->SetForegroundColor("Black");
    html->SetText(
        "<FONT COLOR=\"Red\" SIZE=\"+8\"><B>WWWW</B></FONT> <A HREF=\"APP:Go\">go here</A>");
    int clicks = 0;
    html->Model().AddAppCommand("Go", [&clicks] {
        ++clicks;
        return true;
    });
    const wxImage drawn = html->RenderedBitmap().ConvertToImage();

    // Read back the layout the painter drew.
    struct NoMeasure : HtmlMeasurer {
        int TextWidth(const HtmlFont&, std::string_view) override { return 0; }
        HtmlFontMetrics Metrics(const HtmlFont&) override { return {}; }
    } unused;
    const std::vector<HtmlDrawOp> ops = html->Model().Paint({}, unused);
    wxRect red, link;
    for (const HtmlDrawOp& op : ops) {
        if (op.kind == HtmlDrawOp::kText && op.text == "WWWW") red = ToRect(op.rect);
        if (op.kind == HtmlDrawOp::kText && op.text == "go here") link = ToRect(op.rect);
    }
    ASSERT_FALSE(red.IsEmpty());
    ASSERT_FALSE(link.IsEmpty());
    EXPECT_GT(red.GetHeight(), link.GetHeight());  // SIZE="+8"
    EXPECT_GT(PixelsNear(drawn, red, *wxRED, 60), 30);
    EXPECT_EQ(PixelsNear(drawn, link, *wxRED, 60), 0);
    EXPECT_GT(PixelsNear(drawn, link, *wxBLACK, 60), 10);
    // Nothing red outside the red run; the rest is the white background.
    const wxRect below(0, red.GetBottom() + 2, drawn.GetWidth(),
                       drawn.GetHeight() - red.GetBottom() - 2);
    EXPECT_EQ(PixelsNear(drawn, below, *wxRED, 60), 0);
    EXPECT_EQ(PixelsNear(drawn, below, *wxWHITE, 0), below.GetWidth() * below.GetHeight());

    // The hand over the link, the ordinary cursor elsewhere; a click on it runs the command.
    const wxPoint onLink(link.GetLeft() + link.GetWidth() / 2,
                         link.GetTop() + link.GetHeight() / 2);
    ASSERT_EQ(html->Model().Links().size(), 1u);
    EXPECT_TRUE(html->Model().Links()[0].rect.Contains(onLink.x, onLink.y));
    auto mouse = [html](wxEventType type, wxPoint at) {
        wxMouseEvent event(type);
        event.SetPosition(at);
        event.SetEventObject(html);
        html->GetEventHandler()->ProcessEvent(event);
    };
    mouse(wxEVT_MOTION, onLink);
    EXPECT_TRUE(html->GetCursor().IsOk());
    mouse(wxEVT_MOTION, wxPoint(2, 70));
    EXPECT_FALSE(html->GetCursor().IsOk());
    mouse(wxEVT_LEFT_UP, wxPoint(2, 70));
    EXPECT_EQ(clicks, 0);
    mouse(wxEVT_LEFT_UP, onLink);
    EXPECT_EQ(clicks, 1);

    // The control's own opener hands the browser plain web addresses only.
    EXPECT_FALSE(html->Model().GotoURL("file:///etc/passwd"));
    EXPECT_FALSE(html->Model().GotoURL("/usr/bin/xterm"));
    EXPECT_FALSE(html->Model().GotoURL("https://a.example/\" --x"));

    // Colours changed after the paint show only when the text is set again.
    html->SetBackgroundColor("#0000FF");
    EXPECT_EQ(PixelsNear(html->RenderedBitmap().ConvertToImage(), below, *wxBLUE, 0), 0);
    html->SetText(html->GetLabel());
    EXPECT_EQ(PixelsNear(html->RenderedBitmap().ConvertToImage(), below, *wxBLUE, 0),
              below.GetWidth() * below.GetHeight());
}

TEST_F(AuxDialogs, ValueFieldTakesNoClickAndNoFocus) {
    auto* button = new wxButton(frame_, wxID_ANY, "focus", wxPoint(10, 10), wxSize(100, 30));
    auto* edit = new CMyEdit(frame_, wxID_ANY, "1234 packets", wxPoint(10, 60), wxSize(200, 30),
                             wxBORDER_SIMPLE);
    frame_->Raise();
    button->SetFocus();
    Pump(300ms);
    ASSERT_EQ(wxWindow::FindFocus(), button);

    wxUIActionSimulator simulator;
    const wxPoint centre = edit->GetScreenRect().GetPosition() + wxPoint(40, 15);
    simulator.MouseMove(centre);
    Pump(100ms);
    simulator.MouseDblClick();
    Pump(300ms);
    simulator.MouseDown();
    simulator.MouseMove(centre + wxPoint(100, 0));
    simulator.MouseUp();
    Pump(300ms);
    EXPECT_EQ(wxWindow::FindFocus(), button);
    long from = 0, to = 0;
    edit->GetSelection(&from, &to);
    EXPECT_EQ(from, to);
    EXPECT_EQ(edit->GetValue(), "1234 packets");
    EXPECT_FALSE(edit->IsEditable());
}

TEST_F(AuxDialogs, LogListScrollRangeFollowsItsWidestLine) {
    auto* list = new CHScrollListBox(frame_, wxID_ANY, wxPoint(10, 10), wxSize(200, 150),
                                     wxLB_SINGLE | wxLB_HSCROLL);
    const wxString wide(wxString('W', 120));
    list->Append("short");
    const int shortWidth = list->GetItemTextWidth("short");
    EXPECT_EQ(list->GetHorizontalExtent(), shortWidth);
    wxCoord textWidth = 0, textHeight = 0;
    list->GetTextExtent(wide, &textWidth, &textHeight);
    list->Insert(wide, 0);
    EXPECT_EQ(list->GetHorizontalExtent(), textWidth + 3);
    list->Append("mid line");
    EXPECT_EQ(list->GetHorizontalExtent(), textWidth + 3);

    // The GTK list's column scrolls that far.
    using GetColumn = void* (*)(void*, int);
    using GetMinWidth = int (*)(void*);
    auto getColumn = reinterpret_cast<GetColumn>(dlsym(RTLD_DEFAULT, "gtk_tree_view_get_column"));
    auto getMinWidth =
        reinterpret_cast<GetMinWidth>(dlsym(RTLD_DEFAULT, "gtk_tree_view_column_get_min_width"));
    ASSERT_NE(getColumn, nullptr);
    ASSERT_NE(getMinWidth, nullptr);
    EXPECT_EQ(getMinWidth(getColumn(list->m_treeview, 0)), textWidth + 3);

    list->Delete(0);
    EXPECT_EQ(list->GetHorizontalExtent(), list->GetItemTextWidth("mid line"));
    EXPECT_EQ(getMinWidth(getColumn(list->m_treeview, 0)), list->GetItemTextWidth("mid line"));
    list->Set(wxArrayString(1, &wide));
    EXPECT_EQ(list->GetHorizontalExtent(), textWidth + 3);
    list->Clear();
    EXPECT_EQ(list->GetHorizontalExtent(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "run under run_under_xvfb.sh\n");
        return 1;
    }
    wxApp::SetInstance(new TestApp);
    int wxArgc = 1;
    char name[] = "aux_dialogs_test";
    char* wxArgv[] = {name, nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) return 1;
    wxTheApp->CallOnInit();
    wxImage::AddHandler(new wxPNGHandler);
    int result = 0;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        result = RUN_ALL_TESTS();
    }
    wxEntryCleanup();
    return result;
}
