// The status dialog as a model that does not depend on any toolkit: the controls of the dialog
// template (ids, texts, alignment, dialog-unit rectangles), their colours, the texts of every
// field, the dialog's start (the adapters remembered in the settings looked up and the previous
// context restored), the one-second timer's blinking labels and statistics pull, the counter
// reset, the close question, the close and exit requests and the message boxes. A window
// (StatusWindow.h) draws it; without a window the same model runs (the headless run ticks its
// timer) and only drawing is skipped.
//
// Thread safety:
//   - Every member function may be called from any thread, but OnInitDialog and
//     RestorePreviousContext, which run once on the application's thread at the dialog's start.
//     The field texts, the pending changes and messages, the blink phase, the timer id and the
//     view's poster are guarded by mu_ (annotated: the compiler checks it). No function holds mu_
//     while it calls the service, the engine or a message observer; the poster itself is called
//     under mu_ and must only queue (it never waits for the UI thread).
//   - Writers of field texts: the service's connection threads (statistics, client field,
//     parameters, counter reset), the watchdog, the UI thread's timer. Reader: the view on the UI
//     thread, through TakeUpdates. While no view is attached the texts are kept but nothing is
//     posted; once the view has detached (the window closed) nothing more is posted: an update
//     after the window closed is dropped.
//   - At most one post is outstanding at a time: changes made while one waits are gathered into
//     the same TakeUpdates, so the UI thread's queue never grows with the update rate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/Dimensions.h"
#include "host/Mutex.h"
#include "schema/Records.h"

// Dialog template size, in dialog units.
inline constexpr int kStatusDialogWidthDu = 417;
inline constexpr int kStatusDialogHeightDu = 342;
inline constexpr const char* kStatusDialogTitle = "Pellix Server - Version 7.0";
// The system menu's item that opens the About box, and its command id.
inline constexpr const char* kAboutMenuText = "&About Pellix Server...";
inline constexpr int IDM_ABOUTBOX = 0x10;

// Control ids of the dialog.
enum StatusControlId : int {
    IDC_LOG_LIST = 1001,
    IDC_ADAPTER_A = 1006,
    IDC_ADAPTER_B = 1007,
    IDC_STATS_BOX = 1017,
    IDC_PARAMS_BOX = 1018,
    IDC_CLIENT_BOX = 1019,
    IDC_REFRESH_PERIOD = 1027,
    IDC_SAMPLING = 1028,
    IDC_OUT_OF_SEQUENCE_MODE = 1031,
    IDC_CLIENT = 1032,
    IDC_ACTIVITY_AB = 1039,
    IDC_ACTIVITY_BA = 1040,
    IDC_RESET_COUNTERS = 1041,
    IDC_RESET_LOGS = 1048,
    IDC_LAW_LEVEL = 1072,
    IDC_BUFFERS = 1073,
    IDC_SHOW_CONTEXT = 333,
    IDC_SIDE_A_DESEQUENCED = 1049,
    IDC_SIDE_B_DESEQUENCED = 1057,
    IDC_SIDE_A_FRAGMENTED = 1074,
    IDC_SIDE_B_FRAGMENTED = 1076,
};

enum class ControlKind { GroupBox, Static, Edit, Button, DefaultButton, ListBox, Frame };
enum class ControlAlign { Left, Centre, Right };

struct StatusControlSpec {
    int id;  // -1: a control without id (the unnamed statics and the frame line)
    ControlKind kind;
    ControlAlign align;
    const char* text;
    int x, y, w, h;  // dialog units
};

// Every control of the dialog, in creation (tab) order.
const std::vector<StatusControlSpec>& StatusDialogControls();

// Colours as #RRGGBB values.
struct ControlColours {
    bool hasText = false;
    uint32_t text = 0;
    bool hasBackground = false;  // false: the toolkit's default background
    uint32_t background = 0;
};
// What the dialog gives the control `id`: `relaying` is bRelayingActive, `active` each side's
// anInterfaceActive. Each activity label takes the colour of its own side.
ControlColours StatusControlColours(int id, bool relaying, const bool active[kSideCount]);
// The two halves painted inside the statistics box (its client rectangle L, T, R, B in dialog
// coordinates): left half in #F2FFD9, right half in #EEF2F7.
struct PaintRect {
    int left, top, right, bottom;
    uint32_t colour;
};
void StatusBoxHalves(int l, int t, int r, int b, PaintRect out[2]);

// The side's adapter text: "%c Interface MAC addr ..." or "%c Interface: not defined" for an
// index outside the list (the list's count is bounded by its 8 entries).
std::string InterfaceText(int side, int index, const sGetDriverInfo& info);
// The text that names an adapter in the settings ("InterfaceA", "InterfaceB"): the friendly name,
// the link speed in Mb/s (or the MAC address when the speed is 0), the address and the connection
// name, ending with a blank. Empty for an index outside the list.
std::string AdapterDisplayText(int index, const sGetDriverInfo& info);
// The first adapter whose AdapterDisplayText equals `text` exactly (case-sensitive, whole
// string), or -1.
int FindAdapterByText(const std::string& text, const sGetDriverInfo& info);
// The six address bytes as "%02X %02X %02X %02X %02X %02X"; empty outside the list.
std::string MacBytesText(int index, const sGetDriverInfo& info);

// A message box: its caption and text.
struct StatusMessage {
    std::string caption;
    std::string text;
};

class StatusDialogModel {
  public:
    // Asks the UI thread to call TakeUpdates soon. Called under the model's lock: must only queue.
    using Poster = std::function<void()>;

