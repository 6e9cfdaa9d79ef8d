// Send queue under a pure delay: frames of 64 bytes queued at 1,000,000 per second with a delay of
// 500 ms (so about 500,000 wait at once), for a few seconds, in Internet and Ethernet mode.
//
// A producer thread plays the receiving side's working thread (QueueForSending, the same
// insertion and copy, paced on the monotonic clock); a consumer thread plays the sending side's
// send phase (takes what is due in batches of 2048 and releases it). Reported per mode: frames
// queued and refused (the queue is full when it refuses), the most frames and frame bytes waiting
// at once, the memory the queue mapped at its peak and after it drained, the resident size, the
// producer's cost per frame and how late the consumer took frames (taken - due).
//
// Usage: queue_delay_tool [seconds of production, default 3]
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/DelayedPacketQueue.h"
#include "engine/EngineModel.h"
#include "engine/NetworkAdapter.h"
#include "host/Clock.h"

namespace {

long RssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void Run(bool internet, double seconds) {
    constexpr uint64_t kRate = 1000000;
    constexpr uint64_t kDelay = 5000000;  // 500 ms in 100-ns units
    constexpr uint32_t kLength = 64;
    bModeInternet.store(internet ? 1 : 0);
    DelayedPacketQueue queue;
    const long rssBefore = RssKb();
    std::atomic<bool> producing{true};
    std::atomic<uint64_t> queued{0}, refused{0};
    std::atomic<size_t> peakFrames{0}, peakBytes{0}, peakMapped{0};
    uint64_t producerNs = 0;

    std::thread consumer([&] {
        std::vector<DelayedPacket*> taken(kFrameBatchSize);
        uint64_t maxLate = 0, sumLate = 0, count = 0;
        while (producing.load() || queue.Size() != 0) {
            uint64_t due = 0;
            if (!queue.HeadDue(&due) || due > host::Monotonic100ns()) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            const uint64_t now = host::Monotonic100ns();
            size_t n = queue.TakeDue(now, taken.data(), taken.size());
            for (size_t i = 0; i < n; ++i) {
                uint64_t late = now - taken[i]->Due();
                maxLate = std::max(maxLate, late);
                sumLate += late;
            }
            count += n;
            queue.Release(taken.data(), n);
        }
        printf("  taken %llu, late: mean %.1f us, max %.1f us\n",
               static_cast<unsigned long long>(count),
               count ? sumLate / 10.0 / static_cast<double>(count) : 0.0, maxLate / 10.0);
    });

    FrameBuffer buffer{};
    buffer.DeviceFlags = kFrameFromNetwork;
    buffer.Length = kLength;
    const uint64_t total = static_cast<uint64_t>(seconds * kRate);
    const uint64_t start = host::MonotonicNs();
    uint64_t busy = 0;
    for (uint64_t i = 0; i < total; ++i) {
        const uint64_t at = start + i * (1000000000 / kRate);
        while (host::MonotonicNs() < at) {
        }
        const uint64_t before = host::MonotonicNs();
        WakeNeeds needs;
        if (QueueForSending(queue, &buffer, kLength, kDelay, 0, &needs)) {
            ++queued;
        } else {
            ++refused;
        }
        busy += host::MonotonicNs() - before;
        if ((i & 4095) == 0) {
            peakFrames = std::max(peakFrames.load(), queue.Size());
            peakBytes = std::max(peakBytes.load(), queue.FrameBytes());
            peakMapped = std::max(peakMapped.load(), queue.MappedBytes());
        }
    }
    producerNs = busy;
    const long rssPeak = RssKb();
    producing = false;
    consumer.join();
    printf(
        "  %s mode: queued %llu, refused %llu in %.1f s; peak %zu frames, %zu KiB of frames, "
        "%zu MiB mapped; after draining %zu MiB mapped; RSS %ld kB before, %ld kB at the "
        "peak, %ld kB after; producer %.0f ns per frame\n",
        internet ? "Internet" : "Ethernet", static_cast<unsigned long long>(queued.load()),
        static_cast<unsigned long long>(refused.load()), seconds, peakFrames.load(),
        peakBytes.load() >> 10, peakMapped.load() >> 20, queue.MappedBytes() >> 20, rssBefore,
        rssPeak, RssKb(), static_cast<double>(producerNs) / static_cast<double>(total));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    printf(
        "1,000,000 frames/s of 64 bytes, 500 ms delay, %.1f s; frame byte cap %zu MiB, "
        "memory cap %zu MiB\n",
        seconds, DelayedPacketQueue::kDefaultFrameByteCap >> 20,
        DelayedPacketQueue::DefaultMemoryCap() >> 20);
    Run(true, seconds);
    Run(false, seconds);
    return 0;
}
