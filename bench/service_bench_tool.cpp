// Measures the remote-control service over HTTP on 127.0.0.1, the service running in a child
// process of its own so that its peak memory can be read:
//   1. "ns-ChangeContext" carrying a whole configuration (about 51 MB of XML): the time from the
//      first byte sent to the answer read, and the service's peak resident memory;
//   2. "ns-GetFlowStats" from 4 kept-alive connections at once: requests per second and the
//      latency's median and 99th percentile.
//   service_bench_tool [requests per connection, default 5000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/support/ServiceClient.h"
#include "engine/EngineControl.h"
#include "schema/Records.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"
#include "soapH.h"

namespace {

using Clock = std::chrono::steady_clock;

// A whole configuration as a client writes it: every law, filter and content change present.
std::string ChangeContextRequest() {
    auto* context = new sContext{};
    SetStartupContext(context);
    for (int i = 0; i < 100; ++i) {
        SetFieldText(context->sLawListPerte[i].Identification, "loss law " + std::to_string(i));
        SetFieldText(context->sLawListRetard[i].Identification, "delay law " + std::to_string(i));
        SetFieldText(context->sMaskList[i].sBasic.Identification, "filter " + std::to_string(i));
    }
    struct ns_ChangeContext request;
    request.pContext = context;
    struct soap* soap = soap_new1(SOAP_IO_DEFAULT);
    std::ostringstream out;
    soap->os = &out;
    soap->encodingStyle = nullptr;  // inline values, no references
    soap_serialize_ns_ChangeContext(soap, &request);
    soap_begin_send(soap);
    soap_envelope_begin_out(soap);
    soap_body_begin_out(soap);
    soap_put_ns_ChangeContext(soap, &request, "ns-ChangeContext", "");
    soap_body_end_out(soap);
    soap_envelope_end_out(soap);
    soap_end_send(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    delete context;
    return out.str();
}

long PeakKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int perConnection = argc > 1 ? std::atoi(argv[1]) : 5000;
    int ports[2];
    if (pipe(ports) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(ports[0]);
        theEngineControl.MarkDriverInitialized(true);
        ServiceSettings settings;
        settings.host = "127.0.0.1";
        settings.port = 0;
        if (!StartHTTPServer(settings)) _exit(1);
        int port = HTTPServerPort();
        (void)!write(ports[1], &port, sizeof(port));
        pause();
        _exit(0);
    }
    close(ports[1]);
    int port = 0;
    if (read(ports[0], &port, sizeof(port)) != sizeof(port)) return 1;

    service_test::ServiceClient registration(port);
    registration.Call(service_test::Envelope("<ns-ConnectToServer/>"));

    const std::string body = ChangeContextRequest();
    const long baseline = PeakKilobytes(child);
    std::vector<double> seconds;
    int status = 0;
    // One kept-alive connection: a request's values are released when it ends, so the peak does
    // not grow with the number of configurations a connection sends.
    service_test::ServiceClient client(port, 60000);
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        client.Post(body);
        service_test::HttpResponse response = client.Read();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        status = response.status;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("ns-ChangeContext, whole configuration: %.1f MB of XML, HTTP %d\n",
                body.size() / 1e6, status);
    std::printf("  send, parse and answer: best %.3f s, median %.3f s, worst %.3f s\n", seconds[0],
                seconds[1], seconds[2]);
    std::printf(
        "  service peak resident memory over 3 on one connection: %.1f MB (%.1f MB before)\n",
        PeakKilobytes(child) / 1024.0, baseline / 1024.0);

    constexpr int kConnections = 4;
    std::vector<std::vector<int64_t>> latencies(kConnections);
    std::vector<int> failures(kConnections, 0);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            const std::string request = service_test::Envelope("<ns-GetFlowStats/>");
            std::unique_ptr<service_test::ServiceClient> connection;
            for (int i = 0; i < perConnection; ++i) {
                if (!connection || i % 100 == 0)
                    connection = std::make_unique<service_test::ServiceClient>(port);
                auto sent = Clock::now();
                service_test::HttpResponse response = connection->Call(request);
                latencies[c].push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent)
                        .count());
                if (response.status != 200) {
                    ++failures[c];
                    connection.reset();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<int64_t> all;
    int failed = 0;
    for (int c = 0; c < kConnections; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        failed += failures[c];
    }
    std::sort(all.begin(), all.end());
    std::printf("ns-GetFlowStats, %d connections x %d requests (%d not answered 200):\n",
                kConnections, perConnection, failed);
    std::printf("  %.0f requests/s, latency median %.3f ms, 99th percentile %.3f ms, max %.3f ms\n",
                all.size() / elapsed, all[all.size() / 2] / 1e6, all[all.size() * 99 / 100] / 1e6,
                all.back() / 1e6);

    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
