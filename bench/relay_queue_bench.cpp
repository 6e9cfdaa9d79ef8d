// Cost of one frame through a send queue (allocate, copy, insert, take, release) with `depth`
// frames already waiting at a constant delay, in both modes: flat in the depth when insertion at a
// constant delay does not walk the queue. The jitter case gives each frame a delay in
// [delay, 2 x delay), so that Internet-mode insertions walk back over the frames they overtake.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/DelayedPacketQueue.h"

namespace {

void QueueCycle(benchmark::State& state, bool internet, bool jitter) {
    const size_t depth = static_cast<size_t>(state.range(0));
    const size_t length = static_cast<size_t>(state.range(1));
    DelayedPacketQueue queue;
    FrameBuffer buffer{};
    buffer.DeviceFlags = kFrameFromNetwork;
    buffer.Length = static_cast<uint32_t>(length);
    constexpr uint64_t kDelay = 100000;  // 10 ms
    std::mt19937 random(1);
    uint64_t now = 1;
    auto push = [&] {
        DelayedPacket* record = queue.Allocate(buffer.Length);
        InitDelayedPacket(record, buffer.Length, 0, &buffer, 0);
        record->llArrivalMono = now;
        record->llDelay = jitter ? kDelay + random() % kDelay : kDelay;
        queue.Insert(record, internet);
        ++now;
    };
    for (size_t i = 0; i < depth; ++i) push();
    DelayedPacket* taken[1];
    for (auto _ : state) {
        push();
        // Take the head whatever its due time: the depth stays constant.
        size_t n = queue.TakeDue(UINT64_MAX, taken, 1);
        queue.Release(taken, n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InternetConstantDelay(benchmark::State& state) {
    QueueCycle(state, true, false);
}
void BM_EthernetConstantDelay(benchmark::State& state) {
    QueueCycle(state, false, false);
}
void BM_InternetJitter(benchmark::State& state) {
    QueueCycle(state, true, true);
}

BENCHMARK(BM_InternetConstantDelay)->ArgsProduct({{10, 1000, 40000}, {64, 1514}});
BENCHMARK(BM_EthernetConstantDelay)->ArgsProduct({{10, 1000, 40000}, {64, 1514}});
BENCHMARK(BM_InternetJitter)->ArgsProduct({{10, 1000}, {64}});

}  // namespace
