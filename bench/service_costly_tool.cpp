// Measures the CPU time the remote-control service spends per MB of each request shape whose
// reading costs the runtime more than its size (href/id pairs, attributes, namespace declarations,
// items referring to attachments), inside the service's bounds and far beyond them (refused), and
// of the rewritten forms of those requests and the forms that two readers of XML would read
// differently, the service running in this process on 127.0.0.1.
//   service_costly_tool
#include <cstdio>
#include <string>

#include "../tests/unit/support/CostlyShapes.h"
#include "../tests/unit/support/ServiceClient.h"
#include "engine/EngineControl.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"

namespace {

using service_test::PeakResidentKb;
using service_test::ProcessCpuSeconds;

void Measure(int port, const char* shape, const char* form,
             const service_test::CostlyRequest& request) {
    service_test::ServiceClient client(port, 120000);
    const double before = ProcessCpuSeconds();
    client.Post(request.body, request.contentType);
    service_test::HttpResponse response = client.Read();
    const double cpu = ProcessCpuSeconds() - before;
    const double megabytes = static_cast<double>(request.body.size()) / (1 << 20);
    std::string fault = service_test::ElementText(response.body, "faultstring");
    std::printf("%-32s %-28s %9.2f MB %8.3f s CPU %8.3f s/MB  %d %s\n", shape, form, megabytes, cpu,
                cpu / megabytes, response.status, fault == "(none)" ? "" : fault.c_str());
}

// As Measure, for a whole request as sent (head and body) built from `count` units.
void MeasureRaw(int port, const char* form, int count, const std::string& request) {
    service_test::ServiceClient client(port, 120000);
    const double before = ProcessCpuSeconds();
    client.SendRaw(request);
    service_test::HttpResponse response = client.Read();
    const double cpu = ProcessCpuSeconds() - before;
    const double megabytes = static_cast<double>(request.size()) / (1 << 20);
    const std::string fault = service_test::ElementText(response.body, "faultstring");
    std::printf("%-56s %6d %7.2f MB %8.3f s CPU %8.3f s/MB  %d %s\n", form, count, megabytes, cpu,
                cpu / megabytes, response.status, fault.c_str());
}

// `unit` repeated inside the request element until the request holds about `megabytes`.
service_test::CostlyRequest Repeated(const std::string& unit, double megabytes) {
    std::string body = "<ns-StopFlow><nFlowId>1</nFlowId>";
    while (body.size() < megabytes * (1 << 20)) body += unit;
    return service_test::CostlyRequest{service_test::Envelope(body + "</ns-StopFlow>")};
}

}  // namespace

int main() {
    theEngineControl.MarkDriverInitialized(true);
    ServiceSettings settings;
    settings.port = 0;
    settings.host = "127.0.0.1";
    if (!StartHTTPServer(settings)) return 1;
    const int port = HTTPServerPort();
    const auto shapes = service_test::CostlyShapes();
    // Inside the bounds, at their edges, and far beyond them.
    const int atBound[] = {510, 127, 58, 1000};
    const int beyond[] = {100000, 100000, 40000, 40000};
    for (size_t i = 0; i < shapes.size(); ++i) {
        Measure(port, shapes[i].name, "at the bound", shapes[i].make(atBound[i]));
        Measure(port, shapes[i].name, "beyond the bound (refused)", shapes[i].make(beyond[i]));
    }
    // The rewritten forms of the costliest request (href/id pairs disguised from a lenient reader,
    // attributes and declarations in chunks), at two sizes sixteen times apart.
    for (const service_test::RewrittenForm& form : service_test::RewrittenForms()) {
        for (int count : {2000, 32000}) {
            MeasureRaw(port, form.name, count, form.make(count));
        }
    }
    // The forms that two readers of XML would read differently, or that cost the runtime more
    // than their size within every bound of a count, at about 1 and 4 MB.
    for (const service_test::HostileForm& form : service_test::HostileForms()) {
        for (int count : {100000, 400000}) {
            MeasureRaw(port, form.name, count, form.make(count));
        }
    }
    // The shapes that can repeat inside the bounds, over a few MB.
    std::string attributes = "<x";
    for (int i = 0; i < 127; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    attributes += "/>";
    Measure(port, "attributes on one element", "127 each, repeated", Repeated(attributes, 8));
    std::string declared = "<y";
    for (int i = 0; i < 58; ++i)
        declared += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    declared += ">";
    for (int i = 0; i < 58; ++i) declared += "<p" + std::to_string(i) + ":x/>";
    declared += "</y>";
    Measure(port, "namespace declarations", "58 in scope, repeated", Repeated(declared, 8));
    // What a request of inline data holds while it is read: the peak resident memory it adds,
    // per byte of the request (the request, built beforehand, not counted).
    const std::string body = service_test::Envelope(
        "<ns-ChangeContext><pContextAndFilesArray><item>" + std::string(96 << 20, 'A') +
        "</item></pContextAndFilesArray></ns-ChangeContext>");
    const std::string request =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    service_test::ServiceClient client(port, 120000);
    const long before = PeakResidentKb();
    const double cpuBefore = ProcessCpuSeconds();
    client.SendRaw(request);
    const int status = client.Read().status;
    const double added = static_cast<double>(PeakResidentKb() - before) * 1024;
    std::printf(
        "inline data (base64), %.0f MB: %.3f s CPU, status %d, peak resident memory +%.0f "
        "MB, %.2f times the request\n",
        static_cast<double>(body.size()) / (1 << 20), ProcessCpuSeconds() - cpuBefore, status,
        added / (1 << 20), added / static_cast<double>(body.size()));
    StopHTTPServer();
    return 0;
}
