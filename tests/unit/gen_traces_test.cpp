// The table builders' trace lines: the one-in-N, percentage and duration lines appear with their
// numbers, and the per-frame lines only while the packet-level bit is on as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/LawTables.h"
#include "platform/Trace.h"

namespace {

sLawList Law(int nLaw) {
    sLawList l{};
    std::strcpy(l.Identification, "law");
    l.sParam.nLaw = nLaw;
    return l;
}

// Runs `build` with the trace mask `mask` going to a file of its own; returns what it traced.
template <class BUILD>
std::string Traced(uint32_t mask, BUILD build) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("gen_traces_" + std::to_string(getpid()) + ".txt");
    std::filesystem::remove(path);
    const uint32_t saved = nTraceLevel.load();
    EXPECT_TRUE(OpenTraceFile(path.c_str()));
    nTraceLevel.store(mask | TRACE_TO_FILE);
    build();
    nTraceLevel.store(saved);
    CloseTraceFile();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path);
    return text.str();
}

bool Has(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

TEST(GeneratorTraces, OneOutOfNTellsWhichTableLosesAndWhichDoesNot) {
    sLawList law = Law(LAW_ONE_OUT_OF_N);
    law.sParam.u.tPercent.d = 50000;
    auto table = std::make_unique<LOSTTABLE>();
    sServerPercent state{};
    const std::string text = Traced(TRACE_FLOW | TRACE_INFO | TRACE_GENERAL, [&] {
        for (int k = 0; k < 3; ++k) BuildLostTable(law, 2, 1, &state, table.get(), k % 2);
    });
    // Frame 49999 is in the third table (40960..61439), at 9039.
    EXPECT_TRUE(Has(text, "1/N 50000.0 table 0 buf 0 NO LOST")) << text;
    EXPECT_TRUE(Has(text, "1/N 50000.0 table 1 buf 1 NO LOST")) << text;
    EXPECT_TRUE(Has(text, "New 1/N 50000.0 table 0 buf 2 #pkt 9039")) << text;
    EXPECT_EQ(state.nCurBuffer, 3u);

    // Below a table's size each hit has a line, and only with the packet-level bit.
    law.sParam.u.tPercent.d = 10000;
    sServerPercent small{};
    EXPECT_FALSE(Has(Traced(TRACE_INFO, [&] { BuildLostTable(law, 2, 1, &small, table.get()); }),
                     "Old 1/N"));
    small = sServerPercent{};
    const std::string hits =
        Traced(TRACE_INFO | TRACE_PACKET, [&] { BuildLostTable(law, 2, 1, &small, table.get()); });
    EXPECT_TRUE(Has(hits, "Old 1/N 10000.0 table 0 buf 0 #pkt 9999")) << hits;
    EXPECT_TRUE(Has(hits, "Old 1/N 10000.0 table 0 buf 0 #pkt 19999")) << hits;
}

TEST(GeneratorTraces, PercentageAndDurationLinesCarryTheirNumbers) {
    auto table = std::make_unique<LOSTTABLE>();
    sLawList percent = Law(LAW_PERCENTAGE);
    percent.sParam.u.tPercent.d = 2.5;
    sServerPercent state{};
    std::string text =
        Traced(TRACE_FLOW, [&] { BuildLostTable(percent, 4, 0, &state, table.get()); });
    EXPECT_TRUE(Has(text, "- Index 0 CurRange 0 nRange 0")) << text;
    EXPECT_TRUE(Has(text, "- Percent Ctxt 4 Interface 0 - New 25 values")) << text;
    EXPECT_TRUE(Has(text, "FillPercent range 1000 - Nb Values 25.000000")) << text;
    EXPECT_FALSE(Has(text, "loosing Pkts"));
    state = sServerPercent{};
    text = Traced(TRACE_FLOW | TRACE_PACKET,
                  [&] { BuildLostTable(percent, 4, 0, &state, table.get()); });
    EXPECT_TRUE(Has(text, "--  Index 0 -> loosing Pkts #")) << text;

    // More positions than a state holds: told, and fitted.
    percent.sParam.u.tPercent.d = 12.34;
    state = sServerPercent{};
    text = Traced(TRACE_GENERAL, [&] { FillPercent(percent.sParam, &state); });
    EXPECT_TRUE(Has(text, "FillPercent range 10000 - Nb Values 1234.000000 > MAX 100")) << text;

    sLawList items = Law(LAW_PERCENTAGE_DURATION);
    items.sParam.u.tPercentDuration.nNumberOfItems = 2;
    sPercentD* tab = items.sParam.u.tPercentDuration.LossAndDurationTab;
    tab[0].nPercent = 5;
    tab[0].nDuration = 100;
    tab[1].nPercent = 50;
    tab[1].nDuration = 200;
    state = sServerPercent{};
    text = Traced(TRACE_FLOW, [&] { BuildLostTable(items, 4, 0, &state, table.get()); });
    EXPECT_TRUE(Has(text, "   Item 0 Range 100 -> 5 values")) << text;
    EXPECT_TRUE(Has(text, "   Item 1 Range 100 -> 50 values")) << text;

    sLawList jitter = Law(LAW_JITTER_DURATION);
    jitter.sParam.u.tPercentDuration.nNumberOfItems = 3;
    auto delay = std::make_unique<DELAYTABLE>();
    text = Traced(TRACE_FLOW, [&] { BuildDelayTable(jitter, 4, 1, delay.get()); });
    EXPECT_TRUE(Has(text, "Jitter + duration 3 values Ctxt 4 Interface 1")) << text;
}

}  // namespace
