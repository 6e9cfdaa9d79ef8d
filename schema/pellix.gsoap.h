// Service definition of the remote-control protocol: the one place where the records, enumerations
// and (later) operations of the schema are declared. soapcpp2 reads this file at build time and
// generates soapStub.h (the C++ structs used by the engine and the service alike) and
// soapH.h / soapC.cpp (their readers and writers). Nothing here is compiled directly; code includes
// "schema/Records.h".
//
// Invariants every record keeps, because the same bytes are the running configuration, the engine's
// counter blocks and the wire form:
//  1. Fields are in wire order; a field's element name is its identifier.
//  2. No record holds a pointer, an owned buffer or a virtual member: records are trivially
//     copyable, standard-layout and all-zero by default (the generated constructor zeroes every
//     member). Records are copied and compared as plain bytes.
//  3. `xsd__long` and `xsd__unsignedLong` are 32 bits in memory although they travel as "xsd:long"
//     and "xsd:unsignedLong": the protocol's `long` is 32 bits on every platform. Only the four
//     ULONG64 fields (hThread, ullTime, nRange, nCurRange) are 64 bits.
//  4. A char[N] or unsigned char[N] text is NUL-terminated when shorter than N, but a peer may fill
//     all N bytes: every reader bounds its copy by N. Texts travel as N numbers, never as strings.
//  5. Enumerations are open 32-bit signed integers: the build gives each the underlying type int
//     and lets the readers store numbers outside the symbols unchanged (WireRules.cmake),
//     so code must not assume a field holds one of its symbols.
//
// Identifiers map to XML names by the stub compiler's rule: "__" becomes ":" and "_" becomes "-"
// (sMaskList_v4 is "sMaskList-v4", INTERFACE_A is "INTERFACE-A").

//gsoap ns service name: pellix
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: http://tempuri.org/ns.xsd
//gsoap ns schema namespace: http://tempuri.org/ns.xsd

// ---------------------------------------------------------------------------------------------
// Named scalar types
// ---------------------------------------------------------------------------------------------

// 32-bit signed, written as "xsd:long".
typedef int xsd__long;
// 32-bit unsigned, written as "xsd:unsignedLong"; counters wrap modulo 2^32.
typedef unsigned int xsd__unsignedLong;
// A plain 32-bit int under its own XML name; no field uses it.
typedef int eChangeContext;

// ---------------------------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------------------------

// Unit of a trigger condition.
enum eCondUnit {
    U_PACKETS = 0,
    U_MILLISECONDS = 1,
    U_SECONDS = 2,
    U_MINUTES = 3,
    U_HOURS = 4,
    U_LAST = 5
};

// A side of the bridge: side A is index 0 and side B index 1 of every per-side table.
// INTERFACE_UNKNOWN and NB_INTERFACE are no sides.
enum eInterface {
    INTERFACE_UNKNOWN = -1,
    INTERFACE_A = 0,
    INTERFACE_B = 1,
    NB_INTERFACE = 2
};

// Which generator-thread record "ns-CreateLawThread" answers with. Not the engine's law kind
// (loss 0, delay 1, content 2): translate wherever the two meet.
enum eLawType {
    LOST_LAW_TYPE = 0,
    FIX_LOST_LAW_TYPE = 1,
    DELAY_LAW_TYPE = 2,
    PACKET_IMP_LAW_TYPE = 3
};

// How a packet-content change alters the bytes it selects.
enum e_PacketImpairmentType {
    INVERT_BITS = 0,
    INVERT_BITS_TWO_BY_TWO = 1,
    BIT_RANDOMLY_SELECTED = 2,
    INVERT_BYTES_TWO_BY_TWO = 3,
    REPLACE_N_BYTES_WITH_HEXAVALUE = 4
};

// Second XML name of the same enumeration, with converters of its own; no field uses it.
typedef enum e_PacketImpairmentType ePacketImpairmentType;

// Values deliberately not in declaration order; no field uses it (the trigger state of the
// statistics travels as a number).
enum eTriggerState {
    e1 = 1,
    e2 = 0,
    e3 = 2,
    e4 = 3
};

// The kinds of statistics a client display can show (as many as sContext.sSContext holds).
enum e_Statistics {
    IPFLOW_PERCENT = 0,
    RX_THROUGHPUT = 1,
    TX_THROUGHPUT = 2,
    PKTS_FILTERED = 3,
    PKTS_SENT = 4,
    PKTS_DELAYED = 5,
    PKTS_LOSS = 6,
    PKTS_MODIFIED = 7
};

