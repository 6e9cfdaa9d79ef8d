#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ProtocolReaders.h"
#include "engine/TextScanner.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(TextScanner, GetNextLineSkipsEmptyAndLongLines) {
    std::string text = "\r\nabc\r\n" + std::string(256, 'x') + "\r\nlast\r\ntail";
    const char* cursor = text.data();
    int length = static_cast<int>(text.size());
    const char* line;
    int size;
    ASSERT_TRUE(GetNextLine(&cursor, &length, &line, &size));
    EXPECT_EQ(std::string(line, size), "abc");
    ASSERT_TRUE(GetNextLine(&cursor, &length, &line, &size));
    EXPECT_EQ(std::string(line, size), "last");
    EXPECT_FALSE(GetNextLine(&cursor, &length, &line, &size));
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(size, 0);

    const char* noEnd = "no line end";
    int noEndLength = static_cast<int>(std::strlen(noEnd));
    EXPECT_FALSE(GetNextLine(&noEnd, &noEndLength, &line, &size));
}

TEST(TextScanner, GetNextLineKeepsLineOf255) {
    std::string text = std::string(255, 'y') + "\r\n";
    const char* cursor = text.data();
    int length = static_cast<int>(text.size());
    const char* line;
    int size;
    ASSERT_TRUE(GetNextLine(&cursor, &length, &line, &size));
    EXPECT_EQ(size, 255);
    EXPECT_EQ(length, 0);
}

TEST(TextScanner, DecimalConversionsSplitAtDots) {
    int32_t a = -1, b = -1, c = -1, d = -1;
    EXPECT_EQ(spscanf("10.0.0.1", "%d.%d.%d.%d", {&a, &b, &c, &d}), 4);
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(d, 1);
}

TEST(TextScanner, HexConversionsReadMacBytes) {
    int32_t v[6] = {};
    EXPECT_EQ(spscanf("00 1b:FF/a0 7 ee", "%h %h %h %h %h %h",
                      {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]}),
              6);
    EXPECT_EQ(v[1], 0x1b);
    EXPECT_EQ(v[2], 0xff);
    EXPECT_EQ(v[3], 0xa0);
    EXPECT_EQ(v[5], 0xee);
}

TEST(TextScanner, TabLeavesSecondTokenEmpty) {
    char first[20], second[20];
    std::strcpy(second, "unchanged");
    EXPECT_EQ(spscanf("alpha\tbeta", "%s %s", {first, second}), 2);
    EXPECT_STREQ(first, "alpha");
    EXPECT_STREQ(second, "");
}

TEST(TextScanner, StopsAtLineEndAndCutsLongTokens) {
    int32_t n = 7;
    char word[8];
    EXPECT_EQ(spscanf("\r\n12 abc", "%d %s", {&n, word}), 0);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(spscanf("a-very-long-token rest", "%s", {word}), 1);
    EXPECT_STREQ(word, "a-very-");
    // A conversion without a destination of its kind ends the scan.
    EXPECT_EQ(spscanf("1 2 3", "%d %d %d", {&n}), 1);
}

TEST(ProtocolReaders, ArpOperation) {
    uint8_t arp[28] = {};
    int code = 0;
    for (auto [op, accepted] :
         {std::pair{1, true}, {2, true}, {9, true}, {10, false}, {0, false}}) {
        arp[7] = static_cast<uint8_t>(op);
        EXPECT_EQ(GetArpOperation(arp, sizeof arp, &code), accepted) << op;
    }
    EXPECT_FALSE(GetArpOperation(arp, 7, &code));
}

std::vector<uint8_t> DhcpWithOptions(std::vector<uint8_t> options) {
    std::vector<uint8_t> payload(240 + options.size(), 0);
    payload[236] = 99;
    payload[237] = 130;
    payload[238] = 83;
    payload[239] = 99;
    std::copy(options.begin(), options.end(), payload.begin() + 240);
    return payload;
}

