// Backend: what serves the driver device's requests once the Device has checked them.
//
// The Device (Device.h) parses each request record, bounds it and then calls one of these
// operations with plain arguments, so that a back-end never sees a malformed record:
// - adapter handles are whatever the caller passed (a back-end answers false for unknown ones);
// - Read gets 0 < count <= kMaxBatchFrames non-null buffers, Send 0 <= count <= kMaxBatchFrames
//   non-null buffers whose Length is at most kMaxTaggedFrameLength (1522);
// - QueryOid and SetOid get a data area of exactly `length` bytes inside the caller's record.
//
// Thread safety: every operation may be called from any thread at the same time (both adapter
// threads read and send while service threads set flags); each back-end guards its own state.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/driver/Protocol.h"

namespace host::driver {

// Most frames one read or send request may carry.
constexpr uint32_t kMaxBatchFrames = 4096;

// An adapter's internal name is this prefix + its interface name.
inline constexpr char kDevicePrefix[] = "\\DEVICE\\";
inline constexpr size_t kDevicePrefixLength = sizeof kDevicePrefix - 1;

// The interface name inside an internal name (prefix in any case), or null when name has no
// prefix.
inline const char* AfterDevicePrefix(const char* name) {
    return strncasecmp(name, kDevicePrefix, kDevicePrefixLength) == 0 ? name + kDevicePrefixLength
                                                                      : nullptr;
}

// The interface name of an adapter given by its internal name or by its interface name.
inline const char* InterfaceName(const char* name) {
    const char* inside = AfterDevicePrefix(name);
    return inside != nullptr ? inside : name;
}

// Directed, multicast and broadcast: the packet filter of an adapter nobody made promiscuous.
constexpr uint32_t kDefaultPacketFilter = 0x0B;

// A 4-byte OID value answered the way QueryOid answers (see below).
inline bool AnswerOid(uint32_t value, uint8_t* data, uint32_t length, uint32_t* answered) {
    *answered = sizeof value;
    if (length < sizeof value) return false;
    memcpy(data, &value, sizeof value);
    return true;
}

class Backend {
  public:
    virtual ~Backend() = default;

    virtual bool GetAdapterList(BoundAdapterList* list) = 0;
    virtual bool SetFlags(uint32_t adapter, uint32_t flags) = 0;
    virtual bool Flush(uint32_t adapter) = 0;
    // eventHandle 0 detaches the adapter's event.
    virtual bool SetFrameEvent(uint32_t adapter, uint32_t eventHandle) = 0;
    // Answers the OID into data; *answered = bytes written (at most length). When the answer
    // needs more than length bytes nothing is written, *answered is the size needed and the
    // result is false.
    virtual bool QueryOid(uint32_t adapter, uint32_t oid, uint8_t* data, uint32_t length,
                          uint32_t* answered) = 0;
    virtual bool SetOid(uint32_t adapter, uint32_t oid, const uint8_t* data, uint32_t length) = 0;
    // Fills up to count buffers with queued frames, in order, each complete and at most 1514
    // bytes plus four per VLAN tag (FrameFits); *done = buffers filled (at most count). False when
    // none was queued.
    virtual bool Read(uint32_t adapter, FrameBuffer* const* buffers, uint32_t count,
                      uint32_t* done) = 0;
    // Sends count frames in order; false when any could not be sent. Each frame's DriverWord1 is
    // set to 0 when it was sent, kFrameSendRefused when not; *sent = frames sent.
    virtual bool Send(uint32_t adapter, FrameBuffer* const* buffers, uint32_t count,
                      uint32_t* sent) = 0;
    // Link speed in bits per second of the adapter with this internal ("\DEVICE\" + name) or
    // interface name.
    virtual bool LinkSpeed(const char* name, uint64_t* bitsPerSecond) = 0;
    // The flags last set on the adapter (0 before any).
    virtual bool GetFlags(uint32_t adapter, uint32_t* flags) = 0;
    // The adapter's value: the frames it has received from the wire (counting from 0, wrapping
    // at 2^32).
    virtual bool ReadAdapterValue(uint32_t adapter, uint32_t* value) = 0;
    // The frames the adapter received from the wire that never reached the bridge: the
    // back-end's receive queue was full, the kernel refused to hand the frame over, or the frame
    // was too long or could not be made whole (counting from 0, never cleared); false when the
    // back-end does not know.
    virtual bool ReadDropCount(uint32_t adapter, uint64_t* dropped) {
        (void)adapter;
        (void)dropped;
        return false;
    }
};

}  // namespace host::driver
