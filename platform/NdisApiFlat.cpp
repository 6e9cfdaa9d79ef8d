#include "platform/NdisApiFlat.h"

#include <new>

CNdisApi* NdisApiCreate(const char* driverName) {
    return new (std::nothrow) CNdisApi(driverName);
}

void NdisApiDestroy(CNdisApi* handle) {
    delete handle;
}

BOOL NdisApiIsDeviceOpen(CNdisApi* handle) {
    return handle != nullptr ? handle->IsDeviceOpen() : FALSE;
}

BOOL NdisApiGetBoundAdapterList(CNdisApi* handle, BoundAdapterList* list) {
    return handle != nullptr ? handle->GetBoundAdapterList(list) : FALSE;
}

BOOL NdisApiSetAdapterFrameEvent(CNdisApi* handle, uint32_t adapter, uint32_t event) {
    return handle != nullptr ? handle->SetAdapterFrameEvent(adapter, event) : FALSE;
}

BOOL NdisApiSetAdapterFlags(CNdisApi* handle, AdapterFlagsRecord* flags) {
    return handle != nullptr ? handle->SetAdapterFlags(flags) : FALSE;
}

BOOL NdisApiFlushAdapterQueue(CNdisApi* handle, uint32_t adapter) {
    return handle != nullptr ? handle->FlushAdapterQueue(adapter) : FALSE;
}

BOOL NdisApiAdapterOidRequest(CNdisApi* handle, AdapterOidRecord* request, BOOL set) {
    return handle != nullptr ? handle->AdapterOidRequest(request, set) : FALSE;
}

BOOL NdisApiGetHardwareFilter(CNdisApi* handle, uint32_t adapter, uint32_t* filter) {
    return handle != nullptr ? handle->GetHardwareFilter(adapter, filter) : FALSE;
}

BOOL NdisApiSetHardwareFilter(CNdisApi* handle, uint32_t adapter, uint32_t filter) {
    return handle != nullptr ? handle->SetHardwareFilter(adapter, filter) : FALSE;
}

BOOL NdisApiReadFrameBatch(CNdisApi* handle, FrameBatchRequest* request) {
    return handle != nullptr ? handle->ReadFrameBatch(request) : FALSE;
}

BOOL NdisApiSendFrameBatch(CNdisApi* handle, FrameBatchRequest* request) {
    return handle != nullptr ? handle->SendFrameBatch(request) : FALSE;
}

uint32_t NdisApiGetBytesReturned(CNdisApi* handle) {
    return handle != nullptr ? handle->GetBytesReturned() : 0;
}

int32_t NdisApiReadDriverValue(CNdisApi* handle) {
    return handle != nullptr ? handle->ReadDriverValue() : 0;
}

BOOL NdisApiSendFrame(CNdisApi* handle, FrameRequest* request) {
    return handle != nullptr ? handle->SendFrame(request) : FALSE;
}

BOOL NdisApiSendFrameAlternate(CNdisApi* handle, FrameRequest* request) {
    return handle != nullptr ? handle->SendFrameAlternate(request) : FALSE;
}

BOOL NdisApiReadFrame(CNdisApi* handle, FrameRequest* request) {
    return handle != nullptr ? handle->ReadFrame(request) : FALSE;
}

BOOL NdisApiSetDriverEvent(CNdisApi* handle, uint32_t event) {
    return handle != nullptr ? handle->SetDriverEvent(event) : FALSE;
}

BOOL NdisApiSetDriverEventAlternate(CNdisApi* handle, uint32_t event) {
    return handle != nullptr ? handle->SetDriverEventAlternate(event) : FALSE;
}

BOOL NdisApiReadAdapterValue(CNdisApi* handle, uint32_t adapter, uint32_t* value) {
    return handle != nullptr ? handle->ReadAdapterValue(adapter, value) : FALSE;
}

BOOL NdisApiGetAdapterFlags(CNdisApi* handle, AdapterFlagsRecord* flags) {
    return handle != nullptr ? handle->GetAdapterFlags(flags) : FALSE;
}

BOOL NdisApiSetRecordTable(CNdisApi* handle, RecordTable* table) {
    return handle != nullptr ? handle->SetRecordTable(table) : FALSE;
}

BOOL NdisApiClearRecordTable(CNdisApi* handle) {
    return handle != nullptr ? handle->ClearRecordTable() : FALSE;
}

BOOL NdisApiGetRecordTableSize(CNdisApi* handle, uint32_t* size) {
    return handle != nullptr ? handle->GetRecordTableSize(size) : FALSE;
}