TEST(ProtocolReaders, DhcpMessageType) {
    int type = 0;
    auto typed = DhcpWithOptions({1, 4, 255, 255, 255, 0, 53, 1, 3});
    ASSERT_TRUE(GetDhcpMessageType(typed.data(), typed.size(), &type));
    EXPECT_EQ(type, 3);
    auto padded = DhcpWithOptions({0, 0, 53, 1, 5});
    ASSERT_TRUE(GetDhcpMessageType(padded.data(), padded.size(), &type));
    EXPECT_EQ(type, 5);
    auto ended = DhcpWithOptions({255, 0, 53, 1, 3});
    EXPECT_FALSE(GetDhcpMessageType(ended.data(), ended.size(), &type));
    auto noCookie = typed;
    noCookie[236] = 0;
    EXPECT_FALSE(GetDhcpMessageType(noCookie.data(), noCookie.size(), &type));
    // An option whose length runs past the payload, and option 53 cut after its length byte.
    auto overrun = DhcpWithOptions({1, 200, 53, 1, 3});
    EXPECT_FALSE(GetDhcpMessageType(overrun.data(), overrun.size(), &type));
    auto cut = DhcpWithOptions({53, 1});
    EXPECT_FALSE(GetDhcpMessageType(cut.data(), cut.size(), &type));
}

TEST(ProtocolReaders, DnsHeader) {
    int opcode, qr, rcode;
    uint8_t response[4] = {0, 0, 0x81, 0x80};
    ASSERT_TRUE(GetDnsHeader(response, 4, &opcode, &qr, &rcode));
    EXPECT_EQ(opcode, 0);
    EXPECT_EQ(qr, 1);
    EXPECT_EQ(rcode, 0);
    for (auto [op, accepted] :
         {std::pair{3, false}, {4, true}, {5, true}, {6, false}, {15, false}}) {
        uint8_t header[4] = {0, 0, static_cast<uint8_t>(op << 3), 0};
        EXPECT_EQ(GetDnsHeader(header, 4, &opcode, &qr, &rcode), accepted) << op;
    }
    EXPECT_FALSE(GetDnsHeader(response, 3, &opcode, &qr, &rcode));
}

TEST(ProtocolReaders, PtpMessageType) {
    int type = 0;
    uint8_t v2[44] = {0x0B, 0x02};
    ASSERT_TRUE(GetPtpMessageType(v2, sizeof v2, &type));
    EXPECT_EQ(type, 11);
    v2[0] = 4;
    EXPECT_FALSE(GetPtpMessageType(v2, sizeof v2, &type));
    EXPECT_EQ(type, 255);
    uint8_t v3[44] = {0x00, 0x03};
    EXPECT_FALSE(GetPtpMessageType(v3, sizeof v3, &type));
    uint8_t v1[44] = {0x0F, 0x01};
    v1[32] = 2;
    ASSERT_TRUE(GetPtpMessageType(v1, sizeof v1, &type));
    EXPECT_EQ(type, 2);
    EXPECT_FALSE(GetPtpMessageType(v1, 32, &type));
}

TEST(ProtocolReaders, FtpAndHttpFirstLines) {
    struct Case {
        bool http;
        std::string line;
        bool accepted;
        int code;
        int status;
    } cases[] = {
        {false, "227 Entering Passive Mode", true, 38, 227},
        {false, "STOU file", true, 33, -1},
        {false, "STOR file", true, 32, -1},
        {false, "CWD /x", true, 6, -1},
        {false, "retr file", false, 0, 0},
        {true, "HTTP/1.1 404 Not Found", true, 9, 404},
        {true, "GET / HTTP/1.1", true, 2, -1},
        {true, "CONNECT host:443", true, 8, -1},
        {true, "get / HTTP/1.1", false, 0, 0},
        {true, "GE", false, 0, 0},
    };
    for (const Case& c : cases) {
        auto payload = Bytes(c.line);
        const char* name = nullptr;
        int code = 0, status = 0;
        bool accepted = c.http
                            ? ParseHttpLine(payload.data(), payload.size(), &name, &code, &status)
                            : ParseFtpLine(payload.data(), payload.size(), &name, &code, &status);
        EXPECT_EQ(accepted, c.accepted) << c.line;
        if (accepted) {
            EXPECT_EQ(code, c.code) << c.line;
            EXPECT_EQ(status, c.status) << c.line;
        }
    }
}

}  // namespace
