// Stateless readers that pick one field out of an ARP, DHCP, DNS or PTP message, or classify the
// first line of an FTP or HTTP message.
//
// Thread safety: stateless; both adapter threads may call them at once. Each reads only the
// `length` bytes it is given and answers false when they do not hold what it needs.
#pragma once

#include <cstdint>

// Network-order (big-endian) fields of a frame. REQUIRES: 2 or 4 readable bytes at p.
inline uint16_t ReadBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t ReadBe32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A first-line keyword and its code.
struct PROTOCOLKEYWORD {
    const char* pszName;
    int nCode;
    int nReserved;
};

// HTTP methods in lookup order; the end entry's code (9) also stands for a status line.
extern const PROTOCOLKEYWORD asHttpMethod[9];
constexpr int kHttpResponseCode = 9;
// FTP commands in lookup order; the end entry's code (38) also stands for a reply.
extern const PROTOCOLKEYWORD asFtpCommand[38];
constexpr int kFtpReplyCode = 38;

// The ARP operation (low byte of the operation field, byte 7 of the ARP header). True for 1 to 9.
bool GetArpOperation(const uint8_t* arpHeader, uint32_t length, int* code);

// DHCP option 53 of a DHCP message (payload at the BOOTP header). False without the magic cookie,
// at option 255 or when the options end first.
bool GetDhcpMessageType(const uint8_t* payload, uint32_t length, int* type);

// Opcode, QR bit and RCODE of a DNS header. False for opcodes 3 and 6 to 15.
bool GetDnsHeader(const uint8_t* payload, uint32_t length, int* opcode, int* qr, int* rcode);

// PTP message type (version 1: control field; version 2: messageType). False (type 255) for a type
// other than 0 to 3 and 8 to 13, or an unknown version.
bool GetPtpMessageType(const uint8_t* message, uint32_t length, int* type);

// Classifies the first line of an FTP message: a reply (code 38, *status its number) or a command
// of asFtpCommand (status -1). *name points into the table (null for a reply). False otherwise.
bool ParseFtpLine(const uint8_t* payload, uint32_t length, const char** name, int* code,
                  int* status);

// Classifies the first line of an HTTP message: a status line "HTTP/..." (code 9, *status the
// number after the first blank) or a method of asHttpMethod (status -1). False otherwise.
bool ParseHttpLine(const uint8_t* payload, uint32_t length, const char** name, int* code,
                   int* status);
