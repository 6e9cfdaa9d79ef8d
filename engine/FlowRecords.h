// Flow records: the records of a filter installed for one flow and side, in request form
// (IPFLOWREQUEST) and in the form the classifier reads (FLOWCONTEXT), the criterion table, and
// the pure steps that build them from a filter of a configuration. Nothing here writes engine
// state: the builders fill the caller's records (the service checks an uploaded configuration's
// filters with them), and the installation that publishes a definition to the adapter threads is
// FlowDefinition.h's, reached through EngineControl.
//
// Building a definition:
//   1. BuildFlowRequest copies the filter's parameter sets, exchanging each source criterion with
//      its destination mirror when the filter was written for the other side.
//   2. BuildFlowContext turns the request into a fresh FLOWCONTEXT: hexadecimal patterns decoded,
//      each criterion translated by SetIPFlowParameters into a lower-layer or application-level
//      mask.
// A filter whose criteria cannot be read makes the builders answer false.
//
// Thread safety: every function may be called from any thread at the same time, on records the
// caller owns; asMaskCriterion is constant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/Dimensions.h"
#include "schema/Records.h"

constexpr int kParamSets = 6;        // parameter sets of a filter
constexpr int kCriterionSlots = 42;  // criterion slots of a parameter set

// The criterion slots of a parameter set: the index of each criterion in an sMaskParameter set
// (the nIndex column of asMaskCriterion). Each name spells the display name of its table row
// ("VLAN-ID" is kSlotVlanId). The numbers are the wire's and never change; slot 41 is unused.
enum CriterionSlot : int {
    kSlotSourceMacAddress = 0,
    kSlotDestinationMacAddress = 1,
    kSlotEthernetPacketLength = 2,
    kSlotIpFrameVersion = 3,
    kSlotArpFrame = 4,
    kSlotArpOperationCode = 5,
    kSlotVlanId = 6,
    kSlotMplsId = 7,
    kSlotSourceIPv4Address = 8,
    kSlotSourceIPv4AddressMask = 9,
    kSlotDestinationIPv4Address = 10,
    kSlotDestinationIPv4AddressMask = 11,
    kSlotSourceIPv6Address = 12,
    kSlotSourceIPv6AddressMask = 13,
    kSlotDestinationIPv6Address = 14,
    kSlotDestinationIPv6AddressMask = 15,
    kSlotProtocol = 16,
    kSlotDscp = 17,
    kSlotSourcePort = 18,
    kSlotDestinationPort = 19,
    kSlotDhcpMessageType = 20,
    kSlotDnsMessageType = 21,
    kSlotDnsMessageOperation = 22,
    kSlotFtpReturnedStatus = 23,
    kSlotFtpCommand = 24,
    kSlotFtpData = 25,
    kSlotHttpReturnedStatus = 26,
    kSlotHttpMethod = 27,
    kSlotNoProperty = 28,
    kSlotNtp = 29,
    kSlotAudioPayloadType = 30,
    kSlotVideoPayloadType = 31,
    kSlotDtmf = 32,
    kSlotRtpSipFrom = 33,
    kSlotRtpSipTo = 34,
    kSlotSipFrom = 35,
    kSlotSipTo = 36,
    kSlotSipReturnedStatus = 37,
    kSlotSipRequest = 38,
    kSlotPtpGeneralMessages = 39,
    kSlotEthernetType = 40,
};
// The last slot translated; the Ethernet-type slot ends a set.
constexpr int kLastCriterionSlot = kSlotEthernetType;
// Rows of asMaskCriterion: one per named slot, then the end row.
constexpr int kCriterionRows = kLastCriterionSlot + 1;
constexpr int kRangeItems = 50;
constexpr int kMaskCount = 100;  // filters of the running configuration

// One value or range of a criterion. lFrom == -1 ends its list.
struct RANGEITEM {
    int32_t lFrom;
    int32_t lTo;
    uint8_t bInclude;  // 1 for a value or range, 0 for a "!=" entry
};

