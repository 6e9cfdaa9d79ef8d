#include "host/driver/Device.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "host/Mutex.h"
#include "host/driver/Loopback.h"
#include "host/driver/PacketBackend.h"

namespace host::driver {

namespace {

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

uint64_t LoadU64(const void* record, size_t offset) {
    uint64_t value;
    memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// An OID set or query in either record form (the adapter handle 4 or 8 bytes wide, then Oid,
// Length and Data). The record must hold its own Data both ways: the answer is written in place,
// and a query's answer that does not fit is not copied, its length telling the caller.
template <class Record>
bool OidRequest(Backend& backend, uint32_t code, const void* input, uint32_t inputSize,
                void* output, uint32_t outputSize, uint32_t* bytesReturned) {
    constexpr uint32_t kHeader = offsetof(Record, Data);
    constexpr size_t kLengthAt = offsetof(Record, Length);
    if (inputSize < kHeader || outputSize < kHeader) return false;
    uint32_t adapter;
    if constexpr (sizeof(Record::AdapterHandle) == sizeof(uint64_t)) {
        adapter = NarrowHandle(LoadU64(input, 0));
    } else {
        adapter = LoadU32(input, 0);
    }
    const uint32_t oid = LoadU32(input, offsetof(Record, Oid));
    const uint32_t length = LoadU32(input, kLengthAt);
    if (length > inputSize - kHeader || length > outputSize - kHeader) return false;
    const uint8_t* inData = static_cast<const uint8_t*>(input) + kHeader;
    uint8_t* outData = static_cast<uint8_t*>(output) + kHeader;
    if (code == IOCTL_ADAPTER_OID_SET) {
        if (!backend.SetOid(adapter, oid, inData, length)) return false;
        memmove(output, input, kHeader + length);
        *bytesReturned = kHeader + length;
        return true;
    }
    if (output != input) memmove(output, input, kHeader);
    uint32_t answered = 0;
    if (!backend.QueryOid(adapter, oid, outData, length, &answered)) {
        if (answered > length) {
            StoreU32(output, kLengthAt, answered);
            *bytesReturned = kHeader;
        }
        return false;
    }
    StoreU32(output, kLengthAt, answered);
    *bytesReturned = kHeader + answered;
    return true;
}

}  // namespace

std::shared_ptr<Device> Device::Open(const char* path) {
    if (path == nullptr || strcasecmp(path, kDevicePath) != 0) return nullptr;
    if (auto loopback = Loopback::Installed()) {
        return std::make_shared<Device>(loopback, Loopback::InstalledSpeaks64());
    }
    std::shared_ptr<Backend> packet = PacketBackend::Open();
    if (packet == nullptr) return nullptr;
    return std::make_shared<Device>(std::move(packet));
}

Device::Device(std::shared_ptr<Backend> backend, bool records64)
    : backend_(std::move(backend)), records64_(records64) {}

bool Device::Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* bytesReturned) {
    uint32_t ignored;
    if (bytesReturned == nullptr) bytesReturned = &ignored;
    *bytesReturned = 0;
    if (input == nullptr) inputSize = 0;
    if (output == nullptr) outputSize = 0;
    switch (code) {
        case IOCTL_READ_DRIVER_VALUE:
            if (outputSize < sizeof(uint32_t)) return false;
            StoreU32(output, 0, kDriverValue);
            *bytesReturned = sizeof(uint32_t);
            return true;
        case IOCTL_SET_RECORD_TABLE:
        case IOCTL_CLEAR_RECORD_TABLE:
        case IOCTL_GET_RECORD_TABLE_SIZE:
        case IOCTL_READ_RECORD_TABLE:
        case IOCTL_READ_RECORD_TABLE_ALTERNATE:
            return RecordTableControl(code, input, inputSize, output, outputSize, bytesReturned);
        // No counterpart here: a driver-wide event, the adapter's internal block, memory handed
        // to the driver and the value exchanges belong to the Windows driver alone.
        case IOCTL_SET_DRIVER_EVENT:
        case IOCTL_SET_DRIVER_EVENT_ALTERNATE:
        case IOCTL_READ_ADAPTER_BLOCK:
        case IOCTL_PASS_MEMORY_BLOCK:
        case IOCTL_PASS_MEMORY_BLOCK_ALTERNATE:
        case IOCTL_EXCHANGE_VALUE_PAIR:
        case IOCTL_EXCHANGE_VALUE_PAIR_B:
        case IOCTL_EXCHANGE_VALUE_PAIR_C:
            return false;
        default:
            break;
    }
    return AdapterControl(code, input, inputSize, output, outputSize, bytesReturned);
}

bool Device::RecordTableControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                                uint32_t outputSize, uint32_t* bytesReturned) {
    host::MutexLock lock(recordsLock_);
    const uint32_t held = static_cast<uint32_t>(records_.size() / kRecordSize);
    switch (code) {
        case IOCTL_SET_RECORD_TABLE: {
            if (inputSize < sizeof(uint32_t)) return false;
            const uint32_t count = LoadU32(input, 0);
            if (count > kMaxRecords || inputSize < RecordTableSize(count)) return false;
            const uint8_t* first = static_cast<const uint8_t*>(input) + sizeof(uint32_t);
            records_.assign(first, first + size_t{count} * kRecordSize);
            return true;
        }
        case IOCTL_CLEAR_RECORD_TABLE:
            records_.clear();
            return true;
        case IOCTL_GET_RECORD_TABLE_SIZE:
            if (outputSize < sizeof(uint32_t)) return false;
            StoreU32(output, 0, held);
            *bytesReturned = sizeof(uint32_t);
            return true;
        default: {  // the two reads: as many records as the caller's table holds
            if (outputSize < sizeof(uint32_t)) return false;
            const uint32_t fits = (outputSize - sizeof(uint32_t)) / kRecordSize;
            const uint32_t count = held < fits ? held : fits;
            StoreU32(output, 0, count);
            memcpy(static_cast<uint8_t*>(output) + sizeof(uint32_t), records_.data(),
                   size_t{count} * kRecordSize);
            *bytesReturned = static_cast<uint32_t>(RecordTableSize(count));
            return true;
        }
    }
}