// ---------------------------------------------------------------------------------------------
// Law records. A law is selected by sLawParameters.nLaw; its parameters live in the member of
// `su` that the law family reads. `su` is a plain record, not a union: every member always
// travels, whichever law is selected. Delay values are milliseconds.
// ---------------------------------------------------------------------------------------------

struct sFixe {
    unsigned int uNbPaquet;  // loss law 0 and the fixed-count loss: packets to lose
    double dRetardFixe;      // constant value of law 0 (the constant delay)
};

struct sUniform {
    double dAlpha;       // lower bound of the uniform draw
    double dBeta;        // upper bound of the uniform draw
    double dSeuil;       // threshold, truncated to a whole number by the draws
    double dSeuilComp;   // burst level of the burst loss law
    unsigned int uInc;   // burst depth (loss) or constant delay added to each draw (delay)
};

struct sGauss {
    double Average;
    double StandardDeviation;
    double dSeuil;
};

struct sExpo {
    double dLambda;      // rate; 0 or less makes the draw 0
    double dRetardFixe;  // constant added to the draw
    double dMaximum;     // a draw above it is drawn again; 0 or less = no maximum
};

struct sFile {
    char acFileName[128];  // value file; rewritten to the stored copy of an uploaded file
    double dPartieFixe;    // loader threshold (loss) or constant delay added to the values
};

struct sContextual {
    char acFileName[128];  // carried for the client; the server does not read it
};

struct sPercentDurationFile {
    char acFileName[128];  // file of (percentage, duration) pairs
};

// One item of a percentage-and-duration table.
struct sPercentD {
    double nPercent;
    int nDuration;
};

struct sPercentDuration {
    int nNumberOfItems;  // items of LossAndDurationTab in use; bound by 50 when read
    struct sPercentD LossAndDurationTab[50];
};

struct sThroughput {
    unsigned int unThroughput;     // kbit/s of the simulated router
    unsigned int unConstantDelay;  // milliseconds
    unsigned int unMaxMemory;      // router buffer in KB
    char acFileName[128];          // value file of minimum cadences
};

// The first two elements are named "d" and "n" on the wire.
struct sPercent {
    double d;
    double n;
    int nDupMin;
    int nDupMax;
    int nBurstMin;
    int nBurstMax;
};

struct sDupUniform {
    int nAlpha;
    int nBeta;
    int nThreshold;
    int nDupMin;
    int nDupMax;
};

struct sMOS {
    double dMOS;
};

// Carried in the law lists for the client; the server does not read it.
struct sGeneric {
    char acFileName[128];
    double dParam1;
    double dParam2;
    double dParam3;
    double dParam4;
    double dParam5;
};

struct su {
    struct sFixe tFixe;
    struct sUniform tUniform;
    struct sGauss tGauss;
    struct sExpo tExpo;
    struct sFile tFile;
    struct sContextual tContextual;
    struct sPercentDurationFile tPercentDurationFile;
    struct sPercentDuration tPercentDuration;
    struct sThroughput tThroughput;
    struct sPercent tPercent;
    struct sDupUniform tDupUniform;
    struct sMOS tMOS;
    struct sGeneric tGeneric;
};

struct sLawParameters {
    int nLawType;  // the law's category: loss, delay or content
    int nLaw;      // the law number: selects the draw and the member of u it reads
    struct su u;
};

// One named law of a law list.
struct sLawList {
    char Identification[40];
    char Resume[80];
    struct sLawParameters sParam;
};

// Running state of a percentage law for one flow and side.
struct sServerPercent {
    xsd__unsignedLong nValue[100];  // drawn positions inside the current range
    int nIndexValue;                // index in nValue of the next position to meet
    ULONG64 nRange;                 // size of the current range in frames
    ULONG64 nCurRange;              // frames counted so far in the current range
    xsd__unsignedLong nSecondLawCurRange;
    xsd__unsignedLong nCurBuffer;
};

// ---------------------------------------------------------------------------------------------
// Filter records
// ---------------------------------------------------------------------------------------------

// One criterion slot; the slot's index in its parameter set is the criterion number.
struct sMaskParameter {
    bool bDefined;
    int nOperator;                   // 2 = exclusion for most criteria
    unsigned char bOpenValues;       // non-zero: the values are the text anOpenValues
    int nNumOfItem;                  // items of anValues in use; bound by 50 when read
    unsigned char anValues[50];
    unsigned char anOpenValues[50];  // NUL-terminated text
};

