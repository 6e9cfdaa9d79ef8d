// SendLanes: the sending threads that help one working thread send a large batch of frames.
//
// A working thread's straight send (the frames of one read due at once, sent from the read
// buffers) costs most of its time under a bulk load: the copy of each frame into the kernel and,
// on a virtual link, the receiver's own work, run inside the send. The decisions stay on the
// working thread; only the send is spread: the batch is split by connection (ConnectionHash) over
// the lanes, the calling thread sends lane 0's share itself while each other lane's thread sends
// its own, and Send returns only once every lane has sent (a join per batch: the read buffers are
// free again, nothing is left in a lane, and whatever the caller sends next leaves after the
// batch). All frames of one connection go through one lane, in the order of the batch, so a
// connection's frames leave in the order they came; frames of different connections may leave
// in another order than the batch's.
//
// Thread safety: an instance belongs to one working thread, which alone calls Send and destroys
// it. Each lane's request, send function and context are written by that thread before it
// publishes the lane's job (posted_, release) and read by the lane's thread after it sees it
// (acquire); the lane writes the request's answer fields (PacketsDone, each frame's DriverWord1)
// before it publishes the job done (finished_, release), which the working thread reads with
// acquire before it returns. stop_ is set by the destructor only, before it wakes and joins every
// lane. The send function is called on several threads at once, each with its own request.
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
    // Sends one request's PacketCount frames (a lane's share) and answers its fields, as
    // CNdisApi::SendFrameBatch does; called on the lane's thread.
    using SendFunction = void (*)(void* context, FrameBatchRequest* request);
    // Lanes wanted (at most kMaxLanes): lanes - 1 threads, started by the first Send (a side
    // whose traffic never comes in large batches runs none), each running `onStart` first (the
    // working thread's scheduling policy). A thread that cannot start leaves fewer lanes.
    SendLanes(int lanes, const std::function<void()>& onStart);
    // Stops and joins every lane's thread (they hold no frame: Send joins them).
    ~SendLanes();
    SendLanes(const SendLanes&) = delete;
    SendLanes& operator=(const SendLanes&) = delete;

    static constexpr int kMaxLanes = 8;
    // The lanes wanted, the caller's included (1: Send sends everything itself); fewer may run
    // when a thread could not start.
    int Count() const { return wanted_; }
    // The lanes' threads running (0 before the first Send).
    int Running() const { return static_cast<int>(lanes_.size()); }
    // Sends the request's PacketCount frames split by ConnectionHash over the lanes; returns once
    // every lane has sent its share. The frames' DriverWord1 answer as after one send; the
    // request itself is not written.
    void Send(const FrameBatchRequest* request, SendFunction send, void* context);

    // The number of lanes sized from the machine's CPUs: one per three CPUs, at least 1, at most
    // kDefaultMaxLanes.
    static int SizedFromCpus(int cpus);
    static constexpr int kDefaultMaxLanes = 3;

  private:
    struct Lane;
    void Start();
    void Run(Lane* lane);
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::unique_ptr<uint8_t[]> ownBytes_;  // lane 0's request (the caller's)
    const int wanted_;
    const std::function<void()> onStart_;
    bool started_ = false;  // Start ran (the owner's thread only)
    std::atomic<bool> stop_{false};
};
