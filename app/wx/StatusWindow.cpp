// The status dialog drawn with wxWidgets (GTK 3). Every widget is touched on the UI thread only;
// other threads reach the window through StatusDialogModel, whose poster queues a call on the UI
// thread (wxTheApp->CallAfter, which never waits).
#include "app/StatusWindow.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/iconbndl.h>
#include <wx/init.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>

#include "app/ContextReport.h"
#include "app/LogList.h"
#include "app/StatusDialogModel.h"
#include "app/wx/AboutDialog.h"
#include "app/wx/AuxControls.h"
#include "engine/EngineControl.h"
#include "platform/Trace.h"

namespace {

std::atomic<bool> gShown{false};

wxColour ToColour(uint32_t rgb) {
    return wxColour((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// The window's icon, drawn at the two sizes the window manager asks for: the two sides of the
// bridge joined by a link.
wxIconBundle ServerIcons() {
    wxIconBundle bundle;
    for (int size : {16, 32}) {
        wxBitmap bitmap(size, size, 24);
        {
            wxMemoryDC dc(bitmap);
            dc.SetBackground(wxBrush(ToColour(0x3170C4)));
            dc.Clear();
            const int unit = size / 8;
            dc.SetPen(*wxTRANSPARENT_PEN);
            dc.SetBrush(wxBrush(ToColour(0xDAFBAC)));
            dc.DrawRectangle(unit, 2 * unit, 2 * unit, 4 * unit);
            dc.SetBrush(wxBrush(ToColour(0xC7BCD6)));
            dc.DrawRectangle(5 * unit, 2 * unit, 2 * unit, 4 * unit);
            dc.SetBrush(*wxWHITE_BRUSH);
            dc.DrawRectangle(3 * unit, 3 * unit + unit / 2, 2 * unit, unit);
        }
        wxIcon icon;
        icon.CopyFromBitmap(bitmap);
        bundle.AddIcon(icon);
    }
    return bundle;
}

class StatusApp : public wxApp {
  public:
    bool OnInit() override { return true; }
};

class StatusWindow;
// The open window; touched on the UI thread only.
StatusWindow* gWindow = nullptr;

class StatusWindow : public wxDialog {
  public:
    StatusWindow(StatusDialogModel& model, const std::function<void()>& initDialog)
        : wxDialog(nullptr, wxID_ANY, kStatusDialogTitle, wxDefaultPosition, wxDefaultSize,
                   wxDEFAULT_DIALOG_STYLE | wxMINIMIZE_BOX),
          model_(model),
          timer_(this, kRefreshTimer),
          stopRetry_(this, kStopRetryTimer) {
        SetBackgroundColour(*wxWHITE);
        for (const StatusControlSpec& spec : StatusDialogControls()) CreateControl(spec);
        SetClientSize(ConvertDialogToPixels(wxSize(kStatusDialogWidthDu, kStatusDialogHeightDu)));
        // Enter presses the default button; Escape alone never ends the dialog.
        SetEscapeId(wxID_NONE);
        SetAffirmativeId(wxID_NONE);
        Bind(wxEVT_PAINT, &StatusWindow::OnPaint, this);
        Bind(wxEVT_CLOSE_WINDOW, &StatusWindow::OnClose, this);
        Bind(wxEVT_CONTEXT_MENU, &StatusWindow::OnContextMenu, this);
        Bind(wxEVT_MENU, &StatusWindow::OnSysCommand, this);
        Bind(
            wxEVT_TIMER,
            [this](wxTimerEvent&) {
                model_.TimerTick();
                EndIfAsked();
            },
            kRefreshTimer);
        Bind(
            wxEVT_TIMER, [this](wxTimerEvent&) { EndIfAsked(); }, kStopRetryTimer);
        Bind(
            wxEVT_BUTTON, [this](wxCommandEvent&) { model_.OnResetCounters(); },
            IDC_RESET_COUNTERS);
        Bind(
            wxEVT_BUTTON, [this](wxCommandEvent&) { logModel_->ResetContent(); }, IDC_RESET_LOGS);
        Bind(
            wxEVT_BUTTON, [](wxCommandEvent&) { ShowCurrentContext(); }, IDC_SHOW_CONTEXT);
        // The log list's lines, measured with the list font's character width (the measurer
        // runs on the threads that add lines: it must not touch the toolkit).
        const int charWidth = logList_->GetCharWidth();
        logModel_ = std::make_unique<CLogList>([charWidth](std::string_view text) {
            return static_cast<int>(text.size()) * charWidth;
        });
        logModel_->SetChangeListener([] {
            if (wxTheApp != nullptr)
                wxTheApp->CallAfter([] {
                    if (gWindow != nullptr) gWindow->RedrawLog();
                });
        });
        TheLogListSink().AttachList(logModel_.get());
        SetIcons(ServerIcons());
        gWindow = this;
        model_.AttachView([] {
            if (wxTheApp != nullptr)
                wxTheApp->CallAfter([] {
                    if (gWindow != nullptr) gWindow->ApplyUpdates();
                });
        });
        if (initDialog) initDialog();
        timer_.Start(1000);
        if (logList_->GetCount() > 0) logList_->SetSelection(0);
        logList_->SetFocus();
    }

    ~StatusWindow() override {
        TheLogListSink().AttachList(nullptr);
        logModel_->SetChangeListener(nullptr);
        model_.DetachView();
        DetachNewVersionNotices();
        gWindow = nullptr;
        gShown = false;
    }

    void ApplyUpdates() {
        StatusDialogModel::Updates updates = model_.TakeUpdates();
        for (const auto& [id, text] : updates.texts) {
            wxWindow* control = FindWindow(id);
            if (auto* edit = dynamic_cast<wxTextCtrl*>(control)) {
                edit->ChangeValue(wxString::FromUTF8(text));
            } else if (auto* label = dynamic_cast<wxStaticText*>(control)) {
                label->SetLabel(wxString::FromUTF8(text));
            }
        }
        if (updates.repaint || !updates.texts.empty()) ApplyColours();
        if (windowLoop_ == nullptr) windowLoop_ = wxEventLoopBase::GetActive();
        exitPending_ = exitPending_ || updates.exit;
        closePending_ = closePending_ || updates.close;
        for (StatusMessage& message : updates.messages) {
            pendingMessages_.push_back(std::move(message));
        }
        EndIfAsked();
        if (exitPending_ || closePending_ || showingMessage_) return;
        ShowMessages();
        EndIfAsked();
    }

    void OnShown() {
        gShown = true;
        AttachNewVersionNotices(this);
    }

    void RedrawLog() {
        CLogList::View view = logModel_->Snapshot();
        if (view.version == shownLogVersion_) return;
        shownLogVersion_ = view.version;
        wxArrayString lines;
        for (const std::string& line : view.lines) lines.Add(wxString::FromUTF8(line));
        logList_->Set(lines);
        if (!lines.empty()) logList_->EnsureVisible(view.topIndex);
    }

  private:
    void CreateControl(const StatusControlSpec& spec) {
        const wxPoint pos = ConvertDialogToPixels(wxPoint(spec.x, spec.y));
        const wxSize size = ConvertDialogToPixels(wxSize(spec.w, spec.h));
        const int id = spec.id >= 0 ? spec.id : wxID_ANY;
        const wxString text = wxString::FromUTF8(spec.text);
        long align = spec.align == ControlAlign::Centre  ? wxALIGN_CENTRE_HORIZONTAL
                     : spec.align == ControlAlign::Right ? wxALIGN_RIGHT
                                                         : wxALIGN_LEFT;
        wxWindow* control = nullptr;
        switch (spec.kind) {
            case ControlKind::GroupBox:
                control = new wxStaticBox(this, id, text, pos, size);
                if (spec.id == IDC_STATS_BOX) statsBox_ = control;
                break;
            case ControlKind::Static:
                control = new wxStaticText(this, id, text, pos, size, align | wxST_NO_AUTORESIZE);
                break;
            case ControlKind::Edit: {
                long style = wxTE_READONLY | wxBORDER_SIMPLE;
                style |= spec.align == ControlAlign::Centre  ? wxTE_CENTRE
                         : spec.align == ControlAlign::Right ? wxTE_RIGHT
                                                             : wxTE_LEFT;
                control = new CMyEdit(this, id, text, pos, size, style);
                break;
            }
            case ControlKind::Button:
            case ControlKind::DefaultButton: {
                auto* button = new wxButton(this, id, text, pos, size);
                if (spec.kind == ControlKind::DefaultButton) button->SetDefault();
                control = button;
                break;
            }
            case ControlKind::ListBox:
                logList_ = new CHScrollListBox(this, id, pos, size,
                                               wxLB_SINGLE | wxLB_HSCROLL | wxLB_ALWAYS_SB);
                control = logList_;
                break;
            case ControlKind::Frame:
                control = new wxStaticLine(this, wxID_ANY, pos, size, wxLI_VERTICAL);
                break;
        }
        if (spec.id >= 0) ApplyControlColours(spec.id, control);
    }

    void ApplyColours() {
        for (const StatusControlSpec& spec : StatusDialogControls()) {
            if (spec.id < 0) continue;
            if (wxWindow* control = FindWindow(spec.id)) ApplyControlColours(spec.id, control);
        }
    }

    // Gives the control the colours the flags call for, unless it has them already. GTK 3 moves
    // an entry from one colour to the next in a transition of its theme, and an entry given its
    // colours only once shown starts in the theme's white and black: every control therefore
    // gets its colours when it is made, before the window is first drawn, and again only when
    // they change.
    void ApplyControlColours(int id, wxWindow* control) {
        const bool relaying = theEngineControl.IsRelaying();
        const bool active[kSideCount] = {theEngineControl.IsSideActive(0),
                                         theEngineControl.IsSideActive(1)};
        const ControlColours colours = StatusControlColours(id, relaying, active);
        if (!colours.hasText) return;
        const uint64_t key = (uint64_t{colours.text} << 32) |
                             (colours.hasBackground ? colours.background : 0xFF000000u);
        auto it = applied_.find(id);
        if (it != applied_.end() && it->second == key) return;
        applied_[id] = key;
        control->SetForegroundColour(ToColour(colours.text));
        if (colours.hasBackground) control->SetBackgroundColour(ToColour(colours.background));
        control->Refresh();
    }

    void OnPaint(wxPaintEvent&) {
        wxPaintDC dc(this);
        if (statsBox_ == nullptr) return;
        const wxRect box = statsBox_->GetRect();
        PaintRect halves[2];
        StatusBoxHalves(box.GetLeft(), box.GetTop(), box.GetRight() + 1, box.GetBottom() + 1,
                        halves);
        dc.SetPen(*wxTRANSPARENT_PEN);
        for (const PaintRect& half : halves) {
            dc.SetBrush(wxBrush(ToColour(half.colour)));
            dc.DrawRectangle(half.left, half.top, half.right - half.left, half.bottom - half.top);
        }
    }

    // The model decides whether to ask and what the close does; the view shows the question.
    void OnClose(wxCloseEvent& event) {
        const StatusDialogModel::CloseQuestion question = model_.CloseQuestionFor(event.CanVeto());
        bool closeAnyway = true;
        if (question.ask) {
            // The toolkit's own dialog, so that a stop request can find and end it.
            wxGenericMessageDialog box(this, wxString::FromUTF8(question.message.text),
                                       wxString::FromUTF8(question.message.caption),
                                       wxYES_NO | wxICON_QUESTION);
            closeAnyway = box.ShowModal() == wxID_YES;
        }
        if (!model_.AnswerClose(closeAnyway)) {
            event.Veto();
            return;
        }
        StopTimer();
        EndModal(wxID_CANCEL);
    }

    // The client asked the server to end.
    void OnCloseServer() {
        Raise();
        Refresh();
        StopTimer();
        Close(false);
    }

    // The exit and close requests, the exit first (it does not ask). Ending the window from
    // inside another dialog's loop (a message box, the About box, the close question, the new
    // version notice) would end that loop instead: a stop request ends those dialogs first, the
    // innermost one at a time, and comes back here once the next loop out runs.
    void EndIfAsked() {
        if (!exitPending_ && !closePending_) return;
        if (windowLoop_ != nullptr && wxEventLoopBase::GetActive() != windowLoop_) {
            EndInnermostDialog();
            // Timers fire in whichever loop runs: back here until the window's own loop runs.
            if (!stopRetry_.IsRunning()) stopRetry_.StartOnce(kStopRetryMs);
            return;
        }
        if (exitPending_) {
            exitPending_ = closePending_ = false;
            OnExitServer();
        } else if (closePending_) {
            closePending_ = false;
            OnCloseServer();
        }
    }

    // Ends the modal dialog opened last over the window (the one whose loop runs); the loop under
    // it comes next. Ending an outer dialog first would stop the innermost loop instead (the
    // toolkit quits the loop that runs).
    void EndInnermostDialog() {
        wxDialog* innermost = nullptr;
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(window);
            if (dialog != nullptr && dialog != this && dialog->IsModal()) innermost = dialog;
        }
        if (innermost != nullptr) innermost->EndModal(wxID_CANCEL);
    }

    // The server's exit request: the window ends without asking; the application's shutdown
    // follows once the modal run has returned.
    void OnExitServer() {
        StopTimer();
        if (IsModal()) EndModal(wxID_CANCEL);
    }

    void StopTimer() {
        timer_.Stop();
        stopRetry_.Stop();
        model_.StopRefreshTimer();
    }

    // Message boxes without owner, one after the other; those that come while one is open wait
    // for it (the open box runs a nested loop that may call ApplyUpdates again). The toolkit's
    // own dialog rather than GTK's, so that it is a window like the others (found and ended by
    // the window tests).
    void ShowMessages() {
        showingMessage_ = true;
        while (!pendingMessages_.empty() && !exitPending_ && !closePending_) {
            const StatusMessage message = std::move(pendingMessages_.front());
            pendingMessages_.pop_front();
            wxGenericMessageDialog box(nullptr, wxString::FromUTF8(message.text),
                                       wxString::FromUTF8(message.caption), wxOK);
            box.ShowModal();
        }
        showingMessage_ = false;
    }

    // The system menu's stand-in: the toolkit gives no access to the window manager's menu, so
    // the item is offered in the window's own context menu.
    void OnContextMenu(wxContextMenuEvent&) {
        wxMenu menu;
        menu.AppendSeparator();
        menu.Append(IDM_ABOUTBOX, kAboutMenuText);
        PopupMenu(&menu);
    }

    void OnSysCommand(wxCommandEvent& event) {
        if ((event.GetId() & 0xFFF0) == IDM_ABOUTBOX) {
            ShowAboutBox(this);
        } else {
            event.Skip();
        }
    }

    StatusDialogModel& model_;
    // The window's timers: the one-second refresh, and the retry of a stop request that waits for
    // the dialogs open over the window to end.
    static constexpr int kRefreshTimer = 1;
    static constexpr int kStopRetryTimer = 2;
    static constexpr int kStopRetryMs = 50;
    wxTimer timer_;
    wxTimer stopRetry_;
    wxWindow* statsBox_ = nullptr;
    wxListBox* logList_ = nullptr;
    std::unique_ptr<CLogList> logModel_;
    uint64_t shownLogVersion_ = ~uint64_t{0};
    std::map<int, uint64_t> applied_;  // colours last given to each control
    std::deque<StatusMessage> pendingMessages_;
    bool showingMessage_ = false;
    bool exitPending_ = false;
    bool closePending_ = false;
    wxEventLoopBase* windowLoop_ = nullptr;  // the window's own modal loop, once it runs
};

}  // namespace

bool StatusWindowBuilt() {
    return true;
}

bool StatusWindowShown() {
    return gShown.load();
}

namespace {
// The display: 0 not tried yet, 1 open, -1 could not be opened. Application thread only.
int gDisplayState = 0;
}  // namespace

bool OpenStatusDisplay() {
    if (gDisplayState != 0) return gDisplayState > 0;
    static char name[] = "PellixServer";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    wxApp::SetInstance(new StatusApp);
    // The toolkit's own messages go to stderr, never into a box of its own: when the display
    // cannot be opened, a box flushed from the failed start would abort the process (GTK) while
    // the server's threads run, with nothing stopped in order and no setting written.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    if (!wxEntryStart(argc, argv)) {
        WriteOperatorTrace(TRACE_GENERAL, "The display cannot be opened: the server runs headless");
        wxEntryCleanup();
        gDisplayState = -1;
        return false;
    }
    wxTheApp->CallOnInit();
    gDisplayState = 1;
    return true;
}

bool AskOnStatusDisplay(const char* caption, const char* text, bool* yes) {
    if (!OpenStatusDisplay()) return false;
    wxGenericMessageDialog question(nullptr, wxString::FromUTF8(text), wxString::FromUTF8(caption),
                                    wxYES_NO | wxICON_QUESTION);
    *yes = question.ShowModal() == wxID_YES;
    return true;
}

void RunStatusWindow(StatusDialogModel& model, const std::function<void()>& initDialog) {
    {
        StatusWindow window(model, initDialog);
        window.CallAfter([&window] { window.OnShown(); });
        window.ShowModal();
    }
    wxEntryCleanup();
    gDisplayState = 0;
}