// The adapter operations of both record forms, dispatched once: the records differ only in the
// width of their handles (an adapter's, an event's), 4 bytes in the native form and 8 in the
// 64-bit one, narrowed here. The frame records differ in more than that (FrameControl,
// FrameControl64).
bool Device::AdapterControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                            uint32_t outputSize, uint32_t* bytesReturned) {
    const uint32_t handle = records64_ ? sizeof(uint64_t) : sizeof(uint32_t);
    // REQUIRES inputSize >= offset + handle.
    auto handleAt = [&](size_t offset) -> uint64_t {
        return records64_ ? LoadU64(input, offset) : LoadU32(input, offset);
    };
    auto adapter = [&] { return records64_ ? NarrowHandle(LoadU64(input, 0)) : LoadU32(input, 0); };
    switch (code) {
        case IOCTL_GET_BOUND_ADAPTER_LIST:
            return AdapterList(output, outputSize, bytesReturned);
        case IOCTL_SET_ADAPTER_FLAGS:
            if (inputSize < handle + sizeof(uint32_t)) return false;
            return backend_->SetFlags(adapter(), LoadU32(input, handle));
        case IOCTL_GET_ADAPTER_FLAGS: {
            const uint32_t size = handle + sizeof(uint32_t);
            if (inputSize < size || outputSize < size) return false;
            uint32_t flags = 0;
            if (!backend_->GetFlags(adapter(), &flags)) return false;
            memmove(output, input, handle);
            StoreU32(output, handle, flags);
            *bytesReturned = size;
            return true;
        }
        case IOCTL_FLUSH_ADAPTER_QUEUE:
            if (inputSize < handle) return false;
            return backend_->Flush(adapter());
        case IOCTL_READ_ADAPTER_DROPS: {
            if (inputSize < handle || outputSize < sizeof(uint64_t)) return false;
            uint64_t dropped = 0;
            if (!backend_->ReadDropCount(adapter(), &dropped)) return false;
            memcpy(output, &dropped, sizeof dropped);
            *bytesReturned = sizeof dropped;
            return true;
        }
        case IOCTL_READ_ADAPTER_VALUE: {
            if (inputSize < handle || outputSize < sizeof(uint32_t)) return false;
            uint32_t value = 0;
            if (!backend_->ReadAdapterValue(adapter(), &value)) return false;
            StoreU32(output, 0, value);
            *bytesReturned = sizeof value;
            return true;
        }
        case IOCTL_SET_ADAPTER_FRAME_EVENT:
        case IOCTL_SET_ADAPTER_EVENT_ALTERNATE: {
            if (inputSize < 2 * handle) return false;
            const uint64_t event = handleAt(handle);
            if (event > UINT32_MAX) return false;  // not a handle this platform gave
            return backend_->SetFrameEvent(adapter(), static_cast<uint32_t>(event));
        }
        case IOCTL_ADAPTER_OID_SET:
        case IOCTL_ADAPTER_OID_QUERY:
            return records64_ ? OidRequest<AdapterOidRecord64>(*backend_, code, input, inputSize,
                                                               output, outputSize, bytesReturned)
                              : OidRequest<AdapterOidRecord>(*backend_, code, input, inputSize,
                                                             output, outputSize, bytesReturned);
        case IOCTL_SEND_FRAME:
        case IOCTL_SEND_FRAME_ALTERNATE:
        case IOCTL_READ_FRAME:
        case IOCTL_SEND_FRAME_BATCH:
        case IOCTL_SEND_FRAME_BATCH_ALTERNATE:
        case IOCTL_READ_FRAME_BATCH:
            return records64_
                       ? FrameControl64(code, input, inputSize, output, outputSize, bytesReturned)
                       : FrameControl(code, input, inputSize, output, outputSize, bytesReturned);
        default:
            return false;
    }
}

