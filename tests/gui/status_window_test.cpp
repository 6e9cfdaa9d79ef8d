// The status window on a real display (run under Xvfb by run_under_xvfb.sh), over the loopback
// driver's two adapters: the server starts with its window, whose controls hold their texts under
// their ids and are drawn in their colours from the first frame; the adapters remembered in the
// settings are found and the previous context restored, or, when one is not found, nothing is
// restored and no message is shown; an update made by another thread reaches the window; the
// model's message box is shown in a box of its own; the window's close and the server's exit
// request (also while the About box is open) each end the server's run and its shutdown. A
// screenshot of the window is kept beside this test's binary (status_window.png).
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AboutModel.h"
#include "app/NewVersionNotice.h"
#include "app/PellixServer.h"
#include "app/Settings.h"
#include "app/StatusDialogModel.h"
#include "app/StatusWindow.h"
#include "app/wx/AboutDialog.h"
#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "engine/GlobalContext.h"
#include "gui/support/WindowCapture.h"
#include "host/Mutex.h"
#include "host/SettingsFile.h"
#include "host/driver/Loopback.h"
#include "service/DisplayStats.h"
#include "service/Registration.h"
#include "service/ServiceEvents.h"

namespace {

using namespace std::chrono_literals;

// Runs `fn` on the UI thread and waits for it (at most 10 s).
template <class Fn>
bool RunOnUi(Fn fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    wxTheApp->CallAfter([fn, done] {
        fn();
        done->set_value();
    });
    return finished.wait_for(10s) == std::future_status::ready;
}

// The text a control shows, read on the UI thread through its id.
std::string ControlText(int id) {
    wxWindow* control = wxWindow::FindWindowById(id);
    if (auto* edit = dynamic_cast<wxTextCtrl*>(control)) return edit->GetValue().ToStdString();
    if (auto* label = dynamic_cast<wxStaticText*>(control)) return label->GetLabel().ToStdString();
    if (auto* button = dynamic_cast<wxButton*>(control)) return button->GetLabel().ToStdString();
    return "<no control " + std::to_string(id) + ">";
}

std::map<int, std::string> ReadTexts(std::initializer_list<int> ids) {
    std::map<int, std::string> texts;
    EXPECT_TRUE(RunOnUi([&] {
        for (int id : ids) texts[id] = ControlText(id);
    }));
    return texts;
}

// Polls until the control shows `want` (the update travels through the UI thread's queue).
bool WaitForText(int id, const std::string& want) {
    for (int i = 0; i < 100; ++i) {
        if (ReadTexts({id})[id] == want) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// What the screen shows of the window, and where each control is in it.
struct Shot {
    wxImage image;
    std::map<int, wxRect> controls;  // by id, in the image's coordinates
};

// Takes what the screen shows of the window (saved as `path` when given).
Shot Screenshot(const std::string& path = "") {
    Shot shot;
    RunOnUi([&] {
        wxWindow* window = wxWindow::FindWindowById(IDC_RESET_COUNTERS)->GetParent();
        shot.image = pellix::gui::CaptureWindow(window);
        const wxRect rect = window->GetScreenRect();
        for (wxWindow* child : window->GetChildren()) {
            wxRect r = child->GetScreenRect();
            r.Offset(-rect.GetX(), -rect.GetY());
            shot.controls[child->GetId()] = r;
        }
        if (!path.empty()) {
            wxImage::AddHandler(new wxPNGHandler);
            EXPECT_TRUE(shot.image.SaveFile(path, wxBITMAP_TYPE_PNG));
        }
    });
    return shot;
}

std::string Hex(uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", rgb);
    return text;
}

uint32_t Pixel(const wxImage& image, int x, int y) {
    return (uint32_t{image.GetRed(x, y)} << 16) | (uint32_t{image.GetGreen(x, y)} << 8) |
           image.GetBlue(x, y);
}

// The control is drawn in its colours: its inside (a point just within its left border, where a
// right-aligned or centred text never reaches) in `background`, and some of its text in `text`.
::testing::AssertionResult DrawnInColours(const Shot& shot, int id, uint32_t text,
                                          uint32_t background) {
    auto it = shot.controls.find(id);
    if (it == shot.controls.end()) return ::testing::AssertionFailure() << "no control " << id;
    const wxRect r = it->second;
    const uint32_t inside = Pixel(shot.image, r.GetLeft() + 4, r.GetTop() + r.GetHeight() / 2);
    if (inside != background) {
        return ::testing::AssertionFailure()
               << id << ": background " << Hex(inside) << " instead of " << Hex(background);
    }
    for (int y = r.GetTop() + 1; y < r.GetBottom(); ++y) {
        for (int x = r.GetLeft() + 1; x < r.GetRight(); ++x) {
            if (Pixel(shot.image, x, y) == text) return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << id << ": no text pixel in " << Hex(text);
}

constexpr const char* kTextA = "ethA (1000 Mb/s) 02-00-00-00-00-0A ethA ";
constexpr const char* kTextB = "ethB (1000 Mb/s) 02-00-00-00-00-0B ethB ";

// The messages the model would have shown (it shows none while observed).
std::mutex messagesMutex;
std::vector<std::string> messages;

// A private working directory and settings file remembering these two adapters and a sampling
// of 5 s; the loopback driver with the adapters "ethA" and "ethB"; the model's messages observed.
std::filesystem::path PrepareRun(const std::string& interfaceA, const std::string& interfaceB) {
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("pellix_gui_" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);
    const std::filesystem::path settings = work / "PellixServer.ini";
    // Values that end with a blank are written between double quotes.
    std::ofstream(settings) << "[" << host::kServerSettingsKey << "]\nInterfaceA=\"" << interfaceA
                            << "\"\nInterfaceB=\"" << interfaceB << "\"\nSampling=5\n";
    setenv("PELLIX_SETTINGS", settings.c_str(), 1);
    setenv("PELLIX_RUN_DIR", work.c_str(), 1);
    auto loopback = host::driver::Loopback::Install();
    loopback->AddAdapter("ethA", {2, 0, 0, 0, 0, 0xA});
    loopback->AddAdapter("ethB", {2, 0, 0, 0, 0, 0xB});
    theStatusModel.SetMessageObserver([](const StatusMessage& message) {
        std::lock_guard<std::mutex> lock(messagesMutex);
        messages.push_back(message.text);
    });
    return settings;
}

// Opens the About box from the window's menu item (posted to the UI thread).
void OpenAboutBox() {
    wxTheApp->CallAfter([] {
        wxCommandEvent about(wxEVT_MENU, IDM_ABOUTBOX);
        wxWindow::FindWindowById(IDC_RESET_COUNTERS)->GetParent()->ProcessWindowEvent(about);
    });
}

// The open modal About box, or null (UI thread).
wxDialog* AboutBox() {
    for (wxWindow* window : wxTopLevelWindows) {
        auto* box = dynamic_cast<CAboutDlg*>(window);
        if (box != nullptr && box->IsModal()) return box;
    }
    return nullptr;
}

// The open close question, or null (UI thread).
wxDialog* CloseQuestion() {
    for (wxWindow* window : wxTopLevelWindows) {
        auto* box = dynamic_cast<wxGenericMessageDialog*>(window);
        if (box != nullptr && box->IsModal() &&
            box->GetMessage().ToStdString().find("Would you like to close") != std::string::npos)
            return box;
    }
    return nullptr;
}

// Waits (5 s at most) until `find` gives a dialog, or with `open` false until it gives none.
bool WaitForDialog(wxDialog* (*find)(), bool open = true) {
    for (int i = 0; i < 250; ++i) {
        bool found = false;
        RunOnUi([&] { found = find() != nullptr; });
        if (found == open) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Waits until the window is shown (or gone) as `shown` says, at most `limit`.
bool WaitForShown(bool shown, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (StatusWindowShown() != shown && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    return StatusWindowShown() == shown;
}

bool WaitForWindow() {
    for (int i = 0; i < 500 && !StatusWindowShown(); ++i) std::this_thread::sleep_for(20ms);
    return StatusWindowShown();
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StatusWindow, StartsShowsUpdatesFromOtherThreadsAndClosesTheServer) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_under_xvfb.sh";
    const std::filesystem::path settings = PrepareRun(kTextA, kTextB);

    std::thread driver([] {
        ASSERT_TRUE(WaitForWindow());

        // The remembered adapters were found: their indices are kept, the stored settings
        // applied (the sampling shows in its field) and relaying marked as running. No client
        // is registered, so no side was bound and the activity labels still say so.
        const sConfiguration running = sGlobalContext.Load()->sConfiguration;
        EXPECT_EQ(running.nDriverA, 0);
        EXPECT_EQ(running.nDriverB, 1);
        EXPECT_EQ(bRelayingActive.load(), 1);
        EXPECT_TRUE(WaitForText(IDC_SAMPLING, "5 s"));
        EXPECT_EQ(anInterfaceActive[0].load(), 0);

        // The texts of the dialog after start-up, read from the controls by their ids.
        const std::map<int, std::string> texts =
            ReadTexts({1037, 1038, 1035, 1036, 1010, 1015, 1009, 1085, 1088, 1092, 1041, 1032, 1006,
                       1007, 333, 1048});
        const std::map<int, std::string> want = {{1037, "Incoming on A"},
                                                 {1038, "Outgoing on B"},
                                                 {1035, "Incoming on B"},
                                                 {1036, "Outgoing on A"},
                                                 {1010, "Packets per Second"},
                                                 {1015, "Packets"},
                                                 {1009, "Throughput"},
                                                 {1085, "Handled Packets:"},
                                                 {1088, "Fragmented packets:"},
                                                 {1092, "Fragmented packets:"},
                                                 {1041, "Reset Counters"},
                                                 {1032, "(No Client Connected)"},
                                                 {1006, "A Interface: not selected"},
                                                 {1007, "B Interface: not selected"},
                                                 {333, "Show Current Context"},
                                                 {1048, "Reset Logs"}};
        EXPECT_EQ(texts, want);
        std::string title;
        RunOnUi(
            [&] { title = wxWindow::FindWindowById(1041)->GetParent()->GetLabel().ToStdString(); });
        EXPECT_EQ(title, "Pellix Server - Version 7.0");

        // A statistics update and a client field written by this thread (as a connection
        // thread writes them) reach the window.
        {
            host::MutexLock lock(mtxDisplayStats);
            sDisplayStats.side[0].dTotalPacketReceived = 1234;
            sDisplayStats.side[0].dTotalPacketFiltered = 1000;
            sDisplayStats.side[0].dTotalPacketLost = 250;
        }
        TheServiceEventSink().OnRefreshStatistics();
        TheServiceEventSink().OnClientField("Client connected");
        EXPECT_TRUE(WaitForText(1044, "1234 "));
        EXPECT_TRUE(WaitForText(1032, "Client connected"));
        const std::map<int, std::string> stats = ReadTexts({1056, 1058, 1064, 1067, 1053});
        EXPECT_EQ(stats.at(1056), "1000");
        EXPECT_EQ(stats.at(1058), "250");
        EXPECT_EQ(stats.at(1064), "( 25 %)");
        EXPECT_EQ(stats.at(1067), "(  0 %)");  // side B handled nothing
        EXPECT_EQ(stats.at(1053), "0.00 b/s");

        // A log line posted from this thread reaches the log list, and so does the context
        // report that "Show Current Context" writes there.
        AddLogLine("line from another thread");
        RunOnUi([] {
            wxCommandEvent click(wxEVT_BUTTON, IDC_SHOW_CONTEXT);
            wxWindow::FindWindowById(IDC_SHOW_CONTEXT)->GetEventHandler()->ProcessEvent(click);
        });
        bool logged = false;
        for (int i = 0; i < 100 && !logged; ++i) {
            RunOnUi([&] {
                auto* list = dynamic_cast<wxListBox*>(wxWindow::FindWindowById(IDC_LOG_LIST));
                logged =
                    list != nullptr && list->FindString("line from another thread") != wxNOT_FOUND;
            });
            if (!logged) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(logged);

        // The fields are drawn in their colours from the start (no side is active: the pale
        // tones), the read-only edit fields included.
        const Shot shot = Screenshot(std::string(PELLIX_GUI_ARTEFACT_DIR) + "/status_window.png");
        EXPECT_TRUE(DrawnInColours(shot, 1056, 0x3170C4, 0xF2FFD9));
        EXPECT_TRUE(DrawnInColours(shot, 1060, 0x3170C4, 0xEEF2F7));
        EXPECT_TRUE(DrawnInColours(shot, IDC_ADAPTER_A, 0x0000FF, 0xFFFFFF));
        EXPECT_TRUE(DrawnInColours(shot, IDC_CLIENT, 0xFF0000, 0xFFFFFF));
        EXPECT_TRUE(DrawnInColours(shot, 1085, 0x737373, 0xF2FFD9));

        // "Reset Counters" empties the counters.
        RunOnUi([] {
            wxCommandEvent click(wxEVT_BUTTON, IDC_RESET_COUNTERS);
            wxWindow::FindWindowById(IDC_RESET_COUNTERS)->GetEventHandler()->ProcessEvent(click);
        });
        EXPECT_TRUE(WaitForText(1044, ""));
        TheServiceEventSink().OnClientField("No client connected");

        // The window's close (what its close button sends) ends the run.
        RunOnUi([] { wxWindow::FindWindowById(1041)->GetParent()->Close(false); });
    });

    theApp.SetCommandLine(0, nullptr);
    const auto started = std::chrono::steady_clock::now();
    theApp.InitInstance();
    driver.join();
    EXPECT_TRUE(theApp.m_bClosing.load());
    EXPECT_EQ(theApp.ExitInstance(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    // An update after the window closed is dropped, not posted to a UI that is gone.
    theStatusModel.SetText(IDC_CLIENT, "late");
    TheServiceEventSink().OnRefreshStatistics();
    EXPECT_FALSE(StatusWindowShown());
    // The adapters are remembered for the next start, and nothing was shown.
    const std::string written = ReadAll(settings);
    EXPECT_NE(written.find(std::string("InterfaceA=\"") + kTextA + "\""), std::string::npos)
        << written;
    EXPECT_NE(written.find(std::string("InterfaceB=\"") + kTextB + "\""), std::string::npos)
        << written;
    std::lock_guard<std::mutex> lock(messagesMutex);
    EXPECT_TRUE(messages.empty());
}

TEST(StatusWindow, AdapterNotFoundRestoresNothingAndTheExitRequestEndsTheServer) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_under_xvfb.sh";
    // Side A's adapter is remembered with a link speed it no longer reports.
    PrepareRun("ethA (100 Mb/s) 02-00-00-00-00-0A ethA ", kTextB);

    std::thread driver([] {
        ASSERT_TRUE(WaitForWindow());
        const sConfiguration running = sGlobalContext.Load()->sConfiguration;
        EXPECT_EQ(running.nDriverA, -1);
        EXPECT_EQ(running.nDriverB, 1);
        EXPECT_EQ(bRelayingActive.load(), 0);
        EXPECT_EQ(ReadTexts({IDC_SAMPLING})[IDC_SAMPLING], "");  // the settings were not applied
        EXPECT_EQ(ReadTexts({IDC_ADAPTER_A})[IDC_ADAPTER_A], "A Interface: not selected");

        // The exit request, from another thread as the server's message would come: the window
        // ends without asking, even with a client registered.
        // A message box, unobserved, is a real box: its text is shown until OK ends it.
        theStatusModel.SetMessageObserver(nullptr);
        theStatusModel.MessageBox("Pellix Server", "first line\nsecond line");
        std::string shown;
        for (int i = 0; i < 250 && shown.empty(); ++i) {
            RunOnUi([&] {
                for (wxWindow* window : wxTopLevelWindows) {
                    auto* box = dynamic_cast<wxGenericMessageDialog*>(window);
                    if (box == nullptr || !box->IsModal()) continue;
                    shown = box->GetTitle().ToStdString() + "|" + box->GetMessage().ToStdString();
                    box->EndModal(wxID_OK);
                }
            });
            if (shown.empty()) std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(shown, "Pellix Server|first line\nsecond line");

        // The About box, from the window's menu item, is open when the exit request comes: the
        // request ends it, and the window ends without asking, even with a client registered.
        OpenAboutBox();
        EXPECT_TRUE(WaitForDialog(AboutBox));
        unsigned char transaction[16];
        EXPECT_TRUE(RegisterClient(nullptr, transaction));
        theStatusModel.OnExitServer();
        EXPECT_TRUE(WaitForShown(false, 5s)) << "the About box held the exit request";
    });

    theApp.SetCommandLine(0, nullptr);
    theApp.InitInstance();
    driver.join();
    EXPECT_TRUE(theStatusModel.ExitRequested());
    EXPECT_EQ(theStatusModel.RefreshTimerId(), 0);
    UnregisterClient();
    EXPECT_FALSE(theApp.m_bClosing.load());
    EXPECT_EQ(theApp.ExitInstance(), 0);
    EXPECT_FALSE(StatusWindowShown());
    std::lock_guard<std::mutex> lock(messagesMutex);
    EXPECT_TRUE(messages.empty());
}

// The client's request to end with another client registered asks the close question; "No" keeps
// the server, and a later request asks again (the wait for requests goes on). A close signal
// then stops the server within a few seconds, though the About box is open: the box is ended,
// the window closes without asking, and the shutdown writes the settings.
TEST(StatusWindow, RefusedCloseLeavesLaterRequestsHeardAndASignalEndsOpenBoxes) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_under_xvfb.sh";
    const std::filesystem::path settings = PrepareRun(kTextA, kTextB);
    std::filesystem::remove(settings);
    std::chrono::steady_clock::time_point signalled;
    std::thread driver([&] {
        ASSERT_TRUE(WaitForWindow());
        unsigned char transaction[16];
        EXPECT_TRUE(RegisterClient(nullptr, transaction));
        for (int request = 0; request < 2; ++request) {
            OnServiceCloseRequested();
            ASSERT_TRUE(WaitForDialog(CloseQuestion)) << "request " << request;
            EXPECT_TRUE(RunOnUi([] { CloseQuestion()->EndModal(wxID_NO); }));
            // Time for a wrongful close to happen: "No" must leave the window shown.
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(StatusWindowShown());
        }
        OpenAboutBox();
        ASSERT_TRUE(WaitForDialog(AboutBox));
        signalled = std::chrono::steady_clock::now();
        kill(getpid(), SIGTERM);
        EXPECT_TRUE(WaitForShown(false, 5s)) << "the About box held the stop";
    });

    theApp.SetCommandLine(0, nullptr);
    theApp.InitInstance();
    const auto ended = std::chrono::steady_clock::now();
    driver.join();
    UnregisterClient();
    EXPECT_LT(ended - signalled, 5s);
    EXPECT_TRUE(theApp.m_bClosing.load());
    EXPECT_EQ(theApp.ExitInstance(), 0);
    EXPECT_NE(ReadAll(settings).find("IHMRefresh="), std::string::npos);
}

// Without the driver (the packet sockets refused: CAP_NET_RAW taken from the application's
// thread) the restricted-mode question is asked on the display before the window; "No" ends the
// start-up: "DriverInit failed: stopping", no window, the early exit status.
TEST(StatusWindow, RestrictedModeQuestionIsAskedOnTheDisplayAndNoStops) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_under_xvfb.sh";
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("pellix_gui_" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);
    setenv("PELLIX_SETTINGS", (work / "PellixServer.ini").c_str(), 1);
    setenv("PELLIX_RUN_DIR", work.c_str(), 1);
    host::driver::Loopback::Uninstall();
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
    caps[0].effective &= ~(1u << CAP_NET_RAW);
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);

    std::string asked;
    std::thread answer([&] {
        for (int i = 0; i < 500 && asked.empty(); ++i) {
            if (wxTheApp != nullptr) {
                RunOnUi([&] {
                    for (wxWindow* window : wxTopLevelWindows) {
                        auto* box = dynamic_cast<wxGenericMessageDialog*>(window);
                        if (box == nullptr || !box->IsModal()) continue;
                        asked = box->GetMessage().utf8_string();
                        box->EndModal(wxID_NO);
                    }
                });
            }
            if (asked.empty()) std::this_thread::sleep_for(20ms);
        }
    });
    testing::internal::CaptureStderr();
    theApp.SetCommandLine(0, nullptr);
    theApp.InitInstance();
    const std::string said = testing::internal::GetCapturedStderr();
    answer.join();
    EXPECT_NE(asked.find("Would you like to continue in the restricted mode?"), std::string::npos)
        << asked;
    EXPECT_NE(said.find("answered No"), std::string::npos) << said;
    EXPECT_NE(said.find("DriverInit failed: stopping"), std::string::npos) << said;
    EXPECT_EQ(said.find("Starting User Interface"), std::string::npos);
    EXPECT_FALSE(StatusWindowShown());
    EXPECT_EQ(theApp.ExitInstance(), 1);
}

TEST(StatusWindow, NewVersionReportedFromAnotherThreadOpensItsNoticeOverTheWindow) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_under_xvfb.sh";
    const std::filesystem::path settings = PrepareRun(kTextA, kTextB);
    const NewVersionFound found{"7.1.0", "https://downloads.example/pellix/"};

    struct Seen {
        bool modal = false;
        bool overTheWindow = false;
        std::string link;
    } seen;
    std::thread driver([&] {
        ASSERT_TRUE(WaitForWindow());
        ReportNewVersion(found);  // as a version check would, from its own thread
        auto openNotice = [] {
            for (wxWindow* window : wxTopLevelWindows) {
                auto* notice = dynamic_cast<wxDialog*>(window);
                if (notice != nullptr && notice->IsShown() &&
                    notice->GetTitle() == kNewVersionCaption)
                    return notice;
            }
            return static_cast<wxDialog*>(nullptr);
        };
        bool open = false;
        for (int i = 0; i < 250 && !open; ++i) {
            RunOnUi([&] {
                wxDialog* notice = openNotice();
                if (notice == nullptr) return;
                open = true;
                seen.modal = notice->IsModal();
                seen.overTheWindow =
                    notice->GetParent() == wxWindow::FindWindowById(1041)->GetParent();
                seen.link = notice->FindWindow(IDC_NEWVERSION_LINK)->GetLabel().utf8_string();
            });
            if (!open) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(open);

        // "Don't check new version anymore", then OK.
        EXPECT_TRUE(RunOnUi([&] {
            wxDialog* notice = openNotice();
            ASSERT_NE(notice, nullptr);
            dynamic_cast<wxCheckBox*>(notice->FindWindow(IDC_NEWVERSION_DONT_CHECK))
                ->SetValue(true);
            wxCommandEvent ok(wxEVT_BUTTON, IDOK_BUTTON);
            notice->FindWindow(IDOK_BUTTON)->GetEventHandler()->ProcessEvent(ok);
        }));
        EXPECT_TRUE(WaitForDialog(openNotice, false));
        // A box open when the client's request to end comes (the About box) is ended by it.
        OpenAboutBox();
        EXPECT_TRUE(WaitForDialog(AboutBox));
        theStatusModel.RequestClose();
        EXPECT_TRUE(WaitForShown(false, 5s)) << "the About box held the client's request";
    });

    theApp.SetCommandLine(0, nullptr);
    theApp.InitInstance();
    driver.join();
    EXPECT_TRUE(seen.modal);
    EXPECT_TRUE(seen.overTheWindow);
    EXPECT_EQ(seen.link, NewVersionLinkMarkup(found.link));
    EXPECT_FALSE(bCheckNewVersion.load());
    EXPECT_EQ(theApp.ExitInstance(), 0);
    EXPECT_NE(ReadAll(settings).find("CheckNewVersion=0"), std::string::npos);

    // With the window gone the notice is a line on stderr.
    testing::internal::CaptureStderr();
    ReportNewVersion(found);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(NewVersionNoticeText(found)),
              std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does: only the modal run takes the close signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
