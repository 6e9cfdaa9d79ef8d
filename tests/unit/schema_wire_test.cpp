// Records through the generated writers and readers: every record of the schema is written with a
// distinct non-zero value in every field and read back unchanged; its fields come out in the
// documented order; default records written in full have the documented element counts; texts in
// fixed arrays never spill past their array.
//
// The field lists below are an independent transcription of the record tables: a field that is
// missing, misnamed, out of order or of another width in the service definition fails here.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "schema/Records.h"
#include "soapH.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Filling every field with a distinct, width-stressing non-zero value
// ---------------------------------------------------------------------------------------------

// Visits fields in table order. Records the names of the top-level fields of the record being
// filled, so the order can be compared with what the writer emits.
struct Filler {
    uint32_t counter = 0;
    int depth = 0;
    std::vector<std::string> topLevelNames;

    uint32_t Next() { return ++counter; }
};

// Scalars: values that only survive with the right width and signedness.
void Fill(bool& v, Filler&) {
    v = true;
}
void Fill(char& v, Filler& f) {
    v = static_cast<char>(-1 - static_cast<int>(f.Next() % 127));
}
void Fill(unsigned char& v, Filler& f) {
    v = static_cast<unsigned char>(128 + f.Next() % 127);
}
void Fill(int& v, Filler& f) {
    const uint32_t k = f.Next();
    const int magnitude = 0x40000000 + static_cast<int>(k % 0x3FFFFFFF);
    v = (k % 2) ? -magnitude : magnitude;
}
void Fill(unsigned int& v, Filler& f) {
    v = 0x80000000u + f.Next();
}
void Fill(ULONG64& v, Filler& f) {
    v = (static_cast<ULONG64>(f.Next()) << 33) | 1u;
}
void Fill(double& v, Filler& f) {
    const uint32_t k = f.Next();
    v = ((k % 2) ? -1.0 : 1.0) * (k + 1.0 / 3.0);
}
// Enumerations: symbols and, for most, numbers that have no symbol (kept unchanged).
template <typename E>
requires std::is_enum_v<E>
void Fill(E& v, Filler& f) {
    v = static_cast<E>(1 + f.Next() % 9);
}
template <typename T, std::size_t N>
void Fill(T (&array)[N], Filler& f) {
    for (T& item : array) Fill(item, f);
}

