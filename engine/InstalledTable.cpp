#include "engine/InstalledTable.h"

#include "engine/EngineEvents.h"
#include "engine/LawThreads.h"

namespace {

std::atomic<uint64_t> gRequestCount{0};

}  // namespace

void RequestFreshTable(eLawKind kind, int flow, int side) {
    gRequestCount.fetch_add(1, std::memory_order_relaxed);
    NoteTableUsedUp(kind, flow, side);
    LawTableUsedUp(kind, flow, side);
}

uint64_t TableRequestCount() {
    return gRequestCount.load(std::memory_order_relaxed);
}