// The values of one criterion. A list being built is first filled with 0xFF (every lFrom -1).
struct RANGELIST {
    uint8_t bOpenValue;  // 1: acOpenValue holds a free text; the list matches no number
    char acOpenValue[50];
    RANGEITEM asRange[kRangeItems];
};

// The Ethernet and IP criteria of one parameter set. Each b... flag enables its criterion; the
// ...Excl byte makes a match exclude the frame instead of selecting it. The scalar fields come
// first and the value lists after them, so that testing which criteria a set has touches few
// cache lines.
struct LOWERLAYERMASK {
    uint8_t bDstMac, bDstMacExcl, abDstMac[6];
    uint8_t bSrcMac, bSrcMacExcl, abSrcMac[6];
    uint8_t bFrameSize, bFrameSizeExcl;
    uint8_t bEthType, bEthTypeExcl;
    uint8_t bVlan, bVlanExcl;
    uint8_t bMpls, bMplsExcl;
    uint8_t bIPv4Frame, bIPv6Frame, bArpFrame;
    uint8_t bArpOpcode, bArpOpcodeExcl;
    uint8_t bDstAddr, bDstAddrExcl;
    uint8_t abDstIPv4[4], abDstIPv6[16];  // network order
    uint8_t bDstMask, abDstIPv4Mask[4], nDstIPv6Prefix;
    uint8_t bSrcAddr, bSrcAddrExcl, abSrcIPv4[4], abSrcIPv6[16];
    uint8_t bSrcMask, abSrcIPv4Mask[4], nSrcIPv6Prefix;
    uint8_t bDstPort, bDstPortExcl;
    uint8_t bSrcPort, bSrcPortExcl;
    uint8_t bDscp, bDscpExcl;
    uint8_t bProtocol, bProtocolExcl;
    RANGELIST sFrameSize;
    RANGELIST sEthType;
    RANGELIST sVlan;
    RANGELIST sMpls;
    RANGELIST sArpOpcode;
    RANGELIST sDstPort;
    RANGELIST sSrcPort;
    RANGELIST sDscp;
    RANGELIST sProtocol;
};

// The application-level criteria of one parameter set (evaluated by the application-level checks).
// Flags first, then texts and value lists (see LOWERLAYERMASK).
struct APPLEVELMASK {
    uint8_t bNtp, bNtpExcl;
    uint8_t bIpsec, bIpsecExcl;
    uint8_t bHttpMethod, bHttpMethodExcl;
    uint8_t bHttpStatus, bHttpStatusExcl;
    uint8_t bFtpData, bFtpDataExcl;
    uint8_t bFtpCommand, bFtpCommandExcl;
    uint8_t bFtpStatus, bFtpStatusExcl;
    uint8_t bDnsOperation, bDnsOperationExcl;
    uint8_t bDnsType, bDnsTypeExcl;
    uint8_t bDhcpType, bDhcpTypeExcl;
    uint8_t bVideoType, bVideoTypeExcl;
    uint8_t bAudioType, bAudioTypeExcl;
    uint8_t bDtmf, bDtmfExcl;
    uint8_t bRtpFrom, bRtpFromNot;
    uint8_t bRtpTo, bRtpToNot;
    uint8_t bRtpAny;
    uint8_t bSipFrom, bSipFromNot;
    uint8_t bSipTo, bSipToNot;
    uint8_t bSipRequest, bSipRequestExcl;
    uint8_t bSipStatus, bSipStatusExcl;
    uint8_t bPtp, bPtpExcl;
    int32_t nRtpFromOperator;
    int32_t nRtpToOperator;
    int32_t nSipFromOperator;
    int32_t nSipToOperator;
    char acRtpFrom[128];
    char acRtpTo[128];
    char acSipFrom[128];
    char acSipTo[128];
    RANGELIST sHttpMethod;
    RANGELIST sHttpStatus;
    RANGELIST sFtpCommand;
    RANGELIST sFtpStatus;
    RANGELIST sDnsOperation;
    RANGELIST sDnsType;
    RANGELIST sDhcpType;
    RANGELIST sVideoType;
    RANGELIST sAudioType;
    RANGELIST sDtmf;
    RANGELIST sSipRequest;
    RANGELIST sSipStatus;
    RANGELIST sPtp;
};

