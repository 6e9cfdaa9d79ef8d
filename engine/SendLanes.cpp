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
constexpr uint64_t kJoinSpinNs = 200000;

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
    Lane() : bytes(new uint8_t[FrameBatchRequestSize(kFrameBatchSize)]()) {}
    FrameBatchRequest* request() { return reinterpret_cast<FrameBatchRequest*>(bytes.get()); }
    std::unique_ptr<uint8_t[]> bytes;
    SendFunction send = nullptr;
    void* context = nullptr;
    std::thread thread;
    // The job number the working thread posted last, and the last one the lane finished; each
    // on a line of its own (written by different threads at every batch).
    alignas(64) std::atomic<uint32_t> posted{0};
    alignas(64) std::atomic<uint32_t> finished{0};
};

SendLanes::SendLanes(int lanes, const std::function<void()>& onStart)
    : ownBytes_(new uint8_t[FrameBatchRequestSize(kFrameBatchSize)]()),
      wanted_(std::clamp(lanes, 1, kMaxLanes)),
      onStart_(onStart) {}

void SendLanes::Start() {
    started_ = true;
    for (int i = 1; i < wanted_; ++i) {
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
    return std::clamp(cpus / 3, 1, kDefaultMaxLanes);
}

void SendLanes::Run(Lane* lane) {
    uint32_t seen = 0;
    for (;;) {
        uint32_t posted = lane->posted.load(std::memory_order_acquire);
        if (posted == seen) {
            const uint64_t until = host::MonotonicNs() + kLaneSpinNs;
            while (posted == seen && host::MonotonicNs() < until) {
                Pause();
                posted = lane->posted.load(std::memory_order_acquire);
            }
        }
        if (posted == seen) {
            lane->posted.wait(seen, std::memory_order_acquire);
            continue;
        }
        seen = posted;
        if (stop_.load(std::memory_order_acquire)) return;
        FrameBatchRequest* request = lane->request();
        lane->send(lane->context, request);
        lane->finished.store(seen, std::memory_order_release);
        lane->finished.notify_one();
    }
}

void SendLanes::Send(const FrameBatchRequest* request, SendFunction send, void* context) {
    if (!started_) Start();
    const uint32_t count = request->PacketCount;
    auto* own = reinterpret_cast<FrameBatchRequest*>(ownBytes_.get());
    const uint32_t lanes = static_cast<uint32_t>(lanes_.size()) + 1;
    FrameBatchRequest* shares[kMaxLanes] = {own};
    for (uint32_t i = 1; i < lanes; ++i) shares[i] = lanes_[i - 1]->request();
    for (uint32_t i = 0; i < lanes; ++i) shares[i]->PacketCount = 0;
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
    uint32_t jobs[kMaxLanes] = {};
    bool busy[kMaxLanes] = {};
    for (uint32_t i = 1; i < lanes; ++i) {
        if (shares[i]->PacketCount == 0) continue;
        Lane* lane = lanes_[i - 1].get();
        lane->send = send;
        lane->context = context;
        jobs[i] = lane->posted.load(std::memory_order_relaxed) + 1;
        busy[i] = true;
        lane->posted.store(jobs[i], std::memory_order_release);
        lane->posted.notify_one();
    }
    if (own->PacketCount != 0) send(context, own);
    for (uint32_t i = 1; i < lanes; ++i) {
        if (!busy[i]) continue;
        Lane* lane = lanes_[i - 1].get();
        uint32_t finished = lane->finished.load(std::memory_order_acquire);
        const uint64_t until = host::MonotonicNs() + kJoinSpinNs;
        while (finished != jobs[i] && host::MonotonicNs() < until) {
            Pause();
            finished = lane->finished.load(std::memory_order_acquire);
        }
        while (finished != jobs[i]) {
            lane->finished.wait(finished, std::memory_order_acquire);
            finished = lane->finished.load(std::memory_order_acquire);
        }
    }
}
