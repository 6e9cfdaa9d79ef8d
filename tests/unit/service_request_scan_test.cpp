// The look at a request's bytes before the runtime parses them: markup counted against the
// service's bounds by a strict reader, however the bytes are split; the rewritten forms of costly
// requests (markup the runtime reads but a lenient scan would not, framing read two ways) refused;
// the end of a chunked body found exactly; and the scan never counting fewer references,
// attributes or namespace declarations than the runtime itself reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "service/RequestReader.h"
#include "service/RequestScan.h"
#include "stdsoap2.h"
#include "support/CostlyShapes.h"

namespace {

const char* const kEncoding = "http://schemas.xmlsoap.org/soap/encoding/";

std::string Repeat(const std::string& unit, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Feeds `xml` whole, then byte by byte; both must agree. Returns the bound passed, "" for none.
std::string Exceeded(const std::string& xml) {
    MarkupCounter whole;
    whole.Feed(xml.data(), xml.size());
    MarkupCounter split;
    for (char c : xml) split.Feed(&c, 1);
    const std::string a = whole.Exceeded() != nullptr ? whole.Exceeded() : "";
    const std::string b = split.Exceeded() != nullptr ? split.Exceeded() : "";
    EXPECT_EQ(a, b) << xml.substr(0, 200);
    return a;
}

// `count` declarations of distinct prefixes.
std::string Declarations(const char* prefix, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i)
        out += std::string(" xmlns:") + prefix + std::to_string(i) + "=\"u\"";
    return out;
}

TEST(RequestScanTest, MarkupIsCountedAgainstEachBound) {
    const std::string attributes = [] {
        std::string out;
        for (uint32_t i = 0; i < kMaxAttributesPerElement; ++i)
            out += " a" + std::to_string(i) + "=\"x>y\"";
        return out;
    }();
    const std::string references = Repeat("<i href=\"a\"/>", kMaxReferences);
    struct Case {
        const char* what;
        std::string xml;
        const char* bound;  // a word of the fault's text, or "" when within the bounds
    };
    const Case cases[] = {
        {"attributes at the bound", "<e" + attributes + "/>", ""},
        {"one attribute more", "<e" + attributes + " b='1'/>", "attributes"},
        {"a declaration is an attribute too", "<e" + attributes + " xmlns:b='1'/>", "attributes"},
        {"references at the bound", "<r>" + references + "</r>", ""},
        {"one reference more, prefixed",
         "<r xmlns:enc='" + std::string(kEncoding) + "'>" + references + "<i enc:id=\"a\"/></r>",
         "references"},
        {"an href to a value of the message", "<r><i href=\"#a\"/></r>", "Multi-reference"},
        {"namespaces in scope over nested elements",
         "<a" + Declarations("p", 40) + "><b" + Declarations("q", 40) + "/></a>", "namespace"},
        {"declarations of closed elements leave the scope",
         "<a>" + Repeat("<b" + Declarations("q", 60) + "></b>", 20) + "</a>", ""},
        // 20 empty elements of 10 declarations each: each leaves the scope as it ends.
        {"declarations of empty elements leave the scope",
         "<a" + Declarations("p", 50) + ">" + Repeat("<b" + Declarations("q", 10) + "/>", 20) +
             "</a>",
         ""},
        // Quotes and tags inside comments, CDATA and instructions hide no markup from the count.
        {"a quote in a comment", "<a><!-- \" --><e" + attributes + " b='1'/></a>", "attributes"},
        {"a quote in CDATA", "<a><![CDATA[ \" ]]><e" + attributes + " b='1'/></a>", "attributes"},
        {"a quote in an instruction", "<?x \" ?><a><e" + attributes + " b='1'/></a>", "attributes"},
        {"attributes inside a comment are not markup",
         "<a><!-- <e" + attributes + " b='1'/> --></a>", ""},
        // After the root element ends, nothing is markup (attachments follow the envelope).
        {"bytes after the root", "<a/>" + Repeat("<i href=\"#a\"/>", kMaxReferences + 1), ""},
    };
    for (const Case& c : cases) {
        const std::string exceeded = Exceeded(c.xml);
        if (*c.bound == '\0') {
            EXPECT_EQ(exceeded, "") << c.what;
        } else {
            EXPECT_NE(exceeded.find(c.bound), std::string::npos) << c.what << ": " << exceeded;
        }
    }
    // A tag that is not whole after more than kMaxTokenBytes is refused before the runtime reads
    // its attributes; a long text is no token.
    std::string longTag = "<a><e";
    for (int i = 0; longTag.size() <= kMaxTokenBytes; ++i)
        longTag += " c" + std::to_string(i) + "=''";
    const std::string longText = "<a>" + std::string(4 * kMaxTokenBytes, 'x') + "</a>";
    for (const std::string* xml : {static_cast<const std::string*>(&longTag), &longText}) {
        MarkupCounter counter;
        for (size_t at = 0; at < xml->size(); at += 1000)
            counter.Feed(xml->data() + at, std::min<size_t>(1000, xml->size() - at));
        const std::string exceeded = counter.Exceeded() != nullptr ? counter.Exceeded() : "";
        EXPECT_EQ(exceeded.find("token too long") != std::string::npos, xml == &longTag)
            << exceeded;
    }
}

using service_test::DimeRecord;

const char* const kEnvelopeType = "http://schemas.xmlsoap.org/soap/envelope/";

// What the reader makes of a whole request, given in pieces of `piece` bytes: the refusal, or ""
// when it is read to its end within the bounds.
struct Outcome {
    std::string refusal;
    bool ended = false;  // the request's end was found
    uint64_t taken = 0;
};
Outcome Read(const std::string& request, size_t piece) {
    RequestReader reader(128 << 20, 256 << 20);
    Outcome outcome;
    for (size_t at = 0; at < request.size() && !outcome.ended;) {
        const size_t length = std::min(piece, request.size() - at);
        const RequestReader::Step step = reader.Take(request.data() + at, length);
        outcome.taken += step.taken;
        if (step.refusal != nullptr) {
            outcome.refusal = step.refusal;
            return outcome;
        }
        if (step.oversized) {
            outcome.refusal = "oversized";
            return outcome;
        }
        at += step.taken;
        outcome.ended = reader.End() != UINT64_MAX && reader.Received() >= reader.End();
        if (step.taken < length) break;  // behind the end: the next request's
    }
    return outcome;
}

std::string Headers(const std::string& more) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n" + more + "\r\n";
}
std::string WithLength(const std::string& body, const std::string& type = "text/xml") {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string Chunked(const std::string& body, size_t chunk, const char* lineEnd = "\r\n") {
    std::string out = Headers("Transfer-Encoding: chunked\r\n");
    for (size_t at = 0; at < body.size(); at += chunk) {
        const std::string data = body.substr(at, chunk);
        char size[16];
        std::snprintf(size, sizeof(size), "%zx", data.size());
        out += size + std::string(lineEnd) + data + lineEnd;
    }
    return out + "0" + lineEnd + lineEnd;
}

// An envelope holding `pairs` href/id pairs, the costliest request for the runtime.
std::string Pairs(uint32_t pairs, const std::string& open = "<") {
    std::string body = open + "ns-StopFlow><nFlowId href=\"#_0\"/></ns-StopFlow>";
    for (uint32_t i = 0; i < pairs; ++i) {
        body += open + "int id=\"_" + std::to_string(i) + "\" href=\"#_" + std::to_string(i + 1) +
                "\"/>";
    }
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(kEnvelopeType) + "\">" + open +
           "SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Rewritten forms of a costly request: each is read as the runtime reads it and refused, however
// its markup or framing is disguised.
TEST(RequestScanTest, RewrittenFormsOfCostlyRequestsAreRefused) {
    const std::string plain = Pairs(2000);
    const std::string attributesOver = "<a><e b=''/><e" + [] {
        std::string out;
        for (int i = 0; i < 200; ++i) out += " c" + std::to_string(i) + "=''";
        return out;
    }() + "/></a>";
    struct Case {
        const char* what;
        std::string request;
        const char* refusal;  // a word of the refusal
    };
    const Case cases[] = {
        {"plain", WithLength(plain), "Multi-reference"},
        {"a space after <", WithLength(Pairs(2000, "< ")), "Well-formedness"},
        {"a tab after <", WithLength(Pairs(2000, "<\t")), "Well-formedness"},
        {"a newline after <", WithLength(Pairs(2000, "<\n")), "Well-formedness"},
        {"<!-x> before the envelope", WithLength("<!-x>" + plain), "Well-formedness"},
        {"markup inside a DOCTYPE", WithLength("<!DOCTYPE a [<!-- \" -->]>" + plain),
         "Document type"},
        {"markup in the DIME record id",
         WithLength(DimeRecord(true, true, false, 2, "<!--", kEnvelopeType, plain),
                    "application/dime"),
         "Multi-reference"},
        {"the envelope over two DIME records",
         WithLength(DimeRecord(true, false, true, 2, "", kEnvelopeType, plain.substr(0, 1001)) +
                        DimeRecord(false, true, false, 0, "", "", plain.substr(1001)),
                    "application/dime"),
         "Multi-reference"},
        {"a MIME message", WithLength("--b\r\n\r\n" + plain, "multipart/related; boundary=b"),
         "MIME"},
        {"a folded Transfer-Encoding",
         Headers("Transfer-Encoding:\r\n chunked\r\n") + "3e8\r\n" + plain.substr(0, 1000),
         "Malformed request headers"},
        {"a header line ended by a bare LF",
         "POST / HTTP/1.1\nHost: x\r\nContent-Length: 5\r\n\r\n" + plain, "Malformed request"},
        {"names split across 64-byte chunks", Chunked(attributesOver, 64), "attributes"},
        {"names split across 7-byte chunks", Chunked(plain, 7), "Multi-reference"},
        {"a chunk size with a leading zero", Headers("Transfer-Encoding: chunked\r\n") + "05\r\n",
         "chunked"},
        {"a chunk size of 8 digits", Headers("Transfer-Encoding: chunked\r\n") + "1000000a\r\n",
         "chunked"},
        {"a Content-Length of 2^63", Headers("Content-Length: 9223372036854775808\r\n") + plain,
         "Content-Length"},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{61}, c.request.size()}) {
            const Outcome outcome = Read(c.request, piece);
            EXPECT_NE(outcome.refusal.find(c.refusal), std::string::npos)
                << c.what << " in pieces of " << piece << ": \"" << outcome.refusal << "\"";
        }
    }
}

