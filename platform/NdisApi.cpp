#include "platform/NdisApi.h"

#include <cstdio>
#include <cstring>
#include <tuple>

#include "host/FileDescriptor.h"
#include "host/SettingsFile.h"
#include "host/driver/Device.h"
#include "host/driver/Ethtool.h"
#include "host/driver/PacketBackend.h"
#include "platform/Trace.h"
#include "platform/Wow64.h"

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
    // The packet back-end's lines reach the operator and the trace as the server's own.
    host::driver::PacketBackend::SetNoticeSink([](bool operatorLine, const char* text) {
        if (operatorLine)
            WriteOperatorTrace(TRACE_GENERAL, "%s", text);
        else
            WriteTrace(TRACE_GENERAL, "%s", text);
    });
    char path[1000];
    int n = snprintf(path, sizeof path, "\\\\.\\%s", driverName != nullptr ? driverName : "");
    if (n > 0 && static_cast<size_t>(n) < sizeof path) device_ = host::driver::Device::Open(path);
    records64_ = device_ != nullptr && device_->Speaks64();
    if (records64_) {
        // The handle table is filled before anyone asks for the adapters.
        BoundAdapterList list;
        GetBoundAdapterList(&list);
    }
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
    if (records64_) return GetBoundAdapterList64(list);
    bool ok = Control(IOCTL_GET_BOUND_ADAPTER_LIST, list, sizeof *list, list, sizeof *list);
    return ok ? TRUE : FALSE;
}

BOOL CNdisApi::SetAdapterFrameEvent(uint32_t adapter, uint32_t event) {
    if (device_ == nullptr) return FALSE;
    if (records64_) {
        uint64_t wideEvent = event;
        return HandleRecord64(IOCTL_SET_ADAPTER_FRAME_EVENT, adapter, &wideEvent, 8, nullptr, 0);
    }
    AdapterEventRecord record{adapter, event};
    bool ok = Control(IOCTL_SET_ADAPTER_FRAME_EVENT, &record, sizeof record, nullptr, 0);
    return ok ? TRUE : FALSE;
}

BOOL CNdisApi::SetAdapterFlags(AdapterFlagsRecord* flags) {
    if (device_ == nullptr || flags == nullptr) return FALSE;
    if (records64_) {
        return HandleRecord64(IOCTL_SET_ADAPTER_FLAGS, flags->AdapterHandle, &flags->Flags, 4,
                              nullptr, 0);
    }
    bool ok = Control(IOCTL_SET_ADAPTER_FLAGS, flags, sizeof *flags, nullptr, 0);
    return ok ? TRUE : FALSE;
}

BOOL CNdisApi::FlushAdapterQueue(uint32_t adapter) {
    if (device_ == nullptr) return FALSE;
    if (records64_)
        return HandleRecord64(IOCTL_FLUSH_ADAPTER_QUEUE, adapter, nullptr, 0, nullptr, 0);
    bool ok = Control(IOCTL_FLUSH_ADAPTER_QUEUE, &adapter, sizeof adapter, nullptr, 0);
    return ok ? TRUE : FALSE;
}

