// CNdisApi: the one gateway to the packet-filter driver.
//
// Thread safety: one object serves the whole process; every operation may be called from any
// thread at the same time (both adapter working threads read and send through it while service
// threads set flags and filters). The device completes every request synchronously.
//
// Every operation is one device-control request carrying a fixed binary record of the driver
// protocol (host/driver/Protocol.h), byte for byte. Operations return a BOOL (non-zero = success)
// and never throw. With the device not open, every operation returns FALSE without a request.
// The layers above include no driver-layer header and reach the device only through these
// operations. The protocol's records, constants and frame helpers come with this header (it
// includes host/driver/Protocol.h) and the engine uses them by name: it fills and reads the
// frame-batch and adapter records, tests the frame flags and completes partial checksums.
//
// A driver that speaks only its 64-bit record forms (platform/Wow64.h) is met the same way: the
// callers keep the native records and see adapter indices 1..32 where the driver has 64-bit
// handles; every record is converted on the way, at the cost of an allocation and one more copy
// of each frame per request. The operations a 32-bit caller may not use there answer FALSE.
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

    // ---- The further driver operations (the bridge drives none of them) ----

    // The driver's value (its version here); -1 when the device is closed.
    int32_t ReadDriverValue();
    // One frame: sent by the driver's first or second path, or one queued frame read into the
    // request's buffer.
    BOOL SendFrame(FrameRequest* request);
    BOOL SendFrameAlternate(FrameRequest* request);
    BOOL ReadFrame(FrameRequest* request);
    // A driver-wide event (no counterpart on this platform: FALSE).
    BOOL SetDriverEvent(uint32_t event);
    BOOL SetDriverEventAlternate(uint32_t event);
    // The adapter's value: frames it received from the wire, wrapping at 2^32.
    BOOL ReadAdapterValue(uint32_t adapter, uint32_t* value);
    // Frames the adapter received from the wire that the kernel dropped before they could be read
    // (its receive queue was full): a running total from the adapter's first use, never cleared.
    // This platform's own request; FALSE when the device is closed or the adapter unknown.
    BOOL ReadAdapterDrops(uint32_t adapter, uint64_t* dropped);
    // Fills Flags with the flags last set on the adapter.
    BOOL GetAdapterFlags(AdapterFlagsRecord* flags);
    // The driver's record table: set (4 + 181 x Count bytes), clear, count, and read back into the
    // caller's table, whose Count on entry is its capacity and on return the records read.
    BOOL SetRecordTable(RecordTable* table);
    BOOL ClearRecordTable();
    BOOL GetRecordTableSize(uint32_t* size);
    BOOL ReadRecordTable(RecordTable* table);
    BOOL ReadRecordTableAlternate(RecordTable* table);
    // The adapter's internal block of 530,436 bytes (no counterpart here: FALSE).
    BOOL ReadAdapterBlock(uint32_t adapter, uint8_t* block);
    BOOL SendFrameBatchAlternate(FrameBatchRequest* request);
    BOOL SetAdapterEventAlternate(uint32_t adapter, uint32_t event);
    // Memory handed to the driver: FALSE without a request below 1566 bytes, before version 6.0
    // or with the 64-bit forms; the driver here cannot take it.
    BOOL PassMemoryBlock(MemoryBlockRecord* block);
    BOOL PassMemoryBlockAlternate(MemoryBlockRecord* block);
    // A value pair exchanged with the driver; *out receives the second value returned (the given
    // second value when the device is closed). FALSE with the 64-bit forms.
    BOOL ExchangeValuePair(uint32_t first, uint32_t second, uint32_t* out);
    BOOL ExchangeValuePairB(uint32_t first, uint32_t second, uint32_t* out);
    BOOL ExchangeValuePairC(uint32_t first, uint32_t second, uint32_t* out);
    // Any request; a null bytesReturned stands for the object's own record (GetBytesReturned).
    // The overlapped argument is accepted for the interface's sake: requests complete at once.
    BOOL ControlDevice(uint32_t code, void* input, uint32_t inputSize, void* output,
                       uint32_t outputSize, uint32_t* bytesReturned, void* overlapped);

    // The adapter's driver description: the name of its kernel driver ("veth", "e1000e"...), by
    // interface or internal name. FALSE when unknown.
    static BOOL GetAdapterDriverDescription(const char* keyName, char* output, uint32_t size);
    // The card title of the system's network-card list. This platform keeps no such list: no
    // entry matches, the output is untouched and the answer is TRUE.
    static BOOL GetAdapterCardTitle(const char* internalName, char* output, uint32_t size);
    // The driver's service parameters "StartupMode" and "MTUDecrement", kept in the settings
    // file's section kDriverParametersKey (made, empty, when a read finds none). A value that
    // cannot be read answers 0.
    static uint32_t GetDriverStartupMode();
    static BOOL SetDriverStartupMode(uint32_t mode);
    static uint32_t GetMtuDecrement();
    static BOOL SetMtuDecrement(uint32_t decrement);

    // Whether the device speaks the driver's 64-bit record forms.
    bool Uses64BitRecords() const { return records64_; }

  private:
    // Sends one control request to the device and records the bytes it returned. False when the
    // device is not open or the request failed.
    bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                 uint32_t outputSize);
    // A frame batch request in and, when answered, out again; false when its size does not fit
    // a request.
    bool FrameBatchControl(uint32_t code, FrameBatchRequest* request, bool answered);

    // The 64-bit forms of the operations that carry records (see above).
    BOOL GetBoundAdapterList64(BoundAdapterList* list);
    bool FrameBatch64(uint32_t code, FrameBatchRequest* request, bool answered);
    bool SingleFrame64(uint32_t code, FrameRequest* request);
    BOOL AdapterOidRequest64(AdapterOidRecord* request, BOOL set);
    bool HandleRecord64(uint32_t code, uint32_t adapter, const void* tail, uint32_t tailSize,
                        void* output, uint32_t outputSize);
    BOOL ReadRecords(uint32_t code, RecordTable* table);
    // An adapter's numeric answer to `code` (the adapter's value, its drop count), in the form
    // the device speaks.
    template <typename Answer>
    BOOL ReadAdapterNumber(uint32_t code, uint32_t adapter, Answer* value);

    // Set once by the constructor, then only read.
    std::shared_ptr<host::driver::Device> device_;
    bool records64_ = false;
    // Written by every request from any thread; the last writer wins. Informational only.
    std::atomic<uint32_t> bytesReturned_{0};
};

// The settings section of the driver's service parameters.
inline constexpr const char* kDriverParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\pelldrv\\Parameters";

// TRUE when the running system is at least that version (this platform reports 6.0).
BOOL IsSystemVersionAtLeast(uint32_t major, uint32_t minor, uint16_t servicePackMajor);