// A byte pattern: mask and expected bytes as hexadecimal text, two digits per byte.
struct sPatternParameters {
    bool bDefined;
    xsd__long lOffset;
    unsigned char abPattern[50];
    unsigned char abResult[50];
    xsd__long lPatternLength;  // hexadecimal digits that count
};

// Trigger rules of a filter.
struct sApplicationRules {
    bool bRuleDefined;
    struct sPatternParameters sStartWithTrigger;
    bool bImpairTriggeredPacket;
    bool bStartRule;
    xsd__long lStartCondition;
    enum eCondUnit eStartCondUnit;
    bool bStopRule;
    xsd__long lStopCondition;
    enum eCondUnit eStopCondUnit;
    bool bReApplyRules;
    xsd__long lLoop;
    bool bDelaybetweenLoop;
    xsd__long lDelayLoop;
    enum eCondUnit eDelayCondUnit;
};

// The basic filter: its name, parameter set 0, trigger rules, pattern and association.
struct sMaskList_v4 {
    char Identification[40];
    struct sMaskParameter sParam[42];
    struct sApplicationRules sRules;
    struct sPatternParameters sPattern;
    int cSensOrigine;     // side (0 = A, 1 = B) for which the criteria are written
    int bAssociate;
    int nAssociatedFlow;  // 0..15; anything else cancels the association
};

// One filter: the basic record and up to five further parameter sets.
struct sMaskList {
    struct sMaskList_v4 sBasic;
    int nAddParam;  // further sets in use; values above 5 mean 5
    struct sMaskParameter sAddParam[5][42];
};

// ---------------------------------------------------------------------------------------------
// Packet-content records
// ---------------------------------------------------------------------------------------------

// What a content-change law changes in a frame; offsets count from the first Ethernet byte.
struct sPacketImpairment {
    int nOffsetStart;
    unsigned char bRandomLength;
    int nOffsetLength;  // 0 = up to the end of the frame
    unsigned char bRandomNumber;
    int nNumberOfBytes;  // 0 = every byte of the zone
    enum e_PacketImpairmentType nImpairmentMode;
    int nNumberOfBits;        // 0 or above 8 means 8
    char xHexaValue[3029];    // replacement bytes as hexadecimal text
    unsigned char bRecalculateCRC;
};

// ---------------------------------------------------------------------------------------------
// Configuration records
// ---------------------------------------------------------------------------------------------

// The server settings.
struct sConfiguration {
    char DriverNameA[128];
    char DriverNameB[128];
    int nDriverA;      // index in the adapter list; -1 = none
    int nDriverB;
    int nRefreshIHM;   // client refresh period, seconds
    int nEchantillon;  // throughput averaging window, seconds (0 = since the last reset)
    char bModeEthernet;  // non-zero: frames leave in arrival order; 0: by due time
    char bTraitementInterfaceIdentique;
    char bTraceActive;
    char bModeDebitInstantane;
    char cNetworkMode;  // non-zero: flow mode; 0: global mode
    xsd__long lBufferMultiFlux;
    char szNomAppli[128];
    bool bConfigReturned;
};

// Client display state of one statistic; the server only carries it.
struct sStatisticalContext {
    bool bIsStatisticsSelectedToBeDisplayed;
    int StatisticsOrder;
    int StatisticsColumnsSize;
};

// Client export settings; the server only carries them.
struct sExportStatistics {
    char szFilename[128];
    bool bFlow[17];
    bool bStatistics[8];
    bool bSynthesis;
};

// The whole configuration; the server's running configuration is one of these. The law and
// filter numbers of the per-flow-and-side tables ([flow][side]) index the lists below unchecked.
struct sContext {
    char VersionIdentificator[8];
    xsd__long anLawPacket[17][2];
    xsd__long anLawRetard[17][2];
    xsd__long anLawPerte[17][2];
    xsd__long anMask[17][2];
    xsd__long afLaw[17][2];
    xsd__long anAggregate[17];
    xsd__long anAggregateDelay[8][2];
    unsigned char anFlowId[17][40];
    int anLogsEnabled[17];
    struct sLawList sLawListPerte[100];
    struct sLawList sLawListRetard[100];
    struct sLawList sLawListPacket[100];
    struct sMaskList sMaskList[100];
    struct sPacketImpairment sParamImpairment[100];
    struct sConfiguration sConfiguration;
    int nIndex;
    struct sExportStatistics sStatInFile;
    bool bShowAggregate;
    struct sStatisticalContext sSContext[8];
    bool bUsedUnitKibi;
    bool bUseOtherIPFlow;
    bool bRunAutomaticalyOtherFlow;
};

