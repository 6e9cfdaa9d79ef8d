// Per-frame cost of the loss, delay and content decisions on installed tables.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/LawTables.h"

namespace {

constexpr int kFlow = 4;
constexpr int kSide = 0;
constexpr uint64_t kMs = 10000;

// Decisions are measured without trace lines.
const bool kQuiet = [] {
    nTraceLevel = 0;
    return true;
}();

std::unique_ptr<DATAINTERFACE> MakeSide() {
    auto di = std::make_unique<DATAINTERFACE>();
    di->nInterface = kSide;
    return di;
}

// Reinstalls the table whenever the decision used it up, outside the timed region.
template <class TABLE, class INSTALL>
void KeepInstalled(benchmark::State& state, TABLE*& current, const TABLE& table, INSTALL install) {
    if (current == nullptr) {
        state.PauseTiming();
        install(table);
        state.ResumeTiming();
    }
}

void BM_LossStandard(benchmark::State& state) {
    auto di = MakeSide();
    auto table = std::make_unique<LOSTTABLE>();
    sLawList law{};
    law.sParam.nLaw = LAW_PERCENTAGE;
    law.sParam.u.tPercent.d = 5;
    sServerPercent percent{};
    BuildLostTable(law, kFlow, kSide, &percent, table.get());
    InstallLostTable(*table);
    int dup = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(S_GetLostStatusAt(di.get(), kFlow, &dup, 0));
        KeepInstalled(state, di->asLostState[kFlow].pLostTable, *table,
                      [](const LOSTTABLE& t) { InstallLostTable(t); });
    }
}
BENCHMARK(BM_LossStandard);

void BM_LossDuration(benchmark::State& state) {
    auto di = MakeSide();
    auto table = std::make_unique<LOSTTABLE>();
    table->nContext = kFlow;
    table->nInterface = kSide;
    table->nMode = LOST_DURATION;
    table->nNumberOfItems = 2;
    table->aItem[0] = LOSTITEM{100, 100, 2, {3, 50}, 0};
    table->aItem[1] = LOSTITEM{100, 8, 1, {1}, 0};
    InstallLostTable(*table);
    int dup = 0;
    uint64_t now = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(S_GetLostStatusAt(di.get(), kFlow, &dup, now));
        now += 1000;  // 10 000 frames per second
    }
}
BENCHMARK(BM_LossDuration);

void RunDelay(benchmark::State& state, DELAYTABLE& table, uint64_t spacing) {
    auto di = MakeSide();
    InstallDelayTable(table);
    uint64_t now = 1000000 * kMs;
    uint64_t delay = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(S_GetDelay(di.get(), 1514, now, kFlow, &delay));
        now += spacing;
        KeepInstalled(state, di->asDelayState[kFlow].pDelayTable, table, [](const DELAYTABLE& t) {
            DELAYTABLE& copy = const_cast<DELAYTABLE&>(t);
            InstallDelayTable(copy);
        });
    }
}

void BM_DelayValues(benchmark::State& state) {
    auto table = std::make_unique<DELAYTABLE>();
    sLawList law{};
    law.sParam.nLaw = LAW_CONSTANT;
    law.sParam.u.tFixe.dRetardFixe = 20;
    BuildDelayTable(law, kFlow, kSide, table.get());
    RunDelay(state, *table, 1000);
}
BENCHMARK(BM_DelayValues);

void BM_DelayRouter(benchmark::State& state) {
    auto table = std::make_unique<DELAYTABLE>();
    sLawList law{};
    law.sParam.nLaw = LAW_ROUTER_CONSTANT;
    law.sParam.u.tThroughput.unThroughput = 100000;
    law.sParam.u.tThroughput.unConstantDelay = 5;
    law.sParam.u.tThroughput.unMaxMemory = 256;
    BuildDelayTable(law, kFlow, kSide, table.get());
    RunDelay(state, *table, 1200);  // about the link's rate: the buffer fills and drains
}
BENCHMARK(BM_DelayRouter);

void BM_DelayJitter(benchmark::State& state) {
    auto table = std::make_unique<DELAYTABLE>();
    sLawList law{};
    law.sParam.nLaw = LAW_JITTER_DURATION;
    law.sParam.u.tPercentDuration.nNumberOfItems = 1;
    law.sParam.u.tPercentDuration.LossAndDurationTab[0].nPercent = 20;
    law.sParam.u.tPercentDuration.LossAndDurationTab[0].nDuration = 2000000000;
    BuildDelayTable(law, kFlow, kSide, table.get());
    RunDelay(state, *table, 1000);
}
BENCHMARK(BM_DelayJitter);

// Content change of a 1514-byte UDP/IPv4 frame; range(0) bytes of the payload changed, with
// the IPv4 and UDP checksums recomputed.
void BM_ContentChange(benchmark::State& state) {
    auto di = MakeSide();
    auto table = std::make_unique<PACKETCONTENTTABLE>();
    sPacketImpairment imp{};
    imp.nOffsetStart = 42;
    imp.nNumberOfBytes = static_cast<int>(state.range(0));
    imp.nImpairmentMode = INVERT_BITS;
    imp.bRecalculateCRC = 1;
    table->nContext = kFlow;
    table->nInterface = kSide;
    table->sImpairment = imp;
    table->nCount = kLawTableValues;
    for (int32_t& v : table->anValue) v = 1;
    InstallPacketContentTable(*table);
    std::vector<uint8_t> frame(1514, 0x5A);
    frame[12] = 0x08;
    frame[13] = 0x00;
    frame[14] = 0x45;
    frame[16] = (1500 >> 8);
    frame[17] = 1500 & 0xFF;
    frame[20] = frame[21] = 0;
    frame[23] = 17;
    frame[38] = (1480 >> 8);
    frame[39] = 1480 & 0xFF;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            S_ChangePacketContent(di.get(), 1514, kFlow, frame.data(), nullptr));
        KeepInstalled(state, di->asPacketContentState[kFlow].pContentTable, *table,
                      [](const PACKETCONTENTTABLE& t) { InstallPacketContentTable(t); });
    }
}
BENCHMARK(BM_ContentChange)->Arg(0)->Arg(1)->Arg(16)->Arg(700);

void BM_Checksum1500(benchmark::State& state) {
    std::vector<uint8_t> data(1500, 0xA5);
    for (auto _ : state) benchmark::DoNotOptimize(ComputeChecksum(data.data(), 1500));
}
BENCHMARK(BM_Checksum1500);

}  // namespace
