// DialogServiceEvents: the application's one service event sink (service/ServiceEvents.h). What
// the service reports reaches the status dialog's model (theStatusModel), the operator's log list
// and the application object while the status dialog runs.
//
// The dialog runs from the start of its modal run, drawn or headless, to its end: the start-up
// marks both (SetDialogRunning). While it does not run, every function answers as the defaults of
// ServiceEventSink do: a timed line is a plain log line, the window does not exist, nothing else
// happens. RegisterDialogServiceEvents() is the one registration (the start-up calls it once,
// before the service starts); the sink stays registered for the life of the process.
//
// Thread safety: every function may be called from any thread. Each call runs whole under the
// sink's mutex (its state is annotated: the compiler checks it), which SetDialogRunning takes too:
// once SetDialogRunning(false) returns, no call is reaching the dialog and none will. Nothing
// reached under the mutex waits, so a connection thread is held at most for another thread's short
// call: the model records the change and queues at most one post to the UI thread
// (StatusDialogModel.h), and the window itself is never touched from here. The window reads the
// model on its UI thread only, and detaches from it (DetachView, under the model's lock) before it
// is destroyed: a call made while the window goes, or after, changes the model's texts and posts
// nothing. The CPU meter is sampled under the same mutex, one sample at a time.
#pragma once

#include <memory>

#include "host/Mutex.h"
#include "service/ServiceEvents.h"

class CCpuUsage;

class DialogServiceEvents : public ServiceEventSink {
  public:
    DialogServiceEvents();
    ~DialogServiceEvents() override;
    DialogServiceEvents(const DialogServiceEvents&) = delete;
    DialogServiceEvents& operator=(const DialogServiceEvents&) = delete;

    // The status dialog's run starts (a new CPU meter is made, so that its first sample primes
    // it) or ends (the meter goes). Not called from inside one of the functions below.
    void SetDialogRunning(bool running) EXCLUDES(mutex_);

    void OnTimedLogLine(const char* text) override;
    void OnClientField(const char* text) override;
    void OnCloseRequested() override;
    bool StatusWindowExists() override;
    void OnResetCounters() override;
    void OnRefreshParameters() override;
    void OnActivityChanged() override;
    void OnRefreshStatistics() override;
    void OnShowCounts(const char* desequencedA, const char* desequencedB, const char* fragmentedA,
                      const char* fragmentedB) override;
    void OnRepaint() override;
    int SampleCpuLoad() override;

  private:
    host::Mutex mutex_;  // held for each whole call and by SetDialogRunning
    bool running_ GUARDED_BY(mutex_) = false;
    std::unique_ptr<CCpuUsage> meter_ GUARDED_BY(mutex_);  // exists while running_
};

// The process's sink.
DialogServiceEvents& TheDialogServiceEvents();
// Registers TheDialogServiceEvents() as the service's event sink (idempotent).
void RegisterDialogServiceEvents();
