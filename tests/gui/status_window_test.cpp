// The status window on a real display (run under Xvfb by run_under_xvfb.sh): the server starts
// with its window, whose controls hold their texts under their ids; an update made by another
// thread reaches them; the window's close ends the server's run and its shutdown. A screenshot of
// the window is kept beside this test's binary (status_window.png).
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "app/PellixServer.h"
#include "app/StatusDialogModel.h"
#include "app/StatusWindow.h"
#include "engine/EngineEvents.h"
#include "service/DisplayStats.h"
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

void Screenshot(const std::string& path) {
    RunOnUi([&] {
        wxWindow* window = wxWindow::FindWindowById(IDC_RESET_COUNTERS)->GetParent();
        window->Update();
        const wxRect rect = window->GetScreenRect();
        wxBitmap bitmap(rect.GetWidth(), rect.GetHeight());
        wxMemoryDC memory(bitmap);
        wxScreenDC screen;
        memory.Blit(0, 0, rect.GetWidth(), rect.GetHeight(), &screen, rect.GetX(), rect.GetY());
        memory.SelectObject(wxNullBitmap);
        wxImage::AddHandler(new wxPNGHandler);
        EXPECT_TRUE(bitmap.ConvertToImage().SaveFile(path, wxBITMAP_TYPE_PNG));
    });
}

TEST(StatusWindow, StartsShowsUpdatesFromOtherThreadsAndClosesTheServer) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_under_xvfb.sh";
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("pellix_gui_" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);
    setenv("PELLIX_SETTINGS", (work / "PellixServer.ini").c_str(), 1);

    std::thread driver([] {
        for (int i = 0; i < 500 && !StatusWindowShown(); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(StatusWindowShown());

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
            std::lock_guard<std::mutex> lock(mtxDisplayStats);
            sDisplayStats.side[0].dTotalPacketReceived = 1234;
            sDisplayStats.side[0].dTotalPacketFiltered = 1000;
            sDisplayStats.side[0].dTotalPacketLost = 250;
        }
        StatusWindowRefreshStatistics();
        ServiceClientField("Client connected");
        EXPECT_TRUE(WaitForText(1044, "1234 "));
        EXPECT_TRUE(WaitForText(1032, "Client connected"));
        const std::map<int, std::string> stats = ReadTexts({1056, 1058, 1064, 1067, 1053});
        EXPECT_EQ(stats.at(1056), "1000");
        EXPECT_EQ(stats.at(1058), "250");
        EXPECT_EQ(stats.at(1064), "( 25 %)");
        EXPECT_EQ(stats.at(1067), "(  0 %)");  // side B handled nothing
        EXPECT_EQ(stats.at(1053), "0.00 b/s");

        // A log line posted from this thread reaches the log list.
        AddLogLine("line from another thread");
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

        Screenshot(std::string(PELLIX_GUI_ARTEFACT_DIR) + "/status_window.png");

        // "Reset Counters" empties the counters.
        RunOnUi([] {
            wxCommandEvent click(wxEVT_BUTTON, IDC_RESET_COUNTERS);
            wxWindow::FindWindowById(IDC_RESET_COUNTERS)->GetEventHandler()->ProcessEvent(click);
        });
        EXPECT_TRUE(WaitForText(1044, ""));
        ServiceClientField("No client connected");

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
    StatusWindowRefreshStatistics();
    EXPECT_FALSE(StatusWindowShown());
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does: only the modal run takes the close signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