// What the runtime is handed of `request` read in pieces of `piece` bytes: the headers made for
// it, then its body with the chunks removed; `refusal` tells why the request was refused.
std::string HandedOn(const std::string& request, size_t piece, std::string* headers,
                     std::string* refusal) {
    RequestReader reader(128 << 20, 256 << 20);
    std::string out;
    for (size_t at = 0; at < request.size();) {
        const size_t length = std::min(piece, request.size() - at);
        const RequestReader::Step step = reader.Take(request.data() + at, length, &out);
        if (step.refusal != nullptr) *refusal = step.refusal;
        if (step.refusal != nullptr || step.taken == 0) break;
        at += step.taken;
        if (step.taken < length) break;
    }
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return std::string();
    *headers = out.substr(0, end + 4);
    std::string body;
    ChunkedBodyEnd chunks;
    chunks.Feed(out.data() + end + 4, out.size() - end - 4, &body);
    return body;
}

// Whatever a request holds around its envelope's elements (declarations, instructions, comments,
// attributes of other vocabularies, bytes after the root, DIME ids and options), the runtime is
// handed only the plain form of the envelope the reader read, the same however the bytes came.
TEST(RequestScanTest, TheRuntimeIsHandedOnlyThePlainFormOfWhatWasRead) {
    const std::string hidden =
        "<?xml version='1.0'?><!-- HIDDEN --><?p HIDDEN?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV='" +
        std::string(kEnvelopeType) +
        "' xmlns:h='urn:h' h:x='HIDDEN' y='HIDDEN'><SOAP-ENV:Body><ns-StopFlow><!-- HIDDEN -->"
        "<nFlowId h:z='HIDDEN' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
        "xsi:type='xsd:int'><![CDATA[1<]]><?p HIDDEN?></nFlowId></ns-StopFlow></SOAP-ENV:Body>"
        "</SOAP-ENV:Envelope><!-- HIDDEN --> HIDDEN";
    const std::string plain =
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(kEnvelopeType) +
        "\" xmlns:h=\"urn:h\"><SOAP-ENV:Body><ns-StopFlow><nFlowId "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"xsd:int\">1&lt;"
        "</nFlowId></ns-StopFlow></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    struct Case {
        std::string what;
        std::string request;
        std::string handed;  // the body the runtime is handed, when checked whole
    };
    std::vector<Case> cases = {
        {"markup of other kinds around the elements", WithLength(hidden), plain},
        {"the same in a DIME message with attachments",
         WithLength(service_test::DimeEnvelopeWith(hidden, 2), "application/dime"), ""},
    };
    for (const service_test::HostileForm& form : service_test::HostileForms())
        cases.push_back(Case{form.name, form.make(300), ""});
    for (const Case& c : cases) {
        std::string wholeHeaders;
        std::string wholeRefusal;
        const std::string whole =
            HandedOn(c.request, c.request.size(), &wholeHeaders, &wholeRefusal);
        if (!c.handed.empty()) {
            EXPECT_EQ(whole, c.handed) << c.what;
        }
        for (size_t piece : {size_t{1}, size_t{61}, c.request.size()}) {
            std::string headers;
            std::string refusal;
            const std::string body = HandedOn(c.request, piece, &headers, &refusal);
            EXPECT_EQ(refusal, wholeRefusal) << c.what << " in pieces of " << piece;
            EXPECT_EQ(headers, wholeHeaders) << c.what << " in pieces of " << piece;
            // A refused request is handed nothing more than its headers (the listener drops the
            // rest): only what was read before is compared.
            if (refusal.empty()) {
                EXPECT_EQ(body, whole) << c.what << " in pieces of " << piece;
            }
            for (const char* never : {"HIDDEN", "<?", "<!", "a0="}) {
                EXPECT_EQ(body.find(never), std::string::npos)
                    << c.what << " in pieces of " << piece << ": " << never;
            }
        }
    }
}