BOOL CNdisApi::AdapterOidRequest(AdapterOidRecord* request, BOOL set) {
    if (device_ == nullptr || request == nullptr) return FALSE;
    const uint32_t asked = request->Length;
    if (asked > kMaxOidDataLength) return FALSE;
    if (records64_) return AdapterOidRequest64(request, set);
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
    if (records64_) return FrameBatch64(code, request, answered);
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

// ---- The 64-bit forms ----

bool CNdisApi::HandleRecord64(uint32_t code, uint32_t adapter, const void* tail, uint32_t tailSize,
                              void* output, uint32_t outputSize) {
    uint8_t record[16] = {};
    const uint64_t handle = Wow64HandleTable::Instance().Lookup(adapter);
    memcpy(record, &handle, sizeof handle);
    if (tailSize > sizeof record - sizeof handle) return false;
    if (tailSize != 0) memcpy(record + sizeof handle, tail, tailSize);
    return Control(code, record, sizeof handle + tailSize, output, outputSize);
}

BOOL CNdisApi::GetBoundAdapterList64(BoundAdapterList* list) {
    auto wide = std::make_unique<BoundAdapterList64>();
    memset(wide.get(), 0, sizeof *wide);
    if (!Control(IOCTL_GET_BOUND_ADAPTER_LIST, wide.get(), sizeof *wide, wide.get(),
                 sizeof *wide)) {
        return FALSE;  // the caller's list and the table stay as they were
    }
    Wow64HandleTable& table = Wow64HandleTable::Instance();
    table.Rebuild(*wide);
    ToNativeAdapterList(*wide, table, list);
    return TRUE;
}

bool CNdisApi::FrameBatch64(uint32_t code, FrameBatchRequest* request, bool answered) {
    const uint32_t count = request->PacketCount;
    if (count > host::driver::kMaxBatchFrames) return false;
    std::vector<uint8_t> block(FrameBatchRequest64Size(count), 0);
    std::vector<FrameBuffer64> frames(count);
    const uint64_t handle = Wow64HandleTable::Instance().Lookup(request->AdapterHandle);
    memcpy(block.data(), &handle, sizeof handle);
    memcpy(block.data() + 8, &count, sizeof count);
    for (uint32_t i = 0; i < count; ++i) {
        memset(&frames[i], 0, sizeof frames[i]);
        if (request->Buffers[i] == nullptr) return false;
        if (!answered && !CopyFrameRecord(*request->Buffers[i], &frames[i])) return false;
        const uint64_t address = reinterpret_cast<uintptr_t>(&frames[i]);
        memcpy(block.data() + offsetof(FrameBatchRequest64, Buffers) + 8 * size_t{i}, &address,
               sizeof address);
    }
    const uint32_t size = static_cast<uint32_t>(block.size());
    if (!answered) {
        const bool all = Control(code, block.data(), size, block.data(), 16);
        uint32_t sent = 0;
        memcpy(&sent, block.data() + 12, sizeof sent);
        request->PacketsDone = sent <= count ? sent : 0;
        for (uint32_t i = 0; i < count; ++i)
            request->Buffers[i]->DriverWord1 = frames[i].DriverWord1;
        return all;
    }
    const bool ok = Control(code, block.data(), size, block.data(), size);
    if (ok) {
        uint32_t done = 0;
        memcpy(&done, block.data() + 12, sizeof done);
        if (done > count) done = count;
        request->PacketsDone = done;
        for (uint32_t i = 0; i < done; ++i) CopyFrameRecord(frames[i], request->Buffers[i]);
    }
    return ok;
}

bool CNdisApi::SingleFrame64(uint32_t code, FrameRequest* request) {
    FrameBuffer64 frame;
    memset(&frame, 0, sizeof frame);
    const bool read = code == IOCTL_READ_FRAME;
    if (!read && !CopyFrameRecord(*request->Buffer, &frame)) return false;
    FrameRequest64 wide{Wow64HandleTable::Instance().Lookup(request->AdapterHandle),
                        reinterpret_cast<uintptr_t>(&frame)};
    if (!read) return Control(code, &wide, sizeof wide, nullptr, 0);
    if (!Control(code, &wide, sizeof wide, &wide, sizeof wide)) return false;
    return CopyFrameRecord(frame, request->Buffer);
}

BOOL CNdisApi::AdapterOidRequest64(AdapterOidRecord* request, BOOL set) {
    const uint32_t asked = request->Length;
    std::vector<uint8_t> block(offsetof(AdapterOidRecord64, Data) + asked, 0);
    const uint64_t handle = Wow64HandleTable::Instance().Lookup(request->AdapterHandle);
    memcpy(block.data(), &handle, sizeof handle);
    memcpy(block.data() + 8, &request->Oid, sizeof request->Oid);
    memcpy(block.data() + 12, &asked, sizeof asked);
    if (set) memcpy(block.data() + 16, request->Data, asked);
    const uint32_t size = static_cast<uint32_t>(block.size());
    if (!Control(set ? IOCTL_ADAPTER_OID_SET : IOCTL_ADAPTER_OID_QUERY, block.data(), size,
                 block.data(), size)) {
        return FALSE;
    }
    uint32_t answered = 0;
    memcpy(&answered, block.data() + 12, sizeof answered);
    if (!set) {
        // Never past the caller's record: at most the length it asked for.
        const uint32_t copied = answered < asked ? answered : asked;
        request->Length = answered;
        memcpy(request->Data, block.data() + 16, copied);
    }
    return request->Length == asked ? TRUE : FALSE;
}

// ---- The further operations ----

int32_t CNdisApi::ReadDriverValue() {
    if (device_ == nullptr) return -1;
    int32_t value = -1;
    Control(IOCTL_READ_DRIVER_VALUE, &value, sizeof value, &value, sizeof value);
    return value;
}

namespace {

BOOL AsBool(bool ok) {
    return ok ? TRUE : FALSE;
}

}  // namespace

BOOL CNdisApi::SendFrame(FrameRequest* request) {
    if (device_ == nullptr || request == nullptr || request->Buffer == nullptr) return FALSE;
    if (records64_) return AsBool(SingleFrame64(IOCTL_SEND_FRAME, request));
    return AsBool(Control(IOCTL_SEND_FRAME, request, sizeof *request, nullptr, 0));
}

BOOL CNdisApi::SendFrameAlternate(FrameRequest* request) {
    if (device_ == nullptr || request == nullptr || request->Buffer == nullptr) return FALSE;
    if (records64_) return AsBool(SingleFrame64(IOCTL_SEND_FRAME_ALTERNATE, request));
    return AsBool(Control(IOCTL_SEND_FRAME_ALTERNATE, request, sizeof *request, nullptr, 0));
}

BOOL CNdisApi::ReadFrame(FrameRequest* request) {
    if (device_ == nullptr || request == nullptr || request->Buffer == nullptr) return FALSE;
    if (records64_) return AsBool(SingleFrame64(IOCTL_READ_FRAME, request));
    return AsBool(Control(IOCTL_READ_FRAME, request, sizeof *request, request, sizeof *request));
}

BOOL CNdisApi::SetDriverEvent(uint32_t event) {
    if (device_ == nullptr) return FALSE;
    uint64_t wide = event;
    return AsBool(Control(IOCTL_SET_DRIVER_EVENT, &wide, records64_ ? 8 : 4, nullptr, 0));
}

BOOL CNdisApi::SetDriverEventAlternate(uint32_t event) {
    if (device_ == nullptr) return FALSE;
    uint64_t wide = event;
    return AsBool(Control(IOCTL_SET_DRIVER_EVENT_ALTERNATE, &wide, records64_ ? 8 : 4, nullptr, 0));
}

template <typename Answer>
BOOL CNdisApi::ReadAdapterNumber(uint32_t code, uint32_t adapter, Answer* value) {
    if (device_ == nullptr || value == nullptr) return FALSE;
    Answer answer = 0;
    bool ok = records64_ ? HandleRecord64(code, adapter, nullptr, 0, &answer, sizeof answer)
                         : Control(code, &adapter, sizeof adapter, &answer, sizeof answer);
    if (ok) *value = answer;
    return AsBool(ok);
}

BOOL CNdisApi::ReadAdapterValue(uint32_t adapter, uint32_t* value) {
    return ReadAdapterNumber(IOCTL_READ_ADAPTER_VALUE, adapter, value);
}

BOOL CNdisApi::ReadAdapterDrops(uint32_t adapter, uint64_t* dropped) {
    return ReadAdapterNumber(IOCTL_READ_ADAPTER_DROPS, adapter, dropped);
}

BOOL CNdisApi::GetAdapterFlags(AdapterFlagsRecord* flags) {
    if (device_ == nullptr || flags == nullptr) return FALSE;
    if (!records64_) {
        return AsBool(Control(IOCTL_GET_ADAPTER_FLAGS, flags, sizeof *flags, flags, sizeof *flags));
    }
    AdapterFlagsRecord64 answer{};
    if (!HandleRecord64(IOCTL_GET_ADAPTER_FLAGS, flags->AdapterHandle, &flags->Flags, 4, &answer,
                        sizeof answer)) {
        return FALSE;
    }
    flags->Flags = answer.Flags;
    return TRUE;
}

BOOL CNdisApi::SetRecordTable(RecordTable* table) {
    if (device_ == nullptr || table == nullptr || table->Count > kMaxRecords) return FALSE;
    if (records64_) {
        // The handle fields become the driver's handles, in the caller's table itself.
        for (uint32_t k = 0; k < table->Count; ++k) {
            uint64_t field = 0;
            memcpy(&field, table->Records[k], sizeof field);
            if (field == 0) continue;
            field = Wow64HandleTable::Instance().Lookup(static_cast<uint32_t>(field));
            memcpy(table->Records[k], &field, sizeof field);
        }
    }
    const uint32_t size = static_cast<uint32_t>(RecordTableSize(table->Count));
    return AsBool(Control(IOCTL_SET_RECORD_TABLE, table, size, nullptr, 0));
}

BOOL CNdisApi::ClearRecordTable() {
    return AsBool(Control(IOCTL_CLEAR_RECORD_TABLE, nullptr, 0, nullptr, 0));
}

BOOL CNdisApi::GetRecordTableSize(uint32_t* size) {
    if (size == nullptr) return FALSE;
    uint32_t answer = 0;
    if (!Control(IOCTL_GET_RECORD_TABLE_SIZE, nullptr, 0, &answer, sizeof answer)) return FALSE;
    *size = answer;
    return TRUE;
}

BOOL CNdisApi::ReadRecords(uint32_t code, RecordTable* table) {
    if (device_ == nullptr || table == nullptr || table->Count > kMaxRecords) return FALSE;
    const uint32_t size = static_cast<uint32_t>(RecordTableSize(table->Count));
    if (!Control(code, nullptr, 0, table, size)) return FALSE;
    if (records64_) {
        for (uint32_t k = 0; k < table->Count; ++k) {
            uint64_t field = 0;
            memcpy(&field, table->Records[k], sizeof field);
            if (field == 0) continue;
            field = Wow64HandleTable::Instance().ReverseLookup(field);
            memcpy(table->Records[k], &field, sizeof field);
        }
    }
    return TRUE;
}

BOOL CNdisApi::ReadRecordTable(RecordTable* table) {
    return ReadRecords(IOCTL_READ_RECORD_TABLE, table);
}

BOOL CNdisApi::ReadRecordTableAlternate(RecordTable* table) {
    return ReadRecords(IOCTL_READ_RECORD_TABLE_ALTERNATE, table);
}

BOOL CNdisApi::ReadAdapterBlock(uint32_t adapter, uint8_t* block) {
    if (device_ == nullptr || block == nullptr) return FALSE;
    if (records64_) {
        return AsBool(HandleRecord64(IOCTL_READ_ADAPTER_BLOCK, adapter, nullptr, 0, block,
                                     kAdapterBlockSize));
    }
    return AsBool(
        Control(IOCTL_READ_ADAPTER_BLOCK, &adapter, sizeof adapter, block, kAdapterBlockSize));
}

BOOL CNdisApi::SendFrameBatchAlternate(FrameBatchRequest* request) {
    return AsBool(FrameBatchControl(IOCTL_SEND_FRAME_BATCH_ALTERNATE, request, false));
}

BOOL CNdisApi::SetAdapterEventAlternate(uint32_t adapter, uint32_t event) {
    if (device_ == nullptr) return FALSE;
    if (records64_) {
        uint64_t wideEvent = event;
        return HandleRecord64(IOCTL_SET_ADAPTER_EVENT_ALTERNATE, adapter, &wideEvent, 8, nullptr,
                              0);
    }
    AdapterEventRecord record{adapter, event};
    return AsBool(Control(IOCTL_SET_ADAPTER_EVENT_ALTERNATE, &record, sizeof record, nullptr, 0));
}

namespace {

bool MayPassMemory(const MemoryBlockRecord* block, bool records64) {
    return block != nullptr && !records64 && block->Size >= kMinMemoryBlock &&
           IsSystemVersionAtLeast(6, 0, 0);
}

}  // namespace

BOOL CNdisApi::PassMemoryBlock(MemoryBlockRecord* block) {
    if (device_ == nullptr || !MayPassMemory(block, records64_)) return FALSE;
    return AsBool(Control(IOCTL_PASS_MEMORY_BLOCK, block, sizeof *block, nullptr, 0));
}

BOOL CNdisApi::PassMemoryBlockAlternate(MemoryBlockRecord* block) {
    if (device_ == nullptr || !MayPassMemory(block, records64_)) return FALSE;
    return AsBool(Control(IOCTL_PASS_MEMORY_BLOCK_ALTERNATE, block, sizeof *block, nullptr, 0));
}

namespace {

BOOL Exchange(CNdisApi& api, bool open, bool records64, uint32_t code, uint32_t first,
              uint32_t second, uint32_t* out) {
    if (out == nullptr) return FALSE;
    if (!open) {
        *out = second;
        return FALSE;
    }
    if (records64) return FALSE;
    ValuePairRecord pair{first, second};
    if (!api.ControlDevice(code, &pair, sizeof pair, &pair, sizeof pair, nullptr, nullptr)) {
        return FALSE;
    }
    *out = pair.Second;
    return TRUE;
}

}  // namespace

BOOL CNdisApi::ExchangeValuePair(uint32_t first, uint32_t second, uint32_t* out) {
    return Exchange(*this, device_ != nullptr, records64_, IOCTL_EXCHANGE_VALUE_PAIR, first, second,
                    out);
}

BOOL CNdisApi::ExchangeValuePairB(uint32_t first, uint32_t second, uint32_t* out) {
    return Exchange(*this, device_ != nullptr, records64_, IOCTL_EXCHANGE_VALUE_PAIR_B, first,
                    second, out);
}

BOOL CNdisApi::ExchangeValuePairC(uint32_t first, uint32_t second, uint32_t* out) {
    return Exchange(*this, device_ != nullptr, records64_, IOCTL_EXCHANGE_VALUE_PAIR_C, first,
                    second, out);
}

BOOL CNdisApi::ControlDevice(uint32_t code, void* input, uint32_t inputSize, void* output,
                             uint32_t outputSize, uint32_t* bytesReturned, void*) {
    if (device_ == nullptr) return FALSE;
    const bool ok = Control(code, input, inputSize, output, outputSize);
    if (bytesReturned != nullptr) *bytesReturned = GetBytesReturned();
    return AsBool(ok);
}

BOOL CNdisApi::GetAdapterDriverDescription(const char* keyName, char* output, uint32_t size) {
    if (keyName == nullptr || output == nullptr || size == 0) return FALSE;
    host::FileDescriptor control(host::driver::OpenControlSocket());
    std::string driver;
    if (control.get() < 0 || !host::driver::QueryDriverName(
                                 control.get(), host::driver::InterfaceName(keyName), &driver)) {
        return FALSE;
    }
    snprintf(output, size, "%s", driver.c_str());
    return TRUE;
}

BOOL CNdisApi::GetAdapterCardTitle(const char* internalName, char*, uint32_t) {
    return internalName != nullptr ? TRUE : FALSE;
}

namespace {

uint32_t ReadDriverParameter(const char* name) {
    uint32_t value = 0;
    std::string error;
    host::SettingsFile::Update(
        host::SettingsFilePath(),
        [&](host::SettingsFile& file) {
            // A missing key is made, empty, as the registry's create-or-open would.
            if (!file.HasSection(kDriverParametersKey))
                return file.AddSection(kDriverParametersKey);
            auto text = file.Get(kDriverParametersKey, name);
            if (!text) return false;
            char* end = nullptr;
            unsigned long number = std::strtoul(text->c_str(), &end, 10);
            if (!text->empty() && *end == '\0' && number <= UINT32_MAX) value = number;
            return false;  // nothing to write
        },
        &error);
    return value;
}

BOOL WriteDriverParameter(const char* name, uint32_t value) {
    std::string error;
    return AsBool(host::SettingsFile::Update(
        host::SettingsFilePath(),
        [&](host::SettingsFile& file) {
            return file.Set(kDriverParametersKey, name, std::to_string(value));
        },
        &error));
}

}  // namespace

uint32_t CNdisApi::GetDriverStartupMode() {
    return ReadDriverParameter("StartupMode");
}

BOOL CNdisApi::SetDriverStartupMode(uint32_t mode) {
    return WriteDriverParameter("StartupMode", mode);
}

uint32_t CNdisApi::GetMtuDecrement() {
    return ReadDriverParameter("MTUDecrement");
}

BOOL CNdisApi::SetMtuDecrement(uint32_t decrement) {
    return WriteDriverParameter("MTUDecrement", decrement);
}

BOOL IsSystemVersionAtLeast(uint32_t major, uint32_t minor, uint16_t servicePackMajor) {
    constexpr uint32_t kMajor = 6, kMinor = 0;
    constexpr uint16_t kServicePack = 0;
    return std::tie(kMajor, kMinor, kServicePack) >= std::tie(major, minor, servicePackMajor)
               ? TRUE
               : FALSE;
}