#define FIELD(name)                                         \
    do {                                                    \
        if (f.depth == 0) f.topLevelNames.push_back(#name); \
        ++f.depth;                                          \
        Fill(r.name, f);                                    \
        --f.depth;                                          \
    } while (0)

// Law records.
void Fill(sFixe& r, Filler& f) {
    FIELD(uNbPaquet);
    FIELD(dRetardFixe);
}
void Fill(sUniform& r, Filler& f) {
    FIELD(dAlpha);
    FIELD(dBeta);
    FIELD(dSeuil);
    FIELD(dSeuilComp);
    FIELD(uInc);
}
void Fill(sGauss& r, Filler& f) {
    FIELD(Average);
    FIELD(StandardDeviation);
    FIELD(dSeuil);
}
void Fill(sExpo& r, Filler& f) {
    FIELD(dLambda);
    FIELD(dRetardFixe);
    FIELD(dMaximum);
}
void Fill(sFile& r, Filler& f) {
    FIELD(acFileName);
    FIELD(dPartieFixe);
}
void Fill(sContextual& r, Filler& f) {
    FIELD(acFileName);
}
void Fill(sPercentDurationFile& r, Filler& f) {
    FIELD(acFileName);
}
void Fill(sPercentD& r, Filler& f) {
    FIELD(nPercent);
    FIELD(nDuration);
}
void Fill(sPercentDuration& r, Filler& f) {
    FIELD(nNumberOfItems);
    FIELD(LossAndDurationTab);
}
void Fill(sThroughput& r, Filler& f) {
    FIELD(unThroughput);
    FIELD(unConstantDelay);
    FIELD(unMaxMemory);
    FIELD(acFileName);
}
void Fill(sPercent& r, Filler& f) {
    FIELD(d);
    FIELD(n);
    FIELD(nDupMin);
    FIELD(nDupMax);
    FIELD(nBurstMin);
    FIELD(nBurstMax);
}
void Fill(sDupUniform& r, Filler& f) {
    FIELD(nAlpha);
    FIELD(nBeta);
    FIELD(nThreshold);
    FIELD(nDupMin);
    FIELD(nDupMax);
}
void Fill(sMOS& r, Filler& f) {
    FIELD(dMOS);
}
void Fill(sGeneric& r, Filler& f) {
    FIELD(acFileName);
    FIELD(dParam1);
    FIELD(dParam2);
    FIELD(dParam3);
    FIELD(dParam4);
    FIELD(dParam5);
}
void Fill(su& r, Filler& f) {
    FIELD(tFixe);
    FIELD(tUniform);
    FIELD(tGauss);
    FIELD(tExpo);
    FIELD(tFile);
    FIELD(tContextual);
    FIELD(tPercentDurationFile);
    FIELD(tPercentDuration);
    FIELD(tThroughput);
    FIELD(tPercent);
    FIELD(tDupUniform);
    FIELD(tMOS);
    FIELD(tGeneric);
}
void Fill(sLawParameters& r, Filler& f) {
    FIELD(nLawType);
    FIELD(nLaw);
    FIELD(u);
}
void Fill(sLawList& r, Filler& f) {
    FIELD(Identification);
    FIELD(Resume);
    FIELD(sParam);
}
void Fill(sServerPercent& r, Filler& f) {
    FIELD(nValue);
    FIELD(nIndexValue);
    FIELD(nRange);
    FIELD(nCurRange);
    FIELD(nSecondLawCurRange);
    FIELD(nCurBuffer);
}

// Filter records.
void Fill(sMaskParameter& r, Filler& f) {
    FIELD(bDefined);
    FIELD(nOperator);
    FIELD(bOpenValues);
    FIELD(nNumOfItem);
    FIELD(anValues);
    FIELD(anOpenValues);
}
void Fill(sPatternParameters& r, Filler& f) {
    FIELD(bDefined);
    FIELD(lOffset);
    FIELD(abPattern);
    FIELD(abResult);
    FIELD(lPatternLength);
}
void Fill(sApplicationRules& r, Filler& f) {
    FIELD(bRuleDefined);
    FIELD(sStartWithTrigger);
    FIELD(bImpairTriggeredPacket);
    FIELD(bStartRule);
    FIELD(lStartCondition);
    FIELD(eStartCondUnit);
    FIELD(bStopRule);
    FIELD(lStopCondition);
    FIELD(eStopCondUnit);
    FIELD(bReApplyRules);
    FIELD(lLoop);
    FIELD(bDelaybetweenLoop);
    FIELD(lDelayLoop);
    FIELD(eDelayCondUnit);
}
void Fill(sMaskList_v4& r, Filler& f) {
    FIELD(Identification);
    FIELD(sParam);
    FIELD(sRules);
    FIELD(sPattern);
    FIELD(cSensOrigine);
    FIELD(bAssociate);
    FIELD(nAssociatedFlow);
}
void Fill(sMaskList& r, Filler& f) {
    FIELD(sBasic);
    FIELD(nAddParam);
    FIELD(sAddParam);
}

// Packet-content records.
void Fill(sPacketImpairment& r, Filler& f) {
    FIELD(nOffsetStart);
    FIELD(bRandomLength);
    FIELD(nOffsetLength);
    FIELD(bRandomNumber);
    FIELD(nNumberOfBytes);
    FIELD(nImpairmentMode);
    FIELD(nNumberOfBits);
    FIELD(xHexaValue);
    FIELD(bRecalculateCRC);
}

// Configuration records.
void Fill(sConfiguration& r, Filler& f) {
    FIELD(DriverNameA);
    FIELD(DriverNameB);
    FIELD(nDriverA);
    FIELD(nDriverB);
    FIELD(nRefreshIHM);
    FIELD(nEchantillon);
    FIELD(bModeEthernet);
    FIELD(bTraitementInterfaceIdentique);
    FIELD(bTraceActive);
    FIELD(bModeDebitInstantane);
    FIELD(cNetworkMode);
    FIELD(lBufferMultiFlux);
    FIELD(szNomAppli);
    FIELD(bConfigReturned);
}
void Fill(sStatisticalContext& r, Filler& f) {
    FIELD(bIsStatisticsSelectedToBeDisplayed);
    FIELD(StatisticsOrder);
    FIELD(StatisticsColumnsSize);
}
void Fill(sExportStatistics& r, Filler& f) {
    FIELD(szFilename);
    FIELD(bFlow);
    FIELD(bStatistics);
    FIELD(bSynthesis);
}
void Fill(sContext& r, Filler& f) {
    FIELD(VersionIdentificator);
    FIELD(anLawPacket);
    FIELD(anLawRetard);
    FIELD(anLawPerte);
    FIELD(anMask);
    FIELD(afLaw);
    FIELD(anAggregate);
    FIELD(anAggregateDelay);
    FIELD(anFlowId);
    FIELD(anLogsEnabled);
    FIELD(sLawListPerte);
    FIELD(sLawListRetard);
    FIELD(sLawListPacket);
    FIELD(sMaskList);
    FIELD(sParamImpairment);
    FIELD(sConfiguration);
    FIELD(nIndex);
    FIELD(sStatInFile);
    FIELD(bShowAggregate);
    FIELD(sSContext);
    FIELD(bUsedUnitKibi);
    FIELD(bUseOtherIPFlow);
    FIELD(bRunAutomaticalyOtherFlow);
}
void Fill(sFiles& r, Filler& f) {
    FIELD(ClientFilename);
    FIELD(ServerFilename);
    FIELD(bShouldBeCopied);
    FIELD(nPos);
    FIELD(nHandle);
}

// Counter, log and alarm records.
void Fill(sStatInterface& r, Filler& f) {
    FIELD(PacketLost);
    FIELD(PacketDelayed);
    FIELD(PacketDesequenced);
    FIELD(ByteLost);
    FIELD(PacketReceived);
    FIELD(ByteReceived);
    FIELD(PacketSent);
    FIELD(ByteSent);
    FIELD(PacketFiltered);
    FIELD(ByteFiltered);
    FIELD(PacketFragmented);
    FIELD(TriggerState);
    FIELD(PacketImpaired);
}
void Fill(sStatEthereal& r, Filler& f) {
    FIELD(WriteError);
    FIELD(OverflowError);
}
void Fill(sGetStats& r, Filler& f) {
    FIELD(StatInterface);
    FIELD(StatEthereal);
    FIELD(bStatsReturned);
}
void Fill(sAlarmReceive& r, Filler& f) {
    FIELD(NbAllocErrors);
    FIELD(NbExchangeErrors);
    FIELD(NbPacketLost);
    FIELD(NbByteLost);
    FIELD(lNbFlowLost);
}
void Fill(sAlarmSend& r, Filler& f) {
    FIELD(NbPacketsUnsentNICErrors);
    FIELD(NbExchangeErrors);
    FIELD(NbPacketLost);
    FIELD(NbByteLost);
}
void Fill(sAlarmData& r, Filler& f) {
    FIELD(bAlarmReturned);
    FIELD(sAlarmRx);
    FIELD(sAlarmTx);
}
void Fill(sLogs& r, Filler& f) {
    FIELD(ullTime);
    FIELD(bApplicative);
    FIELD(szLogs);
}
void Fill(sFlowsLogs& r, Filler& f) {
    FIELD(aLogs);
}
void Fill(sGetFlowsLogs& r, Filler& f) {
    FIELD(aFlowsLogs);
    FIELD(bIsMoreLogsInStack);
    FIELD(bLogsReturned);
}

// Adapter and service records.
void Fill(sInterfaceInfo& r, Filler& f) {
    FIELD(VendorName);
    FIELD(EthernetAddr);
    FIELD(DriverName);
    FIELD(FriendlyName);
    FIELD(Throughput);
    FIELD(bWifi);
}
void Fill(sGetDriverInfo& r, Filler& f) {
    FIELD(VersionIdentificator);
    FIELD(bDriverInfoReturned);
    FIELD(Memory);
    FIELD(NumberOfInterface);
    FIELD(InterfaceInfo);
}
void Fill(sDefineInterface& r, Filler& f) {
    FIELD(Interface);
    FIELD(DriverName);
    FIELD(bWifi);
}
void Fill(sStartFlow& r, Filler& f) {
    FIELD(nFlowId);
    FIELD(bRunWithLogs);
    FIELD(bEthernetMode);
}
void Fill(sSetEtherealName& r, Filler& f) {
    FIELD(nContext);
    FIELD(FN);
    FIELD(bFNChanged);
}
void Fill(sServerConnection& r, Filler& f) {
    FIELD(VersionIdentificator);
    FIELD(TransactionID);
    FIELD(bConnectToServer);
}
void Fill(sGetServerInfo& r, Filler& f) {
    FIELD(nCPUUsage);
    FIELD(bServerInfoReturned);
}
void Fill(sLawThread& r, Filler& f) {
    FIELD(nContext);
    FIELD(nInterface);
    FIELD(nTable);
    FIELD(hEventDriver);
    FIELD(hEventAppli);
    FIELD(hEventThread);
    FIELD(hEventLawSet);
    FIELD(hWnd);
    FIELD(hThread);
    FIELD(bThreadCreated);
    FIELD(sPercent);
}
void Fill(sNewLawParameters& r, Filler& f) {
    FIELD(nNumOfParameters);
    FIELD(lParam1);
    FIELD(lParam2);
    FIELD(lParam3);
    FIELD(lParam4);
    FIELD(lParam5);
}

#undef FIELD

// ---------------------------------------------------------------------------------------------
// Writing, reading and looking at the XML
// ---------------------------------------------------------------------------------------------

struct SoapDeleter {
    void operator()(soap* context) const {
        soap_destroy(context);
        soap_end(context);
        soap_free(context);
    }
};
using SoapContext = std::unique_ptr<soap, SoapDeleter>;

// A record on the heap (sContext is several megabytes) with every byte zero, padding included,
// so that two records can be compared as bytes.
template <typename T>
std::unique_ptr<T> ZeroRecord() {
    auto record = std::make_unique<T>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof(T));
    return record;
}

