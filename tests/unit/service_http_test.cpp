// ctest-labels: tsan
// The service over real HTTP on 127.0.0.1: dispatch, faults, registration rules, keep-alive,
// SOAP 1.2, time-outs and the listener's limits.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "engine/EngineControl.h"
#include "service/HTTPServer.h"
#include "service/Handlers.h"
#include "service/Operations.h"
#include "service/Registration.h"
#include "support/ServiceClient.h"

namespace {

using service_test::ElementText;
using service_test::Envelope;
using service_test::HttpResponse;
using service_test::ServiceClient;

bool IsRefusal(const HttpResponse& response) {
    return response.status == 500 && ElementText(response.body, "faultcode") == "SOAP-ENV:Client" &&
           response.body.find("<faultstring>") == std::string::npos;
}

// Runs one listener per fixture with the given settings on 127.0.0.1.
class ServiceTest : public testing::Test {
  protected:
    void StartWith(ServiceSettings settings) {
        settings.port = 0;
        settings.host = "127.0.0.1";
        ASSERT_TRUE(StartHTTPServer(settings));
        port_ = HTTPServerPort();
    }
    void SetUp() override {
        UnregisterClient();
        theEngineControl.MarkDriverInitialized(true);
    }
    void TearDown() override {
        StopHTTPServer();
        UnregisterClient();
    }
    HttpResponse Call(const std::string& body) {
        ServiceClient client(port_);
        return client.Call(Envelope(body));
    }
    int port_ = 0;
};

class ServiceHttpTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        StartWith(ServiceSettings{});
    }
};

TEST_F(ServiceHttpTest, RegistrationDeniesASecondClientAndGivesANewIdentifierEachTime) {
    HttpResponse first = Call("<ns-ConnectToServer/>");
    ASSERT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("<sServerConnection><VersionIdentificator"), std::string::npos);
    EXPECT_EQ(ElementText(first.body, "bConnectToServer"), "true");
    std::smatch id;
    ASSERT_TRUE(
        std::regex_search(first.body, id, std::regex("<TransactionID[^>]*>(.*?)</TransactionID>")));
    std::vector<int> bytes;
    std::string items = id[1];
    const std::regex item("<item>(\\d+)</item>");
    for (std::sregex_iterator it(items.begin(), items.end(), item), end; it != end; ++it)
        bytes.push_back(std::stoi((*it)[1]));
    ASSERT_EQ(bytes.size(), 16u);
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(bytes[i] >= 1 && bytes[i] <= 253) << i;
    EXPECT_EQ(bytes[15], 0);

    // The children of a request without fields are skipped.
    HttpResponse second = Call("<ns-ConnectToServer><x>1</x></ns-ConnectToServer>");
    EXPECT_EQ(ElementText(second.body, "bConnectToServer"), "false");
    EXPECT_EQ(nClientConnected.load(), 1);

    HttpResponse out =
        Call("<ns-DisconnectFromServer><bStartBoth>false</bStartBoth></ns-DisconnectFromServer>");
    EXPECT_NE(out.body.find("<ns-DisconnectFromServerResponse><pbDisconnectFromServer>true</"
                            "pbDisconnectFromServer></ns-DisconnectFromServerResponse>"),
              std::string::npos);
    out = Call("<ns-DisconnectFromServer/>");
    EXPECT_EQ(ElementText(out.body, "pbDisconnectFromServer"), "false");
    EXPECT_EQ(nClientConnected.load(), 0);

    HttpResponse again = Call("<ns-ConnectToServer/>");
    EXPECT_EQ(ElementText(again.body, "bConnectToServer"), "true");
}

TEST_F(ServiceHttpTest, SimultaneousRegistrationsRegisterOneClient) {
    std::atomic<int> registered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            sServerConnection reply{};
            ns_ConnectToServer(nullptr, &reply);
            if (reply.bConnectToServer) ++registered;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(registered.load(), 1);
    EXPECT_EQ(nClientConnected.load(), 1);
    std::vector<std::thread> leaving;
    std::atomic<int> left{0};
    for (int i = 0; i < 8; ++i) {
        leaving.emplace_back([&] {
            bool done = false;
            ns_DisconnectFromServer(nullptr, false, &done);
            if (done) ++left;
        });
    }
    for (auto& thread : leaving) thread.join();
    EXPECT_EQ(left.load(), 1);
    EXPECT_EQ(nClientConnected.load(), 0);
}

