// Records in memory: start-up values of the running configuration, zero defaults, enumeration
// values and the bounded text helpers. Sizes and offsets are checked at compile time in
// schema/Records.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "schema/Records.h"
#include "soapH.h"

namespace {

// True when every byte of the object is zero.
template <typename T>
bool AllZero(const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    return std::all_of(bytes, bytes + sizeof(T), [](unsigned char b) { return b == 0; });
}

TEST(SchemaLayoutTest, StartupContextHoldsTheDocumentedSettingsAndZeroElsewhere) {
    auto context = std::make_unique<sContext>();
    // Dirty the record first: the start-up values must not depend on what was there.
    std::memset(static_cast<void*>(context.get()), 0x5A, sizeof(sContext));
    SetStartupContext(context.get());

    EXPECT_EQ(FieldText(context->VersionIdentificator), "TRS_700");
    EXPECT_EQ(context->VersionIdentificator[7], 0);
    const sConfiguration& settings = context->sConfiguration;
    EXPECT_EQ(settings.nRefreshIHM, 1);
    EXPECT_EQ(settings.nEchantillon, 2);
    EXPECT_EQ(settings.nDriverA, -1);
    EXPECT_EQ(settings.nDriverB, -1);
    EXPECT_EQ(settings.lBufferMultiFlux, 2);
    EXPECT_EQ(settings.bModeEthernet, 0);
    EXPECT_EQ(settings.cNetworkMode, 0);

    // Everything else is zero: clear the documented fields in a copy and compare with zero.
    auto rest = std::make_unique<sContext>(*context);
    std::memset(rest->VersionIdentificator, 0, sizeof(rest->VersionIdentificator));
    rest->sConfiguration.nRefreshIHM = 0;
    rest->sConfiguration.nEchantillon = 0;
    rest->sConfiguration.nDriverA = 0;
    rest->sConfiguration.nDriverB = 0;
    rest->sConfiguration.lBufferMultiFlux = 0;
    EXPECT_TRUE(AllZero(*rest));
    EXPECT_TRUE(AllZero(context->afLaw));
}

// Every symbol of every enumeration, with its value, through the generated converters in both
// directions.
struct SymbolCase {
    const char* symbol;
    int value;
    const char* (*toText)(soap*, int);
    int (*fromText)(soap*, const char*, int*);
};

template <typename E, const char* (*ToText)(soap*, E), int (*FromText)(soap*, const char*, E*)>
SymbolCase Symbol(const char* symbol, int value) {
    return SymbolCase{symbol, value, [](soap* s, int v) { return ToText(s, static_cast<E>(v)); },
                      [](soap* s, const char* text, int* v) {
                          E e{};
                          int rc = FromText(s, text, &e);
                          *v = static_cast<int>(e);
                          return rc;
                      }};
}

#define PELLIX_SYMBOL(Enum, text, value) \
    Symbol<enum Enum, soap_##Enum##2s, soap_s2##Enum>(text, value)

const SymbolCase kSymbols[] = {
    PELLIX_SYMBOL(eCondUnit, "U-PACKETS", 0),
    PELLIX_SYMBOL(eCondUnit, "U-MILLISECONDS", 1),
    PELLIX_SYMBOL(eCondUnit, "U-SECONDS", 2),
    PELLIX_SYMBOL(eCondUnit, "U-MINUTES", 3),
    PELLIX_SYMBOL(eCondUnit, "U-HOURS", 4),
    PELLIX_SYMBOL(eCondUnit, "U-LAST", 5),
    PELLIX_SYMBOL(eInterface, "INTERFACE-UNKNOWN", -1),
    PELLIX_SYMBOL(eInterface, "INTERFACE-A", 0),
    PELLIX_SYMBOL(eInterface, "INTERFACE-B", 1),
    PELLIX_SYMBOL(eInterface, "NB-INTERFACE", 2),
    PELLIX_SYMBOL(eLawType, "LOST-LAW-TYPE", 0),
    PELLIX_SYMBOL(eLawType, "FIX-LOST-LAW-TYPE", 1),
    PELLIX_SYMBOL(eLawType, "DELAY-LAW-TYPE", 2),
    PELLIX_SYMBOL(eLawType, "PACKET-IMP-LAW-TYPE", 3),
    PELLIX_SYMBOL(e_PacketImpairmentType, "INVERT-BITS", 0),
    PELLIX_SYMBOL(e_PacketImpairmentType, "INVERT-BITS-TWO-BY-TWO", 1),
    PELLIX_SYMBOL(e_PacketImpairmentType, "BIT-RANDOMLY-SELECTED", 2),
    PELLIX_SYMBOL(e_PacketImpairmentType, "INVERT-BYTES-TWO-BY-TWO", 3),
    PELLIX_SYMBOL(e_PacketImpairmentType, "REPLACE-N-BYTES-WITH-HEXAVALUE", 4),
    Symbol<ePacketImpairmentType, soap_ePacketImpairmentType2s, soap_s2ePacketImpairmentType>(
        "INVERT-BITS", 0),
    Symbol<ePacketImpairmentType, soap_ePacketImpairmentType2s, soap_s2ePacketImpairmentType>(
        "REPLACE-N-BYTES-WITH-HEXAVALUE", 4),
    PELLIX_SYMBOL(eTriggerState, "e1", 1),
    PELLIX_SYMBOL(eTriggerState, "e2", 0),
    PELLIX_SYMBOL(eTriggerState, "e3", 2),
    PELLIX_SYMBOL(eTriggerState, "e4", 3),
    PELLIX_SYMBOL(e_Statistics, "IPFLOW-PERCENT", 0),
    PELLIX_SYMBOL(e_Statistics, "RX-THROUGHPUT", 1),
    PELLIX_SYMBOL(e_Statistics, "TX-THROUGHPUT", 2),
    PELLIX_SYMBOL(e_Statistics, "PKTS-FILTERED", 3),
    PELLIX_SYMBOL(e_Statistics, "PKTS-SENT", 4),
    PELLIX_SYMBOL(e_Statistics, "PKTS-DELAYED", 5),
    PELLIX_SYMBOL(e_Statistics, "PKTS-LOSS", 6),
    PELLIX_SYMBOL(e_Statistics, "PKTS-MODIFIED", 7),
};

#undef PELLIX_SYMBOL

TEST(SchemaLayoutTest, EnumerationSymbolsHaveTheirValues) {
    soap* context = soap_new();
    for (const SymbolCase& c : kSymbols) {
        EXPECT_STREQ(c.toText(context, c.value), c.symbol);
        int value = 12345;
        EXPECT_EQ(c.fromText(context, c.symbol, &value), SOAP_OK) << c.symbol;
        EXPECT_EQ(value, c.value) << c.symbol;
    }
    // Values without a symbol travel as numbers and are kept unchanged.
    EXPECT_STREQ(soap_eCondUnit2s(context, static_cast<eCondUnit>(6)), "6");
    eInterface side = INTERFACE_A;
    EXPECT_EQ(soap_s2eInterface(context, "9", &side), SOAP_OK);
    EXPECT_EQ(side, 9);
    EXPECT_NE(soap_s2eInterface(context, "interface-b", &side), SOAP_OK);
    context->error = SOAP_OK;  // a failed conversion leaves its error in the context
    // An empty text is 0, for enumerations and booleans alike.
    side = INTERFACE_B;
    EXPECT_EQ(soap_s2eInterface(context, "", &side), SOAP_OK);
    EXPECT_EQ(side, INTERFACE_A);
    bool flag = true;
    EXPECT_EQ(soap_s2bool(context, "", &flag), SOAP_OK);
    EXPECT_FALSE(flag);
    // Booleans stay strict: only the two words and the numbers 0 and 1.
    EXPECT_EQ(soap_s2bool(context, "1", &flag), SOAP_OK);
    EXPECT_TRUE(flag);
    EXPECT_NE(soap_s2bool(context, "2", &flag), SOAP_OK);
    context->error = SOAP_OK;
    EXPECT_NE(soap_s2bool(context, "TRUE", &flag), SOAP_OK);
    soap_free(context);
}

// Negative numbers and both ends of the 32-bit range are read by every enumeration's reader,
// symbol or not ("-1" is also a symbol's value for the side enumeration).
TEST(SchemaLayoutTest, EveryEnumerationReadsNegativeAndExtremeNumbers) {
    soap* context = soap_new();
    std::vector<int (*)(soap*, const char*, int*)> readers;
    for (const SymbolCase& c : kSymbols) {
        if (std::find(readers.begin(), readers.end(), c.fromText) == readers.end()) {
            readers.push_back(c.fromText);
        }
    }
    EXPECT_EQ(readers.size(), 6u);
    const struct {
        const char* text;
        int value;
    } numbers[] = {{"-1", -1}, {"-2", -2}, {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}};
    for (size_t r = 0; r < readers.size(); ++r) {
        for (const auto& n : numbers) {
            int value = 12345;
            EXPECT_EQ(readers[r](context, n.text, &value), SOAP_OK)
                << "reader " << r << " " << n.text;
            EXPECT_EQ(value, n.value) << "reader " << r << " " << n.text;
            context->error = SOAP_OK;
        }
    }
    soap_free(context);
}

TEST(SchemaLayoutTest, EnumerationConstantsMatchTheSideIndices) {
    static_assert(INTERFACE_A == 0 && INTERFACE_B == 1 && NB_INTERFACE == 2);
    static_assert(INTERFACE_UNKNOWN == -1);
    static_assert(U_LAST == 5 && PACKET_IMP_LAW_TYPE == 3 && REPLACE_N_BYTES_WITH_HEXAVALUE == 4);
    static_assert(e2 == 0 && e1 == 1 && PKTS_MODIFIED == 7);
    static_assert(sizeof(eChangeContext) == 4);
}

TEST(SchemaLayoutTest, FieldTextStopsAtTheTerminatorOrTheArrayEnd) {
    char tag[8] = {'T', 'R', 'S', 0, 'x', 'y', 0, 0};
    EXPECT_EQ(FieldText(tag), "TRS");

    char full[8];
    std::memset(full, 'z', sizeof(full));
    EXPECT_EQ(FieldText(full), std::string(8, 'z'));

    unsigned char name[6] = {'e', 't', 'h', '0', 0, 0};
    EXPECT_EQ(FieldText(name), "eth0");
}

TEST(SchemaLayoutTest, SetFieldTextTerminatesCutsAndClearsTheTail) {
    char field[8];
    std::memset(field, 'q', sizeof(field));
    EXPECT_TRUE(SetFieldText(field, "abc"));
    EXPECT_EQ(std::memcmp(field, "abc\0\0\0\0\0", 8), 0);

    EXPECT_FALSE(SetFieldText(field, "123456789"));
    EXPECT_EQ(std::memcmp(field, "1234567\0", 8), 0);

    EXPECT_TRUE(SetFieldText(field, "1234567"));
    EXPECT_EQ(FieldText(field), "1234567");

    unsigned char wide[4];
    EXPECT_TRUE(SetFieldText(wide, std::string_view()));
    EXPECT_TRUE(AllZero(wide));
}

}  // namespace
