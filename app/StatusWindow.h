// The status dialog's window: a thin view over StatusDialogModel, built when the toolkit is
// present (the program then links it); without the toolkit the functions below only report that
// no window can be shown.
//
// Thread safety: RunStatusWindow runs on the application's thread (which becomes the UI thread for
// its duration) and must not run twice at once. StatusWindowShown may be read from any thread.
#pragma once

#include <functional>

class StatusDialogModel;

// Whether this build has a window at all.
bool StatusWindowBuilt();
// Opens the display: false, with nothing shown, when the toolkit is absent or cannot open it (the
// caller then runs headless). Once open it stays open until RunStatusWindow closes it; a display
// that could not be opened is not tried again.
bool OpenStatusDisplay();
// Asks a yes/no question in a box of its own on the display, before the window exists (the
// restricted-mode question at start-up), opening the display when it is not open yet. False,
// with nothing shown, when there is no toolkit or the display cannot be opened; otherwise true
// with the answer in *yes (a box closed without an answer is No).
bool AskOnStatusDisplay(const char* caption, const char* text, bool* yes);
// After OpenStatusDisplay succeeded: builds the window, attaches the model to it, calls
// `initDialog` (the dialog's start, on the UI thread), runs the window modally until it closes
// (the user's close, the model's close or exit request), then closes the display. The model is
// detached for good when the window closes.
void RunStatusWindow(StatusDialogModel& model, const std::function<void()>& initDialog);
// The window is shown and its timer runs (set on the UI thread, cleared when it closes).
bool StatusWindowShown();