template <typename T>
using Writer = int (*)(soap*, const T*);
template <typename T>
using Reader = int (*)(soap*, T*);

template <typename T>
std::string Write(Writer<T> write, const T& record) {
    SoapContext context(soap_new());
    std::ostringstream out;
    context->os = &out;
    EXPECT_EQ(write(context.get(), &record), SOAP_OK);
    return out.str();
}

template <typename T>
int Read(Reader<T> read, const std::string& xml, T* record) {
    SoapContext context(soap_new());
    std::istringstream in(xml);
    context->is = &in;
    return read(context.get(), record);
}

// One pass over the XML the writer produced (no comments, CDATA or self-closing elements).
struct XmlShape {
    std::size_t startTags = 0;
    std::vector<std::string> rootChildren;
    std::set<std::string> arrayTypes;
    std::size_t arraysWithoutXsiType = 0;  // or with attributes in another order
    std::size_t zeroLeaves = 0;            // leaves whose text is a zero value
    std::size_t leaves = 0;
};

bool IsZeroText(std::string_view text) {
    static const std::set<std::string_view> kZero = {
        "0",           "false",         "U-PACKETS", "INTERFACE-A",
        "INVERT-BITS", "LOST-LAW-TYPE", "e2",        "IPFLOW-PERCENT"};
    return kZero.count(text) != 0;
}