// Server-side name of one value file uploaded beside a context.
struct sFiles {
    char ClientFilename[128];
    char ServerFilename[128];
    bool bShouldBeCopied;
    int nPos;  // index of the attachment in the request's file list
    int nHandle;
};

// ---------------------------------------------------------------------------------------------
// Counter, log and alarm records. Every counter is 32 bits and wraps.
// ---------------------------------------------------------------------------------------------

// Counters of one flow and side, or (row 17) the totals of one side.
struct sStatInterface {
    xsd__unsignedLong PacketLost;
    xsd__unsignedLong PacketDelayed;
    xsd__unsignedLong PacketDesequenced;
    xsd__unsignedLong ByteLost;
    xsd__unsignedLong PacketReceived;
    xsd__unsignedLong ByteReceived;
    xsd__unsignedLong PacketSent;
    xsd__unsignedLong ByteSent;
    xsd__unsignedLong PacketFiltered;
    xsd__unsignedLong ByteFiltered;
    xsd__unsignedLong PacketFragmented;
    xsd__unsignedLong TriggerState;
    xsd__unsignedLong PacketImpaired;
};

// Capture counters of one flow.
struct sStatEthereal {
    xsd__unsignedLong WriteError;
    xsd__unsignedLong OverflowError;
};

// The statistics block: [flow or 17][side].
struct sGetStats {
    struct sStatInterface StatInterface[18][2];
    struct sStatEthereal StatEthereal[17];
    bool bStatsReturned;
};

struct sAlarmReceive {
    xsd__unsignedLong NbAllocErrors;
    xsd__unsignedLong NbExchangeErrors;
    xsd__unsignedLong NbPacketLost;
    xsd__unsignedLong NbByteLost;
    xsd__unsignedLong lNbFlowLost;
};

struct sAlarmSend {
    xsd__unsignedLong NbPacketsUnsentNICErrors;
    xsd__unsignedLong NbExchangeErrors;
    xsd__unsignedLong NbPacketLost;
    xsd__unsignedLong NbByteLost;
};

// The alarm block, per side.
struct sAlarmData {
    bool bAlarmReturned;
    struct sAlarmReceive sAlarmRx[2];
    struct sAlarmSend sAlarmTx[2];
};

// One flow log entry.
struct sLogs {
    ULONG64 ullTime;  // FILETIME, 100-ns units
    bool bApplicative;
    char szLogs[128];
};

struct sFlowsLogs {
    struct sLogs aLogs[5];
};

// The flow log block: [flow][side].
struct sGetFlowsLogs {
    struct sFlowsLogs aFlowsLogs[17][2];
    bool bIsMoreLogsInStack;
    bool bLogsReturned;
};

// ---------------------------------------------------------------------------------------------
// Adapter and service records
// ---------------------------------------------------------------------------------------------

// One adapter of the adapter list.
struct sInterfaceInfo {
    unsigned char VendorName[256];
    unsigned char EthernetAddr[6];    // in transmission order
    unsigned char DriverName[128];    // UTF-16LE connection name, at most 63 characters + zero
    unsigned char FriendlyName[256];  // the same name as narrow text
    xsd__unsignedLong Throughput;     // bits per second; 4294967295 when unknown
    bool bWifi;
};

// The adapter list.
struct sGetDriverInfo {
    char VersionIdentificator[8];
    bool bDriverInfoReturned;
    xsd__unsignedLong Memory;
    xsd__long NumberOfInterface;  // at most 8
    struct sInterfaceInfo InterfaceInfo[8];
};

// Definition of one bridge side.
struct sDefineInterface {
    enum eInterface Interface;
    unsigned char DriverName[128];  // UTF-16LE, compared with sInterfaceInfo.DriverName
    bool bWifi;
};

struct sStartFlow {
    int nFlowId;
    bool bRunWithLogs;
    bool bEthernetMode;
};

struct sSetEtherealName {
    xsd__long nContext;       // the flow, 0..16
    unsigned char FN[255];    // base name of the flow's capture files
    bool bFNChanged;
};

struct sServerConnection {
    char VersionIdentificator[8];
    unsigned char TransactionID[16];
    bool bConnectToServer;
};

struct sGetServerInfo {
    int nCPUUsage;
    bool bServerInfoReturned;
};

// Record of one law-table generator thread. Handles are 32-bit numbers meaningful only inside
// the server process.
struct sLawThread {
    int nContext;    // flow 0..16
    int nInterface;  // side 0..1
    int nTable;      // 0 or 1
    int hEventDriver;
    int hEventAppli;
    int hEventThread;
    int hEventLawSet;
    int hWnd;
    ULONG64 hThread;
    bool bThreadCreated;
    struct sServerPercent sPercent;
};

