// Loss decisions fed by the running generator threads: how fast frames may use tables up, how
// often the generators fall behind (a table replayed) and how many frames ever meet no table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/DataInterface.h"
#include "engine/GlobalContext.h"
#include "engine/LawTables.h"
#include "engine/LawThreads.h"

namespace {

constexpr int kFlow = 6;
constexpr int kSide = 0;

const bool kQuiet = [] {
    nTraceLevel = 0;
    return true;
}();

void BM_LossDecisionsFromGenerators(benchmark::State& state) {
    const double percent = static_cast<double>(state.range(0));
    abFlowActive[kFlow].store(true);
    abInterfaceDefined[kSide].store(true);
    anInterfaceActive[kSide].store(1);
    StopLostTable(kFlow, kSide);
    sGlobalContext.Update([&](sContext& c) {
        sLawList& law = c.sLawListPerte[1];
        std::strcpy(law.Identification, "bench");
        law.sParam.nLawType = LAW_CATEGORY_LOSS;
        law.sParam.nLaw = LAW_PERCENTAGE;
        law.sParam.u.tPercent.d = percent;
        c.anLawPerte[kFlow][kSide] = 1;
        return true;
    });
    StartLawThreads();
    RequestLawTables(kFlow, kSide, LAW_KIND_LOSS);
    auto di = std::make_unique<DATAINTERFACE>();
    di->nInterface = kSide;
    int duplicates = 0;
    while (S_GetLostStatusAt(di.get(), kFlow, &duplicates, 0) == LOST_STATUS_NO_VALUE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t installed = LawTablesInstalled();
    const uint64_t replayed = LawTablesReplayed();
    uint64_t lost = 0, none = 0, frames = 0;
    for (auto _ : state) {
        const eLostStatus s = S_GetLostStatusAt(di.get(), kFlow, &duplicates, 0);
        lost += s == LOST_STATUS_LOST;
        none += s == LOST_STATUS_NO_VALUE;
        ++frames;
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["loss%"] = frames ? 100.0 * lost / frames : 0;
    state.counters["unjudged"] = static_cast<double>(none);
    state.counters["tables"] = static_cast<double>(LawTablesInstalled() - installed);
    state.counters["replayed"] = static_cast<double>(LawTablesReplayed() - replayed);
    StopLawThreads();
    abFlowActive[kFlow].store(false);
    sGlobalContext.Reset();
}
BENCHMARK(BM_LossDecisionsFromGenerators)->Arg(10)->Arg(50)->MinTime(1.0);

void BM_BuildPercentTable(benchmark::State& state) {
    sLawList law{};
    law.sParam.nLaw = LAW_PERCENTAGE;
    law.sParam.u.tPercent.d = 10;
    sServerPercent percent{};
    auto table = std::make_unique<LOSTTABLE>();
    for (auto _ : state) {
        BuildLostTable(law, kFlow, kSide, &percent, table.get());
        benchmark::DoNotOptimize(table->anValue[0]);
    }
    state.counters["frames/s covered"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kLawTableValues, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildPercentTable);

}  // namespace
