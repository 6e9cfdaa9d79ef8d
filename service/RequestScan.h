// A look at a request's bytes as they arrive, before the runtime parses them: the HTTP body's
// chunked framing is followed to find where the request ends, and the XML of the envelope is
// counted against the bounds below. The runtime's costs for these grow with the square of their
// counts (its reference resolution compares every multi-reference value with every other, its
// attribute and namespace lookups walk lists), so the counts are bounded before it works on them.
//
// The bounds lie far above what the largest legitimate request needs: a whole configuration
// (about 51 MB) written by a client holds no multi-reference value, at most 201 references to
// attachments (the context and 100 files of each law kind), at most 6 attributes on one element
// and the envelope's 5 to 10 namespace declarations.
//
// Thread safety: one RequestScan belongs to one connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// id, href and ref attributes in one request (multi-reference values and their references,
// attachments referred to).
constexpr uint32_t kMaxReferences = 1024;
// Attributes on one element.
constexpr uint32_t kMaxAttributesPerElement = 128;
// Namespace declarations in scope at once (on an element and the elements around it).
constexpr uint32_t kMaxNamespacesInScope = 64;

// Counts the markup of one request's XML. Feed it the message bytes in order; once the root
// element has ended (or a bound is passed) it looks at nothing more, so that attachments that
// follow the envelope are never taken for markup.
class MarkupCounter {
  public:
    // Looks at `length` more bytes. Returns false once a bound is passed; Exceeded() names it.
    bool Feed(const char* bytes, size_t length);
    // The fault text of the bound passed; null while none is.
    const char* Exceeded() const { return exceeded_; }

  private:
    enum class State {
        Text,
        Open,         // after '<'
        Bang,         // after "<!"
        Comment,      // inside "<!-- ... -->"
        CData,        // inside "<![CDATA[ ... ]]>"
        Declaration,  // inside another "<! ... >"
        Instruction,  // inside "<? ... ?>"
        EndTag,       // inside "</ ... >"
        TagName,      // the name of a start tag
        InTag,        // between the attributes of a start tag
        AttributeName,
        AfterName,    // after an attribute's name, before its '='
        BeforeValue,  // after '='
        Value,        // inside a quoted value
        BareValue,    // an unquoted value
        Done,         // the root element has ended, or a bound was passed
    };
    void EndAttributeName();
    void EndStartTag(bool empty);
    bool Fail(const char* text);

    State state_ = State::Text;
    char quote_ = 0;
    // The last characters of a comment, CDATA section or instruction, to find its end.
    char last_[2] = {0, 0};
    bool slash_ = false;  // a '/' just before the '>' of a start tag
    std::string name_;    // the attribute name being read (its first 32 characters)
    uint32_t attributes_ = 0;
    uint32_t declarations_ = 0;  // on the start tag being read
    uint32_t references_ = 0;
    uint32_t inScope_ = 0;
    std::vector<uint32_t> declaredPerLevel_;  // the declarations of each open element
    bool rootSeen_ = false;
    const char* exceeded_ = nullptr;
};

// Follows an HTTP body's chunked framing to find where it ends: each chunk's size line, its
// data, the last (empty) chunk and the trailer lines after it.
class ChunkedBodyEnd {
  public:
    // Looks at `length` more bytes of the body, giving the chunks' data to `markup`. Returns how
    // many of them belong to the body: `length` while it goes on, fewer once its end has been
    // found (the rest is the next request's). Returns SIZE_MAX when the framing is malformed
    // (the body's end cannot be told).
    size_t Feed(const char* bytes, size_t length, MarkupCounter* markup);
    bool Ended() const { return state_ == State::Ended; }

  private:
    enum class State {
        Size,
        SizeExtension,
        SizeLf,
        Data,
        DataCr,
        DataLf,
        Trailer,
        TrailerLf,
        Ended
    };
    State state_ = State::Size;
    uint64_t remaining_ = 0;
    int digits_ = 0;
    bool lineEmpty_ = true;  // the trailer line being read is empty so far
};
