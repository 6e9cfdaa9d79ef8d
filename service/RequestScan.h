// A look at a request's bytes as they arrive, before the runtime parses them: the envelope's XML
// is read by a strict reader (expat) that refuses what is not well-formed, so that what it counts
// is what the runtime reads, and its counts are held against the bounds below. The runtime's
// costs for these grow with the square of their counts (its attribute and namespace lookups walk
// lists), so the counts are bounded before it works on them. A document type declaration is
// refused (a SOAP message has none), and so is one token (a tag, a comment, an instruction)
// longer than kMaxTokenBytes: the strict reader tells a tag's counts only once the tag is whole,
// while the runtime reads the bytes handed to it at once, so a tag is handed over unread no longer
// than that (and the strict reader reads an unfinished token again with every piece that comes).
//
// The bounds lie far above what the largest legitimate request needs: a whole configuration
// (about 51 MB) written by a client holds no multi-reference value, at most 201 references to
// attachments (the context and 100 files of each law kind), at most 6 attributes on one element
// and the envelope's 5 to 10 namespace declarations.
//
// The body around the envelope is followed too: its chunked framing (ChunkedBodyEnd), and a DIME
// message's records (DimeEnvelope), whose first record holds the envelope. Both accept only
// framing that the runtime reads the same way.
//
// Thread safety: each object belongs to one connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// id, href and ref attributes in one request (multi-reference values and their references,
// attachments referred to).
constexpr uint32_t kMaxReferences = 1024;
// Attributes on one element, namespace declarations included.
constexpr uint32_t kMaxAttributesPerElement = 128;
// Namespace declarations in scope at once (on an element and the elements around it).
constexpr uint32_t kMaxNamespacesInScope = 64;
// The longest token of markup (a start tag with its attributes, a comment, an instruction).
constexpr uint64_t kMaxTokenBytes = 8 * 1024;

// Counts the markup of one request's XML. Feed it the envelope's bytes in order; once the root
// element has ended (or a bound is passed, or the XML is malformed) it looks at nothing more.
class MarkupCounter {
  public:
    MarkupCounter();
    ~MarkupCounter();
    MarkupCounter(MarkupCounter&&) noexcept;
    MarkupCounter& operator=(MarkupCounter&&) noexcept;

    // Looks at `length` more bytes. Returns false once a bound is passed or the XML is not
    // well-formed; Exceeded() names why.
    bool Feed(const char* bytes, size_t length);
    // The fault text of the bound passed or of the malformed XML; null while none is.
    const char* Exceeded() const;
    // The root element has ended: what follows is no markup.
    bool Done() const;

    // What was read so far: references, the most attributes on one element and the most
    // namespace declarations in scope at once.
    struct Counts {
        uint32_t references = 0;
        uint32_t mostAttributes = 0;
        uint32_t mostInScope = 0;
    };
    Counts Read() const;

  private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

// Follows an HTTP body's chunked framing to find where it ends: each chunk's size line, its
// data, the last (empty) chunk and the trailer lines after it. A size is 1 to 7 hexadecimal
// digits without leading zeros (the runtime reads no more than 7), a line ends with CRLF or LF.
class ChunkedBodyEnd {
  public:
    // Looks at `length` more bytes of the body, appending the chunks' data to `data`. Returns how
    // many of them belong to the body: `length` while it goes on, fewer once its end has been
    // found (the rest is the next request's). Returns SIZE_MAX when the framing is malformed
    // (the body's end cannot be told).
    size_t Feed(const char* bytes, size_t length, std::string* data);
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

// Whether a body's first bytes begin a DIME message, as the runtime tells: the version 1 and
// "message begin" flags, then a type format of a media type or an absolute URI.
bool StartsDimeMessage(uint8_t first, uint8_t second);

// Follows a DIME message's first records, the envelope: each record's 12-byte header, its
// options, id and type (each padded to 4 bytes), then its data, which continues in the next
// record while the "chunked" flag is set (a continuing record has no type, id or options).
class DimeEnvelope {
  public:
    // Looks at `length` more bytes of the message, appending the envelope's data to `data`.
    // Returns false when the records are malformed.
    bool Feed(const char* bytes, size_t length, std::string* data);
    // The envelope's last record has ended: the rest is attachments.
    bool Ended() const { return state_ == State::Ended; }

  private:
    enum class State { Header, Skip, Data, Padding, Ended };
    State state_ = State::Header;
    uint8_t header_[12] = {};
    size_t headerBytes_ = 0;
    uint64_t skip_ = 0;       // options, id and type with their padding
    uint64_t remaining_ = 0;  // data of the record
    uint64_t padding_ = 0;
    bool chunked_ = false;
    bool first_ = true;
};
