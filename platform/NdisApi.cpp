#include "platform/NdisApi.h"

#include <cstdio>
#include <cstring>
#include <tuple>

#include "host/driver/Device.h"

namespace {

// A 16-byte OID record with 4 bytes of data.
struct SmallOidRecord {
    AdapterOidRecord header;
    uint8_t rest[3];
};
static_assert(sizeof(SmallOidRecord) == 16);

// A send request's answer: its header, whose PacketsDone the device sets to the frames sent.
constexpr uint32_t kSendAnswerSize = offsetof(FrameBatchRequest, Buffers);

}  // namespace

CNdisApi::CNdisApi(const char* driverName) {
    char path[1000];
    int n = snprintf(path, sizeof path, "\\\\.\\%s", driverName != nullptr ? driverName : "");
    if (n > 0 && static_cast<size_t>(n) < sizeof path) device_ = host::driver::Device::Open(path);
}

CNdisApi::~CNdisApi() = default;

BOOL CNdisApi::IsDeviceOpen() const {
    return device_ != nullptr;
}

bool CNdisApi::Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                       uint32_t outputSize) {
    if (device_ == nullptr) return false;
    uint32_t returned = 0;
    bool ok = device_->Control(code, input, inputSize, output, outputSize, &returned);
    bytesReturned_.store(returned, std::memory_order_relaxed);
    return ok;
}

BOOL CNdisApi::GetBoundAdapterList(BoundAdapterList* list) {
    if (device_ == nullptr || list == nullptr) return FALSE;
    bool ok = Control(IOCTL_GET_BOUND_ADAPTER_LIST, list, sizeof *list, list, sizeof *list);
    return ok ? TRUE : FALSE;
}

BOOL CNdisApi::SetAdapterFrameEvent(uint32_t adapter, uint32_t event) {
    if (device_ == nullptr) return FALSE;
    AdapterEventRecord record{adapter, event};
    bool ok = Control(IOCTL_SET_ADAPTER_FRAME_EVENT, &record, sizeof record, nullptr, 0);
    return ok ? TRUE : FALSE;
}

BOOL CNdisApi::SetAdapterFlags(AdapterFlagsRecord* flags) {
    if (device_ == nullptr || flags == nullptr) return FALSE;
    bool ok = Control(IOCTL_SET_ADAPTER_FLAGS, flags, sizeof *flags, nullptr, 0);
    return ok ? TRUE : FALSE;
}

BOOL CNdisApi::FlushAdapterQueue(uint32_t adapter) {
    if (device_ == nullptr) return FALSE;
    bool ok = Control(IOCTL_FLUSH_ADAPTER_QUEUE, &adapter, sizeof adapter, nullptr, 0);
    return ok ? TRUE : FALSE;
}

BOOL CNdisApi::AdapterOidRequest(AdapterOidRecord* request, BOOL set) {
    if (device_ == nullptr || request == nullptr) return FALSE;
    const uint32_t asked = request->Length;
    if (asked > kMaxOidDataLength) return FALSE;
    const uint32_t size = offsetof(AdapterOidRecord, Data) + asked;
    bool ok = Control(set ? IOCTL_ADAPTER_OID_SET : IOCTL_ADAPTER_OID_QUERY, request, size, request,
                      size);
    // Success is the driver answering with the length asked for, not the request's own status.
    return ok && request->Length == asked ? TRUE : FALSE;
}

BOOL CNdisApi::GetHardwareFilter(uint32_t adapter, uint32_t* filter) {
    if (filter == nullptr) return FALSE;
    SmallOidRecord record{};
    record.header = {adapter, OID_GEN_CURRENT_PACKET_FILTER, sizeof(uint32_t), {0}};
    if (!AdapterOidRequest(&record.header, FALSE)) return FALSE;
    memcpy(filter, record.header.Data, sizeof(uint32_t));
    return TRUE;
}

BOOL CNdisApi::SetHardwareFilter(uint32_t adapter, uint32_t filter) {
    SmallOidRecord record{};
    record.header = {adapter, OID_GEN_CURRENT_PACKET_FILTER, sizeof(uint32_t), {0}};
    memcpy(record.header.Data, &filter, sizeof filter);
    return AdapterOidRequest(&record.header, TRUE);
}

bool CNdisApi::FrameBatchControl(uint32_t code, FrameBatchRequest* request, bool answered) {
    if (request == nullptr) return false;
    size_t size = FrameBatchRequestSize(request->PacketCount);
    if (size > UINT32_MAX) return false;
    const uint32_t size32 = static_cast<uint32_t>(size);
    return Control(code, request, size32, request, answered ? size32 : kSendAnswerSize);
}

BOOL CNdisApi::ReadFrameBatch(FrameBatchRequest* request) {
    return FrameBatchControl(IOCTL_READ_FRAME_BATCH, request, true) ? TRUE : FALSE;
}

BOOL CNdisApi::SendFrameBatch(FrameBatchRequest* request) {
    // A request the device never served has sent nothing.
    request->PacketsDone = 0;
    return FrameBatchControl(IOCTL_SEND_FRAME_BATCH, request, false) ? TRUE : FALSE;
}

BOOL CNdisApi::GetAdapterFriendlyName(const char* internalName, char* output, uint32_t size) {
    if (internalName == nullptr || output == nullptr || size == 0) return FALSE;
    const char* name = host::driver::AfterDevicePrefix(internalName);
    if (name == nullptr || *name == '\0') return FALSE;
    snprintf(output, size, "%s", name);
    return TRUE;
}

BOOL CNdisApi::GetLinkSpeed(const char* name, uint64_t* bitsPerSecond) {
    if (name == nullptr || bitsPerSecond == nullptr) return FALSE;
    return host::driver::GetLinkSpeed(name, bitsPerSecond) ? TRUE : FALSE;
}

BOOL CNdisApi::IsNdisWanIp(const char*) {
    return FALSE;
}
BOOL CNdisApi::IsNdisWanBh(const char*) {
    return FALSE;
}
BOOL CNdisApi::IsNdisWanIpv6(const char*) {
    return FALSE;
}
BOOL CNdisApi::IsNdisWanComponent(const char*, const char*) {
    return FALSE;
}

uint32_t CNdisApi::GetBytesReturned() const {
    return bytesReturned_.load(std::memory_order_relaxed);
}

BOOL IsSystemVersionAtLeast(uint32_t major, uint32_t minor, uint16_t servicePackMajor) {
    constexpr uint32_t kMajor = 6, kMinor = 0;
    constexpr uint16_t kServicePack = 0;
    return std::tie(kMajor, kMinor, kServicePack) >= std::tie(major, minor, servicePackMajor)
               ? TRUE
               : FALSE;
}