// New parameters of a law; the first nNumOfParameters values count.
struct sNewLawParameters {
    int nNumOfParameters;
    double lParam1;
    double lParam2;
    double lParam3;
    double lParam4;
    double lParam5;
};

// ---------------------------------------------------------------------------------------------
// Uploaded files
// ---------------------------------------------------------------------------------------------

// One uploaded file, XML type "ns:Data": base64 text, or a DIME attachment when id or type is
// set. For an attachment streamed to disk (service/Attachments.h), __ptr points to the
// connection's handle of the temporary file rather than to the bytes.
class ns__Data {
  public:
    unsigned char* __ptr;
    int __size;
    char* id;
    char* type;
    char* options;
    struct soap* soap;
};

// The file list of "ns-ChangeContext": a SOAP-encoded array of "ns:Data" with a run-time count.
class arrayOfData {
  public:
    ns__Data* __ptr;
    int __size;
    struct soap* soap;
    // Frees the current items, then holds n new default items, in the context when one is set
    // and on the ordinary heap otherwise; n of 0 or less leaves no items (schema/DataArray.cpp).
    void resize(int n);
    // Item i; REQUIRES: 0 <= i < size().
    ns__Data& operator[](int i) const;
    int size() const;
};

// ---------------------------------------------------------------------------------------------
// Operations, in dispatch order. Each request element is named after its function
// ("ns-ConnectToServer"); the last parameter is the result: a boolean result travels in an
// element named after the operation with "Response" appended, a record result is the record's
// own element. The service writes both by hand (service/Handlers.cpp); the generated request
// readers and record writers do the rest.
// ---------------------------------------------------------------------------------------------

int ns_ConnectToServer(struct sServerConnection* result);
int ns_DisconnectFromServer(bool bStartBoth, bool* pbDisconnectFromServer);
int ns_IsDriverInitialized(bool* pbIsDriverInitialized);
int ns_GetDriverInfo(struct sGetDriverInfo* result);
int ns_GetAlarm(struct sAlarmData* result);
int ns_ActiveInterface(enum eInterface nInterfaceToActivate, bool* pbInterfaceActivated);
int ns_InactiveInterface(enum eInterface nInterfaceToInactivate, bool* pbInterfaceInactivated);
int ns_DefineInterface(struct sDefineInterface* pDefineInterface,
                       struct sDefineInterface* pOppositeInterface, bool* pbInterfaceDefined);
int ns_ChangeMask(int nMaskId, int nFlowId, enum eInterface nInterfaceConcerned,
                  bool* pbMaskChanged);
int ns_ChangeDelayLaw(int nDelayLawId, int nFlowId, enum eInterface nInterfaceConcerned,
                      struct sNewLawParameters sNP, bool* pbDelayLawChanged);
// The result is named as in the delay response.
int ns_ChangeLossLaw(int nLossLawId, int nFlowId, enum eInterface nInterfaceConcerned,
                     struct sNewLawParameters sNP, bool* pbDelayLawChanged);
int ns_ChangePacketImpairmentLaw(int nPacketImpairmentLawId, int nFlowId,
                                 enum eInterface nInterfaceConcerned,
                                 bool* pbPacketImpairmentLawChanged);
int ns_StartFlow(struct sStartFlow stStartFlow, bool* pbFlowStarted);
int ns_StopFlow(int nFlowId, bool* pbFlowStopped);
int ns_GetFlowStats(struct sGetStats* result);
int ns_GetFlowsLogs(struct sGetFlowsLogs* result);
int ns_ChangeContext(arrayOfData* pContextAndFilesArray, struct sFiles sLossFile[100],
                     struct sFiles sDelayFile[100], struct sContext* pContext,
                     bool* pbContextAndFilesReceived);
int ns_ChangeConfiguration(struct sConfiguration sNewConfig, bool* pbConfigurationChanged);
int ns_GetCurrentConfiguration(struct sConfiguration* result);
int ns_ResetServer(bool bAll, bool* pbResetDone);
int ns_GetServerInfo(struct sGetServerInfo* result);
int ns_CreateLawThread(enum eLawType nLawType, struct sLawThread* psInLawThread,
                       struct sLawThread* result);
int ns_ChangeUnit(bool bUseKibi, bool* pbUnitChanged);
int ns_SetEtherealName(struct sSetEtherealName* sEth, struct sSetEtherealName* result);
