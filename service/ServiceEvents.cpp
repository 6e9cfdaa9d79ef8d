#include "service/ServiceEvents.h"

#include <atomic>

#include "engine/EngineEvents.h"

namespace {

std::atomic<void (*)(const char*)> timedLogLine{nullptr};
std::atomic<void (*)(const char*)> clientField{nullptr};
std::atomic<void (*)()> closeRequested{nullptr};
std::atomic<void (*)()> resetCounters{nullptr};
std::atomic<void (*)()> refreshParameters{nullptr};
std::atomic<void (*)()> activityChanged{nullptr};

}  // namespace

void SetServiceEvents(const ServiceEvents& events) {
    timedLogLine.store(events.timedLogLine);
    clientField.store(events.clientField);
    closeRequested.store(events.closeRequested);
    resetCounters.store(events.resetCounters);
    refreshParameters.store(events.refreshParameters);
    activityChanged.store(events.activityChanged);
}

void ServiceTimedLogLine(const char* text) {
    if (auto sink = timedLogLine.load()) {
        sink(text);
    } else {
        AddLogLine(text);
    }
}

void ServiceClientField(const char* text) {
    if (auto sink = clientField.load()) sink(text);
}

void ServiceCloseRequested() {
    if (auto sink = closeRequested.load()) sink();
}

void ServiceResetCounters() {
    if (auto sink = resetCounters.load()) sink();
}

void ServiceRefreshParameters() {
    if (auto sink = refreshParameters.load()) sink();
}

void ServiceActivityChanged() {
    if (auto sink = activityChanged.load()) sink();
}