// The refusal groups over all the operations: with no client, with a client, in restricted mode.
TEST_F(ServiceHttpTest, RegistrationRulesOverEveryOperation) {
    const std::set<std::string> clientGroup = {
        "ns-ActiveInterface", "ns-ChangeUnit",        "ns-CreateLawThread",
        "ns-DefineInterface", "ns-GetAlarm",          "ns-GetDriverInfo",
        "ns-GetServerInfo",   "ns-InactiveInterface", "ns-IsDriverInitialized",
        "ns-SetEtherealName"};
    const std::set<std::string> registration = {"ns-ConnectToServer", "ns-DisconnectFromServer"};
    struct Mode {
        const char* name;
        bool bridge;
        bool client;
    };
    const Mode modes[] = {{"bridge, no client", true, false},
                          {"restricted, no client", false, false},
                          {"bridge, client", true, true},
                          {"restricted, client", false, true}};
    for (const Mode& mode : modes) {
        theEngineControl.MarkDriverInitialized(mode.bridge);
        for (const RequestHandler& handler : kRequestHandlers) {
            std::string name = handler.requestElement;
            if (registration.count(name)) continue;
            UnregisterClient();
            if (mode.client) {
                ASSERT_EQ(ElementText(Call("<ns-ConnectToServer/>").body, "bConnectToServer"),
                          "true");
            }
            uint32_t before = dwLastExchangeTime.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            HttpResponse response = Call("<" + name + "/>");
            bool refused = !mode.client && (clientGroup.count(name) || !mode.bridge);
            EXPECT_EQ(IsRefusal(response), refused) << mode.name << ": " << name << "\n"
                                                    << response.body;
            if (refused) {
                EXPECT_EQ(dwLastExchangeTime.load(), before) << mode.name << ": " << name;
            }
        }
    }
    UnregisterClient();
    // The registration operations are never refused.
    EXPECT_EQ(Call("<ns-DisconnectFromServer/>").status, 200);
    EXPECT_EQ(Call("<ns-ConnectToServer/>").status, 200);
}

// Every operation answers with its own response element: the boolean ones with the one result
// field ("ns-ChangeLossLaw" names it as the delay response does), the record ones with the record
// element named after its type.
TEST_F(ServiceHttpTest, EveryOperationAnswersItsResponseElement) {
    struct Expected {
        const char* request;
        const char* response;
        const char* field;  // null for a record response
    };
    const Expected table[] = {
        {"ns-ConnectToServer", "sServerConnection", nullptr},
        {"ns-IsDriverInitialized", "ns-IsDriverInitializedResponse", "pbIsDriverInitialized"},
        {"ns-GetDriverInfo", "sGetDriverInfo", nullptr},
        {"ns-GetAlarm", "sAlarmData", nullptr},
        {"ns-ActiveInterface", "ns-ActiveInterfaceResponse", "pbInterfaceActivated"},
        {"ns-InactiveInterface", "ns-InactiveInterfaceResponse", "pbInterfaceInactivated"},
        {"ns-DefineInterface", "ns-DefineInterfaceResponse", "pbInterfaceDefined"},
        {"ns-ChangeMask", "ns-ChangeMaskResponse", "pbMaskChanged"},
        {"ns-ChangeDelayLaw", "ns-ChangeDelayLawResponse", "pbDelayLawChanged"},
        {"ns-ChangeLossLaw", "ns-ChangeLossLawResponse", "pbDelayLawChanged"},
        {"ns-ChangePacketImpairmentLaw", "ns-ChangePacketImpairmentLawResponse",
         "pbPacketImpairmentLawChanged"},
        {"ns-StartFlow", "ns-StartFlowResponse", "pbFlowStarted"},
        {"ns-StopFlow", "ns-StopFlowResponse", "pbFlowStopped"},
        {"ns-GetFlowStats", "sGetStats", nullptr},
        {"ns-GetFlowsLogs", "sGetFlowsLogs", nullptr},
        {"ns-ChangeContext", "ns-ChangeContextResponse", "pbContextAndFilesReceived"},
        {"ns-ChangeConfiguration", "ns-ChangeConfigurationResponse", "pbConfigurationChanged"},
        {"ns-GetCurrentConfiguration", "sConfiguration", nullptr},
        {"ns-ResetServer", "ns-ResetServerResponse", "pbResetDone"},
        {"ns-GetServerInfo", "sGetServerInfo", nullptr},
        {"ns-CreateLawThread", "sLawThread", nullptr},
        {"ns-ChangeUnit", "ns-ChangeUnitResponse", "pbUnitChanged"},
        {"ns-SetEtherealName", "sSetEtherealName", nullptr},
        {"ns-DisconnectFromServer", "ns-DisconnectFromServerResponse", "pbDisconnectFromServer"},
    };
    ASSERT_EQ(std::size(table), std::size(kRequestHandlers));
    int answered = 0;
    for (const Expected& expected : table) {
        HttpResponse response = Call(std::string("<") + expected.request + "/>");
        // An operation may refuse its empty request with a fault of its own.
        if (response.status != 200) continue;
        ++answered;
        std::string body = "<SOAP-ENV:Body><" + std::string(expected.response) + ">";
        EXPECT_NE(response.body.find(body), std::string::npos) << expected.request << "\n"
                                                               << response.body;
        if (expected.field != nullptr) {
            EXPECT_TRUE(std::regex_search(
                response.body,
                std::regex(body + "<" + expected.field + ">(true|false)</" + expected.field +
                           "></" + expected.response + "></SOAP-ENV:Body>")))
                << expected.request << "\n"
                << response.body;
        } else {
            EXPECT_NE(
                response.body.find("</" + std::string(expected.response) + "></SOAP-ENV:Body>"),
                std::string::npos)
                << expected.request;
        }
    }
    EXPECT_GE(answered, 20);
}