TEST(RequestScanTest, ChunkedBodyEndsExactlyAfterItsLastChunkAndTrailers) {
    struct Case {
        const char* what;
        std::string body;
        enum { Ended, Open, Malformed } outcome;
    };
    const std::string next = "POST / HTTP/1.1\r\n";
    // 40 small chunks, each line ended by a bare LF: the digit count starts again on each.
    std::string bareLf;
    for (int i = 0; i < 40; ++i) bareLf += "3\nabc\n";
    const Case cases[] = {
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", Case::Ended},
        {"extension and trailer", "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n", Case::Ended},
        {"bare line feeds", "3\nabc\n0\n\n", Case::Ended},
        {"40 chunks ended by bare line feeds", bareLf + "0\n\n", Case::Ended},
        {"not ended", "3\r\nabc\r\n", Case::Open},
        {"not a size", "x\r\n", Case::Malformed},
        {"size past 7 digits", "10000000\r\n", Case::Malformed},
        {"size with a leading zero", "03\r\nabc\r\n", Case::Malformed},
        {"data longer than its size", "3\r\nabcd\r\n", Case::Malformed},
    };
    for (const Case& c : cases) {
        const std::string bytes = c.body + next;
        ChunkedBodyEnd whole;
        std::string data;
        size_t taken = whole.Feed(bytes.data(), bytes.size(), &data);
        ChunkedBodyEnd split;
        size_t splitTaken = 0;
        for (char ch : bytes) {
            if (split.Ended()) break;
            const size_t n = split.Feed(&ch, 1, &data);
            if (n == SIZE_MAX) {
                splitTaken = SIZE_MAX;
                break;
            }
            splitTaken += n;
        }
        if (c.outcome == Case::Malformed) {
            EXPECT_EQ(taken, SIZE_MAX) << c.what;
            EXPECT_EQ(splitTaken, SIZE_MAX) << c.what;
        } else if (c.outcome == Case::Open) {
            EXPECT_FALSE(whole.Ended()) << c.what;
        } else {
            EXPECT_TRUE(whole.Ended()) << c.what;
            EXPECT_EQ(taken, c.body.size()) << c.what;
            EXPECT_EQ(splitTaken, c.body.size()) << c.what;
        }
    }
    // Through the whole reader: a request of 40 bare-LF chunks ends, and the next one behind it
    // is not taken.
    const std::string xml = "<a>" + std::string(113, ' ') + "</a>";
    std::string xmlInBareLf;
    for (size_t at = 0; at < xml.size(); at += 3) xmlInBareLf += "3\n" + xml.substr(at, 3) + "\n";
    const std::string request = Headers("Transfer-Encoding: chunked\r\n") + xmlInBareLf + "0\n\n";
    const Outcome outcome = Read(request + next, 5);
    EXPECT_EQ(outcome.refusal, "");
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.taken, request.size());
}