BOOL NdisApiReadRecordTable(CNdisApi* handle, RecordTable* table) {
    return handle != nullptr ? handle->ReadRecordTable(table) : FALSE;
}

BOOL NdisApiReadRecordTableAlternate(CNdisApi* handle, RecordTable* table) {
    return handle != nullptr ? handle->ReadRecordTableAlternate(table) : FALSE;
}

BOOL NdisApiReadAdapterBlock(CNdisApi* handle, uint32_t adapter, uint8_t* block) {
    return handle != nullptr ? handle->ReadAdapterBlock(adapter, block) : FALSE;
}

BOOL NdisApiSendFrameBatchAlternate(CNdisApi* handle, FrameBatchRequest* request) {
    return handle != nullptr ? handle->SendFrameBatchAlternate(request) : FALSE;
}

BOOL NdisApiSetAdapterEventAlternate(CNdisApi* handle, uint32_t adapter, uint32_t event) {
    return handle != nullptr ? handle->SetAdapterEventAlternate(adapter, event) : FALSE;
}

BOOL NdisApiPassMemoryBlock(CNdisApi* handle, MemoryBlockRecord* block) {
    return handle != nullptr ? handle->PassMemoryBlock(block) : FALSE;
}

BOOL NdisApiPassMemoryBlockAlternate(CNdisApi* handle, MemoryBlockRecord* block) {
    return handle != nullptr ? handle->PassMemoryBlockAlternate(block) : FALSE;
}

BOOL NdisApiExchangeValuePair(CNdisApi* handle, uint32_t first, uint32_t second, uint32_t* out) {
    return handle != nullptr ? handle->ExchangeValuePair(first, second, out) : FALSE;
}

BOOL NdisApiExchangeValuePairB(CNdisApi* handle, uint32_t first, uint32_t second, uint32_t* out) {
    return handle != nullptr ? handle->ExchangeValuePairB(first, second, out) : FALSE;
}

BOOL NdisApiExchangeValuePairC(CNdisApi* handle, uint32_t first, uint32_t second, uint32_t* out) {
    return handle != nullptr ? handle->ExchangeValuePairC(first, second, out) : FALSE;
}

BOOL NdisApiGetAdapterFriendlyName(const char* internalName, char* output, uint32_t size) {
    return CNdisApi::GetAdapterFriendlyName(internalName, output, size);
}

BOOL NdisApiIsNdisWanIp(const char* internalName) {
    return CNdisApi::IsNdisWanIp(internalName);
}

BOOL NdisApiIsNdisWanBh(const char* internalName) {
    return CNdisApi::IsNdisWanBh(internalName);
}

BOOL NdisApiIsNdisWanIpv6(const char* internalName) {
    return CNdisApi::IsNdisWanIpv6(internalName);
}

BOOL NdisApiGetLinkSpeed(const char* name, uint64_t* bitsPerSecond) {
    return CNdisApi::GetLinkSpeed(name, bitsPerSecond);
}

BOOL NdisApiGetAdapterDriverDescription(const char* keyName, char* output, uint32_t size) {
    return CNdisApi::GetAdapterDriverDescription(keyName, output, size);
}

BOOL NdisApiGetAdapterCardTitle(const char* internalName, char* output, uint32_t size) {
    return CNdisApi::GetAdapterCardTitle(internalName, output, size);
}

uint32_t NdisApiGetDriverStartupMode() {
    return CNdisApi::GetDriverStartupMode();
}

BOOL NdisApiSetDriverStartupMode(uint32_t mode) {
    return CNdisApi::SetDriverStartupMode(mode);
}

uint32_t NdisApiGetMtuDecrement() {
    return CNdisApi::GetMtuDecrement();
}

BOOL NdisApiSetMtuDecrement(uint32_t decrement) {
    return CNdisApi::SetMtuDecrement(decrement);
}

uint16_t NdisApiRecomputeIpHeaderChecksum(FrameBuffer* frame) {
    return ::RecomputeIpHeaderChecksum(frame);
}

uint16_t NdisApiRecomputeIcmpChecksum(FrameBuffer* frame) {
    return ::RecomputeIcmpChecksum(frame);
}

uint16_t NdisApiRecomputeTcpChecksum(FrameBuffer* frame) {
    return ::RecomputeTcpChecksum(frame);
}

uint16_t NdisApiRecomputeUdpChecksum(FrameBuffer* frame) {
    return ::RecomputeUdpChecksum(frame);
}
