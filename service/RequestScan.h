// A request's envelope is read once, by a strict reader (expat), as its bytes arrive: it refuses
// what is not well-formed, counts the markup against the bounds below, and re-writes what it read
// in one plain form, which is all the runtime parses (RequestReader.h). The runtime therefore
// never reads a byte that the bounds did not count, whatever its own syntax rules.
//
// The plain form: elements with their names as written; the namespace declarations; of the other
// attributes only those of the SOAP envelope, SOAP encoding and XML Schema instance vocabularies
// and of the service schema (the runtime reads no other), and the unqualified "id" and "href" of
// SOAP 1.1's encoding; character data (CDATA sections included) escaped; no XML or document type
// declaration, processing instruction or comment; nothing before or after the root element. A
// document type declaration is refused (a SOAP message has none).
//
// The runtime's costs for references, attributes and namespace declarations grow with the square
// of their counts (its attribute and namespace lookups walk lists; its list of attribute names
// lives as long as the request), its allocation with a declared array size, and its recursion
// with the nesting: all are bounded here. One token (a tag, a comment, an instruction) longer than
// kMaxTokenBytes is refused too: the strict reader reads an unfinished token again with every
// piece that comes.
//
// The bounds lie far above what the largest legitimate request needs: a whole configuration
// (about 51 MB) written by a client holds no multi-reference value, at most 201 references to
// attachments (the context and 100 files of each law kind), at most 6 attributes on one element,
// a handful of distinct attribute names, arrays of at most 3029 items, the envelope's 5 to 10
// namespace declarations, and nests about 8 deep.
//
// The body around the envelope is followed too: its chunked framing (ChunkedBodyEnd), and a DIME
// message's records (DimeEnvelope, DimeAttachments), whose first records hold the envelope and
// whose other records are written anew for the runtime.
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
// Distinct names of the attributes handed to the runtime in one request, and of those read (the
// strict reader keeps every name it meets for the whole document).
constexpr uint32_t kMaxAttributeNames = 64;
constexpr uint32_t kMaxAttributeNamesRead = 1024;
// The largest array size, offset or position an array's attributes may declare (the schema's
// largest array holds 3029 items).
constexpr uint64_t kMaxDeclaredItems = 4096;
// Elements open at once.
constexpr uint32_t kMaxNesting = 64;
// The longest token of markup (a start tag with its attributes, a comment, an instruction).
constexpr uint64_t kMaxTokenBytes = 8 * 1024;

// Reads one request's XML: counts its markup and writes its plain form. Feed it the envelope's
// bytes in order; once the root element has ended (or a bound is passed, or the XML is malformed)
// it looks at nothing more.
class MarkupCounter {
  public:
    MarkupCounter();
    ~MarkupCounter();
    MarkupCounter(MarkupCounter&&) noexcept;
    MarkupCounter& operator=(MarkupCounter&&) noexcept;

    // Reads `length` more bytes, appending their plain form (as far as it is read) to `plain`
    // when given. Returns false once a bound is passed or the XML is not well-formed; Exceeded()
    // names why (the plain form of the bytes read before is complete; nothing of the rest is).
    bool Feed(const char* bytes, size_t length, std::string* plain = nullptr);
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

// The type of the records that hold a DIME message's envelope.
constexpr const char* kDimeEnvelopeType = "http://schemas.xmlsoap.org/soap/envelope/";

// Appends a DIME record's header, with no options, then its id and type padded to 4 bytes.
// `typeFormat` is the header's type format (0 for a record that continues another).
void PutDimeRecordHeader(std::string* out, bool first, bool last, bool chunked, int typeFormat,
                         const std::string& id, const std::string& type, uint32_t dataLength);

// Follows a DIME message's first records, the envelope: each record's 12-byte header, its
// options, id and type (each padded to 4 bytes), then its data, which continues in the next
// record while the "chunked" flag is set (a continuing record has no type, id or options).
class DimeEnvelope {
  public:
    // Looks at `length` more bytes of the message, appending the envelope's data to `data`.
    // Returns how many bytes belong to the envelope's records (`length` while they go on, fewer
    // once they have ended); SIZE_MAX when the records are malformed.
    size_t Feed(const char* bytes, size_t length, std::string* data);
    // The envelope's last record has ended: the rest is attachments.
    bool Ended() const { return state_ == State::Ended; }
    // The envelope's last record ends the message (no attachment follows).
    bool Last() const { return last_; }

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
    bool last_ = false;
};

// Follows the records of a DIME message after its envelope, the attachments, and writes each
// anew: a header of the runtime's form (no options), its id and type, then its data as it comes.
// A record that begins the message, that continues another while carrying a type, id or options,
// or that is the last and continues, is malformed.
class DimeAttachments {
  public:
    // Reads `length` more bytes, appending the records written anew to `out`. Returns how many
    // belong to the message (fewer once its last record has ended); SIZE_MAX when malformed.
    size_t Feed(const char* bytes, size_t length, std::string* out);
    // The message's last record has ended.
    bool Ended() const { return state_ == State::Ended; }

  private:
    enum class State { Header, Options, Id, Type, Data, Padding, Ended };
    State state_ = State::Header;
    uint8_t header_[12] = {};
    size_t headerBytes_ = 0;
    uint64_t skip_ = 0;  // bytes of options, id or type (with padding) still to read
    uint64_t idLength_ = 0;
    uint64_t typeLength_ = 0;
    std::string id_;
    std::string type_;
    uint64_t remaining_ = 0;  // data of the record
    uint64_t padding_ = 0;
    uint64_t written_ = 0;    // data bytes of the record, as declared
    bool continues_ = false;  // the record before set "chunked"
};
