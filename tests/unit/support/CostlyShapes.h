// Requests whose reading costs the runtime more than their size, for the service's tests and its
// measuring program: each shape makes a request of `count` units (pairs, attributes, namespaces,
// referring items); and the process's measures of what they cost.
#pragma once

#include <time.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ServiceClient.h"

namespace service_test {

// The process's CPU time so far, in seconds (every thread's, the service's included).
inline double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The process's peak resident memory so far, in kB.
inline long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct CostlyRequest {
    std::string body;
    std::string contentType = "text/xml; charset=utf-8";
};

struct CostlyShape {
    const char* name;
    int servedCount;  // a count inside the service's bounds: served
    int smallCount;   // the smaller of two counts whose costs are compared
    std::function<CostlyRequest(int)> make;
};

// A DIME message: the envelope, then attachments named file0, file1, ... of a few bytes each.
inline std::string DimeEnvelopeWith(const std::string& envelope, int attachments) {
    std::string out;
    auto record = [&out](bool first, bool last, int typeFormat, const std::string& id,
                         const std::string& type, const std::string& data) {
        out += static_cast<char>(0x08 | (first ? 0x04 : 0) | (last ? 0x02 : 0));
        out += static_cast<char>(typeFormat << 4);
        auto put16 = [&out](size_t value) {
            out += static_cast<char>(value >> 8);
            out += static_cast<char>(value & 0xFF);
        };
        put16(0);
        put16(id.size());
        put16(type.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((data.size() >> shift) & 0xFF);
        for (const std::string* part : {&id, &type, &data}) {
            out += *part;
            out.append((4 - part->size() % 4) % 4, '\0');
        }
    };
    record(true, attachments == 0, 2, "", "http://schemas.xmlsoap.org/soap/envelope/", envelope);
    for (int i = 0; i < attachments; ++i) {
        record(false, i + 1 == attachments, 1, "file" + std::to_string(i),
               "application/octet-stream", "1 2 3");
    }
    return out;
}

inline std::vector<CostlyShape> CostlyShapes() {
    return {
        {"href/id pairs", 500, 250,
         [](int count) {
             // A chain of references, each value an independent element that refers on.
             std::string body = "<ns-StopFlow><nFlowId href=\"#_0\"/></ns-StopFlow>";
             for (int i = 0; i < count; ++i) {
                 body += "<int id=\"_" + std::to_string(i) + "\" href=\"#_" +
                         std::to_string(i + 1) + "\"/>";
             }
             body += "<int id=\"_" + std::to_string(count) + "\">1</int>";
             return CostlyRequest{Envelope(body)};
         }},
        {"attributes on one element", 120, 8000,
         [](int count) {
             std::string body = "<ns-StopFlow";
             for (int i = 0; i < count; ++i) body += " a" + std::to_string(i) + "=\"\"";
             body += "><nFlowId>1</nFlowId></ns-StopFlow>";
             return CostlyRequest{Envelope(body)};
         }},
        {"namespace declarations", 50, 4000,
         [](int count) {
             std::string body = "<ns-StopFlow";
             for (int i = 0; i < count; ++i)
                 body += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
             body += "><nFlowId>1</nFlowId>";
             for (int i = 0; i < count; ++i) body += "<p" + std::to_string(i) + ":x/>";
             body += "</ns-StopFlow>";
             return CostlyRequest{Envelope(body)};
         }},
        {"items referring to attachments", 1000, 4000,
         [](int count) {
             std::string body = "<ns-ChangeContext><pContextAndFilesArray>";
             for (int i = 0; i < count; ++i)
                 body += "<item href=\"file" + std::to_string(i % 3) + "\"/>";
             body += "</pContextAndFilesArray></ns-ChangeContext>";
             return CostlyRequest{DimeEnvelopeWith(Envelope(body), 3), "application/dime"};
         }},
    };
}

}  // namespace service_test
