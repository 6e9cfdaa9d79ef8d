// CHeadlessDialog: the status dialog's modal run when there is no window to show.
//
// DoModal waits until SIGINT, SIGTERM or SIGHUP arrives (the window's close on this platform) or
// until EndDialog is called ("ns-DisconnectFromServer" with bStartBoth, through the service's close
// request, or the server's exit request). While it runs the dialog stands for the window: it is
// pModalDialog, so that what the server does while its window exists still happens; only drawing
// is skipped. Given a tick, DoModal calls it every second on its own thread, as the window's
// one-second timer would.
//
// Thread safety: EndDialog may be called from any thread, before, during or after DoModal (a
// request that comes before DoModal ends it at once). DoModal runs on the application's thread.
// REQUIRES: SIGINT, SIGTERM and SIGHUP are blocked in every thread of the process (the program
// blocks them before it starts any thread), so that only DoModal receives them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "host/Event.h"

class CHeadlessDialog {
  public:
    CHeadlessDialog();
    CHeadlessDialog(const CHeadlessDialog&) = delete;
    CHeadlessDialog& operator=(const CHeadlessDialog&) = delete;

    // Runs until a close: returns the signal that ended it, or 0 for EndDialog. `tick`, when
    // given, is called once a second (1000 ms apart on the monotonic clock, late ticks not made
    // up) until the close.
    int DoModal(const std::function<void()>& tick = {});
    // Ends DoModal.
    void EndDialog();
    // Makes an ended dialog wait again: DoModal then runs until the next signal or EndDialog (the
    // window's run waits for the next stop request after one the window refused).
    void Rearm();

  private:
    // Manual-reset: set by EndDialog, reset by Rearm.
    const std::shared_ptr<host::Event> close_;
};

// The dialog from its construction at start-up until DoModal returns, then null. Written by the
// application's thread; read by any thread (the service's close request, the watchdog) to learn
// whether the dialog still runs.
extern std::atomic<CHeadlessDialog*> pModalDialog;
