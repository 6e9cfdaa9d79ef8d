// Cost of the flow traces on the frame road: a frame of a flow without traces, and a frame of a
// traced flow (capture slot, text line) while the writer thread writes to a file, from one and
// from two adapter threads. Also the cost of loading a 100000-value file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "engine/FlowTrace.h"
#include "engine/LawValueFiles.h"
#include "host/Mutex.h"
#include "platform/Trace.h"

namespace {

std::string gDir;

void EnterScratchDirectory() {
    if (!gDir.empty()) return;
    char pattern[] = "/tmp/pellix-traces-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    gDir = pattern;
    if (chdir(gDir.c_str()) != 0) abort();
    nTraceLevel.store(0);
}

void TraceOneFrame(int flow, const std::vector<uint8_t>& frame) {
    int slot, index;
    TEXTLINE record;
    ReserveTraceSlots(flow, &slot, &index, &record);
    record.bAtoB = 1;
    record.nDelayMs = 10;
    if (slot >= 0) {
        AddEtherealPacketToSave(flow, slot, frame.data(), static_cast<uint32_t>(frame.size()),
                                &record.ts_sec, &record.ts_usec);
    }
    if (index >= 0) AddStatisticsAndComplete(flow, index, record, false);
}

void BM_UntracedFlow(benchmark::State& state) {
    std::vector<uint8_t> frame(64, 0xAB);
    for (auto _ : state) TraceOneFrame(9, frame);
}
BENCHMARK(BM_UntracedFlow);

// Frames lost to a full ring are counted and reported: the road never waits for the disk.
void BM_TracedFlow(benchmark::State& state) {
    EnterScratchDirectory();
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0xAB);
    if (state.thread_index() == 0) {
        OpenFlowTraces(10, "bench");
    }
    for (auto _ : state) TraceOneFrame(10, frame);
    if (state.thread_index() == 0) {
        uint32_t overflows;
        CopyCaptureCounters(10, nullptr, &overflows);
        state.counters["ring_full"] = overflows;
        CloseFlowTraces(10);
        unlink("bench.pcap");
        unlink("bench.txt");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracedFlow)->Arg(64)->Arg(1514)->Threads(1)->Threads(2)->UseRealTime();

// Frames offered at a fixed rate (first argument, frames/s) and size (second, bytes) for a traced
// flow: the writer's limit is the rate above which lost_share (capture records not written) or
// text_lost_share (text lines) leaves 0. 175,000 full-size frames/s is 2.1 Gbit/s (gbit_s: the
// offered rate in Gbit/s of frame bytes). The writer serves both rings in turn: past its limit
// both files lose records, the text trace no more than the capture.
void BM_TracedFlowPaced(benchmark::State& state) {
    EnterScratchDirectory();
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(1)), 0xCD);
    OpenFlowTraces(11, "paced");
    const auto period = std::chrono::nanoseconds(1000000000LL / state.range(0));
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        while (std::chrono::steady_clock::now() < next) {
        }
        next += period;
        TraceOneFrame(11, frame);
    }
    uint32_t overflows;
    CopyCaptureCounters(11, nullptr, &overflows);
    state.counters["lost_share"] = static_cast<double>(overflows) / state.iterations();
    state.counters["text_lost_share"] =
        static_cast<double>(TextLinesNotWritten(11)) / state.iterations();
    state.counters["gbit_s"] = static_cast<double>(state.range(0)) * state.range(1) * 8 / 1e9;
    CloseFlowTraces(11);
    unlink("paced.pcap");
    unlink("paced.txt");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracedFlowPaced)
    ->Args({50000, 200})
    ->Args({200000, 200})
    ->Args({300000, 200})
    ->Args({500000, 200})
    ->Args({1000000, 200})
    ->Args({175000, 1514})
    ->Args({250000, 1514})
    ->Args({350000, 1514})
    ->Args({500000, 1514})
    ->Args({700000, 1514})
    ->Args({1000000, 1514})
    ->Iterations(400000);

// The writer's own speed, apart from how often it gets a CPU: both rings filled while the writer
// is kept off the files, then drained (timed) into the files. frames_per_s and gbit_s (of frame
// bytes) are the rate the writer keeps up with while it runs; the paced runs above show what
// the scheduling of a loaded machine takes from it.
void BM_WriterDrain(benchmark::State& state) {
    EnterScratchDirectory();
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0xEF);
    constexpr int kFrames = kCaptureRingSize - 1;
    OpenFlowTraces(12, "drain");
    for (auto _ : state) {
        state.PauseTiming();
        {
            host::MutexLock hold(asFlowTrace[12].mtxFile);
            for (int i = 0; i < kFrames; ++i) TraceOneFrame(12, frame);
        }
        state.ResumeTiming();
        FlushFlowTraces();
    }
    CloseFlowTraces(12);
    unlink("drain.pcap");
    unlink("drain.txt");
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
    state.counters["gbit_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 8 *
                               static_cast<double>(state.range(0)) / 1e9,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterDrain)->Arg(200)->Arg(1514)->Iterations(10)->UseRealTime();

void BM_LoadValueFile(benchmark::State& state) {
    EnterScratchDirectory();
    SetLawFileDirectory(gDir.c_str());
    std::string path = gDir + "/values.txt";
    {
        std::ofstream out(path);
        for (int i = 0; i < kMaxFileValues; ++i) out << (i % 5000) << (i % 10 == 9 ? "\n" : ", ");
    }
    for (auto _ : state) {
        if (!LoadDelayLawFile(0, 0, path.c_str(), 0)) state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(state.iterations() * kMaxFileValues);
}
BENCHMARK(BM_LoadValueFile)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_FormatTextLine(benchmark::State& state) {
    TEXTLINE record{};
    record.nPcapNumber = 12345;
    record.bAtoB = 1;
    record.nDuplicated = -1;
    record.nDelayMs = 25;
    record.nFirstByte = -1;
    record.nKind = -1;
    GetTimeStamp(&record.ts_sec, &record.ts_usec);
    char line[kTextLineSize];
    for (auto _ : state) benchmark::DoNotOptimize(FormatTextLine(line, sizeof(line), record));
}
BENCHMARK(BM_FormatTextLine);

}  // namespace
