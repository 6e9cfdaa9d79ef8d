// The wire rules of the records, message by message as a request handler reads them and a
// response is written: exact XML in a SOAP envelope, the values read, and the XML written back.
// Reading goes through the runtime's envelope and Body handling, so that SOAP-encoded attributes
// (positions, array types, references) are interpreted as they are for a real request.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "schema/Records.h"
#include "soapH.h"

namespace {

constexpr std::string_view kNamespaces =
    R"(xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" )"
    R"(xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
    R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:ns="http://tempuri.org/ns.xsd")";

std::string Envelope(std::string_view body, std::string_view header = {}) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope ";
    xml += kNamespaces;
    xml += ">";
    xml += header;
    xml += "<SOAP-ENV:Body>";
    xml += body;
    xml += "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return xml;
}

// One connection's context, set up as the service sets up its own (keep-alive, nothing else).
class Session {
  public:
    Session() : soap_(soap_new1(SOAP_IO_KEEPALIVE)) {}
    ~Session() {
        soap_destroy(soap_);
        soap_end(soap_);
        soap_free(soap_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Reads one message whose Body holds `tag`, as a request handler does; returns the runtime's
    // error code. What the reader allocates lives until the session ends.
    template <typename T>
    int Read(const std::string& message, T* (*get)(soap*, T*, const char*, const char*),
             const char* tag, T* value) {
        std::istringstream in(message);
        soap_->is = &in;
        const bool ok = !soap_begin_recv(soap_) && !soap_envelope_begin_in(soap_) &&
                        !soap_recv_header(soap_) && !soap_body_begin_in(soap_) &&
                        get(soap_, value, tag, nullptr) && !soap_body_end_in(soap_) &&
                        !soap_envelope_end_in(soap_) && !soap_end_recv(soap_);
        soap_->is = nullptr;
        return ok ? SOAP_OK : soap_->error;
    }

    // Writes `value` as the Body of a response, in literal style as the request handlers do, and
    // returns the whole message.
    template <typename T>
    std::string Write(void (*serialize)(soap*, const T*),
                      int (*put)(soap*, const T*, const char*, const char*), const char* tag,
                      const T& value) {
        std::ostringstream out;
        soap_->os = &out;
        soap_->encodingStyle = nullptr;
        const bool ok = !soap_begin_send(soap_) && (serialize(soap_, &value), true) &&
                        !soap_envelope_begin_out(soap_) && !soap_body_begin_out(soap_) &&
                        !put(soap_, &value, tag, nullptr) && !soap_body_end_out(soap_) &&
                        !soap_envelope_end_out(soap_) && !soap_end_send(soap_);
        soap_->os = nullptr;
        EXPECT_TRUE(ok) << soap_->error;
        return out.str();
    }

  private:
    soap* soap_;
};

#define READ(session, T, message, value) (session).Read<T>((message), soap_get_##T, #T, (value))
#define WRITE(session, T, value) (session).Write<T>(soap_serialize_##T, soap_put_##T, #T, (value))

// The content of the Body of a written message.
std::string BodyOf(const std::string& message) {
    constexpr std::string_view kOpen = "<SOAP-ENV:Body>";
    const std::size_t from = message.find(kOpen);
    const std::size_t to = message.rfind("</SOAP-ENV:Body>");
    if (from == std::string::npos || to == std::string::npos) return "(no Body) " + message;
    return message.substr(from + kOpen.size(), to - from - kOpen.size());
}

// Record of `T` whose bytes are all 0x5A, so that a field the reader does not set shows.
template <typename T>
std::unique_ptr<T> DirtyRecord() {
    auto record = std::make_unique<T>();
    std::memset(static_cast<void*>(record.get()), 0x5A, sizeof(T));
    return record;
}

std::string Items(std::initializer_list<int> values) {
    std::string xml;
    for (int v : values) xml += "<item>" + std::to_string(v) + "</item>";
    return xml;
}

std::string CountedItems(int count) {
    std::string xml;
    for (int i = 1; i <= count; ++i) xml += "<item>" + std::to_string(i % 100) + "</item>";
    return xml;
}

// ---------------------------------------------------------------------------------------------
// Records: order, missing, duplicate and unknown elements
// ---------------------------------------------------------------------------------------------

struct StartFlowCase {
    const char* name;
    std::string body;
    int error;
    int nFlowId;
    bool bRunWithLogs;
    bool bEthernetMode;
};

class RecordReadingTest : public ::testing::TestWithParam<StartFlowCase> {};

TEST_P(RecordReadingTest, ReadsTheFieldsTheElementsGive) {
    const StartFlowCase& c = GetParam();
    Session session;
    auto flow = DirtyRecord<sStartFlow>();
    ASSERT_EQ(READ(session, sStartFlow, Envelope(c.body), flow.get()), c.error);
    if (c.error != SOAP_OK) return;
    EXPECT_EQ(flow->nFlowId, c.nFlowId);
    EXPECT_EQ(flow->bRunWithLogs, c.bRunWithLogs);
    EXPECT_EQ(flow->bEthernetMode, c.bEthernetMode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReadingTest,
    ::testing::Values(
        StartFlowCase{"InOrder",
                      "<sStartFlow><nFlowId>3</nFlowId><bRunWithLogs>false</bRunWithLogs>"
                      "<bEthernetMode>true</bEthernetMode></sStartFlow>",
                      SOAP_OK, 3, false, true},
        StartFlowCase{"Reversed",
                      "<sStartFlow><bEthernetMode>true</bEthernetMode>"
                      "<bRunWithLogs>true</bRunWithLogs><nFlowId>3</nFlowId></sStartFlow>",
                      SOAP_OK, 3, true, true},
        StartFlowCase{"MissingFieldsAreZero",
                      "<sStartFlow><bRunWithLogs>1</bRunWithLogs></sStartFlow>", SOAP_OK, 0, true,
                      false},
        StartFlowCase{"EmptyRecord", "<sStartFlow/>", SOAP_OK, 0, false, false},
        StartFlowCase{"DuplicateKeepsTheFirst",
                      "<sStartFlow><nFlowId>4</nFlowId><nFlowId>5</nFlowId></sStartFlow>", SOAP_OK,
                      4, false, false},
        StartFlowCase{"UnknownSkippedWithItsSubtree",
                      "<sStartFlow><other><nFlowId>9</nFlowId></other><nFlowId>2</nFlowId>"
                      "</sStartFlow>",
                      SOAP_OK, 2, false, false},
        StartFlowCase{"PrefixOfAFieldIgnored",
                      "<sStartFlow><x:nFlowId xmlns:x=\"urn:any\">7</x:nFlowId>"
                      "<ns:bEthernetMode>true</ns:bEthernetMode></sStartFlow>",
                      SOAP_OK, 7, false, true},
        StartFlowCase{"PrefixOfTheRecordIgnored",
                      "<x:sStartFlow xmlns:x=\"urn:any\"><nFlowId>7</nFlowId></x:sStartFlow>",
                      SOAP_OK, 7, false, false},
        StartFlowCase{"UnknownMarkedMustUnderstand",
                      "<sStartFlow><other SOAP-ENV:mustUnderstand=\"1\">1</other></sStartFlow>",
                      SOAP_MUSTUNDERSTAND, 0, false, false},
        StartFlowCase{"UnknownMarkedMustUnderstandTrue",
                      "<sStartFlow><other SOAP-ENV:mustUnderstand=\"true\">1</other></sStartFlow>",
                      SOAP_MUSTUNDERSTAND, 0, false, false},
        StartFlowCase{"FieldMarkedMustUnderstandIsTaken",
                      "<sStartFlow><nFlowId SOAP-ENV:mustUnderstand=\"1\">6</nFlowId></sStartFlow>",
                      SOAP_OK, 6, false, false},
        StartFlowCase{"EnvelopeElementInPlaceOfAField",
                      "<sStartFlow><SOAP-ENV:nFlowId>6</SOAP-ENV:nFlowId></sStartFlow>",
                      SOAP_TAG_MISMATCH, 0, false, false},
        StartFlowCase{"NarrowerTypeAccepted",
                      "<sStartFlow><nFlowId xsi:type=\"xsd:short\">8</nFlowId></sStartFlow>",
                      SOAP_OK, 8, false, false},
        StartFlowCase{"OtherTypeRefused",
                      "<sStartFlow><nFlowId xsi:type=\"xsd:string\">8</nFlowId></sStartFlow>",
                      SOAP_TYPE, 0, false, false},
        StartFlowCase{
            "BooleanTypeRefusedForANumber",
            "<sStartFlow><bRunWithLogs xsi:type=\"xsd:int\">1</bRunWithLogs></sStartFlow>",
            SOAP_TYPE, 0, false, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(HeaderTest, UnmarkedChildrenAreSkippedAndAMarkedOneRefused) {
    const std::string body = "<sStartFlow><nFlowId>3</nFlowId></sStartFlow>";
    struct {
        const char* header;
        int error;
    } const kCases[] = {
        {"<SOAP-ENV:Header><session>12</session></SOAP-ENV:Header>", SOAP_OK},
        {"<SOAP-ENV:Header><session SOAP-ENV:mustUnderstand=\"1\">12</session></SOAP-ENV:Header>",
         SOAP_MUSTUNDERSTAND},
    };
    for (const auto& c : kCases) {
        Session session;
        sStartFlow flow{};
        EXPECT_EQ(READ(session, sStartFlow, Envelope(body, c.header), &flow), c.error) << c.header;
    }
}

// ---------------------------------------------------------------------------------------------
// Values: text in, value read, text written back
// ---------------------------------------------------------------------------------------------

// How one kind of value travels: the message holding `text` in a field of that kind, and the
// field's element as it is written back after reading.
struct ValueKind {
    const char* name;
    std::function<int(const std::string& text, std::string* writtenBack)> roundTrip;
};

template <typename T>
ValueKind Kind(const char* name, T* (*get)(soap*, T*, const char*, const char*),
               void (*serialize)(soap*, const T*),
               int (*put)(soap*, const T*, const char*, const char*), const char* tag,
               std::string before, std::string after, std::string field) {
    ValueKind kind{name, {}};
    kind.roundTrip = [=](const std::string& text, std::string* writtenBack) {
        Session in;
        auto record = std::make_unique<T>();
        const int error = in.Read<T>(Envelope(before + text + after), get, tag, record.get());
        if (error != SOAP_OK) return error;
        Session out;
        const std::string body = BodyOf(out.Write<T>(serialize, put, tag, *record));
        // The written field's first value; `field` is a path of element names ("a/item").
        std::size_t at = 0;
        for (std::size_t from = 0; from < field.size();) {
            const std::size_t slash = std::min(field.find('/', from), field.size());
            at = body.find("<" + field.substr(from, slash - from), at);
            if (at == std::string::npos) return SOAP_TAG_MISMATCH;
            from = slash + 1;
        }
        const std::size_t valueAt = body.find('>', at) + 1;
        *writtenBack = body.substr(valueAt, body.find('<', valueAt) - valueAt);
        return error;
    };
    return kind;
}

#define KIND(name, T, before, after, field) \
    Kind<T>(name, soap_get_##T, soap_serialize_##T, soap_put_##T, #T, before, after, field)

const ValueKind& KindNamed(std::string_view name) {
    static const std::vector<ValueKind> kinds = {
        KIND("int", sStartFlow, "<sStartFlow><nFlowId>", "</nFlowId></sStartFlow>", "nFlowId"),
        KIND("long", sSetEtherealName, "<sSetEtherealName><nContext>",
             "</nContext></sSetEtherealName>", "nContext"),
        KIND("unsigned int", sFixe, "<sFixe><uNbPaquet>", "</uNbPaquet></sFixe>", "uNbPaquet"),
        KIND("unsigned long", sStatEthereal, "<sStatEthereal><WriteError>",
             "</WriteError></sStatEthereal>", "WriteError"),
        KIND("ULONG64", sLogs, "<sLogs><ullTime>", "</ullTime></sLogs>", "ullTime"),
        KIND("double", sMOS, "<sMOS><dMOS>", "</dMOS></sMOS>", "dMOS"),
        KIND("bool", sStartFlow, "<sStartFlow><bRunWithLogs>", "</bRunWithLogs></sStartFlow>",
             "bRunWithLogs"),
        KIND("eInterface", sDefineInterface, "<sDefineInterface><Interface>",
             "</Interface></sDefineInterface>", "Interface"),
        KIND("e-PacketImpairmentType", sPacketImpairment, "<sPacketImpairment><nImpairmentMode>",
             "</nImpairmentMode></sPacketImpairment>", "nImpairmentMode"),
        KIND("char", sServerConnection, "<sServerConnection><VersionIdentificator><item>",
             "</item></VersionIdentificator></sServerConnection>", "VersionIdentificator/item"),
        KIND("unsigned char", sServerConnection, "<sServerConnection><TransactionID><item>",
             "</item></TransactionID></sServerConnection>", "TransactionID/item"),
    };
    for (const ValueKind& kind : kinds) {
        if (name == kind.name) return kind;
    }
    ADD_FAILURE() << "no kind " << name;
    return kinds.front();
}

struct ValueCase {
    const char* kind;
    const char* text;
    int error;
    const char* writtenBack;  // when read
};

class ValueTextTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTextTest, ReadsAndWritesBack) {
    const ValueCase& c = GetParam();
    std::string back;
    ASSERT_EQ(KindNamed(c.kind).roundTrip(c.text, &back), c.error)
        << c.kind << " \"" << c.text << "\"";
    if (c.error == SOAP_OK) {
        EXPECT_EQ(back, c.writtenBack) << c.kind << " \"" << c.text << "\"";
    }
}

void PrintTo(const ValueCase& c, std::ostream* out) {
    *out << c.kind << " \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ValueTextTest,
    ::testing::Values(
        // 32-bit signed; empty text reads 0.
        ValueCase{"int", "42", SOAP_OK, "42"}, ValueCase{"int", "", SOAP_OK, "0"},
        ValueCase{"int", " -7\n", SOAP_OK, "-7"},
        ValueCase{"int", "-2147483648", SOAP_OK, "-2147483648"},
        ValueCase{"int", "2147483648", SOAP_TYPE, ""}, ValueCase{"int", "5x", SOAP_TYPE, ""},
        ValueCase{"int", "1.5", SOAP_TYPE, ""}, ValueCase{"long", "", SOAP_OK, "0"},
        ValueCase{"long", "-2147483647", SOAP_OK, "-2147483647"},
        ValueCase{"long", "4294967295", SOAP_TYPE, ""},
        // 32-bit unsigned; empty text reads 0.
        ValueCase{"unsigned int", "", SOAP_OK, "0"},
        ValueCase{"unsigned int", "4294967295", SOAP_OK, "4294967295"},
        ValueCase{"unsigned int", "4294967296", SOAP_TYPE, ""},
        ValueCase{"unsigned int", "-1", SOAP_TYPE, ""},
        ValueCase{"unsigned long", "", SOAP_OK, "0"},
        ValueCase{"unsigned long", "4294967295", SOAP_OK, "4294967295"},
        ValueCase{"unsigned long", "4294967296", SOAP_TYPE, ""},
        // 64-bit unsigned: what follows the number is ignored; empty text is refused.
        ValueCase{"ULONG64", "18446744073709551615", SOAP_OK, "18446744073709551615"},
        ValueCase{"ULONG64", "123abc", SOAP_OK, "123"},
        ValueCase{"ULONG64", "130000000000000000 9", SOAP_OK, "130000000000000000"},
        ValueCase{"ULONG64", "", SOAP_TYPE, ""}, ValueCase{"ULONG64", "abc", SOAP_TYPE, ""},
        // Doubles.
        ValueCase{"double", "0.1", SOAP_OK, "0.10000000000000001"},
        ValueCase{"double", "-2.5e3 ms", SOAP_OK, "-2500"},
        ValueCase{"double", "1.5xyz", SOAP_OK, "1.5"}, ValueCase{"double", ".5", SOAP_OK, "0.5"},
        ValueCase{"double", "7e", SOAP_OK, "7"}, ValueCase{"double", "0x10", SOAP_OK, "0"},
        ValueCase{"double", "INF", SOAP_OK, "INF"}, ValueCase{"double", "+inf", SOAP_OK, "INF"},
        ValueCase{"double", "-INF", SOAP_OK, "-INF"}, ValueCase{"double", "1e999", SOAP_OK, "INF"},
        ValueCase{"double", "NaN", SOAP_OK, "NaN"}, ValueCase{"double", "", SOAP_TYPE, ""},
        ValueCase{"double", "abc", SOAP_TYPE, ""}, ValueCase{"double", "Infinity", SOAP_TYPE, ""},
        ValueCase{"double", "INFx", SOAP_TYPE, ""}, ValueCase{"double", "-", SOAP_TYPE, ""},
        // Bytes: empty text or a value out of range is refused.
        ValueCase{"char", "-23", SOAP_OK, "-23"}, ValueCase{"char", "127", SOAP_OK, "127"},
        ValueCase{"char", "-128", SOAP_OK, "-128"}, ValueCase{"char", "128", SOAP_TYPE, ""},
        ValueCase{"char", "233", SOAP_TYPE, ""}, ValueCase{"char", "", SOAP_TYPE, ""},
        ValueCase{"unsigned char", "255", SOAP_OK, "255"},
        ValueCase{"unsigned char", "256", SOAP_TYPE, ""},
        ValueCase{"unsigned char", "-1", SOAP_TYPE, ""},
        ValueCase{"unsigned char", "", SOAP_TYPE, ""}));

INSTANTIATE_TEST_SUITE_P(
    BooleansAndEnumerations, ValueTextTest,
    ::testing::Values(
        ValueCase{"bool", "true", SOAP_OK, "true"}, ValueCase{"bool", "false", SOAP_OK, "false"},
        ValueCase{"bool", "1", SOAP_OK, "true"}, ValueCase{"bool", "0", SOAP_OK, "false"},
        ValueCase{"bool", "", SOAP_OK, "false"}, ValueCase{"bool", "2", SOAP_TYPE, ""},
        ValueCase{"bool", "TRUE", SOAP_TYPE, ""}, ValueCase{"bool", "yes", SOAP_TYPE, ""},
        ValueCase{"eInterface", "INTERFACE-B", SOAP_OK, "INTERFACE-B"},
        ValueCase{"eInterface", "1", SOAP_OK, "INTERFACE-B"},
        ValueCase{"eInterface", "INTERFACE-UNKNOWN", SOAP_OK, "INTERFACE-UNKNOWN"},
        ValueCase{"eInterface", "-1", SOAP_OK, "INTERFACE-UNKNOWN"},
        ValueCase{"eInterface", "9", SOAP_OK, "9"},
        ValueCase{"eInterface", "-2147483648", SOAP_OK, "-2147483648"},
        ValueCase{"eInterface", "", SOAP_OK, "INTERFACE-A"},
        ValueCase{"eInterface", "interface-b", SOAP_TYPE, ""},
        ValueCase{"eInterface", "2147483648", SOAP_TYPE, ""},
        ValueCase{"eInterface", "1x", SOAP_TYPE, ""},
        ValueCase{"e-PacketImpairmentType", "REPLACE-N-BYTES-WITH-HEXAVALUE", SOAP_OK,
                  "REPLACE-N-BYTES-WITH-HEXAVALUE"},
        ValueCase{"e-PacketImpairmentType", "4", SOAP_OK, "REPLACE-N-BYTES-WITH-HEXAVALUE"},
        ValueCase{"e-PacketImpairmentType", "7", SOAP_OK, "7"}));

TEST(ValueTest, InfReadsTheLargestFiniteDouble) {
    for (const auto& [text, expected] : {std::pair{"INF", DBL_MAX}, std::pair{"-INF", -DBL_MAX}}) {
        Session session;
        sMOS mos{};
        ASSERT_EQ(READ(session, sMOS,
                       Envelope(std::string("<sMOS><dMOS>") + text + "</dMOS></sMOS>"), &mos),
                  SOAP_OK);
        EXPECT_EQ(mos.dMOS, expected) << text;
    }
}

TEST(ValueTest, ByteAbove127TravelsAsANegativeNumber) {
    auto connection = std::make_unique<sServerConnection>();
    connection->VersionIdentificator[0] = static_cast<char>(233);
    Session out;
    const std::string message = WRITE(out, sServerConnection, *connection);
    EXPECT_NE(message.find("<VersionIdentificator xsi:type=\"SOAP-ENC:Array\" "
                           "SOAP-ENC:arrayType=\"xsd:byte[8]\"><item>-23</item><item>0</item>"),
              std::string::npos)
        << message;

    auto copy = DirtyRecord<sServerConnection>();
    Session in;
    ASSERT_EQ(READ(in, sServerConnection, message, copy.get()), SOAP_OK);
    EXPECT_EQ(static_cast<unsigned char>(copy->VersionIdentificator[0]), 233);
}

// The enumeration converters by themselves: value to symbol (the first symbol in declaration
// order, else the decimal number) and back.
TEST(EnumerationTest, ConvertersFollowTheSymbolTables) {
    soap* context = soap_new();
    EXPECT_STREQ(soap_eCondUnit2s(context, U_LAST), "U-LAST");
    EXPECT_STREQ(soap_eCondUnit2s(context, static_cast<eCondUnit>(6)), "6");
    EXPECT_STREQ(soap_eTriggerState2s(context, static_cast<eTriggerState>(0)), "e2");
    EXPECT_STREQ(soap_eTriggerState2s(context, static_cast<eTriggerState>(1)), "e1");
    EXPECT_STREQ(soap_eInterface2s(context, INTERFACE_UNKNOWN), "INTERFACE-UNKNOWN");
    EXPECT_STREQ(soap_eLawType2s(context, static_cast<eLawType>(7)), "7");

    eCondUnit unit = U_HOURS;
    EXPECT_EQ(soap_s2eCondUnit(context, "U-LAST", &unit), SOAP_OK);
    EXPECT_EQ(unit, U_LAST);
    EXPECT_EQ(soap_s2eCondUnit(context, nullptr, &unit), SOAP_OK);  // no text: unchanged
    EXPECT_EQ(unit, U_LAST);
    eLawType law = LOST_LAW_TYPE;
    EXPECT_EQ(soap_s2eLawType(context, "7", &law), SOAP_OK);
    EXPECT_EQ(static_cast<int>(law), 7);
    e_PacketImpairmentType mode = INVERT_BITS;
    EXPECT_EQ(soap_s2ePacketImpairmentType(context, "REPLACE-N-BYTES-WITH-HEXAVALUE", &mode),
              SOAP_OK);
    EXPECT_EQ(mode, REPLACE_N_BYTES_WITH_HEXAVALUE);
    soap_free(context);
}

// ---------------------------------------------------------------------------------------------
// Fixed arrays
// ---------------------------------------------------------------------------------------------

struct ArrayCase {
    const char* name;
    std::string items;  // content of VersionIdentificator, char[8]
    int error;
    std::vector<int> expected;  // the eight bytes read
    const char* attributes = "";
};

class ArrayReadingTest : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayReadingTest, ReadsItemsIntoTheirPlaces) {
    const ArrayCase& c = GetParam();
    Session session;
    auto connection = DirtyRecord<sServerConnection>();
    const std::string body = std::string("<sServerConnection><VersionIdentificator") +
                             c.attributes + ">" + c.items +
                             "</VersionIdentificator></sServerConnection>";
    ASSERT_EQ(READ(session, sServerConnection, Envelope(body), connection.get()), c.error);
    if (c.error != SOAP_OK) return;
    std::vector<int> bytes(std::begin(connection->VersionIdentificator),
                           std::end(connection->VersionIdentificator));
    EXPECT_EQ(bytes, c.expected);
}

constexpr const char* kPosition7 = R"(<item SOAP-ENC:position="[7]">70</item>)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ArrayReadingTest,
    ::testing::Values(
        ArrayCase{"Full", Items({1, 2, 3, 4, 5, 6, 7, 8}), SOAP_OK, {1, 2, 3, 4, 5, 6, 7, 8}},
        ArrayCase{"FewerItemsLeaveZeros", Items({65, 66}), SOAP_OK, {65, 66, 0, 0, 0, 0, 0, 0}},
        ArrayCase{"NoItems", "", SOAP_OK, {0, 0, 0, 0, 0, 0, 0, 0}},
        ArrayCase{"OneItemTooMany", Items({1, 2, 3, 4, 5, 6, 7, 8, 9}), SOAP_IOB, {}},
        ArrayCase{"ItemNamesDoNotMatter", "<a>1</a><b>2</b>", SOAP_OK, {1, 2, 0, 0, 0, 0, 0, 0}},
        ArrayCase{"PositionOfTheLastIndex", kPosition7, SOAP_OK, {0, 0, 0, 0, 0, 0, 0, 70}},
        ArrayCase{"PositionPastTheEnd", R"(<item SOAP-ENC:position="[8]">80</item>)", SOAP_IOB, {}},
        ArrayCase{"NegativePosition", R"(<item SOAP-ENC:position="[-1]">80</item>)", SOAP_IOB, {}},
        ArrayCase{"ItemsAfterAPositionFollowIt",
                  Items({1, 2}) + R"(<item SOAP-ENC:position="[5]">50</item>)" + Items({60}),
                  SOAP_OK,
                  {1, 2, 0, 0, 0, 50, 60, 0}},
        ArrayCase{"ItemAfterThePositionOfTheLastIndex", kPosition7 + Items({1}), SOAP_IOB, {}},
        ArrayCase{"ItsOwnArrayType",
                  Items({9}),
                  SOAP_OK,
                  {9, 0, 0, 0, 0, 0, 0, 0},
                  R"( SOAP-ENC:arrayType="xsd:byte[8]")"},
        ArrayCase{"AnyTypeArrayType",
                  Items({9}),
                  SOAP_OK,
                  {9, 0, 0, 0, 0, 0, 0, 0},
                  R"( SOAP-ENC:arrayType="xsd:anyType[8]")"},
        ArrayCase{
            "OtherItemType", Items({9}), SOAP_TYPE, {}, R"( SOAP-ENC:arrayType="xsd:int[8]")"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ArrayTest, TextOf128CharactersTakesAtMost128Items) {
    struct {
        int items;
        int error;
    } const kCases[] = {{5, SOAP_OK}, {128, SOAP_OK}, {129, SOAP_IOB}};
    for (const auto& c : kCases) {
        Session session;
        auto log = DirtyRecord<sLogs>();
        const std::string body = "<sLogs><szLogs>" + CountedItems(c.items) +
                                 "</szLogs><bApplicative>true</bApplicative></sLogs>";
        ASSERT_EQ(READ(session, sLogs, Envelope(body), log.get()), c.error) << c.items;
        if (c.error != SOAP_OK) continue;
        for (int i = 0; i < 128; ++i) {
            ASSERT_EQ(log->szLogs[i], i < c.items ? (i + 1) % 100 : 0) << c.items << " at " << i;
        }
        EXPECT_TRUE(log->bApplicative);
    }
}

TEST(ArrayTest, TwoDimensionsAreBoundedInBothDimensions) {
    // anAggregateDelay is long[8][2]: eight outer items of two values.
    const std::string pair = "<item>" + Items({1, 2}) + "</item>";
    struct {
        const char* name;
        std::string items;
        int error;
    } const kCases[] = {
        {"Full", pair + pair + pair + pair + pair + pair + pair + pair, SOAP_OK},
        {"NineOuterItems", pair + pair + pair + pair + pair + pair + pair + pair + pair, SOAP_IOB},
        {"ThreeInnerValues", "<item>" + Items({1, 2, 3}) + "</item>", SOAP_IOB},
    };
    for (const auto& c : kCases) {
        Session session;
        auto context = std::make_unique<sContext>();
        const std::string body =
            "<sContext><anAggregateDelay>" + c.items + "</anAggregateDelay></sContext>";
        ASSERT_EQ(READ(session, sContext, Envelope(body), context.get()), c.error) << c.name;
        if (c.error == SOAP_OK) {
            EXPECT_EQ(context->anAggregateDelay[7][0], 1);
            EXPECT_EQ(context->anAggregateDelay[7][1], 2);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Written form
// ---------------------------------------------------------------------------------------------

TEST(WrittenFormTest, MessageStartsWithTheDeclarationAndTheFiveNamespaces) {
    Session session;
    const std::string message = WRITE(session, sGetServerInfo, sGetServerInfo{});
    // The runtime ends the envelope with a line break of its own, which no reader sees.
    EXPECT_EQ(message.substr(0, message.find_last_not_of("\r\n") + 1),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope " +
                  std::string(kNamespaces) +
                  "><SOAP-ENV:Body><sGetServerInfo><nCPUUsage>0</nCPUUsage>"
                  "<bServerInfoReturned>false</bServerInfoReturned></sGetServerInfo>"
                  "</SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

TEST(WrittenFormTest, RecordsAndArraysAsTheProtocolGivesThem) {
    struct Case {
        const char* name;
        std::function<std::string()> write;
        std::string expectedStart;
    };
    const Case kCases[] = {
        {"sStartFlow",
         [] {
             Session s;
             sStartFlow flow;
             flow.nFlowId = 3;
             flow.bRunWithLogs = false;
             flow.bEthernetMode = true;
             return BodyOf(WRITE(s, sStartFlow, flow));
         },
         "<sStartFlow><nFlowId>3</nFlowId><bRunWithLogs>false</bRunWithLogs>"
         "<bEthernetMode>true</bEthernetMode></sStartFlow>"},
        {"TextInACharArray",
         [] {
             Session s;
             sServerConnection connection{};
             SetFieldText(connection.VersionIdentificator, "abc");
             return BodyOf(WRITE(s, sServerConnection, connection));
         },
         "<sServerConnection><VersionIdentificator xsi:type=\"SOAP-ENC:Array\" "
         "SOAP-ENC:arrayType=\"xsd:byte[8]\">" +
             Items({97, 98, 99, 0, 0, 0, 0, 0}) +
             "</VersionIdentificator><TransactionID xsi:type=\"SOAP-ENC:Array\" "
             "SOAP-ENC:arrayType=\"xsd:unsignedByte[16]\"><item>0</item>"},
        {"RecordItems",
         [] {
             Session s;
             return BodyOf(WRITE(s, sAlarmData, sAlarmData{}));
         },
         "<sAlarmData><bAlarmReturned>false</bAlarmReturned><sAlarmRx xsi:type=\"SOAP-ENC:Array\" "
         "SOAP-ENC:arrayType=\"sAlarmReceive[2]\"><item><NbAllocErrors>0</NbAllocErrors>"},
        {"TwoDimensions",
         [] {
             Session s;
             auto stats = std::make_unique<sGetStats>();
             stats->StatInterface[0][1].PacketLost = 5;
             return BodyOf(WRITE(s, sGetStats, *stats));
         },
         "<sGetStats><StatInterface xsi:type=\"SOAP-ENC:Array\" "
         "SOAP-ENC:arrayType=\"sStatInterface[][18]\"><item xsi:type=\"SOAP-ENC:Array\" "
         "SOAP-ENC:arrayType=\"sStatInterface[2]\"><item><PacketLost>0</PacketLost>"},
        {"DoublesAtTheLimits",
         [] {
             Session s;
             sExpo expo;
             expo.dLambda = DBL_MAX;
             expo.dRetardFixe = -DBL_MAX;
             expo.dMaximum = std::nan("");
             return BodyOf(WRITE(s, sExpo, expo));
         },
         "<sExpo><dLambda>INF</dLambda><dRetardFixe>-INF</dRetardFixe>"
         "<dMaximum>NaN</dMaximum></sExpo>"},
    };
    for (const Case& c : kCases) {
        const std::string body = c.write();
        EXPECT_EQ(body.substr(0, c.expectedStart.size()), c.expectedStart) << c.name;
    }
}

TEST(WrittenFormTest, RequestInSoap12GivesArraysTheirSoap12Attributes) {
    const std::string request =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
        "<sStartFlow><nFlowId>1</nFlowId></sStartFlow></env:Body></env:Envelope>";
    Session session;
    sStartFlow flow{};
    ASSERT_EQ(READ(session, sStartFlow, request, &flow), SOAP_OK);
    sContext* context = new sContext();
    const std::string message = WRITE(session, sContext, *context);
    delete context;
    EXPECT_NE(message.find("xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""),
              std::string::npos);
    EXPECT_NE(message.find("<VersionIdentificator xsi:type=\"SOAP-ENC:Array\" "
                           "SOAP-ENC:itemType=\"xsd:byte\" SOAP-ENC:arraySize=\"8\"><item>"),
              std::string::npos);
    EXPECT_NE(message.find("<anLawPacket xsi:type=\"SOAP-ENC:Array\" "
                           "SOAP-ENC:itemType=\"xsd:long\"><item xsi:type=\"SOAP-ENC:Array\" "
                           "SOAP-ENC:itemType=\"xsd:long\" SOAP-ENC:arraySize=\"2\">"),
              std::string::npos);
    EXPECT_EQ(message.find("arrayType"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Pointers and references
// ---------------------------------------------------------------------------------------------

TEST(PointerTest, AbsentOrNilArgumentsAreNull) {
    for (const char* body : {
             "<ns-DefineInterface></ns-DefineInterface>",
             "<ns-DefineInterface><pDefineInterface xsi:nil=\"true\"/>"
             "<pOppositeInterface xsi:nil=\"true\"></pOppositeInterface></ns-DefineInterface>",
         }) {
        Session session;
        struct ns_DefineInterface request;
        ASSERT_EQ(session.Read<struct ns_DefineInterface>(
                      Envelope(body), soap_get_ns_DefineInterface, "ns-DefineInterface", &request),
                  SOAP_OK)
            << body;
        EXPECT_EQ(request.pDefineInterface, nullptr) << body;
        EXPECT_EQ(request.pOppositeInterface, nullptr) << body;
    }
}

TEST(PointerTest, TwoReferencesToOneIndependentElementReadTheSameValue) {
    const std::string body =
        "<ns-DefineInterface><pDefineInterface href=\"#_1\"/><pOppositeInterface href=\"#_1\"/>"
        "</ns-DefineInterface>"
        "<side id=\"_1\" xsi:type=\"sDefineInterface\"><Interface>INTERFACE-B</Interface>"
        "<DriverName>" +
        Items({101, 0, 116}) + "</DriverName><bWifi>true</bWifi></side>";
    Session session;
    struct ns_DefineInterface request;
    ASSERT_EQ(session.Read<struct ns_DefineInterface>(Envelope(body), soap_get_ns_DefineInterface,
                                                      "ns-DefineInterface", &request),
              SOAP_OK);
    for (const sDefineInterface* side : {request.pDefineInterface, request.pOppositeInterface}) {
        ASSERT_NE(side, nullptr);
        EXPECT_EQ(side->Interface, INTERFACE_B);
        EXPECT_EQ(side->DriverName[0], 101);
        EXPECT_EQ(side->DriverName[2], 116);
        EXPECT_TRUE(side->bWifi);
    }
}

// Every reader of a number follows a reference to a value written elsewhere in the message.
TEST(ReferenceTest, NumbersFollowReferences) {
    struct {
        const char* name;
        std::string body;
        std::function<void(Session&, const std::string&)> check;
    } const kCases[] = {
        {"int ahead", "<sStartFlow><nFlowId href=\"#_1\"/></sStartFlow><v id=\"_1\">6</v>",
         [](Session& s, const std::string& m) {
             sStartFlow r{};
             ASSERT_EQ(READ(s, sStartFlow, m, &r), SOAP_OK);
             EXPECT_EQ(r.nFlowId, 6);
         }},
        {"unsigned long ahead",
         "<sStatEthereal><WriteError href=\"#_1\"/></sStatEthereal><v id=\"_1\">9</v>",
         [](Session& s, const std::string& m) {
             sStatEthereal r{};
             ASSERT_EQ(READ(s, sStatEthereal, m, &r), SOAP_OK);
             EXPECT_EQ(r.WriteError, 9u);
         }},
        {"ULONG64 ahead", "<sLogs><ullTime href=\"#_1\"/></sLogs><v id=\"_1\">77</v>",
         [](Session& s, const std::string& m) {
             sLogs r{};
             ASSERT_EQ(READ(s, sLogs, m, &r), SOAP_OK);
             EXPECT_EQ(r.ullTime, 77u);
         }},
        {"double behind",
         "<sUniform><dAlpha id=\"_1\">1.5</dAlpha><dBeta href=\"#_1\"/></sUniform>",
         [](Session& s, const std::string& m) {
             sUniform r{};
             ASSERT_EQ(READ(s, sUniform, m, &r), SOAP_OK);
             EXPECT_EQ(r.dAlpha, 1.5);
             EXPECT_EQ(r.dBeta, 1.5);
         }},
        {"missing id", "<sStartFlow><nFlowId href=\"#_2\"/></sStartFlow>",
         [](Session& s, const std::string& m) {
             sStartFlow r{};
             EXPECT_EQ(READ(s, sStartFlow, m, &r), SOAP_MISSING_ID);
         }},
        {"two definitions of one id",
         "<sUniform><dAlpha id=\"_1\">1.5</dAlpha><dBeta id=\"_1\">2</dBeta></sUniform>",
         [](Session& s, const std::string& m) {
             sUniform r{};
             EXPECT_EQ(READ(s, sUniform, m, &r), SOAP_DUPLICATE_ID);
         }},
        {"two definitions of one id on records",
         "<sStatEthereal id=\"_1\"><WriteError>1</WriteError></sStatEthereal>"
         "<v id=\"_1\" xsi:type=\"sStatEthereal\"><WriteError>2</WriteError></v>",
         [](Session& s, const std::string& m) {
             sStatEthereal r{};
             EXPECT_EQ(READ(s, sStatEthereal, m, &r), SOAP_DUPLICATE_ID);
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Session session;
        c.check(session, Envelope(c.body));
    }
}

}  // namespace
