// The records and enumerations of the service schema, as the engine, the service and the
// application use them. They are declared once, in schema/pellix.gsoap.h; the stub compiler turns
// that definition into soapStub.h at build time, and this header adds what the generated code
// cannot say: the layout guarantees that code copying records as bytes relies on, the start-up
// values of the running configuration, and bounded text helpers for the char[N] fields.
//
// Thread safety: the records are plain values with no synchronisation of their own. Whoever owns
// a shared instance (the running configuration, the counter blocks) documents its writers and
// readers next to that instance.
//
// Note for includers: stdsoap2.h, included by the generated header, defines LONG64 and ULONG64 as
// macros; do not declare types of those names after including this header.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "soapStub.h"

// ---------------------------------------------------------------------------------------------
// Layout guarantees
// ---------------------------------------------------------------------------------------------

namespace pellix::schema_layout {

// Every record is copied, stored and compared as plain bytes, and zero bytes are its default.
template <typename T>
constexpr bool IsPlainRecord() {
    return std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T> &&
           std::is_trivially_destructible_v<T>;
}

}  // namespace pellix::schema_layout

#define PELLIX_PLAIN_RECORD(T, size)                                                        \
    static_assert(pellix::schema_layout::IsPlainRecord<T>(), #T " must be a plain record"); \
    static_assert(sizeof(T) == (size),                                                      \
                  #T " changed size: the wire and the engine's copies disagree")

// The protocol's scalar widths: `long`-typed fields are 32 bits, enumerations 32-bit signed.
static_assert(sizeof(xsd__long) == 4 && std::is_signed_v<xsd__long>);
static_assert(sizeof(xsd__unsignedLong) == 4 && std::is_unsigned_v<xsd__unsignedLong>);
static_assert(sizeof(ULONG64) == 8 && std::is_unsigned_v<ULONG64>);
static_assert(sizeof(eChangeContext) == 4);
static_assert(sizeof(bool) == 1 && sizeof(double) == 8);
static_assert(sizeof(enum eCondUnit) == 4 && sizeof(enum eInterface) == 4 &&
              sizeof(enum eLawType) == 4 && sizeof(enum e_PacketImpairmentType) == 4 &&
              sizeof(enum eTriggerState) == 4 && sizeof(enum e_Statistics) == 4);
// Enumerations are open: every 32-bit value is a valid value of the type (see
// WireRules.cmake), so a peer's number outside the symbols is stored without harm.
static_assert(std::is_same_v<std::underlying_type_t<enum eCondUnit>, int> &&
              std::is_same_v<std::underlying_type_t<enum eInterface>, int> &&
              std::is_same_v<std::underlying_type_t<enum eLawType>, int> &&
              std::is_same_v<std::underlying_type_t<enum e_PacketImpairmentType>, int> &&
              std::is_same_v<std::underlying_type_t<enum eTriggerState>, int> &&
              std::is_same_v<std::underlying_type_t<enum e_Statistics>, int>);

// Law records.
PELLIX_PLAIN_RECORD(sFixe, 16);
PELLIX_PLAIN_RECORD(sUniform, 40);
PELLIX_PLAIN_RECORD(sGauss, 24);
PELLIX_PLAIN_RECORD(sExpo, 24);
PELLIX_PLAIN_RECORD(sFile, 136);
PELLIX_PLAIN_RECORD(sContextual, 128);
PELLIX_PLAIN_RECORD(sPercentDurationFile, 128);
PELLIX_PLAIN_RECORD(sPercentD, 16);
PELLIX_PLAIN_RECORD(sPercentDuration, 808);
PELLIX_PLAIN_RECORD(sThroughput, 140);
PELLIX_PLAIN_RECORD(sPercent, 32);
PELLIX_PLAIN_RECORD(sDupUniform, 20);
PELLIX_PLAIN_RECORD(sMOS, 8);
PELLIX_PLAIN_RECORD(sGeneric, 168);
PELLIX_PLAIN_RECORD(su, 1680);
PELLIX_PLAIN_RECORD(sLawParameters, 1688);
PELLIX_PLAIN_RECORD(sLawList, 1808);
PELLIX_PLAIN_RECORD(sServerPercent, 432);
static_assert(offsetof(sServerPercent, nIndexValue) == 400);
static_assert(offsetof(sServerPercent, nRange) == 408);
static_assert(offsetof(sServerPercent, nCurRange) == 416);
static_assert(offsetof(sServerPercent, nCurBuffer) == 428);
static_assert(offsetof(sLawParameters, u) == 8);
static_assert(offsetof(sLawList, sParam) == 120);

// Filter records.
PELLIX_PLAIN_RECORD(sMaskParameter, 116);
PELLIX_PLAIN_RECORD(sPatternParameters, 112);
PELLIX_PLAIN_RECORD(sApplicationRules, 160);
PELLIX_PLAIN_RECORD(sMaskList_v4, 5196);
PELLIX_PLAIN_RECORD(sMaskList, 29560);
static_assert(offsetof(sMaskParameter, anValues) == 16);
static_assert(offsetof(sMaskParameter, anOpenValues) == 66);
static_assert(offsetof(sMaskList_v4, sRules) == 4912);
static_assert(offsetof(sMaskList_v4, sPattern) == 5072);
static_assert(offsetof(sMaskList_v4, nAssociatedFlow) == 5192);
static_assert(offsetof(sMaskList, sAddParam) == 5200);

// Packet-content records.
PELLIX_PLAIN_RECORD(sPacketImpairment, 3060);
static_assert(offsetof(sPacketImpairment, xHexaValue) == 28);
static_assert(offsetof(sPacketImpairment, bRecalculateCRC) == 3057);

// Configuration records.
PELLIX_PLAIN_RECORD(sConfiguration, 416);
PELLIX_PLAIN_RECORD(sStatisticalContext, 12);
PELLIX_PLAIN_RECORD(sExportStatistics, 154);
PELLIX_PLAIN_RECORD(sFiles, 268);
PELLIX_PLAIN_RECORD(sContext, 3806648);
static_assert(offsetof(sConfiguration, nDriverA) == 256);
static_assert(offsetof(sConfiguration, bModeEthernet) == 272);
static_assert(offsetof(sConfiguration, lBufferMultiFlux) == 280);
static_assert(offsetof(sConfiguration, bConfigReturned) == 412);
static_assert(offsetof(sContext, anLawPacket) == 8);
static_assert(offsetof(sContext, anMask) == 416);
static_assert(offsetof(sContext, anAggregate) == 688);
static_assert(offsetof(sContext, sLawListPerte) == 1568);
static_assert(offsetof(sContext, sMaskList) == 543968);
static_assert(offsetof(sContext, sParamImpairment) == 3499968);
static_assert(offsetof(sContext, sConfiguration) == 3805968);
static_assert(offsetof(sContext, bRunAutomaticalyOtherFlow) == 3806642);

// Counter, log and alarm records.
PELLIX_PLAIN_RECORD(sStatInterface, 52);
PELLIX_PLAIN_RECORD(sStatEthereal, 8);
PELLIX_PLAIN_RECORD(sGetStats, 2012);
PELLIX_PLAIN_RECORD(sAlarmReceive, 20);
PELLIX_PLAIN_RECORD(sAlarmSend, 16);
PELLIX_PLAIN_RECORD(sAlarmData, 76);
PELLIX_PLAIN_RECORD(sLogs, 144);
PELLIX_PLAIN_RECORD(sFlowsLogs, 720);
PELLIX_PLAIN_RECORD(sGetFlowsLogs, 24488);
static_assert(offsetof(sGetStats, StatEthereal) == 1872);
static_assert(offsetof(sGetStats, bStatsReturned) == 2008);
static_assert(offsetof(sAlarmData, sAlarmRx) == 4);
static_assert(offsetof(sAlarmData, sAlarmTx) == 44);
static_assert(offsetof(sLogs, szLogs) == 9);

// Adapter and service records.
PELLIX_PLAIN_RECORD(sInterfaceInfo, 656);
PELLIX_PLAIN_RECORD(sGetDriverInfo, 5268);
PELLIX_PLAIN_RECORD(sDefineInterface, 136);
PELLIX_PLAIN_RECORD(sStartFlow, 8);
PELLIX_PLAIN_RECORD(sSetEtherealName, 260);
PELLIX_PLAIN_RECORD(sServerConnection, 25);
PELLIX_PLAIN_RECORD(sGetServerInfo, 8);
PELLIX_PLAIN_RECORD(sLawThread, 480);
PELLIX_PLAIN_RECORD(sNewLawParameters, 48);
static_assert(offsetof(sInterfaceInfo, EthernetAddr) == 256);
static_assert(offsetof(sInterfaceInfo, DriverName) == 262);
static_assert(offsetof(sInterfaceInfo, FriendlyName) == 390);
static_assert(offsetof(sInterfaceInfo, Throughput) == 648);
static_assert(offsetof(sGetDriverInfo, NumberOfInterface) == 16);
static_assert(offsetof(sGetDriverInfo, InterfaceInfo) == 20);
static_assert(offsetof(sLawThread, hThread) == 32);
static_assert(offsetof(sLawThread, sPercent) == 48);

#undef PELLIX_PLAIN_RECORD

// ---------------------------------------------------------------------------------------------
// Running configuration defaults
// ---------------------------------------------------------------------------------------------

// The server's compatibility tag: seven characters and a terminating zero in every char[8] tag.
inline constexpr char kVersionTag[] = "TRS_700";
static_assert(sizeof(kVersionTag) == sizeof(sContext::VersionIdentificator));

// Start-up value of a running configuration: every field zero, then refresh 1 s, sampling 2 s,
// no adapter on either side (-1), 2 multi-flow buffers, Ethernet and network modes off, and the
// version tag. The registry settings are applied on top by the caller.
void SetStartupContext(sContext* context);

// ---------------------------------------------------------------------------------------------
// Texts in fixed arrays
// ---------------------------------------------------------------------------------------------

// The text held in a char[N] / unsigned char[N] field: up to the first zero byte, and never past
// the N-th byte (a peer may send N non-zero bytes and no terminator). The view points into the
// field: copy it before the record changes or goes away.
template <typename Char, std::size_t N>
requires(sizeof(Char) == 1) std::string_view FieldText(const Char (&field)[N]) {
    const auto* bytes = reinterpret_cast<const char*>(field);
    const void* zero = std::memchr(bytes, 0, N);
    return std::string_view(bytes, zero ? static_cast<const char*>(zero) - bytes : N);
}

// Stores text in a char[N] / unsigned char[N] field: at most N - 1 bytes, NUL-terminated, the rest
// zero. Returns false when the text had to be cut.
template <typename Char, std::size_t N>
requires(sizeof(Char) == 1 && N > 0) bool SetFieldText(Char (&field)[N], std::string_view text) {
    const std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
    std::memset(field, 0, N);
    if (length > 0) std::memcpy(field, text.data(), length);
    return length == text.size();
}
