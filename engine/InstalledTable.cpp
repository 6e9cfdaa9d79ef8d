#include "engine/InstalledTable.h"

namespace {

// Written once by the generator start-up (or a test), read by adapter threads: atomic.
std::atomic<TableRequestHandler> gRequestHandler{nullptr};
std::atomic<uint64_t> gRequestCount{0};

}  // namespace

void SetTableRequestHandler(TableRequestHandler handler) {
    gRequestHandler.store(handler, std::memory_order_release);
}

void RequestFreshTable(eLawKind kind, int flow, int side) {
    gRequestCount.fetch_add(1, std::memory_order_relaxed);
    TableRequestHandler handler = gRequestHandler.load(std::memory_order_acquire);
    if (handler != nullptr) handler(kind, flow, side);
}

uint64_t TableRequestCount() {
    return gRequestCount.load(std::memory_order_relaxed);
}