XmlShape ShapeOf(const std::string& xml) {
    XmlShape shape;
    int depth = 0;
    bool lastWasStart = false;
    std::size_t textStart = 0;
    for (std::size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i + 1)) {
        const std::size_t close = xml.find('>', i);
        if (xml[i + 1] == '?') continue;
        if (xml[i + 1] == '/') {
            if (lastWasStart) {
                ++shape.leaves;
                if (IsZeroText(std::string_view(xml).substr(textStart, i - textStart))) {
                    ++shape.zeroLeaves;
                }
            }
            --depth;
            lastWasStart = false;
            continue;
        }
        ++shape.startTags;
        const std::string_view tag = std::string_view(xml).substr(i + 1, close - i - 1);
        const std::string_view name = tag.substr(0, tag.find_first_of(" />"));
        if (depth == 1) shape.rootChildren.emplace_back(name);
        constexpr std::string_view kArrayType = "SOAP-ENC:arrayType=\"";
        if (const std::size_t at = tag.find(kArrayType); at != std::string_view::npos) {
            const std::size_t from = at + kArrayType.size();
            shape.arrayTypes.emplace(tag.substr(from, tag.find('"', from) - from));
            constexpr std::string_view kArrayXsiType = " xsi:type=\"SOAP-ENC:Array\" ";
            if (at < kArrayXsiType.size() ||
                tag.substr(at - kArrayXsiType.size(), kArrayXsiType.size()) != kArrayXsiType) {
                ++shape.arraysWithoutXsiType;
            }
        }
        ++depth;
        lastWasStart = true;
        textStart = close + 1;
    }
    return shape;
}

