// Requests whose reading costs the runtime more than their size, for the service's tests and its
// measuring program: each shape makes a request of `count` units (pairs, attributes, namespaces,
// referring items), each rewritten form a raw HTTP request whose costly markup is disguised; and
// the process's measures of what they cost.
#pragma once

#include <time.h>

#include <cstdio>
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

// A DIME record: its header, options (none), id and type padded to 4 bytes, then its data.
inline std::string DimeRecord(bool first, bool last, bool chunked, int typeFormat,
                              const std::string& id, const std::string& type,
                              const std::string& data) {
    std::string out;
    out += static_cast<char>(0x08 | (first ? 0x04 : 0) | (last ? 0x02 : 0) | (chunked ? 0x01 : 0));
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
    return out;
}

// A DIME message: the envelope, then attachments named file0, file1, ... of a few bytes each.
inline std::string DimeEnvelopeWith(const std::string& envelope, int attachments) {
    std::string out = DimeRecord(true, attachments == 0, false, 2, "",
                                 "http://schemas.xmlsoap.org/soap/envelope/", envelope);
    for (int i = 0; i < attachments; ++i) {
        out += DimeRecord(false, i + 1 == attachments, false, 1, "file" + std::to_string(i),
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

// A rewritten form of a costly request: the raw HTTP request (headers and body) of `count`
// href/id pairs, attributes or namespace declarations, its costly markup disguised from a lenient
// reader (whitespace after '<', markup hidden in a DOCTYPE or a DIME id, framing a lenient reader
// reads otherwise).
struct RewrittenForm {
    const char* name;
    std::function<std::string(int)> make;
};

// An envelope of `count` href/id pairs whose tags open with `open`.
inline std::string PairsEnvelope(int count, const std::string& open = "<") {
    std::string body = open + "ns-StopFlow><nFlowId href=\"#_0\"/></ns-StopFlow>";
    for (int i = 0; i < count; ++i) {
        body += open + "int id=\"_" + std::to_string(i) + "\" href=\"#_" + std::to_string(i + 1) +
                "\"/>";
    }
    return Envelope(body);
}

inline std::string WithContentLength(const std::string& body,
                                     const std::string& type = "text/xml; charset=utf-8") {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `body` in chunks of `chunk` bytes, after a Transfer-Encoding header line given whole.
inline std::string InChunks(
    const std::string& body, size_t chunk,
    const std::string& transferEncoding = "Transfer-Encoding: chunked\r\n") {
    std::string out =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n" + transferEncoding + "\r\n";
    for (size_t at = 0; at < body.size(); at += chunk) {
        const std::string data = body.substr(at, chunk);
        char size[16];
        std::snprintf(size, sizeof(size), "%zx", data.size());
        out += size + std::string("\r\n") + data + "\r\n";
    }
    return out + "0\r\n\r\n";
}

inline std::vector<RewrittenForm> RewrittenForms() {
    return {
        {"plain", [](int n) { return WithContentLength(PairsEnvelope(n)); }},
        {"a space after <", [](int n) { return WithContentLength(PairsEnvelope(n, "< ")); }},
        {"a tab after <", [](int n) { return WithContentLength(PairsEnvelope(n, "<\t")); }},
        {"a newline after <", [](int n) { return WithContentLength(PairsEnvelope(n, "<\n")); }},
        {"<!-x> before the envelope",
         [](int n) { return WithContentLength("<!-x>" + PairsEnvelope(n).substr(38)); }},
        {"markup inside a DOCTYPE",
         [](int n) {
             return WithContentLength("<!DOCTYPE a [<!-- \" -->]>" + PairsEnvelope(n).substr(38));
         }},
        {"markup in a DIME record id",
         [](int n) {
             std::string dime = DimeEnvelopeWith(PairsEnvelope(n), 0);
             // The envelope record's id: "<!--" (the id length is bytes 4 and 5).
             dime[5] = 4;
             dime.insert(12, "<!--");
             return WithContentLength(dime, "application/dime");
         }},
        {"a MIME part",
         [](int n) {
             return WithContentLength(
                 "--b\r\nContent-Type: text/xml\r\n\r\n" + PairsEnvelope(n) + "\r\n--b--\r\n",
                 "multipart/related; boundary=b");
         }},
        {"a folded Transfer-Encoding, names split across chunks",
         [](int n) { return InChunks(PairsEnvelope(n), 7, "Transfer-Encoding:\r\n chunked\r\n"); }},
        {"names split across chunks", [](int n) { return InChunks(PairsEnvelope(n), 7); }},
        {"attributes in chunks",
         [](int n) {
             std::string body = "<ns-StopFlow";
             for (int i = 0; i < n; ++i) body += " a" + std::to_string(i) + "=\"\"";
             return InChunks(Envelope(body + "><nFlowId>1</nFlowId></ns-StopFlow>"), 64);
         }},
        {"namespace declarations in chunks",
         [](int n) {
             std::string body = "<ns-StopFlow";
             for (int i = 0; i < n; ++i)
                 body += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
             body += "><nFlowId>1</nFlowId>";
             for (int i = 0; i < n; ++i) body += "<p" + std::to_string(i) + ":x/>";
             return InChunks(Envelope(body + "</ns-StopFlow>"), 64);
         }},
    };
}

// A request form that two readers of XML would read differently, or that costs the runtime more
// than its size while within every bound of a count: the raw HTTP request of about `count` units
// (attributes, declarations, names), and what the service must answer: a fault whose text holds
// `refusal`, or, when it is empty, any answer.
struct HostileForm {
    const char* name;
    const char* refusal;
    std::function<std::string(int)> make;
};

// ` a0="" a1="" ...`: `count` attributes, named from `first` on.
inline std::string Attributes(int count, int first = 0) {
    std::string out;
    for (int i = first; i < first + count; ++i) out += " a" + std::to_string(i) + "=\"\"";
    return out;
}

inline std::vector<HostileForm> HostileForms() {
    const std::string envelopeOpen =
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:ns=\"http://tempuri.org/ns.xsd\"";
    const std::string envelopeRest =
        "><SOAP-ENV:Body><ns-StopFlow><nFlowId>1</nFlowId></ns-StopFlow></SOAP-ENV:Body>"
        "</SOAP-ENV:Envelope>";
    return {
        // An instruction that one reader ends at its first '?' and next '>', another at "?>"
        // (inside an attribute), taking <a/> for the root.
        {"an instruction ended inside an attribute, then attributes", "version mismatch",
         [=](int n) {
             return WithContentLength("<?p ?x>" + envelopeOpen + " foo=\"?><a/>\"" + Attributes(n) +
                                      envelopeRest);
         }},
        {"an instruction ended inside an attribute, then declarations", "version mismatch",
         [=](int n) {
             std::string declarations;
             for (int i = 0; i < n; ++i)
                 declarations +=
                     " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
             return WithContentLength("<?p ?x>" + envelopeOpen + " foo=\"?><a/>\"" + declarations +
                                      envelopeRest);
         }},
        // A DIME record of 4 bytes, the envelope's XML running on past its end.
        {"a DIME record shorter than its envelope", "Well-formedness",
         [=](int n) {
             const std::string envelope = envelopeOpen + Attributes(n) + envelopeRest;
             return WithContentLength(
                 DimeRecord(true, true, false, 2, "", "http://schemas.xmlsoap.org/soap/envelope/",
                            envelope.substr(0, 4)) +
                     envelope.substr(4),
                 "application/dime");
         }},
        // The envelope's markup in the second of two DIME records.
        {"the envelope's markup in its second DIME record", "Multi-reference",
         [=](int n) {
             const std::string envelope = PairsEnvelope(n / 4);
             const size_t split = envelope.find("<SOAP-ENV:Body>");
             return WithContentLength(
                 DimeRecord(true, false, true, 2, "", "http://schemas.xmlsoap.org/soap/envelope/",
                            envelope.substr(0, split)) +
                     DimeRecord(false, true, false, 0, "", "", envelope.substr(split)),
                 "application/dime");
         }},
        // Within the bounds of one element: 127 new attribute names on each element.
        {"127 new attribute names on each element", "distinct attribute names",
         [=](int n) {
             std::string body = "<ns-StopFlow><nFlowId>1</nFlowId>";
             for (int i = 0; i < n; i += 127) body += "<e" + Attributes(127, i) + "/>";
             return WithContentLength(Envelope(body + "</ns-StopFlow>"));
         }},
        // The same with names of a vocabulary the runtime reads, each under a new prefix.
        {"new prefixes of the schema instance vocabulary", "distinct attribute names",
         [=](int n) {
             std::string body = "<ns-StopFlow><nFlowId>1</nFlowId>";
             for (int i = 0; i < n; ++i) {
                 const std::string prefix = "p" + std::to_string(i);
                 body += "<e xmlns:" + prefix + "=\"http://www.w3.org/2001/XMLSchema-instance\" " +
                         prefix + ":nil=\"true\"/>";
             }
             return WithContentLength(Envelope(body + "</ns-StopFlow>"));
         }},
        // A declared array size far above any array of the schema.
        {"a declared array size", "Array size too large",
         [=](int n) {
             std::string body =
                 "<ns-ChangeContext><pContextAndFilesArray "
                 "SOAP-ENC:arrayType=\"ns:Data[" +
                 std::to_string(100 * n) + "]\"/>";
             return WithContentLength(Envelope(body + "</ns-ChangeContext>"));
         }},
        // Elements nested deeper than any record of the schema.
        {"elements nested deep", "nested too deep",
         [=](int n) {
             std::string body;
             for (int i = 0; i < n / 10; ++i) body += "<e>";
             for (int i = 0; i < n / 10; ++i) body += "</e>";
             return WithContentLength(Envelope("<ns-StopFlow>" + body + "</ns-StopFlow>"));
         }},
        // Comments, instructions and CDATA around and inside the envelope.
        {"comments, instructions and CDATA", "",
         [=](int n) {
             std::string body = "<ns-StopFlow><nFlowId>1</nFlowId>";
             for (int i = 0; i < n / 10; ++i) body += "<!-- c --><?p x?><![CDATA[<e a='1'>]]>";
             std::string envelope = Envelope(body + "</ns-StopFlow>");
             envelope.insert(envelope.find("?>") + 2, "<!-- HIDDEN --><?p HIDDEN?>");
             return WithContentLength(envelope + "<!-- HIDDEN -->");
         }},
    };
}

}  // namespace service_test
