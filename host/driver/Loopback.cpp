#include "host/driver/Loopback.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "host/Event.h"
#include "host/Mutex.h"

namespace host::driver {

namespace {

host::Mutex installedLock;
bool installedSpeaks64 GUARDED_BY(installedLock) = false;
std::shared_ptr<Loopback>& InstalledSlot() REQUIRES(installedLock) {
    static auto* slot = new std::shared_ptr<Loopback>();
    return *slot;
}

}  // namespace

struct Loopback::Adapter {
    uint32_t handle = 0;
    std::string name;
    MacAddress mac{};
    uint32_t medium = 0;
    uint32_t physicalMedium = 0;
    uint64_t linkSpeed = 0;
    uint32_t flags = 0;
    uint32_t packetFilter = kDefaultPacketFilter;
    uint32_t eventHandle = 0;
    bool failNextSend = false;
    bool readsHeld = false;
    uint32_t refusedLength = 0;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> oidAnswers;
    std::vector<uint32_t> failedOids;
    std::deque<Frame> bridgeQueue;
    std::deque<uint64_t> bridgeStamps;  // the receive stamp of each frame of bridgeQueue
    std::vector<Frame> toWire;
    std::vector<Frame> toHost;
    LoopbackCounters counters;
    std::vector<int> senders;  // threads that sent out of the adapter