// What the runtime reads of a document: every element's attributes (as it lists them) and the
// namespace declarations in scope, walked with its own element reader.
MarkupCounter::Counts RuntimeReads(const std::string& xml) {
    MarkupCounter::Counts counts;
    struct soap* soap = soap_new1(SOAP_ENC_PLAIN | SOAP_XML_TREE);
    std::istringstream in(xml);
    soap->is = &in;
    auto walk = [&](auto& self, int depth) -> void {
        while (depth < 100 && soap_peek_element(soap) == SOAP_OK) {
            uint32_t attributes = 0;
            for (struct soap_attribute* a = soap->attributes; a != nullptr; a = a->next) {
                if (a->visible == 0) continue;
                ++attributes;
                const char* colon = std::strrchr(a->name, ':');
                const std::string local = colon != nullptr ? colon + 1 : a->name;
                if (local == "id" || local == "href" || local == "ref") ++counts.references;
            }
            uint32_t inScope = 0;
            for (struct soap_nlist* n = soap->nlist; n != nullptr; n = n->next) ++inScope;
            counts.mostAttributes = std::max(counts.mostAttributes, attributes);
            counts.mostInScope = std::max(counts.mostInScope, inScope);
            if (soap_element_begin_in(soap, nullptr, 0, nullptr) != SOAP_OK) return;
            if (soap->body) {
                self(self, depth + 1);
                soap->error = SOAP_OK;
                if (soap_element_end_in(soap, nullptr) != SOAP_OK) return;
            }
        }
    };
    if (soap_begin_recv(soap) == SOAP_OK) walk(walk, 0);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return counts;
}