// ---------------------------------------------------------------------------------------------
// The table of records
// ---------------------------------------------------------------------------------------------

struct RecordCase {
    const char* name;
    std::function<void()> roundTrip;
    std::function<XmlShape()> defaultShape;
    std::function<XmlShape()> constructedOverGarbageShape;
};

template <typename T>
RecordCase MakeCase(const char* name, Writer<T> write, Reader<T> read) {
    RecordCase c;
    c.name = name;
    c.roundTrip = [name, write, read] {
        auto original = ZeroRecord<T>();
        Filler filler;
        Fill(*original, filler);
        const std::string xml = Write(write, *original);
        const XmlShape shape = ShapeOf(xml);

        EXPECT_EQ(shape.rootChildren, filler.topLevelNames) << name << ": fields or their order";
        EXPECT_EQ(shape.zeroLeaves, 0u) << name << ": a field was left at zero";
        EXPECT_GT(shape.leaves, 0u);

        auto copy = ZeroRecord<T>();
        ASSERT_EQ(Read(read, xml, copy.get()), SOAP_OK) << name;
        EXPECT_EQ(std::memcmp(original.get(), copy.get(), sizeof(T)), 0) << name;
        EXPECT_EQ(Write(write, *copy), xml) << name;
    };
    c.defaultShape = [write] { return ShapeOf(Write(write, *ZeroRecord<T>())); };
    c.constructedOverGarbageShape = [write] {
        auto storage = std::make_unique_for_overwrite<unsigned char[]>(sizeof(T) + alignof(T));
        void* place = storage.get();
        std::size_t space = sizeof(T) + alignof(T);
        place = std::align(alignof(T), sizeof(T), place, space);
        std::memset(place, 0xA5, sizeof(T));
        T* record = new (place) T();
        return ShapeOf(Write(write, *record));
    };
    return c;
}

#define RECORD(T) MakeCase<T>(#T, soap_write_##T, soap_read_##T)

