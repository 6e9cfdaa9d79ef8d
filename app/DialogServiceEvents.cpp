#include "app/DialogServiceEvents.h"

#include "app/PellixServer.h"
#include "app/StatusDialogModel.h"
#include "engine/EngineEvents.h"
#include "host/Mutex.h"
#include "platform/CpuUsage.h"

DialogServiceEvents::DialogServiceEvents() = default;

DialogServiceEvents::~DialogServiceEvents() = default;

void DialogServiceEvents::SetDialogRunning(bool running) {
    host::MutexLock hold(mutex_);
    running_ = running;
    if (running) {
        meter_ = std::make_unique<CCpuUsage>();
    } else {
        meter_.reset();
    }
}

void DialogServiceEvents::OnTimedLogLine(const char* text) {
    host::MutexLock hold(mutex_);
    if (running_) {
        AddTimedLogLine(text);
    } else {
        ServiceEventSink::OnTimedLogLine(text);
    }
}

void DialogServiceEvents::OnClientField(const char* text) {
    host::MutexLock hold(mutex_);
    if (running_) theStatusModel.SetText(IDC_CLIENT, text);
}

void DialogServiceEvents::OnCloseRequested() {
    host::MutexLock hold(mutex_);
    if (running_) OnServiceCloseRequested();
}

bool DialogServiceEvents::StatusWindowExists() {
    host::MutexLock hold(mutex_);
    return running_;
}

void DialogServiceEvents::OnResetCounters() {
    host::MutexLock hold(mutex_);
    if (running_) theStatusModel.OnResetCounters();
}

void DialogServiceEvents::OnRefreshParameters() {
    host::MutexLock hold(mutex_);
    if (running_) theStatusModel.RefreshParameters();
}

void DialogServiceEvents::OnActivityChanged() {
    host::MutexLock hold(mutex_);
    if (running_) theStatusModel.RefreshActivity();
}

void DialogServiceEvents::OnRefreshStatistics() {
    host::MutexLock hold(mutex_);
    if (running_) theStatusModel.RefreshStatistics();
}

void DialogServiceEvents::OnShowCounts(const char* desequencedA, const char* desequencedB,
                                       const char* fragmentedA, const char* fragmentedB) {
    host::MutexLock hold(mutex_);
    if (!running_) return;
    theStatusModel.SetText(IDC_SIDE_A_DESEQUENCED, desequencedA);
    theStatusModel.SetText(IDC_SIDE_B_DESEQUENCED, desequencedB);
    theStatusModel.SetText(IDC_SIDE_A_FRAGMENTED, fragmentedA);
    theStatusModel.SetText(IDC_SIDE_B_FRAGMENTED, fragmentedB);
}

void DialogServiceEvents::OnRepaint() {
    host::MutexLock hold(mutex_);
    if (running_) theStatusModel.Repaint();
}

int DialogServiceEvents::SampleCpuLoad() {
    host::MutexLock hold(mutex_);
    return running_ && meter_ ? meter_->SampleTotalLoad() : -1;
}

DialogServiceEvents& TheDialogServiceEvents() {
    static DialogServiceEvents sink;
    return sink;
}

void RegisterDialogServiceEvents() {
    SetServiceEventSink(&TheDialogServiceEvents());
}
