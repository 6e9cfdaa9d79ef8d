#include "engine/SendLanes.h"

#include <algorithm>
#include <system_error>

#include "engine/NetworkAdapter.h"
#include "host/Clock.h"

namespace {

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// FNV-1a over the bytes, folded into the running hash.
uint32_t Mix(uint32_t hash, const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

constexpr uint32_t kHashSeed = 2166136261u;

bool CarriesPorts(uint8_t protocol) {
    return protocol == 6 || protocol == 17 || protocol == 132 || protocol == 136;
}

// The lane's spin before it sleeps, and the caller's before it waits for a lane (ns): batches of
// a bulk transfer follow each other closer than a sleep and a wake-up take.
constexpr uint64_t kLaneSpinNs = 30000;
constexpr uint64_t kJoinSpinNs = 50000;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

uint32_t ConnectionHash(const uint8_t* frame, uint32_t length) {
    constexpr uint32_t kEthernet = 14;
    if (length < kEthernet) return 0;
    uint32_t offset = 12;
    uint16_t type = Be16(frame + offset);
    while ((type == 0x8100 || type == 0x88A8) && offset + 6 <= length) {
        offset += 4;
        type = Be16(frame + offset);
    }
    offset += 2;  // the network header
    uint32_t hash = kHashSeed;
    if (type == 0x0800 && offset + 20 <= length) {
        const uint8_t* ip = frame + offset;
        const uint32_t headerLength = (ip[0] & 0x0F) * 4u;
        const uint8_t protocol = ip[9];
        hash = Mix(hash, ip + 12, 8);
        hash = Mix(hash, &protocol, 1);
        const bool fragment = (Be16(ip + 6) & 0x3FFF) != 0;
        if (!fragment && CarriesPorts(protocol) && headerLength >= 20 &&
            offset + headerLength + 4 <= length) {
            hash = Mix(hash, ip + headerLength, 4);
        }
        return hash;
    }
    if (type == 0x86DD && offset + 40 <= length) {
        const uint8_t* ip = frame + offset;
        const uint8_t next = ip[6];
        hash = Mix(hash, ip + 8, 32);
        hash = Mix(hash, &next, 1);
        if (CarriesPorts(next) && offset + 44 <= length) hash = Mix(hash, ip + 40, 4);
        return hash;
    }
    return Mix(hash, frame, 12);
}

struct SendLanes::Lane {
    Lane() {
        for (auto& slot : slots) {
            slot.bytes.reset(new uint8_t[FrameBatchRequestSize(kFrameBatchSize)]());
        }
    }
    // One job: a share of a batch, where it leaves and how.
    struct Slot {
        FrameBatchRequest* request() { return reinterpret_cast<FrameBatchRequest*>(bytes.get()); }
        std::unique_ptr<uint8_t[]> bytes;
        SendFunction send = nullptr;
        SendTarget target{};
    };
    Slot slots[kSlots];
    std::thread thread;
    // Jobs posted and jobs sent, counted from 0 (job j takes slot j % kSlots); each on a line of
    // its own: the owner writes one, the lane the other, at every batch.
    alignas(64) std::atomic<uint32_t> posted{0};
    alignas(64) std::atomic<uint32_t> finished{0};
};

namespace {

// a has reached b (counters that wrap).
bool Reached(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) >= 0;
}

}  // namespace

SendLanes::SendLanes(int lanes, const std::function<void()>& onStart)
    : wanted_(std::clamp(lanes, 1, kMaxLanes)), onStart_(onStart) {}

void SendLanes::Start() {
    started_ = true;
    for (int i = 0; i < wanted_; ++i) {
        auto lane = std::make_unique<Lane>();
        Lane* raw = lane.get();
        try {
            lane->thread = std::thread([this, raw] {
                if (onStart_) onStart_();
                Run(raw);
            });
        } catch (const std::system_error&) {
            break;
        }
        lanes_.push_back(std::move(lane));
    }
}

SendLanes::~SendLanes() {
    WaitAll();
    stop_.store(true, std::memory_order_release);
    for (auto& lane : lanes_) {
        lane->posted.fetch_add(1, std::memory_order_release);
        lane->posted.notify_one();
    }
    for (auto& lane : lanes_) {
        if (lane->thread.joinable()) lane->thread.join();
    }
}

int SendLanes::SizedFromCpus(int cpus) {
    return std::clamp(cpus / 4, 1, kDefaultMaxLanes);
}

void SendLanes::Run(Lane* lane) {
    uint32_t done = 0;
    for (;;) {
        uint32_t posted = lane->posted.load(std::memory_order_acquire);
        if (posted == done) {
            const uint64_t until = host::MonotonicNs() + kLaneSpinNs;
            while (posted == done && host::MonotonicNs() < until) {
                Pause();
                posted = lane->posted.load(std::memory_order_acquire);
            }
        }
        if (posted == done) {
            lane->posted.wait(done, std::memory_order_acquire);
            continue;
        }
        if (stop_.load(std::memory_order_acquire)) return;
        // Every job posted so far, in order.
        while (done != posted) {
            Lane::Slot& slot = lane->slots[done % kSlots];
            slot.send(slot.target, slot.request());
            ++done;
            lane->finished.store(done, std::memory_order_release);
            lane->finished.notify_one();
        }
    }
}

void SendLanes::WaitFor(Lane* lane, uint32_t job) {
    uint32_t finished = lane->finished.load(std::memory_order_acquire);
    if (Reached(finished, job)) return;
    const uint64_t until = host::MonotonicNs() + kJoinSpinNs;
    while (!Reached(finished, job) && host::MonotonicNs() < until) {
        Pause();
        finished = lane->finished.load(std::memory_order_acquire);
    }
    while (!Reached(finished, job)) {
        lane->finished.wait(finished, std::memory_order_acquire);
        finished = lane->finished.load(std::memory_order_acquire);
    }
}

void SendLanes::Post(const FrameBatchRequest* request, SendFunction send, const SendTarget& target,
                     int set) {
    if (!started_) Start();
    const uint32_t count = request->PacketCount;
    const uint32_t lanes = static_cast<uint32_t>(lanes_.size());
    if (lanes == 0) {
        // No lane could start: sent here, as without lanes.
        uint8_t* bytes = new uint8_t[FrameBatchRequestSize(count == 0 ? 1 : count)]();
        auto* copy = reinterpret_cast<FrameBatchRequest*>(bytes);
        copy->PacketCount = count;
        for (uint32_t i = 0; i < count; ++i) copy->Buffers[i] = request->Buffers[i];
        send(target, copy);
        delete[] bytes;
        return;
    }
    FrameBatchRequest* shares[kMaxLanes] = {};
    for (uint32_t i = 0; i < lanes; ++i) {
        Lane* lane = lanes_[i].get();
        const uint32_t job = lane->posted.load(std::memory_order_relaxed);
        // The lane's slots are all taken: wait for its oldest job.
        WaitFor(lane, job - kSlots + 1);
        shares[i] = lane->slots[job % kSlots].request();
        shares[i]->PacketCount = 0;
    }
    // The request is a packed record: its buffer addresses are read one by one.
    for (uint32_t i = 0; i < count; ++i) {
        FrameBuffer* buffer = request->Buffers[i];
        const uint32_t lane =
            lanes == 1 ? 0 : ConnectionHash(buffer->Frame, buffer->Length) % lanes;
        FrameBatchRequest* share = shares[lane];
        const uint32_t at = share->PacketCount;
        share->Buffers[at] = buffer;
        share->PacketCount = at + 1;
    }
    for (uint32_t i = 0; i < lanes; ++i) {
        if (shares[i]->PacketCount == 0) continue;
        Lane* lane = lanes_[i].get();
        const uint32_t job = lane->posted.load(std::memory_order_relaxed);
        Lane::Slot& slot = lane->slots[job % kSlots];
        slot.send = send;
        slot.target = target;
        lane->posted.store(job + 1, std::memory_order_release);
        lane->posted.notify_one();
        setJobs_[set & 1][i] = job + 1;
        busy_ = true;
    }
}

void SendLanes::WaitSet(int set) {
    for (size_t i = 0; i < lanes_.size(); ++i) WaitFor(lanes_[i].get(), setJobs_[set & 1][i]);
}

void SendLanes::WaitAll() {
    if (!busy_) return;
    for (auto& lane : lanes_) WaitFor(lane.get(), lane->posted.load(std::memory_order_relaxed));
    busy_ = false;
}