bool Device::AdapterList(void* output, uint32_t outputSize, uint32_t* bytesReturned) {
    if (outputSize < (records64_ ? sizeof(BoundAdapterList64) : sizeof(BoundAdapterList))) {
        return false;
    }
    BoundAdapterList list;
    if (!backend_->GetAdapterList(&list)) return false;
    if (list.AdapterCount > kMaxAdapters) list.AdapterCount = kMaxAdapters;
    if (!records64_) {
        memcpy(output, &list, sizeof list);
        *bytesReturned = sizeof list;
        return true;
    }
    BoundAdapterList64 wide{};
    wide.AdapterCount = list.AdapterCount;
    memcpy(wide.AdapterName, list.AdapterName, sizeof wide.AdapterName);
    for (uint32_t i = 0; i < kMaxAdapters; ++i) {
        wide.AdapterHandle[i] = i < wide.AdapterCount ? WidenHandle(list.AdapterHandle[i]) : 0;
    }
    memcpy(wide.AdapterMedium, list.AdapterMedium, sizeof wide.AdapterMedium);
    memcpy(wide.CurrentAddress, list.CurrentAddress, sizeof wide.CurrentAddress);
    memcpy(wide.AdapterExtra, list.AdapterExtra, sizeof wide.AdapterExtra);
    memcpy(output, &wide, sizeof wide);
    *bytesReturned = sizeof wide;
    return true;
}

