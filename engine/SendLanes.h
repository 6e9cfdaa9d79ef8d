// SendLanes: the sender threads that send a working thread's large straight batches for it.
//
// A working thread's straight send (the frames of one read due at once, sent from the read
// buffers) costs much of its time under a bulk load: the copy of each frame into the kernel and,
// on a virtual link, the receiver's own work, run inside the send. The decisions stay on the
// working thread; only the send moves: Post splits a batch by connection (ConnectionHash) over the
// lanes and returns at once, each lane sends its jobs in the order they were posted, and the
// working thread reads and decides the next batch meanwhile, into its other buffer set. All frames
// of one connection go through one lane, in the order they were posted, so a connection's frames
// leave in the order they came; frames of different connections may leave in another order.
// The owner waits (WaitSet) before it reads into a buffer set again, and (WaitAll) before anything
// else may leave by the same side (its queue) or the side stops.
//
// Thread safety: an instance belongs to one working thread, which alone calls Post, WaitSet,
// WaitAll and destroys it. A job's slot (request, send function, target) is written by that
// thread while the lane no longer reads it (the job kSlots before it is finished) and published
// by the lane's job count (posted, release; the lane reads it with acquire); the lane writes the
// request's answer fields and each frame's DriverWord1 and publishes the job finished (finished,
// release), which the owner reads with acquire before it reuses the slot or the frames' buffers.
// stop_ is set by the destructor only, after WaitAll, before it wakes and joins every lane. The
// send function is called on several threads at once, each with its own request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/NdisApi.h"

// A hash of the connection a frame belongs to: over the IP addresses, the protocol and, for TCP,
// UDP, SCTP and UDP-Lite, the ports (an IPv4 fragment, an IPv6 frame with an extension header:
// the addresses and the next protocol only), behind any number of VLAN tags; over the MAC
// addresses for every other frame. Reads only the `length` bytes it is given.
uint32_t ConnectionHash(const uint8_t* frame, uint32_t length);

class SendLanes {
  public:
    // Where a share leaves: handed to the send function as it was posted.
    struct SendTarget {
        void* context;
        uint32_t adapter;
        int side;
    };
    // Sends one share's PacketCount frames and answers its fields, as CNdisApi::SendFrameBatch
    // does; called on the lane's thread, with the request of one of the lane's slots.
    using SendFunction = void (*)(const SendTarget& target, FrameBatchRequest* share);
    // `lanes` sender threads wanted (1 to kMaxLanes), started by the first Post (a side whose
    // traffic never comes in large batches runs none), each running `onStart` first (the
    // adapter threads' scheduling policy). A thread that cannot start leaves fewer lanes; with
    // none, Post sends on the caller's thread.
    SendLanes(int lanes, const std::function<void()>& onStart);
    // Waits until every posted frame is sent, then stops and joins the lanes' threads.
    ~SendLanes();
    SendLanes(const SendLanes&) = delete;
    SendLanes& operator=(const SendLanes&) = delete;

    static constexpr int kMaxLanes = 8;
    // Jobs a lane holds at most; Post waits for a lane's oldest job when all are taken.
    static constexpr uint32_t kSlots = 4;
    // The lanes wanted; fewer may run when a thread could not start.
    int Count() const { return wanted_; }
    // The lanes' threads running (0 before the first Post).
    int Running() const { return static_cast<int>(lanes_.size()); }
    // Splits the request's PacketCount frames by ConnectionHash over the lanes, each share a job
    // queued behind the lane's earlier ones, and returns without waiting for them. `set` (0 or 1)
    // names the buffers they are in, for WaitSet. The request itself may be reused at once; the
    // frames' buffers only after WaitSet(set) or WaitAll.
    void Post(const FrameBatchRequest* request, SendFunction send, const SendTarget& target,
              int set);
    // Returns once every frame posted from buffer set `set` has been sent.
    void WaitSet(int set);
    // Returns once every posted frame has been sent.
    void WaitAll();
    // Frames were posted since the last WaitAll (some may still be in a lane).
    bool Busy() const { return busy_; }

    // The sender threads sized from the machine's CPUs: one per four CPUs, at least 1, at most
    // kDefaultMaxLanes.
    static int SizedFromCpus(int cpus);
    static constexpr int kDefaultMaxLanes = 2;

  private:
    struct Lane;
    void Start();
    void Run(Lane* lane);
    static void WaitFor(Lane* lane, uint32_t job);
    std::vector<std::unique_ptr<Lane>> lanes_;
    const int wanted_;
    const std::function<void()> onStart_;
    bool started_ = false;  // Start ran (the owner's thread only)
    bool busy_ = false;     // posted since the last WaitAll (the owner's thread only)
    // Per buffer set, per lane: the job count the lane must reach for the set to be free.
    uint32_t setJobs_[2][kMaxLanes] = {};
    std::atomic<bool> stop_{false};
};
