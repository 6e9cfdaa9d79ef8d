// The flat, handle-based form of CNdisApi: one function per operation, named NdisApi + the
// operation's name, taking the object as its handle first. A null handle answers 0 (FALSE, or a
// null result) without doing anything; otherwise each does exactly what its operation does. The
// lookups, the driver parameters and the checksum helpers need no handle.
//
// Thread safety: as CNdisApi's operations. NdisApiDestroy must not race with the handle's use.
#pragma once

#include <cstdint>

#include "platform/Checksum.h"
#include "platform/NdisApi.h"

// A new CNdisApi over the driver's device (a null result when it cannot be made); a closed device
// still gives a handle, whose IsDeviceOpen answers FALSE.
CNdisApi* NdisApiCreate(const char* driverName);
// Destroys a handle made by NdisApiCreate; a null handle is ignored.
void NdisApiDestroy(CNdisApi* handle);

BOOL NdisApiIsDeviceOpen(CNdisApi* handle);
BOOL NdisApiGetBoundAdapterList(CNdisApi* handle, BoundAdapterList* list);
BOOL NdisApiSetAdapterFrameEvent(CNdisApi* handle, uint32_t adapter, uint32_t event);
BOOL NdisApiSetAdapterFlags(CNdisApi* handle, AdapterFlagsRecord* flags);
BOOL NdisApiFlushAdapterQueue(CNdisApi* handle, uint32_t adapter);
BOOL NdisApiAdapterOidRequest(CNdisApi* handle, AdapterOidRecord* request, BOOL set);
BOOL NdisApiGetHardwareFilter(CNdisApi* handle, uint32_t adapter, uint32_t* filter);
BOOL NdisApiSetHardwareFilter(CNdisApi* handle, uint32_t adapter, uint32_t filter);
BOOL NdisApiReadFrameBatch(CNdisApi* handle, FrameBatchRequest* request);
BOOL NdisApiSendFrameBatch(CNdisApi* handle, FrameBatchRequest* request);
uint32_t NdisApiGetBytesReturned(CNdisApi* handle);
int32_t NdisApiReadDriverValue(CNdisApi* handle);
BOOL NdisApiSendFrame(CNdisApi* handle, FrameRequest* request);
BOOL NdisApiSendFrameAlternate(CNdisApi* handle, FrameRequest* request);
BOOL NdisApiReadFrame(CNdisApi* handle, FrameRequest* request);
BOOL NdisApiSetDriverEvent(CNdisApi* handle, uint32_t event);
BOOL NdisApiSetDriverEventAlternate(CNdisApi* handle, uint32_t event);
BOOL NdisApiReadAdapterValue(CNdisApi* handle, uint32_t adapter, uint32_t* value);
BOOL NdisApiGetAdapterFlags(CNdisApi* handle, AdapterFlagsRecord* flags);
BOOL NdisApiSetRecordTable(CNdisApi* handle, RecordTable* table);
BOOL NdisApiClearRecordTable(CNdisApi* handle);
BOOL NdisApiGetRecordTableSize(CNdisApi* handle, uint32_t* size);
BOOL NdisApiReadRecordTable(CNdisApi* handle, RecordTable* table);
BOOL NdisApiReadRecordTableAlternate(CNdisApi* handle, RecordTable* table);
BOOL NdisApiReadAdapterBlock(CNdisApi* handle, uint32_t adapter, uint8_t* block);
BOOL NdisApiSendFrameBatchAlternate(CNdisApi* handle, FrameBatchRequest* request);
BOOL NdisApiSetAdapterEventAlternate(CNdisApi* handle, uint32_t adapter, uint32_t event);
BOOL NdisApiPassMemoryBlock(CNdisApi* handle, MemoryBlockRecord* block);
BOOL NdisApiPassMemoryBlockAlternate(CNdisApi* handle, MemoryBlockRecord* block);
BOOL NdisApiExchangeValuePair(CNdisApi* handle, uint32_t first, uint32_t second, uint32_t* out);
BOOL NdisApiExchangeValuePairB(CNdisApi* handle, uint32_t first, uint32_t second, uint32_t* out);
BOOL NdisApiExchangeValuePairC(CNdisApi* handle, uint32_t first, uint32_t second, uint32_t* out);

BOOL NdisApiGetAdapterFriendlyName(const char* internalName, char* output, uint32_t size);
BOOL NdisApiIsNdisWanIp(const char* internalName);
BOOL NdisApiIsNdisWanBh(const char* internalName);
BOOL NdisApiIsNdisWanIpv6(const char* internalName);
BOOL NdisApiGetLinkSpeed(const char* name, uint64_t* bitsPerSecond);
BOOL NdisApiGetAdapterDriverDescription(const char* keyName, char* output, uint32_t size);
BOOL NdisApiGetAdapterCardTitle(const char* internalName, char* output, uint32_t size);
uint32_t NdisApiGetDriverStartupMode();
BOOL NdisApiSetDriverStartupMode(uint32_t mode);
uint32_t NdisApiGetMtuDecrement();
BOOL NdisApiSetMtuDecrement(uint32_t decrement);
uint16_t NdisApiRecomputeIpHeaderChecksum(FrameBuffer* frame);
uint16_t NdisApiRecomputeIcmpChecksum(FrameBuffer* frame);
uint16_t NdisApiRecomputeTcpChecksum(FrameBuffer* frame);
uint16_t NdisApiRecomputeUdpChecksum(FrameBuffer* frame);
