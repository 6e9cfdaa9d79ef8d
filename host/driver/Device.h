// Device: the in-process stand-in of the packet-filter driver's device "\\.\PELLDRV".
//
// Serves the device-control requests of the driver protocol (control code, input bytes, output
// bytes, bytes returned) synchronously, as DeviceIoControl would. Every record is checked before
// the back-end sees it: a buffer too small for its record, a batch with more buffers than its
// request holds or a null buffer, an OID record whose Length runs past the buffer are refused
// (false, nothing written). The back-end is chosen when the device opens: the installed Loopback
// (Loopback.h) when a test installed one, else the packet back-end over AF_PACKET sockets.
//
// Thread safety: Control may be called from any thread at the same time; the back-end guards its
// own state, and the Device's one mutable table, the record table, is guarded by its own mutex
// (annotated: the compiler checks it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/Mutex.h"
#include "host/driver/Backend.h"

namespace host::driver {

// The device path a CNdisApi opens for the driver name "PELLDRV".
inline constexpr const char* kDevicePath = "\\\\.\\PELLDRV";

class Device {
  public:
    // Opens the device at path ("\\.\" + driver name). Null when the name is not this driver's
    // or the back-end cannot start (packet sockets need CAP_NET_RAW).
    static std::shared_ptr<Device> Open(const char* path);

    // records64: the device speaks only the driver's 64-bit record forms (Protocol.h), as the
    // driver of a 64-bit system does towards a 32-bit caller: adapter handles are 64 bits wide,
    // records carry 64-bit addresses, and the operations a 32-bit caller may not use there are
    // refused.
    explicit Device(std::shared_ptr<Backend> backend, bool records64 = false);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // One request. Returns false when the code is unknown, a record is malformed or the back-end
    // refuses; *bytesReturned is the output byte count (0 on failure).
    bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                 uint32_t outputSize, uint32_t* bytesReturned);

    // Whether the device speaks the 64-bit record forms.
    bool Speaks64() const { return records64_; }

  private:
    // The adapter and frame operations in the device's record form.
    bool AdapterControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                        uint32_t outputSize, uint32_t* bytesReturned);
    bool AdapterList(void* output, uint32_t outputSize, uint32_t* bytesReturned);
    bool FrameControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                      uint32_t outputSize, uint32_t* bytesReturned);
    bool FrameControl64(uint32_t code, const void* input, uint32_t inputSize, void* output,
                        uint32_t outputSize, uint32_t* bytesReturned);
    // The record table operations, the same in both forms (the records are opaque).
    bool RecordTableControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                            uint32_t outputSize, uint32_t* bytesReturned);

    const std::shared_ptr<Backend> backend_;
    const bool records64_;
    host::Mutex recordsLock_;
    std::vector<uint8_t> records_ GUARDED_BY(recordsLock_);  // the table's records, back to back
};

// The 64-bit handle a 64-bit device gives an adapter, and back (0 for a value it never gave).
constexpr uint64_t kHandle64Base = 0xFFFFA00000000000ULL;
inline uint64_t WidenHandle(uint32_t handle) {
    return handle == 0 ? 0 : kHandle64Base | handle;
}
inline uint32_t NarrowHandle(uint64_t handle) {
    return (handle & 0xFFFFFFFF00000000ULL) == kHandle64Base ? static_cast<uint32_t>(handle) : 0;
}

// Link speed in bits per second of the adapter with this internal name ("\DEVICE\" + interface
// name) or interface name, in the calling thread's network namespace: from the installed
// Loopback when there is one, else from the interface (ETHTOOL_GLINKSETTINGS). False when the
// adapter is unknown or reports no speed. Needs no open device.
bool GetLinkSpeed(const char* name, uint64_t* bitsPerSecond);

}  // namespace host::driver