// A client registered from one address does not make requests from another address its own.
TEST_F(ServiceHttpTest, RequestsFromAnotherAddressAreNotTheClients) {
    theEngineControl.MarkDriverInitialized(false);
    ASSERT_EQ(ElementText(Call("<ns-ConnectToServer/>").body, "bConnectToServer"), "true");
    EXPECT_FALSE(IsRefusal(Call("<ns-GetFlowStats/>")));
    ServiceClient other(port_, 10000, "127.0.0.2");
    ASSERT_TRUE(other.connected());
    HttpResponse response = other.Call(Envelope("<ns-GetFlowStats/>"));
    EXPECT_TRUE(IsRefusal(response)) << response.body;
    EXPECT_FALSE(IsRefusal(Call("<ns-GetFlowStats/>")));
}

struct FaultCase {
    const char* name;
    std::string request;  // HTTP body
    const char* code;
    const char* text;  // "" for none
};

TEST_F(ServiceHttpTest, FaultsCarryTheServiceTextsAndEndTheConnection) {
    const FaultCase cases[] = {
        {"refusal", Envelope("<ns-GetAlarm/>"), "SOAP-ENV:Client", ""},
        {"unknown operation", Envelope("<ns-Nothing/>"), "SOAP-ENV:Client",
         "Method 'ns-Nothing' not implemented: method name or namespace not recognized"},
        {"bad boolean", Envelope("<ns-ChangeUnit><bUseKibi>2</bUseKibi></ns-ChangeUnit>"),
         "SOAP-ENV:Client",
         "Validation constraint violation: data type mismatch  in element &lt;bUseKibi&gt;"},
        {"bad number", Envelope("<ns-StopFlow><nFlowId>1x</nFlowId></ns-StopFlow>"),
         "SOAP-ENV:Client",
         "Validation constraint violation: data type mismatch  in element &lt;nFlowId&gt;"},
        {"must understand",
         Envelope("<ns-StopFlow><x SOAP-ENV:mustUnderstand=\"1\">1</x></ns-StopFlow>"),
         "SOAP-ENV:MustUnderstand",
         "The data in element 'x' must be understood but cannot be handled"},
        {"foreign envelope",
         "<?xml version=\"1.0\"?><E:Envelope xmlns:E=\"http://example.com/envelope\"><E:Body>"
         "<ns-GetAlarm/></E:Body></E:Envelope>",
         "SOAP-ENV:VersionMismatch", "Invalid SOAP message or SOAP version mismatch"},
    };
    for (const FaultCase& fault : cases) {
        ServiceClient client(port_);
        ASSERT_TRUE(client.Post(fault.request));
        HttpResponse response = client.Read();
        EXPECT_EQ(response.status, 500) << fault.name;
        EXPECT_EQ(ElementText(response.body, "faultcode"), fault.code) << fault.name << "\n"
                                                                       << response.body;
        EXPECT_EQ(ElementText(response.body, "faultstring"), *fault.text ? fault.text : "(none)")
            << fault.name;
        EXPECT_TRUE(client.ClosedByServer()) << fault.name;
    }
}

