// The service's limits against costly requests, over real HTTP on 127.0.0.1: requests whose
// reading costs more than their size (multi-reference href/id pairs, attributes on one element,
// namespace declarations with as many prefixed elements, items referring to attachments) sent at
// two sizes, eight times apart, whose CPU time may grow with the size but not with its square
// (the bound is generous; timings are measured in bench/service_costly_tool.cpp); the stop
// during them; the rewritten forms of those requests (refused, at a cost linear in their size,
// and the stop during each); the bytes held by parallel requests and by one address; the slots
// kept for a registration; the registered client served beside slow connections; a refused
// upload's sender reading its fault; request framing (pipelining behind chunked bodies, malformed
// lengths and headers) and the texts of cut requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineControl.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"
#include "service/ServiceEvents.h"
#include "support/CostlyShapes.h"
#include "support/ServiceClient.h"

namespace {

using service_test::ElementText;
using service_test::Envelope;
using service_test::HttpResponse;
using service_test::PeakResidentKb;
using service_test::ProcessCpuSeconds;
using service_test::ServiceClient;

std::string Faultstring(const HttpResponse& response) {
    return ElementText(response.body, "faultstring");
}

std::string Repeat(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

std::string Hex(size_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "%zx", value);
    return text;
}

const char* const kHeaders = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n";

class ServiceLimitsTest : public testing::Test {
  protected:
    void SetUp() override {
        UnregisterClient();
        theEngineControl.MarkDriverInitialized(true);
    }
    void StartWith(ServiceSettings settings) {
        settings.port = 0;
        settings.host = "127.0.0.1";
        ASSERT_TRUE(StartHTTPServer(settings));
        port_ = HTTPServerPort();
    }
    // Starts the service with room for `maxConnections` connections, `perAddress` of them from
    // one address, and slots kept for a registration that end their holders after
    // `registrationTimeoutSeconds`.
    void StartWithConnections(int maxConnections, int perAddress, int registrationTimeoutSeconds) {
        ServiceSettings settings;
        settings.maxConnections = maxConnections;
        settings.maxConnectionsPerAddress = perAddress;
        settings.registrationTimeoutSeconds = registrationTimeoutSeconds;
        StartWith(settings);
    }
    // Opens a connection from `source` that sends the start of a request and never the rest; it
    // stays open (in held_) until the test ends.
    void Hold(const char* source) {
        held_.push_back(std::make_unique<ServiceClient>(port_, 20000, source));
        held_.back()->SendRaw("POST / HTTP/1.1\r\nHost: x\r\n");
    }
    void TearDown() override {
        held_.clear();
        StopHTTPServer();
        UnregisterClient();
    }
    // Sends one request, returns its answer and the process CPU seconds its serving took.
    HttpResponse Send(const service_test::CostlyRequest& request, double* cpu) {
        ServiceClient client(port_, 60000);
        const double before = ProcessCpuSeconds();
        client.Post(request.body, request.contentType.c_str());
        HttpResponse response = client.Read();
        *cpu = ProcessCpuSeconds() - before;
        return response;
    }
    int port_ = 0;
    std::vector<std::unique_ptr<ServiceClient>> held_;
};

TEST_F(ServiceLimitsTest, CpuGrowsNoFasterThanTheRequestSize) {
    StartWith(ServiceSettings{});
    for (const service_test::CostlyShape& shape : service_test::CostlyShapes()) {
        double cpu = 0;
        // Inside the bounds: served (the operation's own answer, no bound's fault).
        HttpResponse served = Send(shape.make(shape.servedCount), &cpu);
        EXPECT_NE(served.status, 0) << shape.name;
        EXPECT_EQ(ElementText(served.body, "faultstring").find("Too many"), std::string::npos)
            << shape.name << ": " << served.body.substr(0, 600);

        const service_test::CostlyRequest small = shape.make(shape.smallCount);
        const service_test::CostlyRequest large = shape.make(shape.smallCount * 8);
        double smallCpu = 0;
        double largeCpu = 0;
        HttpResponse smallAnswer = Send(small, &smallCpu);
        HttpResponse largeAnswer = Send(large, &largeCpu);
        const double sizeRatio =
            static_cast<double>(large.body.size()) / static_cast<double>(small.body.size());
        std::printf("%-32s %8zu bytes %.3f s CPU | %9zu bytes %.3f s CPU\n", shape.name,
                    small.body.size(), smallCpu, large.body.size(), largeCpu);
        // Beyond the bounds: refused with the fault that names the bound (multi-reference values
        // are refused at the first, a tag longer than the scan holds unread at its length).
        const std::string largeFault = ElementText(largeAnswer.body, "faultstring");
        EXPECT_TRUE(largeFault.find("Too many") != std::string::npos ||
                    largeFault.find("Multi-reference") != std::string::npos ||
                    largeFault.find("token too long") != std::string::npos)
            << shape.name << ": " << largeAnswer.status << " " << largeAnswer.body.substr(0, 600);
        EXPECT_NE(smallAnswer.status, 0) << shape.name;
        // Generous: three times the proportional cost, plus a floor for the noise of small ones.
        EXPECT_LT(largeCpu, 3 * sizeRatio * smallCpu + 0.3)
            << shape.name << ": " << smallCpu << " s for " << small.body.size() << " bytes, "
            << largeCpu << " s for " << large.body.size() << " bytes";
    }
}

// The rewritten forms of costly requests, at two sizes eight times apart: each is refused, and its
// CPU time grows no faster than its size.
TEST_F(ServiceLimitsTest, RewrittenFormsAreRefusedAtACostLinearInTheirSize) {
    StartWith(ServiceSettings{});
    for (const service_test::RewrittenForm& form : service_test::RewrittenForms()) {
        double cpu[2] = {0, 0};
        size_t size[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            const std::string request = form.make(i == 0 ? 2000 : 16000);
            size[i] = request.size();
            ServiceClient client(port_, 30000);
            const double before = ProcessCpuSeconds();
            client.SendRaw(request);
            HttpResponse response = client.Read();
            cpu[i] = ProcessCpuSeconds() - before;
            EXPECT_EQ(response.status, 500) << form.name << ": " << response.body.substr(0, 400);
            EXPECT_NE(Faultstring(response), "(none)") << form.name;
        }
        std::printf("%-56s %9zu bytes %.3f s CPU | %9zu bytes %.3f s CPU\n", form.name, size[0],
                    cpu[0], size[1], cpu[1]);
        EXPECT_LT(cpu[1],
                  3.0 * static_cast<double>(size[1]) / static_cast<double>(size[0]) * cpu[0] + 0.3)
            << form.name;
    }
}

// Every hostile form of a request, those of the earlier rounds and those that two readers of XML
// would read differently or that cost the runtime more than their size within every bound of a
// count, about 1 MB each, sent whole and in pieces of 1000 bytes: each is refused with the fault
// that names why, or answered, at a cost of less than 1 s of CPU per MB (the figures:
// bench/service_costly_tool.cpp).
TEST_F(ServiceLimitsTest, EveryHostileFormCostsLittlePerMegabyteWholeOrInPieces) {
    StartWith(ServiceSettings{});
    struct Row {
        std::string name;
        std::string refusal;
        std::string request;
    };
    std::vector<Row> rows;
    for (const service_test::HostileForm& form : service_test::HostileForms())
        rows.push_back(Row{form.name, form.refusal, form.make(100000)});
    for (const service_test::RewrittenForm& form : service_test::RewrittenForms())
        rows.push_back(Row{form.name, "", form.make(32000)});
    for (const Row& row : rows) {
        for (size_t piece : {row.request.size(), size_t{1000}}) {
            ServiceClient client(port_, 60000);
            const double before = ProcessCpuSeconds();
            for (size_t at = 0; at < row.request.size(); at += piece) {
                if (!client.SendRaw(row.request.substr(at, piece))) break;
            }
            HttpResponse response = client.Read();
            const double cpu = ProcessCpuSeconds() - before;
            const double megabytes = static_cast<double>(row.request.size()) / (1 << 20);
            std::printf("%-60s %7zu B pieces %6.2f MB %.3f s CPU %.3f s/MB %s\n", row.name.c_str(),
                        piece, megabytes, cpu, cpu / megabytes, Faultstring(response).c_str());
            EXPECT_NE(response.status, 0) << row.name << " in pieces of " << piece;
            if (!row.refusal.empty()) {
                EXPECT_NE(Faultstring(response).find(row.refusal), std::string::npos)
                    << row.name << " in pieces of " << piece << ": " << response.body;
            }
            EXPECT_LT(cpu, 1.0 * std::max(megabytes, 0.25))
                << row.name << " in pieces of " << piece;
        }
    }
}

// The stop while each rewritten form of a costly request is being sent from several connections
// ends within a few seconds.
TEST_F(ServiceLimitsTest, StopDuringEachRewrittenFormEndsWithinSeconds) {
    for (const service_test::RewrittenForm& form : service_test::RewrittenForms()) {
        StartWith(ServiceSettings{});
        const std::string request = form.make(32000);
        std::vector<std::thread> senders;
        for (int i = 0; i < 4; ++i) {
            senders.emplace_back([&, i] {
                const std::string source = "127.0.0." + std::to_string(2 + i);
                ServiceClient client(port_, 10000, source.c_str());
                // Half at once, the rest in pieces: the stop finds it still arriving.
                client.SendRaw(request.substr(0, request.size() / 2));
                for (size_t at = request.size() / 2; at < request.size(); at += 4096) {
                    if (!client.SendRaw(request.substr(at, 4096))) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                client.Read();
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        StopHTTPServer();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(5)) << form.name;
        for (std::thread& sender : senders) sender.join();
    }
}

// The stop during the costliest requests (reference chains at the bound and far beyond it, from
// several connections, and one still arriving) ends within a few seconds.
TEST_F(ServiceLimitsTest, StopEndsEveryConnectionsWorkWithinSeconds) {
    StartWith(ServiceSettings{});
    const service_test::CostlyRequest chains[] = {service_test::CostlyShapes()[0].make(510),
                                                  service_test::CostlyShapes()[0].make(3000)};
    std::vector<std::thread> senders;
    std::atomic<bool> stopped{false};
    for (int i = 0; i < 6; ++i) {
        senders.emplace_back([&, i] {
            const service_test::CostlyRequest& chain = chains[i % 2];
            ServiceClient client(port_, 20000);
            while (!stopped.load() && client.Post(chain.body) && client.Read().status != 0) {
            }
        });
    }
    ServiceClient partial(port_, 20000);
    ASSERT_TRUE(partial.SendRaw(std::string(kHeaders) + "Content-Length: 100000\r\n\r\n" +
                                service_test::kEnvelopeStart));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    StopHTTPServer();
    stopped = true;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // The request cut by the stop is told so, not that its XML was malformed.
    HttpResponse cut = partial.Read();
    EXPECT_EQ(Faultstring(cut), "Server stopping: the request was not read whole") << cut.body;
    for (std::thread& sender : senders) sender.join();
}

// The stop with 24 costly requests in flight (the hostile forms, 1 MB each, arriving in pieces
// from four addresses) ends every connection thread well within its limit.
TEST_F(ServiceLimitsTest, StopWithTwentyFourCostlyRequestsInFlightEndsWithinItsLimit) {
    StartWith(ServiceSettings{});
    const std::vector<service_test::HostileForm> forms = service_test::HostileForms();
    std::vector<std::string> requests;
    for (const service_test::HostileForm& form : forms) requests.push_back(form.make(100000));
    std::atomic<bool> stopped{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 24; ++i) {
        senders.emplace_back([&, i] {
            const std::string source = "127.0.0." + std::to_string(2 + i % 4);
            const std::string& request = requests[static_cast<size_t>(i) % requests.size()];
            while (!stopped.load()) {
                ServiceClient client(port_, 2000, source.c_str());
                for (size_t at = 0; at < request.size() && !stopped.load(); at += 16384) {
                    if (!client.SendRaw(request.substr(at, 16384))) break;
                }
                client.Read();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto start = std::chrono::steady_clock::now();
    const int left = StopHTTPServer();
    const auto took = std::chrono::steady_clock::now() - start;
    stopped = true;
    for (std::thread& sender : senders) sender.join();
    std::printf("the stop took %.3f s\n", std::chrono::duration<double>(took).count());
    EXPECT_EQ(left, 0);
    EXPECT_LT(took, std::chrono::seconds(3));
}

// A sink whose timed log line returns only when released (15 s at most): the connection thread
// of a registration stays inside its operation, as a thread that cannot end.
class HoldingSink : public ServiceEventSink {
  public:
    void OnTimedLogLine(const char*) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(15), [this] { return released_; });
        ++left_;
        changed_.notify_all();
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return entered_ > 0; });
    }
    void ReleaseAndWaitLeft() {
        std::unique_lock<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return left_ == entered_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    int left_ = 0;
    bool released_ = false;
};

// A connection thread that cannot end (its operation does not return) holds the stop no longer
// than its limit: the stop returns within seconds and reports the thread left working.
TEST_F(ServiceLimitsTest, StopEndsWithinItsLimitBesideAThreadThatCannotEnd) {
    // Static: the thread left working may still call it after the test.
    static HoldingSink sink;
    SetServiceEventSink(&sink);
    StartWith(ServiceSettings{});
    std::thread caller([&] {
        ServiceClient client(port_, 20000);
        client.Call(Envelope("<ns-ConnectToServer/>"));
    });
    ASSERT_TRUE(sink.WaitEntered());
    const auto start = std::chrono::steady_clock::now();
    const int left = StopHTTPServer();
    const auto took = std::chrono::steady_clock::now() - start;
    sink.ReleaseAndWaitLeft();
    caller.join();
    SetServiceEventSink(nullptr);
    EXPECT_EQ(left, 1);
    EXPECT_LT(took, std::chrono::seconds(6));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Many parallel requests of inline data (held in memory while read) from other addresses than
// the client's: their bytes held at once stay within the limit's share, the rest are refused.
TEST_F(ServiceLimitsTest, ParallelLargeRequestsStayWithinTheHeldBytes) {
    ServiceSettings settings;
    settings.maxHeldRequestBytes = 16 << 20;
    StartWith(settings);
    // 4 MB each: within one address's part of the share (6 MB), two at once within the share.
    const std::string data((4 << 20) / 4 * 4, 'A');
    const std::string body = Envelope("<ns-ChangeContext><pContextAndFilesArray><item>" + data +
                                      "</item></pContextAndFilesArray></ns-ChangeContext>");
    const std::string request = std::string(kHeaders) +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    const long before = PeakResidentKb();
    std::atomic<int> busy{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 12; ++i) {
        senders.emplace_back([&, i] {
            const std::string source = "127.0.0." + std::to_string(2 + i % 4);
            ServiceClient client(port_, 30000, source.c_str());
            client.SendRaw(request);
            HttpResponse response = client.Read();
            if (response.status != 0) ++answered;
            if (Faultstring(response).rfind("Server busy", 0) == 0) ++busy;
        });
    }
    for (std::thread& sender : senders) sender.join();
    const long grownKb = PeakResidentKb() - before;
    std::printf("peak resident memory grew by %ld kB; %d of 12 refused as busy\n", grownKb,
                busy.load());
    EXPECT_EQ(answered.load(), 12);
    EXPECT_GT(busy.load(), 0);
    // Half the limit held by other addresses, a few times over for the parsed values. Under
    // AddressSanitizer freed blocks stay resident in its quarantine, so the peak says nothing of
    // what the server holds there.
    if (!kAddressSanitizer) {
        EXPECT_LT(grownKb, 48 * 1024);
    }
}

// With no client registered, slow connections from several addresses take every connection
// and the slots kept for a registration: those slots end their holders after a few seconds, and
// a registration gets in.
TEST_F(ServiceLimitsTest, SlowConnectionsDoNotKeepARegistrationOut) {
    StartWithConnections(8, 2, 2);
    // Addresses 2 to 5 take the 8 connections, 6 to 9 the 4 registration slots.
    auto holdFrom = [&](int first, int last) {
        for (int address = first; address <= last; ++address) {
            const std::string source = "127.0.0." + std::to_string(address);
            for (int i = 0; i < 2; ++i) Hold(source.c_str());
        }
    };
    holdFrom(2, 5);
    {
        // A slot kept for a registration serves nothing else.
        ServiceClient other(port_, 5000, "127.0.0.21");
        EXPECT_EQ(Faultstring(other.Call(Envelope("<ns-GetFlowStats/>"))),
                  "Server busy: only a registration is served now");
    }
    holdFrom(6, 9);
    const auto start = std::chrono::steady_clock::now();
    bool registered = false;
    while (!registered && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        ServiceClient client(port_, 5000, "127.0.0.20");
        registered = ElementText(client.Call(Envelope("<ns-ConnectToServer/>")).body,
                                 "bConnectToServer") == "true";
        if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(registered);
}

// While the server is full, one address cannot take every slot kept for a registration, and a
// registration-only slot reads no request larger than a registration.
TEST_F(ServiceLimitsTest, RegistrationSlotsAreOnePerAddressAndShort) {
    StartWithConnections(2, 2, 3);
    Hold("127.0.0.2");
    Hold("127.0.0.2");
    // 127.0.0.3 tries to take all 4 registration slots: one is its own, the rest stay free.
    for (int i = 0; i < 4; ++i) Hold("127.0.0.3");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        // Only one of its four connections is served: it registers; the others were closed.
        int answered = 0;
        for (size_t i = held_.size() - 4; i < held_.size(); ++i) {
            held_[i]->SendRaw("Content-Type: text/xml\r\nContent-Length: " +
                              std::to_string(Envelope("<ns-ConnectToServer/>").size()) +
                              "\r\n\r\n" + Envelope("<ns-ConnectToServer/>"));
            if (held_[i]->Read().status == 200) ++answered;
        }
        EXPECT_EQ(answered, 1);
        UnregisterClient();
    }
    {
        ServiceClient client(port_, 5000, "127.0.0.4");
        EXPECT_EQ(
            ElementText(client.Call(Envelope("<ns-ConnectToServer/>")).body, "bConnectToServer"),
            "true");
    }
    UnregisterClient();
    // 100 KB of a registration through a slot kept for one: refused by size, not read whole.
    ServiceClient big(port_, 5000, "127.0.0.5");
    HttpResponse response = big.Call(
        Envelope("<ns-ConnectToServer>" + std::string(100 * 1024, ' ') + "</ns-ConnectToServer>"));
    EXPECT_EQ(Faultstring(response), "Request too large") << response.body;
}

// While no client is registered and every connection is taken, eight addresses reopening the
// four slots kept for a registration as fast as they are closed do not keep a ninth address from
// registering.
TEST_F(ServiceLimitsTest, AddressesReopeningTheRegistrationSlotsDoNotKeepARegistrationOut) {
    StartWithConnections(2, 2, 2);
    for (int i = 0; i < 2; ++i) Hold("127.0.0.2");
    std::atomic<bool> done{false};
    std::vector<std::thread> churners;
    for (int address = 3; address < 11; ++address) {
        churners.emplace_back([&, address] {
            const std::string source = "127.0.0." + std::to_string(address);
            while (!done.load()) {
                ServiceClient holder(port_, 5000, source.c_str());
                holder.SendRaw("POST / HTTP/1.1\r\nHost: x\r\n");
                // Held until the server closes it, then opened again.
                holder.ClosedByServer();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Past two of the slots' time-outs: every churner has had a slot and reopens them.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    const auto start = std::chrono::steady_clock::now();
    bool registered = false;
    while (!registered && std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
        ServiceClient client(port_, 3000, "127.0.0.20");
        registered = ElementText(client.Call(Envelope("<ns-ConnectToServer/>")).body,
                                 "bConnectToServer") == "true";
        if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    done = true;
    for (std::thread& churner : churners) churner.join();
    EXPECT_TRUE(registered);
}

// One address holding as much of the request budget as it may (slow requests that never end):
// another address still registers, and still sends a large request.
TEST_F(ServiceLimitsTest, OneAddressCannotTakeTheOtherAddressesBudget) {
    ServiceSettings settings;
    settings.maxHeldRequestBytes = 32 << 20;
    StartWith(settings);
    const std::string part(2 << 20, 'A');
    std::vector<std::unique_ptr<ServiceClient>> holders;
    for (int i = 0; i < 8; ++i) {
        holders.push_back(std::make_unique<ServiceClient>(port_, 20000, "127.0.0.2"));
        holders.back()->SendRaw(std::string(kHeaders) + "Content-Length: 100000000\r\n\r\n" +
                                service_test::kEnvelopeStart +
                                "<ns-ChangeContext><pContextAndFilesArray><item>" + part);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ServiceClient registration(port_, 5000, "127.0.0.3");
    EXPECT_EQ(
        ElementText(registration.Call(Envelope("<ns-ConnectToServer/>")).body, "bConnectToServer"),
        "true");
    UnregisterClient();
    // Another address's request of 3 MB: within what the first address had to leave.
    ServiceClient other(port_, 10000, "127.0.0.4");
    HttpResponse response = other.Call(
        Envelope("<ns-ChangeContext><pContextAndFilesArray><item>" + std::string(3 << 20, 'A') +
                 "</item></pContextAndFilesArray></ns-ChangeContext>"));
    EXPECT_EQ(Faultstring(response).rfind("Server busy", 0), std::string::npos) << response.body;
}

// A client that registers while 32 connections of other addresses fill every connection, each
// trickling a byte a second, has its polls answered: the trickling connections give way, while
// one of them that uploads steadily (the oldest) keeps going.
TEST_F(ServiceLimitsTest, TheRegisteredClientIsServedBesideTricklingConnections) {
    ServiceSettings settings;
    settings.registrationTimeoutSeconds = 3;
    StartWith(settings);
    ServiceClient steady(port_, 30000, "127.0.0.2");
    ASSERT_TRUE(steady.SendRaw(std::string(kHeaders) + "Content-Length: 100000000\r\n\r\n" +
                               service_test::kEnvelopeStart +
                               "<ns-ChangeContext><pContextAndFilesArray><item>"));
    std::vector<std::unique_ptr<ServiceClient>> slow;
    for (int address = 2; address < 6; ++address) {
        const std::string source = "127.0.0." + std::to_string(address);
        for (int i = address == 2 ? 1 : 0; i < 8; ++i) {
            slow.push_back(std::make_unique<ServiceClient>(port_, 30000, source.c_str()));
            slow.back()->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nX-A: ");
        }
    }
    std::atomic<bool> done{false};
    std::atomic<bool> steadyCut{false};
    std::thread trickle([&] {
        const std::string block(8 * 1024, 'A');
        for (int tick = 0; !done.load(); ++tick) {
            // 80 KB/s from the steady uploader, a byte a second from each of the others.
            if (!steadyCut.load() && !steady.SendRaw(block)) steadyCut = true;
            if (tick % 10 == 0) {
                for (auto& connection : slow) connection->SendRaw("a");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        ServiceClient client(port_, 5000, "127.0.0.20");
        EXPECT_EQ(
            ElementText(client.Call(Envelope("<ns-ConnectToServer/>")).body, "bConnectToServer"),
            "true");
    }
    // Every other connection is two seconds old: judged by its progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    int answered = 0;
    for (int poll = 0; poll < 10; ++poll) {
        ServiceClient client(port_, 3000, "127.0.0.20");
        if (client.Call(Envelope("<ns-GetAlarm/>")).status == 200) ++answered;
    }
    // A cut connection fails its sender's next sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done = true;
    trickle.join();
    EXPECT_EQ(answered, 10);
    EXPECT_FALSE(steadyCut.load()) << "the steady upload was cut";
}

// A request refused while its body still arrives (above the size cap; a bound passed early in a
// large message): its sender sends the whole body and then reads the fault, not a reset.
TEST_F(ServiceLimitsTest, ARefusedUploadsSenderReadsTheFault) {
    ServiceSettings settings;
    settings.maxRequestBytes = 1 << 20;
    StartWith(settings);
    const std::string filler(8 << 20, 'A');
    struct Case {
        const char* what;
        std::string request;
        const char* fault;
    };
    const std::string over = Envelope("<ns-GetAlarm>" + filler + "</ns-GetAlarm>");
    const std::string bound = Envelope("<ns-GetAlarm><a href=\"#x\"/>" + filler + "</ns-GetAlarm>");
    const Case cases[] = {
        {"declared above the cap",
         std::string(kHeaders) + "Content-Length: " + std::to_string(over.size()) + "\r\n\r\n" +
             over,
         "Request too large"},
        {"a bound passed first in a chunked body",
         std::string(kHeaders) + "Transfer-Encoding: chunked\r\n\r\n" + Hex(bound.size()) + "\r\n" +
             bound + "\r\n0\r\n\r\n",
         "Multi-reference values are not accepted (an href to an id of the message)"},
    };
    for (const Case& c : cases) {
        ServiceClient client(port_, 10000);
        EXPECT_TRUE(client.SendRaw(c.request)) << c.what << ": the sender was reset";
        HttpResponse response = client.Read();
        EXPECT_EQ(Faultstring(response), c.fault) << c.what;
    }
}

// A request behind a chunked one is answered at once; one whose end cannot be told (a malformed
// Content-Length, headers past 64 KB) is refused with a fault saying why and its connection
// closed.
TEST_F(ServiceLimitsTest, PipelinedRequestsAndMalformedFraming) {
    StartWith(ServiceSettings{});
    const std::string envelope = Envelope("<ns-DisconnectFromServer/>");
    char size[16];
    std::snprintf(size, sizeof(size), "%zx", envelope.size());
    const std::string counted = std::string(kHeaders) +
                                "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" +
                                envelope;
    {
        ServiceClient client(port_, 5000);
        ASSERT_TRUE(client.SendRaw(std::string(kHeaders) + "Transfer-Encoding: chunked\r\n\r\n" +
                                   size + "\r\n" + envelope + "\r\n0\r\n\r\n" + counted));
        EXPECT_EQ(client.Read().status, 200);
        HttpResponse second = client.Read();
        EXPECT_EQ(second.status, 200) << second.body;
    }
    struct Case {
        const char* what;
        std::string headers;
        const char* fault;
    };
    const Case cases[] = {
        {"signed length", "Content-Length: +" + std::to_string(envelope.size()) + "\r\n",
         "Malformed Content-Length"},
        {"length of 2^64", "Content-Length: 18446744073709551616\r\n", "Malformed Content-Length"},
        {"length of 2^63, 19 digits", "Content-Length: 9223372036854775808\r\n",
         "Malformed Content-Length"},
        {"a folded header line", "X-A: 1\r\n Transfer-Encoding: chunked\r\n",
         "Malformed request headers"},
        {"a header line folded with a tab", "X-A: 1\r\n\tTransfer-Encoding: chunked\r\n",
         "Malformed request headers"},
        {"lengths that differ", "Content-Length: 5\r\nContent-Length: 6\r\n",
         "Malformed Content-Length"},
        {"headers past 64 KB", Repeat("X-Padding: " + std::string(30, 'x') + "\r\n", 2500),
         "Request headers too large"},
    };
    for (const Case& c : cases) {
        ServiceClient client(port_, 5000);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(
            client.SendRaw(std::string(kHeaders) + c.headers + "\r\n" + envelope + counted));
        HttpResponse response = client.Read();
        EXPECT_EQ(Faultstring(response), c.fault) << c.what << ": " << response.body;
        EXPECT_TRUE(response.closed || client.ClosedByServer()) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    }
}

// The texts of requests that did not arrive whole: cut by their own end, by a receive time-out,
// or declared above the size cap (refused before any "100 Continue").
TEST_F(ServiceLimitsTest, CutRequestsAreToldWhatHappened) {
    ServiceSettings settings;
    settings.ioTimeoutSeconds = 1;
    StartWith(settings);
    const std::string start = std::string(service_test::kEnvelopeStart) + "<ns-Sto";
    {
        ServiceClient client(port_, 5000);
        client.Post(start);
        HttpResponse response = client.Read();
        EXPECT_EQ(Faultstring(response), "Well-formedness violation") << response.body;
    }
    {
        ServiceClient client(port_, 5000);
        client.SendRaw(std::string(kHeaders) + "Content-Length: 100000\r\n\r\n" + start);
        HttpResponse response = client.Read();
        EXPECT_EQ(Faultstring(response), "Request not received in time") << response.body;
    }
    {
        ServiceClient client(port_, 5000);
        client.SendRaw(std::string(kHeaders) + "Expect: 100-continue\r\nContent-Length: " +
                       std::to_string((128ull << 20) + 1) + "\r\n\r\n");
        HttpResponse response = client.Read();
        EXPECT_EQ(response.status, 500) << response.headers;
        EXPECT_EQ(Faultstring(response), "Request too large") << response.body;
    }
}

}  // namespace