    struct Updates {
        std::vector<std::pair<int, std::string>> texts;  // id, new text
        bool repaint = false;  // colours may have changed: repaint every control
        bool close = false;    // the server asked the dialog to close (OnCloseServer)
        bool exit = false;     // the server's exit request (OnExitServer): close without asking
        std::vector<StatusMessage> messages;  // message boxes to show, in order
    };

    StatusDialogModel();
    StatusDialogModel(const StatusDialogModel&) = delete;
    StatusDialogModel& operator=(const StatusDialogModel&) = delete;

    // The field's text (the template's text until set).
    std::string Text(int id) const;
    void SetText(int id, const std::string& text);

    // Fills the fields from the display statistics, the running configuration and the flags.
    void RefreshStatistics();
    void RefreshParameters();
    // The two activity labels from bRelayingActive and anInterfaceActive, and a repaint.
    void RefreshActivity();
    // Every control is drawn again (colours follow the flags).
    void Repaint();
    // Zeroes the display statistics and empties the count, rate and percentage fields.
    void OnResetCounters();
    // One tick of the one-second timer: blinks the activity labels; without a registered client
    // and while relaying, pulls the engine's statistics (which refresh the fields).
    void OnTimer();
    // The client asked the server to end: the window is told to close (dropped when it is gone).
    void RequestClose();
    bool CloseRequested() const;

    // The window's close (its close button, or the close the client asked for): whether the view
    // must first ask the close question, a Yes/No box with this caption and text. It must while a
    // client is registered, unless the close cannot be refused (`canVeto` false).
    struct CloseQuestion {
        bool ask = false;
        StatusMessage message;  // set when ask
    };
    CloseQuestion CloseQuestionFor(bool canVeto) const;
    // The close goes on (`closeAnyway`: no question was asked, or it was answered Yes) or not
    // ("No", or the box was ended without an answer). Going on, the application's closing flag
    // is set and the refresh timer stops, and the answer is true: the view ends the window.
    // Otherwise nothing changes and the answer is false: the view refuses the close.
    bool AnswerClose(bool closeAnyway);

    // The dialog's start, once, on the application's thread: writes the title to stderr; with the
    // driver, restores the previous context (RestorePreviousContext), resets the counters and
    // calls `launchClient`; in restricted mode resets the counters, marks relaying off, sets the
    // activity labels and logs "Server is running in restricted mode."; then starts the refresh
    // timer and gives the client and adapter fields their first texts.
    void OnInitDialog(bool driverInitialized, const std::function<void()>& launchClient);
    // The adapters of sides A and B remembered in the settings: reads the adapter list from the
    // driver (sDriverInfo), looks both texts up (nDriverA, nDriverB of the running configuration;
    // the same adapter twice leaves side B at -1), and when both are found applies the stored
    // settings, defines both sides and starts all flows, as the service operations do for a local
    // caller. A definition that reports false leaves its side at -1; any failure shows "An error
    // has occured when restoring the previous context." in a message box.
    void RestorePreviousContext();
    // Inactivates side A then side B through the service operation (local caller) when `flag`.
    void InactivateBothSides(bool flag);

    // The one-second refresh timer: its id (1) while it runs, else 0.
    void StartRefreshTimer();
    void StopRefreshTimer();
    int RefreshTimerId() const;
    // What the window's timer and the headless run call every second: OnTimer while the refresh
    // timer runs, else nothing.
    void TimerTick();

    // Ends the server without asking (the server's exit request): the timer stops, the window
    // closes (headless: the modal run ends) and the application's shutdown follows.
    void OnExitServer();
    bool ExitRequested() const;

    // Shows a message box (caption, text; an OK button): with an observer set, hands it to the
    // observer only (tests see what would be shown); else, while a window is attached, to the
    // window, which shows it on the UI thread (the caller never waits); else (headless, or the
    // window has not opened yet or has gone) writes it to stderr and the trace. Any thread.
    using MessageObserver = std::function<void(const StatusMessage&)>;
    void MessageBox(const std::string& caption, const std::string& text);
    void SetMessageObserver(MessageObserver observer);

    // The view on the UI thread.
    void AttachView(Poster poster);
    void DetachView();
    Updates TakeUpdates();

  private:
    void SetTextLocked(int id, const std::string& text) REQUIRES(mu_);
    void PostLocked() REQUIRES(mu_);

    mutable host::Mutex mu_;
    std::map<int, std::string> texts_ GUARDED_BY(mu_);
    std::set<int> changed_ GUARDED_BY(mu_);
    bool repaint_ GUARDED_BY(mu_) = false;
    bool close_ GUARDED_BY(mu_) = false;
    bool postPending_ GUARDED_BY(mu_) = false;
    bool detached_ GUARDED_BY(mu_) = false;       // the view has gone for good
    bool exit_ GUARDED_BY(mu_) = false;           // handed to the view once
    bool exitRequested_ GUARDED_BY(mu_) = false;  // stays set
    int blink_ GUARDED_BY(mu_) = 0;
    int timerId_ GUARDED_BY(mu_) = 0;  // m_nTimer
    Poster poster_ GUARDED_BY(mu_);
    std::vector<StatusMessage> messages_ GUARDED_BY(mu_);  // waiting for the window
    MessageObserver observer_ GUARDED_BY(mu_);             // called after mu_ is released
};

// The one dialog model of the program.
extern StatusDialogModel theStatusModel;