TEST_F(ServiceHttpTest, EarlyFaultCarriesTheEncodingStyleOnlyBeforeAnyHandler) {
    const std::string style =
        "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
    {
        ServiceClient client(port_);
        HttpResponse response = client.Call(Envelope("<ns-Nothing/>"));
        EXPECT_NE(response.body.find(style), std::string::npos) << response.body;
    }
    {
        ServiceClient client(port_);
        ASSERT_EQ(client.Call(Envelope("<ns-ConnectToServer/>")).status, 200);
        HttpResponse response = client.Call(Envelope("<ns-Nothing/>"));
        EXPECT_EQ(response.status, 500);
        EXPECT_NE(response.body.find("<SOAP-ENV:Body><SOAP-ENV:Fault>"), std::string::npos)
            << response.body;
    }
    // A refusal reached its handler: no encoding style.
    UnregisterClient();
    HttpResponse refusal = Call("<ns-GetAlarm/>");
    EXPECT_NE(refusal.body.find("<SOAP-ENV:Body><SOAP-ENV:Fault>"), std::string::npos);
}

TEST_F(ServiceHttpTest, ResponsesAreLiteralWithoutReferences) {
    ServiceClient client(port_);
    for (const char* request : {"<ns-ConnectToServer/>", "<ns-DisconnectFromServer/>"}) {
        HttpResponse response = client.Call(Envelope(request));
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.body.rfind(
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope", 0),
                  0u);
        for (const char* absent : {"encodingStyle", " id=", "href", "SOAP-ENV:Header"})
            EXPECT_EQ(response.body.find(absent), std::string::npos) << absent;
    }
    // A request with a header is answered with an empty one.
    std::string withHeader = service_test::kEnvelopeStart;
    withHeader.replace(withHeader.find("<SOAP-ENV:Body>"), 15,
                       "<SOAP-ENV:Header><h>1</h></SOAP-ENV:Header><SOAP-ENV:Body>");
    HttpResponse response =
        client.Call(withHeader + "<ns-DisconnectFromServer/>" + service_test::kEnvelopeEnd);
    EXPECT_NE(response.body.find("<SOAP-ENV:Header></SOAP-ENV:Header><SOAP-ENV:Body>"),
              std::string::npos)
        << response.body;
}

TEST_F(ServiceHttpTest, OneConnectionServesOneHundredRequestsThenCloses) {
    ServiceClient client(port_);
    for (int i = 1; i <= 100; ++i) {
        HttpResponse response = client.Call(Envelope("<ns-DisconnectFromServer/>"));
        ASSERT_EQ(response.status, 200) << "request " << i;
        bool closing = response.headers.find("Connection: close") != std::string::npos;
        ASSERT_EQ(closing, i == 100) << "request " << i;
    }
    EXPECT_TRUE(client.ClosedByServer());
}

// A configuration record (3.8 MB) is allocated for every request that carries one; a kept-alive
// connection must not hold them until it ends.
TEST_F(ServiceHttpTest, RequestValuesAreReleasedAfterEachRequest) {
    ServiceClient client(port_);
    ASSERT_EQ(client.Call(Envelope("<ns-ChangeContext><pContext/></ns-ChangeContext>")).status,
              200);
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(client.Call(Envelope("<ns-ChangeContext><pContext/></ns-ChangeContext>")).status,
                  200);
    }
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 3 * sizeof(sContext));
}

TEST_F(ServiceHttpTest, Soap12RequestIsAnsweredInSoap12) {
    const std::string envelope12 =
        "<?xml version=\"1.0\"?><env:Envelope "
        "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<env:Body>";
    HttpResponse response;
    {
        ServiceClient client(port_);
        ASSERT_TRUE(client.Post(envelope12 + "<ns-ConnectToServer/></env:Body></env:Envelope>",
                                "application/soap+xml; charset=utf-8"));
        response = client.Read();
    }
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""),
              std::string::npos);
    EXPECT_NE(response.body.find("xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\""),
              std::string::npos);
    EXPECT_EQ(ElementText(response.body, "bConnectToServer"), "true");
    UnregisterClient();
    ServiceClient client(port_);
    ASSERT_TRUE(client.Post(envelope12 + "<ns-GetAlarm/></env:Body></env:Envelope>",
                            "application/soap+xml; charset=utf-8"));
    response = client.Read();
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(ElementText(response.body, "SOAP-ENV:Value"), "SOAP-ENV:Sender") << response.body;
}

