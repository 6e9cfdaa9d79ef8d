// Loopback: the in-memory back-end of the driver device, for tests.
//
// A test installs a Loopback before it builds a CNdisApi (or an EthernetBridge): every device
// opened while it is installed serves its requests from the loopback adapters instead of the
// packet sockets. The test plays both the wire and the host stack around each adapter:
//
//   wire --InjectFromWire--> adapter --(tunnel mode: flags 0x48)--> bridge queue --ReadFrameBatch
//                                    \--(flags 0)----------------> host stack  --TakeHostReceived
//   bridge --SendFrameBatch--> adapter --> wire --TakeSentToWire
//   host stack --InjectFromHost--> adapter --(flags 0 only)--> wire
//
// While an adapter is in tunnel mode the host stack neither gets the wire's frames nor sends on
// the wire (its frames are dropped and counted), as the packet back-end does with its tc filters.
// With flags 0 the bridge queue receives nothing and frames already queued stay until read or
// flushed. Leaving tunnel mode also takes back the promiscuous packet filter the bridge set, so an
// adapter released without its filter restored is not left promiscuous (the packet back-end drops
// its promiscuous membership likewise). A frame longer than 1514 bytes plus its VLAN tags from the
// wire is dropped and counted, never truncated. The bridge queue of each adapter holds at most
// kLoopbackQueueLimit frames; more are dropped and counted. The adapter's frame event
// (SetAdapterFrameEvent) is set whenever a frame is queued.
//
// Thread safety: every member function may be called from any thread at the same time, also
// while the bridge reads and sends; one mutex per Loopback guards all adapters (annotated: the
// compiler checks it). Frame events are set after that mutex is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/Mutex.h"
#include "host/driver/Backend.h"

namespace host::driver {

constexpr size_t kLoopbackQueueLimit = 65536;

using MacAddress = std::array<uint8_t, 6>;
using Frame = std::vector<uint8_t>;

// What a loopback adapter has counted since it was added.
struct LoopbackCounters {
    uint64_t queuedForBridge = 0;   // frames from the wire put on the bridge queue
    uint64_t readByBridge = 0;      // frames delivered by ReadFrameBatch
    uint64_t sentByBridge = 0;      // frames sent by SendFrameBatch
    uint64_t oversizeDropped = 0;   // frames from the wire over 1514 bytes plus their tags
    uint64_t queueFullDropped = 0;  // frames from the wire lost to a full bridge queue
    uint64_t hostSendBlocked = 0;   // host frames kept off the wire by tunnel mode
    uint64_t flushed = 0;           // frames dropped by FlushAdapterQueue
    uint64_t failedSends = 0;       // SendFrameBatch requests made to fail
    uint64_t fromWire = 0;          // frames the adapter received from the wire
};

class Loopback final : public Backend {
  public:
    // Makes a loopback and installs it: devices opened from now on use it. A device already open
    // keeps the back-end it was opened with. Installing replaces an earlier loopback. With
    // records64, those devices speak only the driver's 64-bit record forms (Protocol.h).
    static std::shared_ptr<Loopback> Install(bool records64 = false);
    // Whether the installed loopback's devices speak the 64-bit record forms.
    static bool InstalledSpeaks64();
    // Removes the installed loopback: devices opened from now on use the packet back-end.
    static void Uninstall();
    // The installed loopback, or null.
    static std::shared_ptr<Loopback> Installed();

    Loopback();
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    // Adds an adapter listed as "\DEVICE\" + name with this MAC; returns its handle (non-zero).
    // medium is the list's AdapterMedium (0 = 802.3, 16 = native 802.11); physicalMedium answers
    // OID_GEN_PHYSICAL_MEDIUM (9 = native 802.11). At most 32 adapters are listed.
    uint32_t AddAdapter(const std::string& name, const MacAddress& mac, uint32_t medium = 0,
                        uint32_t physicalMedium = 0, uint64_t linkSpeedBps = 1000000000ULL);
    // Removes an adapter: its handle becomes invalid for every request.
    void RemoveAdapter(uint32_t handle);