// An installed filter in request form: the filter's sets as copied (and mirrored) for one side.
struct IPFLOWREQUEST {
    int32_t nInterface;
    char acName[40];
    sMaskParameter asParam[kParamSets][kCriterionSlots];
    sApplicationRules sRules;
    sPatternParameters sPattern;  // hexadecimal text, as in the filter
    int32_t nFlow;
    int32_t nAggregate;  // anAggregate[flow], or -1 when below 1
    int32_t bAssociate;
    int32_t nAssociatedFlow;
    int32_t nParamSets;  // 1..6
};

// A flow definition as the classifier reads it. The fields every frame reads come first.
struct FLOWCONTEXT {
    int32_t nInterface;
    int32_t nFlow;
    int32_t nParamSets;
    // Per set: the set has an RTP payload criterion (video, audio or DTMF); kept beside the
    // header because the other side's frames test it too.
    uint8_t abRtpPayload[kParamSets];
    uint8_t bTrigger;
    uint8_t bAssociate;
    int32_t nAggregate;
    int32_t nAssociatedFlow;
    // Decoded: abPattern mask bytes, abResult expected bytes, lPatternLength bytes (0..25).
    sPatternParameters sPattern;
    LOWERLAYERMASK asLowerLayer[kParamSets];
    APPLEVELMASK asAppLevel[kParamSets];
    sApplicationRules sRules;  // trigger pattern decoded like sPattern when bTrigger is set
};

// One row of the criterion table: a criterion slot, its mirror for the other direction and the
// display data the client shares.
struct MASKCRITERION {
    const char* pszName;  // null in the end row
    int nValueKind;
    int nOperatorKind;
    int nMirror;  // slot of the same criterion for the other direction; -1 or -2 for none
    int nLevel;
    int nIndex;  // the criterion slot
    int nSubIndex;
};
extern const MASKCRITERION asMaskCriterion[kCriterionRows + 1];

// Reads a range text such as "80;1000-2000;!=1500" into `list` (at most 50 items; the rest of the
// text is ignored). False, with a trace, for a text that breaks the grammar or a value above
// 2^31 - 1.
bool PortRange(std::string_view text, RANGELIST& list);

// Reads an IPv6 address text (groups of up to four hexadecimal digits, one "::" at most, an
// optional "%zone" suffix) into 16 bytes in network order. False for an empty text, a text starting
// with "%", more than eight groups, a second "::", an empty group or a group of more than four
// digits; `address` is then all zero.
bool ReadIPv6Address(std::string_view text, uint8_t address[16]);

// The range of a reply-status class code (1..11). False for any other code.
bool StatusClassRange(int code, RANGEITEM* item);

// Translates the request's parameter sets into `context` (sets counted in context.nParamSets).
// Returns false at the first criterion text that cannot be read; the sets before it stay filled.
bool SetIPFlowParameters(FLOWCONTEXT& context, const IPFLOWREQUEST& request);

// Builds the whole FLOWCONTEXT of a request into `context` (zeroed first). The catch-all flow
// keeps only its aggregate number. False when a criterion cannot be read.
bool BuildFlowContext(const IPFLOWREQUEST& request, FLOWCONTEXT& context);

// Why a criterion of the context is one no frame can meet: a reversed range ("5000-4000") or a
// value above what the criterion's field can carry (a port above 65535, a VLAN ID above 4095,
// ...), naming the criterion and its parameter set. Empty when every numbered criterion can be
// met. The service refuses such a filter before it is installed.
std::string ImpossibleCriterion(const FLOWCONTEXT& c);

// Copies `filter` into `request` for the flow and side: sets 0..min(nAddParam, 5), mirrored when
// `side` is not the filter's cSensOrigine; nAggregate from `configuredAggregate` (-1 when below 1).
void BuildFlowRequest(const sMaskList& filter, int32_t configuredAggregate, int flow, int side,
                      IPFLOWREQUEST& request);

// Whether two contexts have the same parameter sets' application-level criteria.
bool SameAppLevelCriteria(const FLOWCONTEXT& a, const FLOWCONTEXT& b);