TEST_F(ServiceHttpTest, TwoConnectionsAreServedAtOnce) {
    ServiceClient first(port_);
    ServiceClient second(port_);
    EXPECT_EQ(second.Call(Envelope("<ns-ConnectToServer/>")).status, 200);
    EXPECT_EQ(first.Call(Envelope("<ns-DisconnectFromServer/>")).status, 200);
    EXPECT_EQ(second.Call(Envelope("<ns-DisconnectFromServer/>")).status, 200);
}

TEST_F(ServiceTest, BindFailureIsReportedAndReturnsFalse) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t length = sizeof(address);
    getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    ServiceSettings settings;
    settings.host = "127.0.0.1";
    settings.port = ntohs(address.sin_port);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(StartHTTPServer(settings));
    std::string report = testing::internal::GetCapturedStderr();
    // One line that says the port is in use (the trace line that follows goes to stderr too in
    // the tests), not the runtime's fault dump.
    EXPECT_EQ(report.substr(0, report.find('\n') + 1),
              "PellixServer: cannot listen on port " + std::to_string(settings.port) +
                  " (port in use); the server runs without its remote-control service\n");
    EXPECT_EQ(HTTPServerPort(), 0);
    close(busy);
}

TEST_F(ServiceTest, StalledAndTricklingClientsAreCutOff) {
    ServiceSettings settings;
    settings.ioTimeoutSeconds = 1;
    settings.transferTimeoutSeconds = 2;
    StartWith(settings);
    auto start = std::chrono::steady_clock::now();
    {
        // Silent after part of the headers: the receive time-out ends it.
        ServiceClient client(port_, 10000);
        ASSERT_TRUE(client.SendRaw("POST / HTTP/1.1\r\nHost: x\r\n"));
        HttpResponse response = client.Read();
        EXPECT_TRUE(response.closed || client.ClosedByServer());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // One byte every half second never trips the receive time-out; the transfer time-out ends it.
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                          std::string(service_test::kEnvelopeStart);
    ServiceClient client(port_, 100);
    start = std::chrono::steady_clock::now();
    bool cut = false;
    for (size_t i = 0; i < request.size() && !cut; ++i) {
        cut = !client.SendRaw(request.substr(i, 1)) || client.ClosedByServer();
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(15)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(ServiceTest, OversizedRequestIsRefusedAndTheServerGoesOn) {
    ServiceSettings settings;
    settings.maxRequestBytes = 64 * 1024;
    StartWith(settings);
    std::string padding;
    for (int i = 0; i < 20000; ++i) padding += "<x>1</x>";
    ServiceClient client(port_);
    ASSERT_TRUE(client.Post(Envelope("<ns-StopFlow>" + padding + "</ns-StopFlow>")));
    HttpResponse response = client.Read();
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(ElementText(response.body, "faultstring"), "Request too large");
    EXPECT_TRUE(response.closed || client.ClosedByServer());
    EXPECT_EQ(Call("<ns-ConnectToServer/>").status, 200);
}

// The size cap holds for each request on its own: requests below it keep being served on one
// kept-alive connection however much it has carried in all.
TEST_F(ServiceTest, EachRequestOfAKeptAliveConnectionHasTheWholeCap) {
    ServiceSettings settings;
    settings.maxRequestBytes = 64 * 1024;
    StartWith(settings);
    ServiceClient client(port_);
    const std::string padding(40 * 1024, ' ');
    for (int i = 1; i <= 4; ++i) {
        HttpResponse response = client.Call(Envelope("<ns-DisconnectFromServer/>" + padding));
        ASSERT_EQ(response.status, 200) << "request " << i << ": " << response.body;
        EXPECT_FALSE(response.closed) << "request " << i;
    }
}

TEST_F(ServiceTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    ServiceSettings settings;
    settings.maxConnections = 2;
    StartWith(settings);
    ServiceClient first(port_);
    ServiceClient second(port_);
    ASSERT_EQ(first.Call(Envelope("<ns-DisconnectFromServer/>")).status, 200);
    ASSERT_EQ(second.Call(Envelope("<ns-DisconnectFromServer/>")).status, 200);
    {
        ServiceClient third(port_, 3000);
        EXPECT_TRUE(third.ClosedByServer());
    }
    EXPECT_EQ(first.Call(Envelope("<ns-DisconnectFromServer/>")).status, 200);
}

}  // namespace
