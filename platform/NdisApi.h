// CNdisApi: the one gateway to the packet-filter driver.
//
// Thread safety: one object serves the whole process; every operation may be called from any
// thread at the same time (both adapter working threads read and send through it while service
// threads set flags and filters). The device completes every request synchronously.
//
// Every operation is one device-control request carrying a fixed binary record of the driver
// protocol (host/driver/Protocol.h), byte for byte. Operations return a BOOL (non-zero = success)
// and never throw. With the device not open, every operation returns FALSE without a request.
// The layers above learn every driver fact here; none reaches the driver layer itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/driver/Protocol.h"

namespace host::driver {
class Device;
}

class CNdisApi {
  public:
    // Opens the driver's device "\\.\" + driverName.
    explicit CNdisApi(const char* driverName);
    virtual ~CNdisApi();
    CNdisApi(const CNdisApi&) = delete;
    CNdisApi& operator=(const CNdisApi&) = delete;

    // TRUE when the device was opened and its event made.
    BOOL IsDeviceOpen() const;
    // Fills the caller's list (8708 bytes both ways).
    BOOL GetBoundAdapterList(BoundAdapterList* list);
    // The driver signals this event whenever it has queued frames for the adapter.
    BOOL SetAdapterFrameEvent(uint32_t adapter, uint32_t event);
    BOOL SetAdapterFlags(AdapterFlagsRecord* flags);
    // Drops the frames the driver holds queued for the adapter.
    BOOL FlushAdapterQueue(uint32_t adapter);
    // An NDIS set (set TRUE) or query; succeeds when the driver reports the Length asked for.
    // REQUIRES: the record holds 12 + Length bytes; Length at most kMaxOidDataLength.
    BOOL AdapterOidRequest(AdapterOidRecord* request, BOOL set);
    // The current packet filter; *filter untouched on failure.
    BOOL GetHardwareFilter(uint32_t adapter, uint32_t* filter);
    BOOL SetHardwareFilter(uint32_t adapter, uint32_t filter);
    // Up to PacketCount queued frames into Buffers; FALSE when the adapter's queue is empty.
    // A request carries at most 4096 buffers (host::driver::kMaxBatchFrames); a frame is never
    // delivered truncated: one over 1514 bytes plus four per VLAN tag is dropped and counted by the
    // driver (a full-size frame with two tags, 1522 bytes, is delivered).
    BOOL ReadFrameBatch(FrameBatchRequest* request);
    // Sends the PacketCount frames in order; FALSE when it could not send them all (a frame the
    // kernel refuses is skipped and the rest still go). PacketsDone is set to the frames sent, and
    // the DriverWord1 of each frame not sent to kFrameSendRefused (0 on the others); a request
    // refused whole (a Length over 1522, a device that is not open) leaves PacketsDone 0 and the
    // frames unmarked.
    BOOL SendFrameBatch(FrameBatchRequest* request);

    // The user-facing name of an adapter from its internal name; needs no device. On this
    // platform it is the interface name after "\DEVICE\" (FALSE for any other form). The WAN
    // miniport tests have no counterpart here and answer FALSE.
    static BOOL GetAdapterFriendlyName(const char* internalName, char* output, uint32_t size);
    static BOOL IsNdisWanIp(const char* internalName);
    static BOOL IsNdisWanBh(const char* internalName);
    static BOOL IsNdisWanIpv6(const char* internalName);
    static BOOL IsNdisWanComponent(const char* internalName, const char* componentId);
    // Link speed in bits per second of the adapter with this internal ("\DEVICE\" + name) or
    // interface name, in the calling thread's network namespace; needs no device. FALSE when the
    // adapter is unknown or reports no speed (*bitsPerSecond untouched).
    static BOOL GetLinkSpeed(const char* name, uint64_t* bitsPerSecond);

    // Bytes returned by the last request.
    uint32_t GetBytesReturned() const;

  private:
    // Sends one control request to the device and records the bytes it returned. False when the
    // device is not open or the request failed.
    bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                 uint32_t outputSize);
    // A frame batch request in and, when answered, out again; false when its size does not fit
    // a request.
    bool FrameBatchControl(uint32_t code, FrameBatchRequest* request, bool answered);

    // Set once by the constructor, then only read.
    std::shared_ptr<host::driver::Device> device_;
    // Written by every request from any thread; the last writer wins. Informational only.
    std::atomic<uint32_t> bytesReturned_{0};
};

// TRUE when the running system is at least that version (this platform reports 6.0).
BOOL IsSystemVersionAtLeast(uint32_t major, uint32_t minor, uint16_t servicePackMajor);