    // A frame arrives on the adapter from the wire, read with this receive stamp (ReceiveStamp:
    // monotonic, 100-ns units; 0: none, as by default). False for an unknown adapter.
    bool InjectFromWire(uint32_t handle, const uint8_t* frame, size_t length,
                        uint64_t receiveStamp = 0);
    bool InjectFromWire(uint32_t handle, const Frame& frame, uint64_t receiveStamp = 0) {
        return InjectFromWire(handle, frame.data(), frame.size(), receiveStamp);
    }
    // The host stack sends a frame out of the adapter. False for an unknown adapter.
    bool InjectFromHost(uint32_t handle, const uint8_t* frame, size_t length);

    // Takes (and clears) the frames that left the adapter onto the wire, in order.
    std::vector<Frame> TakeSentToWire(uint32_t handle);
    // Takes (and clears) the frames the host stack received on the adapter, in order.
    std::vector<Frame> TakeHostReceived(uint32_t handle);
    // While held, ReadFrameBatch on the adapter finds nothing (frames from the wire keep queuing,
    // as in a receive ring whose reader is kept off its core); releasing sets the frame event.
    void HoldReads(uint32_t handle, bool held);
    // Makes the next SendFrameBatch on the adapter fail (sending nothing).
    void FailNextSend(uint32_t handle);
    // Makes the adapter refuse every frame of this length it is asked to send (0: none), as the
    // kernel refuses a frame over the interface's MTU; the other frames of the batch still go.
    void RefuseSendLength(uint32_t handle, uint32_t length);

    // Answers the next queries of this OID on the adapter with these bytes (any length, to try
    // the caller's length rule) instead of the adapter's own value.
    void SetOidAnswer(uint32_t handle, uint32_t oid, const std::vector<uint8_t>& answer);
    // Makes every query of this OID on the adapter fail.
    void FailOidQueries(uint32_t handle, uint32_t oid);

    // What the bridge has set on the adapter.
    uint32_t Flags(uint32_t handle) const;
    uint32_t PacketFilter(uint32_t handle) const;
    // The event handle given by SetAdapterFrameEvent, 0 when none.
    uint32_t FrameEventHandle(uint32_t handle) const;
    // Frames waiting on the bridge queue.
    size_t QueuedFrames(uint32_t handle) const;
    LoopbackCounters Counters(uint32_t handle) const;
    // The threads (kernel thread ids) that have sent frames out of the adapter, in the order of
    // their first send.
    std::vector<int> SendingThreads(uint32_t handle) const;

    // The device side: the Device calls these; tests go through CNdisApi.
    bool GetAdapterList(BoundAdapterList* list) override;
    bool SetFlags(uint32_t adapter, uint32_t flags) override;
    bool Flush(uint32_t adapter) override;
    bool SetFrameEvent(uint32_t adapter, uint32_t eventHandle) override;
    bool QueryOid(uint32_t adapter, uint32_t oid, uint8_t* data, uint32_t length,
                  uint32_t* answered) override;
    bool SetOid(uint32_t adapter, uint32_t oid, const uint8_t* data, uint32_t length) override;
    bool Read(uint32_t adapter, FrameBuffer* const* buffers, uint32_t count,
              uint32_t* done) override;
    bool Send(uint32_t adapter, FrameBuffer* const* buffers, uint32_t count,
              uint32_t* sent) override;
    bool LinkSpeed(const char* name, uint64_t* bitsPerSecond) override;
    bool GetFlags(uint32_t adapter, uint32_t* flags) override;
    bool ReadAdapterValue(uint32_t adapter, uint32_t* value) override;
    // Frames from the wire lost to a full bridge queue.
    bool ReadDropCount(uint32_t adapter, uint64_t* dropped) override;

  private:
    struct Adapter;
    Adapter* Find(uint32_t handle) REQUIRES(lock_);
    const Adapter* Find(uint32_t handle) const REQUIRES(lock_);
    // Empties one of the adapter's frame lists and returns what it held (nothing for an unknown
    // handle).
    std::vector<Frame> Take(uint32_t handle, std::vector<Frame> Adapter::*list) EXCLUDES(lock_);
    // What `get` reads of the adapter under the lock, or `absent` for an unknown handle.
    template <class T, class Get>
    T ReadAdapter(uint32_t handle, T absent, Get get) const EXCLUDES(lock_);

    // The adapters are reached only through Find, under lock_.
    mutable host::Mutex lock_;
    std::vector<std::unique_ptr<Adapter>> adapters_ GUARDED_BY(lock_);  // in the order added
    uint32_t nextHandle_ GUARDED_BY(lock_) = 0x10;
};

}  // namespace host::driver
