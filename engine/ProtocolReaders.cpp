#include "engine/ProtocolReaders.h"

#include <cstring>

#include "platform/Trace.h"

const PROTOCOLKEYWORD asHttpMethod[9] = {
    {"CONNECT", 8, 0}, {"GET", 2, 0},    {"PUT", 5, 0},   {"POST", 4, 0},  {"OPTIONS", 1, 0},
    {"HEAD", 3, 0},    {"DELETE", 6, 0}, {"TRACE", 7, 0}, {nullptr, 9, 0},
};

const PROTOCOLKEYWORD asFtpCommand[38] = {
    {"ABOR", 1, 0},  {"ACCT", 2, 0},  {"ALLO", 3, 0},   {"APPE", 4, 0},  {"CDUP", 5, 0},
    {"CWD", 6, 0},   {"DELE", 7, 0},  {"EPRT", 8, 0},   {"EPSV", 9, 0},  {"FEAT", 10, 0},
    {"HELP", 11, 0}, {"LIST", 12, 0}, {"MKD", 13, 0},   {"MODE", 14, 0}, {"NLST", 15, 0},
    {"NOOP", 16, 0}, {"OPTS", 17, 0}, {"PASS", 18, 0},  {"PASV", 19, 0}, {"PORT", 20, 0},
    {"PWD", 21, 0},  {"QUIT", 22, 0}, {"REIN", 23, 0},  {"REST", 24, 0}, {"RETR", 25, 0},
    {"RMD", 26, 0},  {"RNFR", 27, 0}, {"RNTO", 28, 0},  {"SITE", 29, 0}, {"SMNT", 30, 0},
    {"STAT", 31, 0}, {"STOR", 32, 0}, {"STOU", 33, 0},  {"STRU", 34, 0}, {"SYST", 35, 0},
    {"TYPE", 36, 0}, {"USER", 37, 0}, {nullptr, 38, 0},
};

bool GetArpOperation(const uint8_t* arpHeader, uint32_t length, int* code) {
    if (arpHeader == nullptr || length < 8) return false;
    *code = arpHeader[7];
    return *code >= 1 && *code <= 9;
}

bool GetDhcpMessageType(const uint8_t* payload, uint32_t length, int* type) {
    static constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
    if (payload == nullptr || length < 240 || std::memcmp(payload + 236, kCookie, 4) != 0) {
        return false;
    }
    TRACE_IF(TRACE_GENERAL, "DHCP Starting with at x%x lg %d", 240u,
             static_cast<int>(length - 240));
    uint32_t pos = 240;
    while (length - pos >= 2) {
        uint8_t option = payload[pos];
        uint8_t size = payload[pos + 1];
        TRACE_IF(TRACE_GENERAL, "DHCP Current code %d val %d remains %d", option, size,
                 static_cast<int>(length - pos));
        if (option == 53) {
            if (length - pos < 3) return false;
            *type = payload[pos + 2];
            return true;
        }
        if (option == 255) return false;
        pos += 2u + size;
        if (pos > length) return false;
    }
    return false;
}

bool GetDnsHeader(const uint8_t* payload, uint32_t length, int* opcode, int* qr, int* rcode) {
    if (payload == nullptr || length < 4) return false;
    *opcode = (payload[2] >> 3) & 0x0F;
    bool accepted = *opcode != 3 && *opcode < 6;
    if (accepted) {
        *qr = payload[2] >> 7;
        *rcode = payload[3] & 0x0F;
    }
    TRACE_IF(TRACE_GENERAL, "DNS Dump [2] x%2.2x x%2.2x => Code %d qr %d err %d => res %d",
             payload[2], payload[3], *opcode, accepted ? *qr : 0, accepted ? *rcode : 0,
             accepted ? 1 : 0);
    return accepted;
}

bool GetPtpMessageType(const uint8_t* message, uint32_t length, int* type) {
    *type = 255;
    if (message == nullptr || length < 2) return false;
    int version = message[1] & 0x0F;
    int value;
    if (version == 1) {
        if (length < 33) return false;
        value = message[32];
    } else if (version == 2) {
        value = message[0] & 0x0F;
    } else {
        TRACE_IF(TRACE_GENERAL, "PTP Vers. x%x unknown", static_cast<unsigned>(version));
        return false;
    }
    bool accepted = (value >= 0 && value <= 3) || (value >= 8 && value <= 13);
    *type = accepted ? value : 255;
    TRACE_IF(TRACE_GENERAL, "PTP Dump: version x%2.2x prim x%2.2x => res %d", message[1],
             static_cast<unsigned>(value), accepted ? 1 : 0);
    return accepted;
}

namespace {

// The decimal number at payload[pos...], bounded by length.
int DecimalAt(const uint8_t* payload, uint32_t length, uint32_t pos) {
    int value = 0;
    for (; pos < length && payload[pos] >= '0' && payload[pos] <= '9' && value < 100000000; ++pos) {
        value = value * 10 + (payload[pos] - '0');
    }
    return value;
}

// A request line: the first keyword of `table` the payload begins with gives the name and code
// (no status). False when none does.
bool ReadKeywordLine(const PROTOCOLKEYWORD* table, const uint8_t* payload, uint32_t length,
                     const char** name, int* code, int* status) {
    for (; table->pszName != nullptr; ++table) {
        size_t size = std::strlen(table->pszName);
        if (size <= length && std::memcmp(payload, table->pszName, size) == 0) {
            if (name != nullptr) *name = table->pszName;
            *code = table->nCode;
            *status = -1;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ParseFtpLine(const uint8_t* payload, uint32_t length, const char** name, int* code,
                  int* status) {
    if (payload == nullptr || length == 0) return false;
    if (payload[0] >= '1' && payload[0] <= '5') {
        if (name != nullptr) *name = nullptr;
        *code = kFtpReplyCode;
        *status = DecimalAt(payload, length, 0);
        return true;
    }
    return ReadKeywordLine(asFtpCommand, payload, length, name, code, status);
}

bool ParseHttpLine(const uint8_t* payload, uint32_t length, const char** name, int* code,
                   int* status) {
    if (payload == nullptr || length == 0) return false;
    if (length >= 5 && std::memcmp(payload, "HTTP/", 5) == 0) {
        uint32_t pos = 5;
        while (pos < length && payload[pos] != ' ') ++pos;
        if (name != nullptr) *name = nullptr;
        *code = kHttpResponseCode;
        *status = DecimalAt(payload, length, pos + 1);
        return true;
    }
    return ReadKeywordLine(asHttpMethod, payload, length, name, code, status);
}
