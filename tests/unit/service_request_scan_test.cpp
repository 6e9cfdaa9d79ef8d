// The look at a request's bytes before the runtime parses them: markup counted against the
// service's bounds whatever hides between the tags, however the bytes are split, and the end of a
// chunked body found exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "service/RequestScan.h"

namespace {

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

TEST(RequestScanTest, MarkupIsCountedAgainstEachBound) {
    const std::string attributes = Repeat(" a=\"x>y\"", kMaxAttributesPerElement);
    const std::string references = Repeat("<i href=\"#a\"/>", kMaxReferences);
    struct Case {
        const char* what;
        std::string xml;
        const char* bound;  // a word of the fault's text, or "" when within the bounds
    };
    const Case cases[] = {
        {"attributes at the bound", "<e" + attributes + "/>", ""},
        {"one attribute more", "<e" + attributes + " b='1'/>", "attributes"},
        {"unquoted and valueless attributes count", "<e" + attributes + " b=1>", "attributes"},
        {"references at the bound", "<r>" + references + "</r>", ""},
        {"one reference more, prefixed", "<r>" + references + "<i enc:ref=\"a\"/></r>",
         "references"},
        {"namespaces in scope over nested elements",
         "<a" + Repeat(" xmlns:p=\"u\"", 40) + "><b" + Repeat(" xmlns:q=\"u\"", 40) + "/></a>",
         "namespace"},
        {"declarations of closed elements leave the scope",
         "<a>" + Repeat("<b" + Repeat(" xmlns:q=\"u\"", 60) + "></b>", 20) + "</a>", ""},
        // Quotes and tags inside comments, CDATA and instructions hide no markup from the count.
        {"a quote in a comment", "<a><!-- \" --><e" + attributes + " b='1'/></a>", "attributes"},
        {"a quote in CDATA", "<a><![CDATA[ \" ]]><e" + attributes + " b='1'/></a>", "attributes"},
        {"a quote in an instruction", "<?x \" ?><a><e" + attributes + " b='1'/></a>", "attributes"},
        {"attributes inside a comment are not markup",
         "<a><!-- <e" + attributes + " b='1'/> --></a>", ""},
        // After the root element ends, nothing is markup (attachments follow the envelope).
        {"bytes after the root", "<a/>" + Repeat("<i href=\"#a\"/>", kMaxReferences + 1), ""},
        {"a DIME header byte before the envelope",
         std::string("\x0c\x20\x00\x3c\x41\x00", 6) + "<a>" + references + "</a>", ""},
    };
    for (const Case& c : cases) {
        const std::string exceeded = Exceeded(c.xml);
        if (*c.bound == '\0') {
            EXPECT_EQ(exceeded, "") << c.what;
        } else {
            EXPECT_NE(exceeded.find(c.bound), std::string::npos) << c.what << ": " << exceeded;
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
    const Case cases[] = {
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", Case::Ended},
        {"extension and trailer", "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n", Case::Ended},
        {"bare line feeds", "3\nabc\n0\n\n", Case::Ended},
        {"not ended", "3\r\nabc\r\n", Case::Open},
        {"not a size", "x\r\n", Case::Malformed},
        {"size past 15 digits", "1000000000000000\r\n", Case::Malformed},
        {"data longer than its size", "3\r\nabcd\r\n", Case::Malformed},
    };
    for (const Case& c : cases) {
        const std::string bytes = c.body + next;
        ChunkedBodyEnd whole;
        MarkupCounter markup;
        size_t taken = whole.Feed(bytes.data(), bytes.size(), &markup);
        ChunkedBodyEnd split;
        size_t splitTaken = 0;
        for (char ch : bytes) {
            if (split.Ended()) break;
            const size_t n = split.Feed(&ch, 1, &markup);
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
}

}  // namespace
