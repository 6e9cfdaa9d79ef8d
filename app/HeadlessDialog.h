// CHeadlessDialog: the status dialog's modal run when there is no window to show.
//
// DoModal waits until SIGINT or SIGTERM arrives (the window's close on this platform) or until
// EndDialog is called ("ns-DisconnectFromServer" with bStartBoth, through the service's close
// request). While it runs the dialog stands for the window: it is pModalDialog, so that what the
// server does while its window exists still happens; only drawing is skipped.
//
// Thread safety: EndDialog may be called from any thread, before, during or after DoModal (a
// request that comes before DoModal ends it at once). DoModal runs on the application's thread.
// REQUIRES: SIGINT and SIGTERM are blocked in every thread of the process (the program blocks
// them before it starts any thread), so that only DoModal receives them.
#pragma once

#include <atomic>
#include <memory>

#include "host/Event.h"

class CHeadlessDialog {
  public:
    // `restricted`: the bridge did not start (the run says so in the log list).
    explicit CHeadlessDialog(bool restricted);
    CHeadlessDialog(const CHeadlessDialog&) = delete;
    CHeadlessDialog& operator=(const CHeadlessDialog&) = delete;

    // Runs until a close: returns the signal that ended it, or 0 for EndDialog.
    int DoModal();
    // Ends DoModal.
    void EndDialog();

  private:
    const bool restricted_;
    // Manual-reset: set by EndDialog, never reset.
    const std::shared_ptr<host::Event> close_;
};

// The dialog from its construction at start-up until DoModal returns, then null. Written by the
// application's thread; read by any thread (the service's close request, the watchdog) to learn
// whether the dialog still runs.
extern std::atomic<CHeadlessDialog*> pModalDialog;