const std::vector<RecordCase>& AllRecords() {
    static const std::vector<RecordCase> records = {
        RECORD(sFixe),
        RECORD(sUniform),
        RECORD(sGauss),
        RECORD(sExpo),
        RECORD(sFile),
        RECORD(sContextual),
        RECORD(sPercentDurationFile),
        RECORD(sPercentD),
        RECORD(sPercentDuration),
        RECORD(sThroughput),
        RECORD(sPercent),
        RECORD(sDupUniform),
        RECORD(sMOS),
        RECORD(sGeneric),
        RECORD(su),
        RECORD(sLawParameters),
        RECORD(sLawList),
        RECORD(sServerPercent),
        RECORD(sMaskParameter),
        RECORD(sPatternParameters),
        RECORD(sApplicationRules),
        RECORD(sMaskList_v4),
        RECORD(sMaskList),
        RECORD(sPacketImpairment),
        RECORD(sConfiguration),
        RECORD(sStatisticalContext),
        RECORD(sExportStatistics),
        RECORD(sContext),
        RECORD(sFiles),
        RECORD(sStatInterface),
        RECORD(sStatEthereal),
        RECORD(sGetStats),
        RECORD(sAlarmReceive),
        RECORD(sAlarmSend),
        RECORD(sAlarmData),
        RECORD(sLogs),
        RECORD(sFlowsLogs),
        RECORD(sGetFlowsLogs),
        RECORD(sInterfaceInfo),
        RECORD(sGetDriverInfo),
        RECORD(sDefineInterface),
        RECORD(sStartFlow),
        RECORD(sSetEtherealName),
        RECORD(sServerConnection),
        RECORD(sGetServerInfo),
        RECORD(sLawThread),
        RECORD(sNewLawParameters),
    };
    return records;
}

#undef RECORD

const RecordCase& Find(std::string_view name) {
    for (const RecordCase& c : AllRecords()) {
        if (name == c.name) return c;
    }
    ADD_FAILURE() << "no record " << name;
    return AllRecords().front();
}

void PrintTo(const RecordCase& c, std::ostream* out) {
    *out << c.name;
}

class SchemaRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(SchemaRecordTest, EveryFieldSurvivesTheWriterAndTheReader) {
    GetParam().roundTrip();
}