bool Device::FrameControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                          uint32_t outputSize, uint32_t* bytesReturned) {
    if (code == IOCTL_SEND_FRAME_BATCH_ALTERNATE) code = IOCTL_SEND_FRAME_BATCH;
    if (code == IOCTL_SEND_FRAME || code == IOCTL_SEND_FRAME_ALTERNATE ||
        code == IOCTL_READ_FRAME) {
        if (inputSize < sizeof(FrameRequest)) return false;
        FrameRequest request;
        memcpy(&request, input, sizeof request);
        // The record is packed: its buffer address is taken out before it is pointed at.
        FrameBuffer* buffer = request.Buffer;
        if (buffer == nullptr) return false;
        if (code != IOCTL_READ_FRAME) {
            if (buffer->Length > sizeof buffer->Frame || !FrameFits(buffer->Frame, buffer->Length))
                return false;
            uint32_t sent = 0;
            return backend_->Send(request.AdapterHandle, &buffer, 1, &sent);
        }
        if (outputSize < sizeof(FrameRequest)) return false;
        uint32_t done = 0;
        if (!backend_->Read(request.AdapterHandle, &buffer, 1, &done) || done != 1) {
            return false;
        }
        memmove(output, input, sizeof request);
        *bytesReturned = sizeof request;
        return true;
    }
    // The batches.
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

namespace {

// Native frame records standing in for a 64-bit request's, one array per thread (grown once to
// the largest request seen), so that the back-ends keep their one record form.
FrameBuffer* Scratch(uint32_t count) {
    thread_local std::vector<FrameBuffer> frames;
    if (frames.size() < count) frames.resize(count);
    return frames.data();
}

}  // namespace

bool Device::FrameControl64(uint32_t code, const void* input, uint32_t inputSize, void* output,
                            uint32_t outputSize, uint32_t* bytesReturned) {
    const bool single =
        code == IOCTL_SEND_FRAME || code == IOCTL_SEND_FRAME_ALTERNATE || code == IOCTL_READ_FRAME;
    const bool read = code == IOCTL_READ_FRAME || code == IOCTL_READ_FRAME_BATCH;
    const uint32_t header = single ? 8 : offsetof(FrameBatchRequest64, Buffers);
    if (inputSize < header) return false;
    const uint32_t count = single ? 1 : LoadU32(input, 8);
    const size_t size = single ? sizeof(FrameRequest64) : FrameBatchRequest64Size(count);
    if (count > kMaxBatchFrames || inputSize < size) return false;
    if (read && outputSize < size) return false;
    FrameBuffer* native = Scratch(count);
    FrameBuffer* pointers[kMaxBatchFrames];
    FrameBuffer64* wide[kMaxBatchFrames];
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t address = LoadU64(input, header + 8 * size_t{i});
        wide[i] = reinterpret_cast<FrameBuffer64*>(static_cast<uintptr_t>(address));
        if (wide[i] == nullptr) return false;
        pointers[i] = &native[i];
        if (!read) {
            if (!CopyFrameRecord(*wide[i], &native[i])) return false;
        }
    }
    const uint32_t adapter = NarrowHandle(LoadU64(input, 0));
    if (!read) {
        uint32_t sent = 0;
        const bool all = backend_->Send(adapter, pointers, count, &sent);
        if (sent > count) sent = 0;
        // Which frames left, and how many, as the native form tells them.
        for (uint32_t i = 0; i < count; ++i) wide[i]->DriverWord1 = native[i].DriverWord1;
        if (!single && outputSize >= header) {
            if (output != input) memmove(output, input, header);
            StoreU32(output, 12, sent);
            *bytesReturned = header;
        }
        return all;
    }
    if (output != input) memmove(output, input, size);
    uint32_t done = 0;
    bool delivered = count != 0 && backend_->Read(adapter, pointers, count, &done);
    if (!delivered || done > count) done = 0;
    // A frame longer than the 64-bit record's Frame area is not delivered, never cut.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < done; ++i) {
        if (CopyFrameRecord(native[i], wide[kept])) ++kept;
    }
    if (!single) StoreU32(output, 12, kept);
    *bytesReturned = static_cast<uint32_t>(size);
    return kept != 0;
}

bool GetLinkSpeed(const char* name, uint64_t* bitsPerSecond) {
    if (name == nullptr || bitsPerSecond == nullptr) return false;
    if (auto loopback = Loopback::Installed()) return loopback->LinkSpeed(name, bitsPerSecond);
    return PacketBackend::InterfaceLinkSpeed(name, bitsPerSecond);
}

}  // namespace host::driver