// For documents in the forms a client or an attacker may write, within the bounds, the scan
// counts at least what the runtime reads.
TEST(RequestScanTest, ScanNeverCountsFewerThanTheRuntimeReads) {
    const std::string documents[] = {
        "<a x='1' y=\"2\"><b id='i' href='f'/><c>t</c></a>",
        "<a\n\tx = '1'\r\n y='>'  ><b\n/><c\tz='&lt;!--'></c></a>",
        "<a" + Declarations("p", 30) + "><p1:b" + Declarations("q", 30) + "/><p2:c/></a>",
        "<a>" + Repeat("<b" + Declarations("q", 10) + " id='x'/>", 20) + "</a>",
        "<?xml version='1.0'?><!-- <e a='1' b='2' c='3'> --><a><e f='&lt;&amp;' g='&#x3c;'>&gt;"
        "</e><![CDATA[<e d='4'>]]><?p <e?></a>",
        "<a xmlns='u'><b xmlns='v' xmlns:c='w' c:d='1' e='2' f='3'><c:g h='4'/></b></a>",
        "<a xmlns:enc='" + std::string(kEncoding) + "'>" + Repeat("<i href='f' enc:id='x'/>", 300) +
            "</a>",
        "<a" + Repeat(" b", 0) +
            [] {
                std::string out;
                for (int i = 0; i < 120; ++i) out += " n" + std::to_string(i) + "='v'";
                return out;
            }() +
            "/>",
    };
    uint32_t walked = 0;
    for (const std::string& xml : documents) {
        MarkupCounter scan;
        std::string plain;
        ASSERT_TRUE(scan.Feed(xml.data(), xml.size(), &plain))
            << (scan.Exceeded() != nullptr ? scan.Exceeded() : "") << ": " << xml.substr(0, 120);
        const MarkupCounter::Counts scanned = scan.Read();
        // The runtime reads the plain form, and would read the document itself no differently.
        for (const std::string* read : {static_cast<const std::string*>(&plain), &xml}) {
            const MarkupCounter::Counts runtime = RuntimeReads(*read);
            EXPECT_GE(scanned.references, runtime.references) << read->substr(0, 120);
            EXPECT_GE(scanned.mostAttributes, runtime.mostAttributes) << read->substr(0, 120);
            EXPECT_GE(scanned.mostInScope, runtime.mostInScope) << read->substr(0, 120);
            walked += runtime.mostAttributes + runtime.mostInScope + runtime.references;
        }
    }
    // The walks read something: the comparison is not empty.
    EXPECT_GT(walked, 0u);
}

}  // namespace
