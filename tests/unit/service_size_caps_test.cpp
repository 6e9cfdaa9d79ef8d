// The request size caps of the service at their real edges, over real HTTP on 127.0.0.1: 128 MB
// of message besides the attachments, 256 MB of attachments besides the message. (Not in the
// ThreadSanitizer run: it moves 768 MB through the instrumented reader.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>

#include "engine/EngineControl.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"
#include "support/ServiceClient.h"

namespace {

using service_test::ElementText;
using service_test::Envelope;
using service_test::HttpResponse;
using service_test::ServiceClient;

class ServiceSizeCapsTest : public testing::Test {
  protected:
    void SetUp() override {
        UnregisterClient();
        theEngineControl.MarkDriverInitialized(true);
        ServiceSettings settings;
        settings.port = 0;
        settings.host = "127.0.0.1";
        ASSERT_TRUE(StartHTTPServer(settings));
        port_ = HTTPServerPort();
    }
    void TearDown() override {
        StopHTTPServer();
        UnregisterClient();
    }
    int port_ = 0;
};

// Streams a request of `total` bytes: the HTTP headers, then `head`, then spaces up to
// `total` - `tail`, then `tail`, without holding it in memory.
void SendPadded(ServiceClient& client, const std::string& contentType, const std::string& head,
                const std::string& tail, uint64_t bodySize) {
    const std::string headers =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
        "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
    if (!client.SendRaw(headers + head)) return;
    const std::string chunk(1 << 20, ' ');
    uint64_t left = bodySize - head.size() - tail.size();
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        if (!client.SendRaw(chunk.substr(0, n))) return;
        left -= n;
    }
    client.SendRaw(tail);
}

// The headers SendPadded writes for a body of `bodySize` bytes.
uint64_t HeaderSize(const std::string& contentType, uint64_t bodySize) {
    return std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n")
        .size();
}

// A DIME record's header, the type padded to 4 bytes.
std::string DimeHeader(bool first, bool last, int typeFormat, const std::string& type,
                       uint32_t dataLength) {
    std::string out;
    out += static_cast<char>(0x08 | (first ? 0x04 : 0) | (last ? 0x02 : 0));
    out += static_cast<char>(typeFormat << 4);
    out += std::string(4, '\0');  // no options, no id
    out += static_cast<char>(type.size() >> 8);
    out += static_cast<char>(type.size() & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((dataLength >> shift) & 0xFF);
    out += type;
    out.append((4 - type.size() % 4) % 4, '\0');
    return out;
}

// The message cap (128 MB besides attachments) and the attachments' cap (256 MB) apply apart,
// each up to its edge, each refused one byte beyond with its own fault.
TEST_F(ServiceSizeCapsTest, MessageAndAttachmentCapsApplyApartAtTheirEdges) {
    const uint64_t messageCap = 128ull << 20;
    const uint64_t attachmentCap = 256ull << 20;
    const std::string xml = "text/xml; charset=utf-8";
    const std::string head = std::string(service_test::kEnvelopeStart) + "<ns-GetFlowStats>";
    const std::string tail = std::string("</ns-GetFlowStats>") + service_test::kEnvelopeEnd;
    for (uint64_t extra : {0, 1}) {
        // The whole request, headers included, is the cap (+ 1).
        uint64_t body = messageCap - HeaderSize(xml, messageCap);
        ASSERT_EQ(HeaderSize(xml, body), HeaderSize(xml, messageCap));
        ServiceClient client(port_, 60000);
        SendPadded(client, xml, head, tail, body + extra);
        HttpResponse response = client.Read();
        if (extra == 0) {
            EXPECT_EQ(response.status, 200) << response.body;
        } else {
            EXPECT_EQ(response.status, 500);
            EXPECT_EQ(ElementText(response.body, "faultstring"), "Request too large");
        }
    }
    const std::string envelope = Envelope("<ns-DisconnectFromServer/>");
    for (uint64_t extra : {0, 1}) {
        const uint64_t size = attachmentCap + extra;
        std::string dime =
            DimeHeader(true, false, 2, "http://schemas.xmlsoap.org/soap/envelope/",
                       static_cast<uint32_t>(envelope.size())) +
            envelope + std::string((4 - envelope.size() % 4) % 4, '\0') +
            DimeHeader(false, true, 1, "application/octet-stream", static_cast<uint32_t>(size));
        const std::string padding((4 - size % 4) % 4, '\0');
        // The attachment's bytes stand where SendPadded puts its spaces.
        ServiceClient client(port_, 60000);
        SendPadded(client, "application/dime", dime, padding, dime.size() + size + padding.size());
        HttpResponse response = client.Read();
        if (extra == 0) {
            EXPECT_EQ(response.status, 200) << response.body;
        } else {
            EXPECT_EQ(response.status, 500);
            EXPECT_EQ(ElementText(response.body, "faultstring"), "Attachments too large");
        }
    }
}

}  // namespace
