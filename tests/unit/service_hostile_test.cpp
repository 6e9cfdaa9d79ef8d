// ctest-labels: tsan
// The service against hostile and clumsy clients, over real HTTP on 127.0.0.1: what one request
// may allocate, connections that idle, half-close or never read, one address taking every
// connection, malformed XML, prefixed request elements, array positions past 32 bits, and what the
// listener leaves behind. (The size caps at their real edges: service_size_caps_test.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineControl.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"
#include "support/ServiceClient.h"

namespace {

using service_test::ElementText;
using service_test::Envelope;
using service_test::HttpResponse;
using service_test::ServiceClient;

// The process's peak resident memory so far, in kB.
long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class ServiceHostileTest : public testing::Test {
  protected:
    void SetUp() override {
        UnregisterClient();
        theEngineControl.MarkDriverInitialized(true);
    }
    void TearDown() override {
        StopHTTPServer();
        UnregisterClient();
    }
    void StartWith(ServiceSettings settings) {
        settings.port = 0;
        settings.host = "127.0.0.1";
        ASSERT_TRUE(StartHTTPServer(settings));
        port_ = HTTPServerPort();
    }
    HttpResponse Call(const std::string& body) {
        ServiceClient client(port_);
        return client.Call(Envelope(body));
    }
    int port_ = 0;
};

// An empty record element is 11 bytes on the wire and a configuration record (3.8 MB) in memory
// when read: independent elements that no reference waits for must not be read at all.
TEST_F(ServiceHostileTest, IndependentElementsNothingRefersToAllocateNothing) {
    StartWith(ServiceSettings{});
    ASSERT_EQ(Call("<ns-GetFlowStats/>").status, 200);
    const long before = PeakResidentKb();
    std::string flood = "<ns-GetAlarm/>";
    for (int i = 0; i < 30; ++i) flood += "<sContext/>";
    for (int i = 0; i < 30; ++i) flood += "<sContext id=\"_" + std::to_string(i) + "\"/>";
    HttpResponse response = Call(flood);
    EXPECT_NE(response.status, 0);
    EXPECT_LT(PeakResidentKb() - before, 8 * 1024) << "kB of peak resident memory more";

    // Values are read as a tree: a reference to another value is refused, not read as an empty
    // value (the operation would act on a default), and a value nothing refers to is not read.
    HttpResponse referenced =
        Call("<ns-StopFlow><nFlowId href=\"#_1\"/></ns-StopFlow><int id=\"_1\">1</int>");
    EXPECT_EQ(referenced.status, 500);
    EXPECT_NE(ElementText(referenced.body, "faultstring").find("Multi-reference"),
              std::string::npos)
        << referenced.body;
    HttpResponse unreferenced =
        Call("<ns-StopFlow><nFlowId>3</nFlowId></ns-StopFlow><int id=\"_2\">1x</int>");
    EXPECT_EQ(unreferenced.status, 200) << unreferenced.body;
}

// A kept-alive connection that idles past the receive time-out, whose client ends its sending
// side, or that is open at the stop, ends without an answer nobody asked for.
TEST_F(ServiceHostileTest, IdleOrHalfClosedConnectionsEndWithoutAnAnswer) {
    ServiceSettings settings;
    settings.ioTimeoutSeconds = 1;
    StartWith(settings);
    {
        ServiceClient idle(port_, 5000);
        ASSERT_EQ(idle.Call(Envelope("<ns-GetFlowStats/>")).status, 200);
        HttpResponse after = idle.Read();
        EXPECT_EQ(after.status, 0) << after.headers;
        EXPECT_TRUE(after.closed);
    }
    {
        ServiceClient halfClosed(port_, 5000);
        ASSERT_EQ(halfClosed.Call(Envelope("<ns-GetFlowStats/>")).status, 200);
        halfClosed.ShutdownWrite();
        HttpResponse after = halfClosed.Read();
        EXPECT_EQ(after.status, 0) << after.headers;
        EXPECT_TRUE(after.closed);
    }
    ServiceClient open(port_, 5000);
    ASSERT_EQ(open.Call(Envelope("<ns-GetFlowStats/>")).status, 200);
    StopHTTPServer();
    HttpResponse after = open.Read();
    EXPECT_EQ(after.status, 0) << after.headers;
}

// Only the registered client's own requests keep it registered.
TEST_F(ServiceHostileTest, RequestsFromAnotherAddressDoNotStampTheClientsActivity) {
    StartWith(ServiceSettings{});
    ASSERT_EQ(ElementText(Call("<ns-ConnectToServer/>").body, "bConnectToServer"), "true");
    dwLastExchangeTime.store(12345);
    ServiceClient other(port_, 10000, "127.0.0.2");
    HttpResponse served = other.Call(Envelope("<ns-GetFlowStats/>"));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(dwLastExchangeTime.load(), 12345u);
    EXPECT_EQ(Call("<ns-GetFlowStats/>").status, 200);
    EXPECT_NE(dwLastExchangeTime.load(), 12345u);
}

// A client that asks for a large answer and never reads it cannot hold the stop for the send
// time-outs.
TEST_F(ServiceHostileTest, StopEndsAConnectionWhoseClientDoesNotRead) {
    StartWith(ServiceSettings{});
    ASSERT_EQ(ElementText(Call("<ns-ConnectToServer/>").body, "bConnectToServer"), "true");
    // Requests sent in a row, their answers (about 1 MB each) never read: the socket buffers fill
    // and the server waits in a send.
    const std::string request = Envelope("<ns-GetFlowsLogs/>");
    std::string requests;
    for (int i = 0; i < 60; ++i) {
        requests +=
            "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            "Content-Length: " +
            std::to_string(request.size()) + "\r\n\r\n" + request;
    }
    ServiceClient stalled(port_);
    ASSERT_TRUE(stalled.SendRaw(requests));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    StopHTTPServer();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// One address takes no more than its share of the connections, and while a client is
// registered, other addresses leave room for the client's.
TEST_F(ServiceHostileTest, OneAddressCannotTakeEveryConnection) {
    ServiceSettings settings;
    settings.maxConnections = 6;
    settings.maxConnectionsPerAddress = 2;
    StartWith(settings);
    ServiceClient client(port_, 3000);
    ASSERT_EQ(ElementText(client.Call(Envelope("<ns-ConnectToServer/>")).body, "bConnectToServer"),
              "true");
    auto served = [&](ServiceClient& connection) {
        return connection.Call(Envelope("<ns-GetFlowStats/>")).status == 200;
    };
    std::vector<std::unique_ptr<ServiceClient>> open;
    auto connect = [&](const char* from) {
        open.push_back(std::make_unique<ServiceClient>(port_, 3000, from));
        return open.back().get();
    };
    EXPECT_TRUE(served(*connect("127.0.0.2")));
    EXPECT_TRUE(served(*connect("127.0.0.2")));
    EXPECT_TRUE(connect("127.0.0.2")->ClosedByServer()) << "a third from one address";
    EXPECT_TRUE(served(*connect("127.0.0.3")));
    // Four served: the last two are kept for the client's address.
    EXPECT_TRUE(connect("127.0.0.4")->ClosedByServer()) << "a fifth from another address";
    EXPECT_TRUE(served(*connect("127.0.0.1")));
}

// A request element matches by its local name whatever its prefix, but the envelope's.
TEST_F(ServiceHostileTest, PrefixedRequestElementsAreDispatched) {
    StartWith(ServiceSettings{});
    struct Case {
        const char* request;
        int status;
    };
    const Case cases[] = {
        {"<ns:ns-DisconnectFromServer><bStartBoth>false</bStartBoth></ns:ns-DisconnectFromServer>",
         200},
        {"<o:ns-DisconnectFromServer xmlns:o=\"urn:other\"></o:ns-DisconnectFromServer>", 200},
        {"<SOAP-ENV:ns-DisconnectFromServer/>", 500},
    };
    for (const Case& c : cases) {
        HttpResponse response = Call(c.request);
        EXPECT_EQ(response.status, c.status) << c.request << "\n" << response.body;
        if (c.status == 200) {
            EXPECT_EQ(ElementText(response.body, "pbDisconnectFromServer"), "false");
        }
    }
}

// A position must lie within the array: none wraps into it.
TEST_F(ServiceHostileTest, ArrayPositionsOutsideTheArrayAreIndexErrors) {
    StartWith(ServiceSettings{});
    struct Case {
        const char* position;
        bool refused;
    };
    for (const Case& c : {Case{"[4294967301]", true}, Case{"[2147483648]", true},
                          Case{"[-4294967295]", true}, Case{"[255]", true}, Case{"[254]", false}}) {
        HttpResponse response =
            Call(std::string("<ns-SetEtherealName><sEth><FN><item SOAP-ENC:position=\"") +
                 c.position + "\">65</item></FN></sEth></ns-SetEtherealName>");
        const bool indexError =
            ElementText(response.body, "faultstring") == "Array index out of bounds";
        EXPECT_EQ(indexError, c.refused) << c.position << "\n" << response.body;
    }
}

// Malformed XML is a well-formedness fault and the operation is not called; a message is read
// no further than its Content-Length.
TEST_F(ServiceHostileTest, MalformedRequestsAreRefusedWithoutActing) {
    StartWith(ServiceSettings{});
    struct Case {
        const char* what;
        std::string request;
        const char* text;
    };
    const std::string start = service_test::kEnvelopeStart;
    const Case cases[] = {
        {"request element closed by another name",
         Envelope("<ns-DisconnectFromServer></ns-DisconnectFromServerXYZ>"),
         "Well-formedness violation"},
        {"field closed by another name",
         Envelope("<ns-DisconnectFromServer><bStartBoth>0</bStartBothX></ns-DisconnectFromServer>"),
         "Well-formedness violation"},
        {"Body closed by another name",
         start + "<ns-DisconnectFromServer/></SOAP-ENV:Bodies></SOAP-ENV:Envelope>",
         "Well-formedness violation"},
        {"element never closed", start + "<ns-DisconnectFromServer>", "Well-formedness violation"},
        {"empty root", "<?xml version=\"1.0\"?><foo/>",
         "Invalid SOAP message or SOAP version mismatch"},
        {"root not an envelope",
         "<foo>" + Envelope("<ns-DisconnectFromServer/>").substr(Envelope("").find("<SOAP-ENV")) +
             "</foo>",
         "Invalid SOAP message or SOAP version mismatch"},
    };
    for (const Case& c : cases) {
        {
            ServiceClient client(port_);
            ASSERT_EQ(ElementText(client.Call(Envelope("<ns-ConnectToServer/>")).body,
                                  "bConnectToServer"),
                      "true");
        }
        const auto begin = std::chrono::steady_clock::now();
        ServiceClient client(port_, 5000);
        ASSERT_TRUE(client.Post(c.request));
        HttpResponse response = client.Read();
        EXPECT_EQ(response.status, 500) << c.what;
        EXPECT_EQ(ElementText(response.body, "faultstring"), c.text) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3)) << c.what;
        EXPECT_EQ(nClientConnected.load(), 1) << c.what << ": the operation was called";
        UnregisterClient();
    }
    // Two requests in one write are two requests.
    ServiceClient client(port_, 5000);
    const std::string one = Envelope("<ns-GetFlowStats/>");
    std::string twice;
    for (int i = 0; i < 2; ++i) {
        twice +=
            "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
            std::to_string(one.size()) + "\r\n\r\n" + one;
    }
    ASSERT_TRUE(client.SendRaw(twice));
    EXPECT_EQ(client.Read().status, 200);
    EXPECT_EQ(client.Read().status, 200);
}

// The upload directory goes with the listener; the next start makes a new one.
TEST_F(ServiceHostileTest, StopRemovesTheUploadDirectory) {
    StartWith(ServiceSettings{});
    const std::string directory = UploadDirectory();
    struct stat info {};
    ASSERT_EQ(stat(directory.c_str(), &info), 0);
    StopHTTPServer();
    EXPECT_NE(stat(directory.c_str(), &info), 0) << directory;
    StartWith(ServiceSettings{});
    EXPECT_EQ(stat(UploadDirectory().c_str(), &info), 0);
}

}  // namespace