    bool Tunnel() const { return flags != 0; }
};

std::shared_ptr<Loopback> Loopback::Install(bool records64) {
    auto loopback = std::make_shared<Loopback>();
    host::MutexLock lock(installedLock);
    InstalledSlot() = loopback;
    installedSpeaks64 = records64;
    return loopback;
}

void Loopback::Uninstall() {
    host::MutexLock lock(installedLock);
    InstalledSlot().reset();
    installedSpeaks64 = false;
}

bool Loopback::InstalledSpeaks64() {
    host::MutexLock lock(installedLock);
    return installedSpeaks64;
}

std::shared_ptr<Loopback> Loopback::Installed() {
    host::MutexLock lock(installedLock);
    return InstalledSlot();
}

Loopback::Loopback() = default;
Loopback::~Loopback() = default;

Loopback::Adapter* Loopback::Find(uint32_t handle) {
    for (auto& adapter : adapters_)
        if (adapter->handle == handle) return adapter.get();
    return nullptr;
}

const Loopback::Adapter* Loopback::Find(uint32_t handle) const {
    for (auto& adapter : adapters_)
        if (adapter->handle == handle) return adapter.get();
    return nullptr;
}

uint32_t Loopback::AddAdapter(const std::string& name, const MacAddress& mac, uint32_t medium,
                              uint32_t physicalMedium, uint64_t linkSpeedBps) {
    auto adapter = std::make_unique<Adapter>();
    adapter->name = name;
    adapter->mac = mac;
    adapter->medium = medium;
    adapter->physicalMedium = physicalMedium;
    adapter->linkSpeed = linkSpeedBps;
    host::MutexLock lock(lock_);
    adapter->handle = nextHandle_++;
    uint32_t handle = adapter->handle;
    adapters_.push_back(std::move(adapter));
    return handle;
}

void Loopback::RemoveAdapter(uint32_t handle) {
    host::MutexLock lock(lock_);
    std::erase_if(adapters_, [handle](const auto& adapter) { return adapter->handle == handle; });
}

bool Loopback::InjectFromWire(uint32_t handle, const uint8_t* frame, size_t length,
                              uint64_t receiveStamp) {
    uint32_t eventHandle = 0;
    {
        host::MutexLock lock(lock_);
        Adapter* adapter = Find(handle);
        if (adapter == nullptr) return false;
        ++adapter->counters.fromWire;
        if (!adapter->Tunnel()) {
            adapter->toHost.emplace_back(frame, frame + length);
            return true;
        }
        if (length > kMaxTaggedFrameLength || !FrameFits(frame, static_cast<uint32_t>(length))) {
            ++adapter->counters.oversizeDropped;
            return true;
        }
        if (adapter->bridgeQueue.size() >= kLoopbackQueueLimit) {
            ++adapter->counters.queueFullDropped;
            return true;
        }
        adapter->bridgeQueue.emplace_back(frame, frame + length);
        adapter->bridgeStamps.push_back(receiveStamp);
        ++adapter->counters.queuedForBridge;
        eventHandle = adapter->eventHandle;
    }
    if (eventHandle != 0)
        if (auto event = Event::FromHandle(eventHandle)) event->Set();
    return true;
}

bool Loopback::InjectFromHost(uint32_t handle, const uint8_t* frame, size_t length) {
    host::MutexLock lock(lock_);
    Adapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    if (adapter->Tunnel())
        ++adapter->counters.hostSendBlocked;
    else
        adapter->toWire.emplace_back(frame, frame + length);
    return true;
}

std::vector<Frame> Loopback::Take(uint32_t handle, std::vector<Frame> Adapter::*list) {
    host::MutexLock lock(lock_);
    Adapter* adapter = Find(handle);
    std::vector<Frame> frames;
    if (adapter != nullptr) frames.swap(adapter->*list);
    return frames;
}

std::vector<Frame> Loopback::TakeSentToWire(uint32_t handle) {
    return Take(handle, &Adapter::toWire);
}

std::vector<Frame> Loopback::TakeHostReceived(uint32_t handle) {
    return Take(handle, &Adapter::toHost);
}

void Loopback::RefuseSendLength(uint32_t handle, uint32_t length) {
    host::MutexLock lock(lock_);
    if (Adapter* adapter = Find(handle)) adapter->refusedLength = length;
}

void Loopback::FailNextSend(uint32_t handle) {
    host::MutexLock lock(lock_);
    if (Adapter* adapter = Find(handle)) adapter->failNextSend = true;
}

void Loopback::SetOidAnswer(uint32_t handle, uint32_t oid, const std::vector<uint8_t>& answer) {
    host::MutexLock lock(lock_);
    Adapter* adapter = Find(handle);
    if (adapter == nullptr) return;
    std::erase_if(adapter->oidAnswers, [oid](const auto& entry) { return entry.first == oid; });
    adapter->oidAnswers.emplace_back(oid, answer);
}

void Loopback::FailOidQueries(uint32_t handle, uint32_t oid) {
    host::MutexLock lock(lock_);
    if (Adapter* adapter = Find(handle)) adapter->failedOids.push_back(oid);
}

template <class T, class Get>
T Loopback::ReadAdapter(uint32_t handle, T absent, Get get) const {
    host::MutexLock lock(lock_);
    const Adapter* adapter = Find(handle);
    return adapter != nullptr ? get(*adapter) : absent;
}

uint32_t Loopback::Flags(uint32_t handle) const {
    return ReadAdapter(handle, 0u, [](const Adapter& a) { return a.flags; });
}

uint32_t Loopback::PacketFilter(uint32_t handle) const {
    return ReadAdapter(handle, 0u, [](const Adapter& a) { return a.packetFilter; });
}

uint32_t Loopback::FrameEventHandle(uint32_t handle) const {
    return ReadAdapter(handle, 0u, [](const Adapter& a) { return a.eventHandle; });
}

size_t Loopback::QueuedFrames(uint32_t handle) const {
    return ReadAdapter(handle, size_t{0}, [](const Adapter& a) { return a.bridgeQueue.size(); });
}

LoopbackCounters Loopback::Counters(uint32_t handle) const {
    return ReadAdapter(handle, LoopbackCounters{}, [](const Adapter& a) { return a.counters; });
}

void Loopback::HoldReads(uint32_t handle, bool held) {
    uint32_t eventHandle = 0;
    {
        host::MutexLock lock(lock_);
        Adapter* adapter = Find(handle);
        if (adapter == nullptr) return;
        adapter->readsHeld = held;
        if (!held) eventHandle = adapter->eventHandle;
    }
    if (eventHandle != 0)
        if (auto event = Event::FromHandle(eventHandle)) event->Set();
}

std::vector<int> Loopback::SendingThreads(uint32_t handle) const {
    return ReadAdapter(handle, std::vector<int>{}, [](const Adapter& a) { return a.senders; });
}

bool Loopback::GetAdapterList(BoundAdapterList* list) {
    host::MutexLock lock(lock_);
    memset(list, 0, sizeof *list);
    uint32_t n = 0;
    for (const auto& adapter : adapters_) {
        if (n == kMaxAdapters) break;
        std::string internal = kDevicePrefix + adapter->name;
        size_t copied = std::min(internal.size(), size_t{kAdapterNameSize - 1});
        memcpy(list->AdapterName[n], internal.data(), copied);
        list->AdapterHandle[n] = adapter->handle;
        list->AdapterMedium[n] = adapter->medium;
        memcpy(list->CurrentAddress[n], adapter->mac.data(), kMacLength);
        ++n;
    }
    list->AdapterCount = n;
    return true;
}

bool Loopback::SetFlags(uint32_t handle, uint32_t flags) {
    host::MutexLock lock(lock_);
    Adapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    if (adapter->Tunnel() && flags == 0) adapter->packetFilter &= ~NDIS_PACKET_TYPE_PROMISCUOUS;
    adapter->flags = flags;
    return true;
}

bool Loopback::Flush(uint32_t handle) {
    host::MutexLock lock(lock_);
    Adapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    adapter->counters.flushed += adapter->bridgeQueue.size();
    adapter->bridgeQueue.clear();
    adapter->bridgeStamps.clear();
    return true;
}

bool Loopback::SetFrameEvent(uint32_t handle, uint32_t eventHandle) {
    if (eventHandle != 0 && Event::FromHandle(eventHandle) == nullptr) return false;
    bool pending;
    {
        host::MutexLock lock(lock_);
        Adapter* adapter = Find(handle);
        if (adapter == nullptr) return false;
        adapter->eventHandle = eventHandle;
        pending = !adapter->bridgeQueue.empty();
    }
    // Frames queued before the event was given must still wake the reader.
    if (pending && eventHandle != 0)
        if (auto event = Event::FromHandle(eventHandle)) event->Set();
    return true;
}

bool Loopback::QueryOid(uint32_t handle, uint32_t oid, uint8_t* data, uint32_t length,
                        uint32_t* answered) {
    host::MutexLock lock(lock_);
    Adapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    if (std::find(adapter->failedOids.begin(), adapter->failedOids.end(), oid) !=
        adapter->failedOids.end())
        return false;
    for (const auto& [answerOid, answer] : adapter->oidAnswers) {
        if (answerOid != oid) continue;
        *answered = static_cast<uint32_t>(answer.size());
        if (answer.size() > length) return false;
        if (!answer.empty()) memcpy(data, answer.data(), answer.size());
        return true;
    }
    uint32_t value;
    switch (oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            value = adapter->packetFilter;
            break;
        case OID_GEN_PHYSICAL_MEDIUM:
            value = adapter->physicalMedium;
            break;
        default:
            return false;
    }
    return AnswerOid(value, data, length, answered);
}

bool Loopback::SetOid(uint32_t handle, uint32_t oid, const uint8_t* data, uint32_t length) {
    host::MutexLock lock(lock_);
    Adapter* adapter = Find(handle);
    if (adapter == nullptr || oid != OID_GEN_CURRENT_PACKET_FILTER || length != sizeof(uint32_t))
        return false;
    memcpy(&adapter->packetFilter, data, sizeof(uint32_t));
    return true;
}

bool Loopback::Read(uint32_t handle, FrameBuffer* const* buffers, uint32_t count, uint32_t* done) {
    host::MutexLock lock(lock_);
    Adapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    if (adapter->readsHeld) {
        *done = 0;
        return false;
    }
    uint32_t n = 0;
    while (n < count && !adapter->bridgeQueue.empty()) {
        const Frame& frame = adapter->bridgeQueue.front();
        FrameBuffer* buffer = buffers[n];
        buffer->DeviceFlags = kFrameFromNetwork;
        buffer->Length = static_cast<uint32_t>(frame.size());
        buffer->DriverWord1 = 0;
        SetReceiveStamp(buffer, adapter->bridgeStamps.front());
        if (!frame.empty()) memcpy(buffer->Frame, frame.data(), frame.size());
        adapter->bridgeQueue.pop_front();
        adapter->bridgeStamps.pop_front();
        ++n;
    }
    adapter->counters.readByBridge += n;
    *done = n;
    return n > 0;
}

bool Loopback::Send(uint32_t handle, FrameBuffer* const* buffers, uint32_t count, uint32_t* sent) {
    *sent = 0;
    host::MutexLock lock(lock_);
    Adapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    if (adapter->failNextSend) {
        adapter->failNextSend = false;
        ++adapter->counters.failedSends;
        for (uint32_t i = 0; i < count; ++i) buffers[i]->DriverWord1 = kFrameSendRefused;
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        FrameBuffer* buffer = buffers[i];
        if (adapter->refusedLength != 0 && buffer->Length == adapter->refusedLength) {
            buffer->DriverWord1 = kFrameSendRefused;
            ++adapter->counters.failedSends;
            continue;
        }
        buffer->DriverWord1 = 0;
        adapter->toWire.emplace_back(buffer->Frame, buffer->Frame + buffer->Length);
        ++*sent;
    }
    const int thread = static_cast<int>(gettid());
    if (*sent != 0 && std::find(adapter->senders.begin(), adapter->senders.end(), thread) ==
                          adapter->senders.end()) {
        adapter->senders.push_back(thread);
    }
    adapter->counters.sentByBridge += *sent;
    return *sent == count;
}

bool Loopback::LinkSpeed(const char* name, uint64_t* bitsPerSecond) {
    const char* wanted = InterfaceName(name);
    host::MutexLock lock(lock_);
    for (const auto& adapter : adapters_) {
        if (adapter->name == wanted) {
            if (adapter->linkSpeed == 0) return false;
            *bitsPerSecond = adapter->linkSpeed;
            return true;
        }
    }
    return false;
}

bool Loopback::GetFlags(uint32_t handle, uint32_t* flags) {
    host::MutexLock lock(lock_);
    const Adapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    *flags = adapter->flags;
    return true;
}

bool Loopback::ReadAdapterValue(uint32_t handle, uint32_t* value) {
    host::MutexLock lock(lock_);
    const Adapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    *value = static_cast<uint32_t>(adapter->counters.fromWire);
    return true;
}

bool Loopback::ReadDropCount(uint32_t handle, uint64_t* dropped) {
    host::MutexLock lock(lock_);
    const Adapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    *dropped = adapter->counters.queueFullDropped + adapter->counters.oversizeDropped;
    return true;
}

}  // namespace host::driver