TEST_P(SchemaRecordTest, ConstructorZeroesEveryFieldOverDirtyMemory) {
    const XmlShape shape = GetParam().constructedOverGarbageShape();
    EXPECT_EQ(shape.zeroLeaves, shape.leaves) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(AllRecords, SchemaRecordTest, ::testing::ValuesIn(AllRecords()),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------
// Shapes
// ---------------------------------------------------------------------------------------------

TEST(SchemaShapeTest, DefaultRecordsHaveTheDocumentedElementCounts) {
    struct Expected {
        const char* record;
        std::size_t elements;  // root included
    };
    const Expected kExpected[] = {
        {"sGetStats", 577},
        {"sGetFlowsLogs", 22529},
        {"sGetDriverInfo", 5238},
        {"sContext", 3321229},
    };
    for (const Expected& e : kExpected) {
        EXPECT_EQ(Find(e.record).defaultShape().startTags, e.elements) << e.record;
    }
}

TEST(SchemaShapeTest, RecordsUseExactlyTheDocumentedArrayTypes) {
    // Every fixed array type of the schema but "sFiles[100]", which only a request message holds.
    const std::set<std::string> kExpected = {
        "sLawList[100]",          "sMaskList[100]",        "sPacketImpairment[100]",
        "xsd:unsignedLong[100]",  "xsd:byte[128]",         "xsd:unsignedByte[128]",
        "xsd:unsignedByte[16]",   "xsd:long[][17]",        "sFlowsLogs[][17]",
        "xsd:unsignedByte[][17]", "xsd:boolean[17]",       "xsd:int[17]",
        "xsd:long[17]",           "sStatEthereal[17]",     "sStatInterface[][18]",
        "xsd:unsignedByte[255]",  "xsd:unsignedByte[256]", "xsd:long[2]",
        "sAlarmReceive[2]",       "sAlarmSend[2]",         "sFlowsLogs[2]",
        "sStatInterface[2]",      "xsd:byte[3029]",        "xsd:byte[40]",
        "xsd:unsignedByte[40]",   "sMaskParameter[42]",    "sPercentD[50]",
        "xsd:unsignedByte[50]",   "sMaskParameter[][5]",   "sLogs[5]",
        "xsd:unsignedByte[6]",    "xsd:byte[80]",          "xsd:long[][8]",
        "xsd:boolean[8]",         "xsd:byte[8]",           "sInterfaceInfo[8]",
        "sStatisticalContext[8]",
    };
    std::set<std::string> seen;
    for (const RecordCase& c : AllRecords()) {
        const XmlShape shape = c.defaultShape();
        seen.insert(shape.arrayTypes.begin(), shape.arrayTypes.end());
        EXPECT_EQ(shape.arraysWithoutXsiType, 0u) << c.name;
    }
    EXPECT_EQ(seen, kExpected);
}

// ---------------------------------------------------------------------------------------------
// Texts in fixed arrays
// ---------------------------------------------------------------------------------------------

TEST(SchemaTextTest, FullTextWithoutTerminatorIsReadBackBoundedByItsArray) {
    auto law = ZeroRecord<sLawList>();
    std::memset(law->Identification, 'L', sizeof(law->Identification));
    SetFieldText(law->Resume, "summary");
    auto copy = ZeroRecord<sLawList>();
    ASSERT_EQ(Read(soap_read_sLawList, Write(soap_write_sLawList, *law), copy.get()), SOAP_OK);
    EXPECT_EQ(FieldText(copy->Identification), std::string(40, 'L'));
    EXPECT_EQ(FieldText(copy->Resume), "summary");
}

TEST(SchemaTextTest, SurplusItemsAreRefused) {
    // Nine items for a char[8] tag, seventeen for an unsigned char[16] identifier: the array is
    // full before the surplus item, which neither spills into the next field nor passes silently.
    struct {
        const char* field;
        int first;
        int items;
    } const kCases[] = {{"VersionIdentificator", 65, 9}, {"TransactionID", 201, 17}};
    for (const auto& c : kCases) {
        std::string xml = std::string("<sServerConnection><") + c.field + ">";
        for (int i = 0; i < c.items; ++i) xml += "<item>" + std::to_string(c.first + i) + "</item>";
        xml += std::string("</") + c.field + "><bConnectToServer>true</bConnectToServer>" +
               "</sServerConnection>";
        auto connection = ZeroRecord<sServerConnection>();
        EXPECT_EQ(Read(soap_read_sServerConnection, xml, connection.get()), SOAP_IOB) << c.field;
        EXPECT_FALSE(connection->bConnectToServer) << c.field;
    }
}

// An enumeration field holding a negative number travels as that number and is read back.
TEST(SchemaEnumerationTest, NegativeNumbersTravelInRecords) {
    auto impairment = ZeroRecord<sPacketImpairment>();
    impairment->nImpairmentMode = static_cast<e_PacketImpairmentType>(-1);
    const std::string xml = Write(soap_write_sPacketImpairment, *impairment);
    EXPECT_NE(xml.find(">-1</nImpairmentMode>"), std::string::npos) << xml;
    auto copy = ZeroRecord<sPacketImpairment>();
    copy->nImpairmentMode = INVERT_BITS_TWO_BY_TWO;
    ASSERT_EQ(Read(soap_read_sPacketImpairment, xml, copy.get()), SOAP_OK);
    EXPECT_EQ(static_cast<int>(copy->nImpairmentMode), -1);
}

TEST(SchemaTextTest, ShortTextIsZeroPadded) {
    const std::string xml =
        "<sFiles><ServerFilename><item>97</item><item>98</item></ServerFilename>"
        "<nPos>3</nPos></sFiles>";
    auto files = ZeroRecord<sFiles>();
    std::memset(files->ServerFilename, 'x', sizeof(files->ServerFilename));
    ASSERT_EQ(Read(soap_read_sFiles, xml, files.get()), SOAP_OK);
    EXPECT_EQ(FieldText(files->ServerFilename), "ab");
    for (std::size_t i = 2; i < sizeof(files->ServerFilename); ++i) {
        ASSERT_EQ(files->ServerFilename[i], 0) << i;
    }
    EXPECT_EQ(files->nPos, 3);
}

}  // namespace
