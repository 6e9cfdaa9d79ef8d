#include "service/ServiceEvents.h"

#include <atomic>

#include "engine/EngineEvents.h"

namespace {

// Published with release once; read with acquire on every call.
std::atomic<ServiceEventSink*> registeredSink{nullptr};

}  // namespace

void ServiceEventSink::OnTimedLogLine(const char* text) {
    AddLogLine(text);
}

void ServiceEventSink::OnClientField(const char*) {}

void ServiceEventSink::OnCloseRequested() {}

bool ServiceEventSink::StatusWindowExists() {
    return false;
}

void ServiceEventSink::OnResetCounters() {}

void ServiceEventSink::OnRefreshParameters() {}

void ServiceEventSink::OnActivityChanged() {}

void ServiceEventSink::OnRefreshStatistics() {}

void ServiceEventSink::OnShowCounts(const char*, const char*, const char*, const char*) {}

void ServiceEventSink::OnRepaint() {}

int ServiceEventSink::SampleCpuLoad() {
    return -1;
}

void SetServiceEventSink(ServiceEventSink* sink) {
    registeredSink.store(sink, std::memory_order_release);
}

ServiceEventSink& TheServiceEventSink() {
    static ServiceEventSink defaults;
    ServiceEventSink* sink = registeredSink.load(std::memory_order_acquire);
    return sink != nullptr ? *sink : defaults;
}
