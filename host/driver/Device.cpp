#include "host/driver/Device.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "host/driver/Loopback.h"
#include "host/driver/PacketBackend.h"

namespace host::driver {

namespace {

constexpr uint32_t kOidHeaderSize = offsetof(AdapterOidRecord, Data);
constexpr uint32_t kBatchHeaderSize = offsetof(FrameBatchRequest, Buffers);

uint32_t LoadU32(const void* record, size_t offset) {
    uint32_t value;
    memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

void StoreU32(void* record, size_t offset, uint32_t value) {
    memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}

// The buffer addresses of a batch request, copied out of the (unaligned) record. One array per
// thread, sized once, so that the packet path allocates nothing per request.
FrameBuffer** BatchBuffers(const void* request, uint32_t count) {
    thread_local std::vector<FrameBuffer*> buffers(kMaxBatchFrames);
    memcpy(buffers.data(), static_cast<const uint8_t*>(request) + kBatchHeaderSize,
           size_t{count} * sizeof(FrameBuffer*));
    for (uint32_t i = 0; i < count; ++i)
        if (buffers[i] == nullptr) return nullptr;
    return buffers.data();
}

}  // namespace

std::shared_ptr<Device> Device::Open(const char* path) {
    if (path == nullptr || strcasecmp(path, kDevicePath) != 0) return nullptr;
    if (auto loopback = Loopback::Installed()) return std::make_shared<Device>(loopback);
    std::shared_ptr<Backend> packet = PacketBackend::Open();
    if (packet == nullptr) return nullptr;
    return std::make_shared<Device>(std::move(packet));
}

Device::Device(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

bool Device::Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* bytesReturned) {
    uint32_t ignored;
    if (bytesReturned == nullptr) bytesReturned = &ignored;
    *bytesReturned = 0;
    if (input == nullptr) inputSize = 0;
    if (output == nullptr) outputSize = 0;

    switch (code) {
        case IOCTL_GET_BOUND_ADAPTER_LIST: {
            if (outputSize < sizeof(BoundAdapterList)) return false;
            BoundAdapterList list;
            if (!backend_->GetAdapterList(&list)) return false;
            if (list.AdapterCount > kMaxAdapters) list.AdapterCount = kMaxAdapters;
            memcpy(output, &list, sizeof list);
            *bytesReturned = sizeof list;
            return true;
        }
        case IOCTL_SET_ADAPTER_FLAGS:
            if (inputSize < sizeof(AdapterFlagsRecord)) return false;
            return backend_->SetFlags(LoadU32(input, 0), LoadU32(input, 4));
        case IOCTL_FLUSH_ADAPTER_QUEUE:
            if (inputSize < sizeof(uint32_t)) return false;
            return backend_->Flush(LoadU32(input, 0));
        case IOCTL_SET_ADAPTER_FRAME_EVENT:
            if (inputSize < sizeof(AdapterEventRecord)) return false;
            return backend_->SetFrameEvent(LoadU32(input, 0), LoadU32(input, 4));
        case IOCTL_ADAPTER_OID_SET:
        case IOCTL_ADAPTER_OID_QUERY: {
            if (inputSize < kOidHeaderSize || outputSize < kOidHeaderSize) return false;
            uint32_t adapter = LoadU32(input, 0);
            uint32_t oid = LoadU32(input, 4);
            uint32_t length = LoadU32(input, 8);
            // The record must hold its own Data both ways: the answer is written in place.
            if (length > inputSize - kOidHeaderSize || length > outputSize - kOidHeaderSize)
                return false;
            const uint8_t* inData = static_cast<const uint8_t*>(input) + kOidHeaderSize;
            uint8_t* outData = static_cast<uint8_t*>(output) + kOidHeaderSize;
            if (code == IOCTL_ADAPTER_OID_SET) {
                if (!backend_->SetOid(adapter, oid, inData, length)) return false;
                memmove(output, input, kOidHeaderSize + length);
                *bytesReturned = kOidHeaderSize + length;
                return true;
            }
            if (output != input) memmove(output, input, kOidHeaderSize);
            uint32_t answered = 0;
            if (!backend_->QueryOid(adapter, oid, outData, length, &answered)) {
                // An answer that does not fit is not copied; its length tells the caller.
                if (answered > length) {
                    StoreU32(output, 8, answered);
                    *bytesReturned = kOidHeaderSize;
                }
                return false;
            }
            StoreU32(output, 8, answered);
            *bytesReturned = kOidHeaderSize + answered;
            return true;
        }
        case IOCTL_READ_FRAME_BATCH:
        case IOCTL_SEND_FRAME_BATCH: {
            if (inputSize < kBatchHeaderSize) return false;
            uint32_t adapter = LoadU32(input, 0);
            uint32_t count = LoadU32(input, 4);
            if (count > kMaxBatchFrames || inputSize < FrameBatchRequestSize(count)) return false;
            FrameBuffer** buffers = BatchBuffers(input, count);
            if (buffers == nullptr) return false;
            if (code == IOCTL_SEND_FRAME_BATCH) {
                for (uint32_t i = 0; i < count; ++i)
                    if (buffers[i]->Length > kMaxTaggedFrameLength) return false;
                uint32_t sent = 0;
                bool all = backend_->Send(adapter, buffers, count, &sent);
                if (sent > count) sent = 0;
                // The request's header, when the caller gave room for it, tells how many left.
                if (outputSize >= kBatchHeaderSize) {
                    if (output != input) memmove(output, input, kBatchHeaderSize);
                    StoreU32(output, 8, sent);
                    *bytesReturned = kBatchHeaderSize;
                }
                return all;
            }
            if (outputSize < FrameBatchRequestSize(count)) return false;
            if (output != input) memmove(output, input, FrameBatchRequestSize(count));
            uint32_t done = 0;
            bool delivered = count != 0 && backend_->Read(adapter, buffers, count, &done);
            if (!delivered || done > count) done = 0;
            StoreU32(output, 8, done);
            *bytesReturned = static_cast<uint32_t>(FrameBatchRequestSize(count));
            return done != 0;
        }
        default:
            return false;
    }
}

bool GetLinkSpeed(const char* name, uint64_t* bitsPerSecond) {
    if (name == nullptr || bitsPerSecond == nullptr) return false;
    if (auto loopback = Loopback::Installed()) return loopback->LinkSpeed(name, bitsPerSecond);
    return PacketBackend::InterfaceLinkSpeed(name, bitsPerSecond);
}

}  // namespace host::driver
