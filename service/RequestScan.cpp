#include "service/RequestScan.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// The fault texts name the bounds.
static_assert(kMaxReferences == 1024 && kMaxAttributesPerElement == 128 &&
                  kMaxNamespacesInScope == 64 && kMaxTokenBytes == 8 * 1024 &&
                  kMaxAttributeNames == 64 && kMaxAttributeNamesRead == 1024 &&
                  kMaxDeclaredItems == 4096 && kMaxNesting == 64,
              "the fault texts below name each bound: change them with it");

namespace {

// Separates a name's namespace, local name and prefix in the strict reader's names: a character
// that XML text cannot hold.
constexpr char kSeparator = '\x1F';

// A name as the strict reader gives it: "local", "uri<sep>local" or "uri<sep>local<sep>prefix".
struct Name {
    std::string uri;
    std::string local;
    std::string prefix;
    bool qualified = false;  // in a namespace
    std::string Written() const { return prefix.empty() ? local : prefix + ":" + local; }
};

Name Split(const char* text) {
    Name name;
    const char* first = std::strchr(text, kSeparator);
    if (first == nullptr) {
        name.local = text;
        return name;
    }
    name.qualified = true;
    name.uri.assign(text, first);
    const char* second = std::strchr(first + 1, kSeparator);
    if (second == nullptr) {
        name.local = first + 1;
    } else {
        name.local.assign(first + 1, second);
        name.prefix = second + 1;
    }
    return name;
}

// "http://www.w3.org/*/suffix": the runtime takes any year of the W3C's vocabularies.
bool W3cVocabulary(const std::string& uri, const char* suffix) {
    const std::string start = "http://www.w3.org/";
    const size_t length = std::strlen(suffix);
    return uri.size() > start.size() + length && uri.compare(0, start.size(), start) == 0 &&
           uri.compare(uri.size() - length, length, suffix) == 0 &&
           uri.find('/', start.size()) == uri.size() - length;
}

// The namespaces whose attributes the runtime reads: SOAP envelope and encoding (1.1 and 1.2),
// XML Schema instance, and the service schema.
bool ReadVocabulary(const std::string& uri) {
    return uri == "http://schemas.xmlsoap.org/soap/envelope/" ||
           uri == "http://schemas.xmlsoap.org/soap/encoding/" ||
           uri == "http://tempuri.org/ns.xsd" || W3cVocabulary(uri, "/soap-envelope") ||
           W3cVocabulary(uri, "/soap-encoding") || W3cVocabulary(uri, "/XMLSchema-instance");
}

// The attributes that declare an array's size, and those that declare an item's place.
bool DeclaresSize(const std::string& local) {
    return local == "arrayType" || local == "arraySize";
}
bool DeclaresPlace(const std::string& local) {
    return local == "offset" || local == "position";
}

// Whether every number in an array size, offset or position ("xsd:int[2,3]", "[7]", "* 5"), and
// their product, stay within kMaxDeclaredItems.
bool DeclaredItemsWithin(const char* value) {
    uint64_t product = 1;
    for (const char* c = value; *c != '\0';) {
        if (*c < '0' || *c > '9') {
            ++c;
            continue;
        }
        uint64_t number = 0;
        for (; *c >= '0' && *c <= '9'; ++c) {
            number = number * 10 + static_cast<uint64_t>(*c - '0');
            if (number > kMaxDeclaredItems) return false;
        }
        product *= std::max<uint64_t>(number, 1);
        if (product > kMaxDeclaredItems) return false;
    }
    return true;
}

void Escape(std::string* out, const char* text, size_t length, bool attribute) {
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        switch (c) {
            case '&':
                *out += "&amp;";
                break;
            case '<':
                *out += "&lt;";
                break;
            case '>':
                *out += "&gt;";
                break;
            case '\r':
                *out += "&#13;";
                break;
            case '"':
                if (attribute) {
                    *out += "&quot;";
                } else {
                    *out += c;
                }
                break;
            case '\t':
            case '\n':
                if (attribute) {
                    *out += c == '\t' ? "&#9;" : "&#10;";
                } else {
                    *out += c;
                }
                break;
            default:
                *out += c;
        }
    }
}

}  // namespace

struct MarkupCounter::Reader {
    XML_Parser parser = nullptr;
    const char* exceeded = nullptr;
    bool done = false;
    Counts counts;
    uint32_t inScope = 0;
    std::vector<uint32_t> declaredPerLevel;  // the declarations of each open element
    std::vector<std::string> open;           // the written names of the open elements
    // The declarations met before the element that carries them: prefix (empty for the default
    // namespace) and namespace.
    std::vector<std::pair<std::string, std::string>> declarations;
    // The names of the attributes written so far, and of those read.
    std::set<std::string> attributeNames;
    std::unordered_set<std::string> namesRead;
    // Where the plain form goes while bytes are read.
    std::string* plain = nullptr;
    std::string discarded;
    // Bytes given to the parser, and where its last event ended: what lies between is one token
    // still being read.
    uint64_t fed = 0;
    uint64_t eventEnd = 0;

    void Stop(const char* text) {
        if (exceeded == nullptr && !done) exceeded = text;
        XML_StopParser(parser, XML_FALSE);
    }
    bool Stopped() const { return exceeded != nullptr || done; }
    void Event() {
        const XML_Index at = XML_GetCurrentByteIndex(parser);
        if (at >= 0) {
            eventEnd = std::max<uint64_t>(
                eventEnd, static_cast<uint64_t>(at) +
                              static_cast<uint64_t>(std::max(0, XML_GetCurrentByteCount(parser))));
        }
    }
    static Reader* Of(void* data) { return static_cast<Reader*>(data); }

    static void OnDeclaration(void* data, const XML_Char* prefix, const XML_Char* uri) {
        Reader* r = Of(data);
        r->declarations.emplace_back(prefix != nullptr ? prefix : "", uri != nullptr ? uri : "");
    }

    static void OnStart(void* data, const XML_Char* nameText, const XML_Char** attributes) {
        Reader* r = Of(data);
        if (r->Stopped()) return;
        r->Event();
        const uint32_t declared = static_cast<uint32_t>(r->declarations.size());
        uint32_t count = declared;
        bool multiReference = false;
        bool sizeWithin = true;
        bool placeWithin = true;
        bool namesWithin = true;
        for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
            ++count;
            if (namesWithin && r->namesRead.insert(a[0]).second &&
                r->namesRead.size() > kMaxAttributeNamesRead)
                namesWithin = false;
            const Name name = Split(a[0]);
            const bool href = name.local == "href";
            const bool ref = name.local == "ref";
            if (name.local == "id" || href || ref) ++r->counts.references;
            // The runtime reads values as a tree: a reference to another value of the message
            // would be read as an empty value, so it is refused.
            if ((href && a[1][0] == '#') || ref) multiReference = true;
            if (DeclaresSize(name.local) && !DeclaredItemsWithin(a[1])) sizeWithin = false;
            if (DeclaresPlace(name.local) && !DeclaredItemsWithin(a[1])) placeWithin = false;
        }
        r->inScope += declared;
        r->declaredPerLevel.push_back(declared);
        r->counts.mostAttributes = std::max(r->counts.mostAttributes, count);
        r->counts.mostInScope = std::max(r->counts.mostInScope, r->inScope);
        if (count > kMaxAttributesPerElement) {
            return r->Stop("Too many attributes on one element (more than 128)");
        } else if (!namesWithin) {
            return r->Stop("Too many distinct attribute names (more than 1024)");
        } else if (r->inScope > kMaxNamespacesInScope) {
            return r->Stop("Too many namespace declarations in scope (more than 64)");
        } else if (multiReference) {
            return r->Stop(
                "Multi-reference values are not accepted (an href to an id of the message)");
        } else if (r->counts.references > kMaxReferences) {
            return r->Stop(
                "Too many references in one request (more than 1024 id and href attributes)");
        } else if (!sizeWithin) {
            return r->Stop("Array size too large (more than 4096 items)");
        } else if (!placeWithin) {
            // Past every array of the schema: the runtime's own text for a place outside one.
            return r->Stop("Array index out of bounds");
        } else if (r->open.size() >= kMaxNesting) {
            return r->Stop("Elements nested too deep (more than 64)");
        }
        // The plain form of the start tag.
        const Name element = Split(nameText);
        std::string& out = *r->plain;
        out += '<';
        out += element.Written();
        for (const auto& declaration : r->declarations) {
            out += declaration.first.empty() ? " xmlns" : " xmlns:" + declaration.first;
            out += "=\"";
            Escape(&out, declaration.second.data(), declaration.second.size(), true);
            out += '"';
        }
        r->declarations.clear();
        for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
            const Name name = Split(a[0]);
            const bool read = name.qualified ? ReadVocabulary(name.uri)
                                             : name.local == "id" || name.local == "href";
            if (!read) continue;
            const std::string written = name.Written();
            r->attributeNames.insert(written);
            if (r->attributeNames.size() > kMaxAttributeNames) {
                return r->Stop("Too many distinct attribute names (more than 64)");
            }
            out += ' ';
            out += written;
            out += "=\"";
            Escape(&out, a[1], std::strlen(a[1]), true);
            out += '"';
        }
        out += '>';
        r->open.push_back(element.Written());
    }
    static void OnEnd(void* data, const XML_Char* /*name*/) {
        Reader* r = Of(data);
        if (r->Stopped()) return;
        r->Event();
        if (!r->declaredPerLevel.empty()) {
            r->inScope -= r->declaredPerLevel.back();
            r->declaredPerLevel.pop_back();
        }
        if (!r->open.empty()) {
            *r->plain += "</";
            *r->plain += r->open.back();
            *r->plain += '>';
            r->open.pop_back();
        }
        if (r->declaredPerLevel.empty()) {
            // The root has ended: nothing after it is looked at.
            r->done = true;
            XML_StopParser(r->parser, XML_FALSE);
        }
    }
    static void OnText(void* data, const XML_Char* text, int length) {
        Reader* r = Of(data);
        if (r->Stopped()) return;
        r->Event();
        if (!r->open.empty()) Escape(r->plain, text, static_cast<size_t>(length), false);
    }
    static void OnOther(void* data) { Of(data)->Event(); }
    static void OnComment(void* data, const XML_Char* /*text*/) { Of(data)->Event(); }
    static void OnInstruction(void* data, const XML_Char* /*target*/, const XML_Char* /*text*/) {
        Of(data)->Event();
    }
    static void OnXmlDeclaration(void* data, const XML_Char*, const XML_Char*, int) {
        Of(data)->Event();
    }
    static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        Of(data)->Stop("Document type declarations are not accepted");
    }
};

MarkupCounter::MarkupCounter() : reader_(std::make_unique<Reader>()) {
    // The encoding is UTF-8 whatever the document declares: the runtime reads its bytes so.
    // Names come with their namespace and prefix, so that the attributes the runtime reads are
    // told by their namespace, and a prefix that no declaration binds is malformed.
    reader_->parser = XML_ParserCreateNS("UTF-8", kSeparator);
    XML_Parser parser = reader_->parser;
    if (parser == nullptr) {
        reader_->exceeded = "Server busy: out of memory";
        return;
    }
    XML_SetReturnNSTriplet(parser, XML_TRUE);
    XML_SetUserData(parser, reader_.get());
    XML_SetElementHandler(parser, Reader::OnStart, Reader::OnEnd);
    XML_SetStartNamespaceDeclHandler(parser, Reader::OnDeclaration);
    XML_SetCharacterDataHandler(parser, Reader::OnText);
    XML_SetCommentHandler(parser, Reader::OnComment);
    XML_SetProcessingInstructionHandler(parser, Reader::OnInstruction);
    XML_SetCdataSectionHandler(parser, Reader::OnOther, Reader::OnOther);
    XML_SetXmlDeclHandler(parser, Reader::OnXmlDeclaration);
    XML_SetStartDoctypeDeclHandler(parser, Reader::OnDoctype);
}

MarkupCounter::~MarkupCounter() {
    if (reader_ != nullptr && reader_->parser != nullptr) XML_ParserFree(reader_->parser);
}

MarkupCounter::MarkupCounter(MarkupCounter&&) noexcept = default;

MarkupCounter& MarkupCounter::operator=(MarkupCounter&& other) noexcept {
    if (this != &other) {
        if (reader_ != nullptr && reader_->parser != nullptr) XML_ParserFree(reader_->parser);
        reader_ = std::move(other.reader_);
    }
    return *this;
}

const char* MarkupCounter::Exceeded() const {
    return reader_ != nullptr ? reader_->exceeded : nullptr;
}

bool MarkupCounter::Done() const {
    return reader_ == nullptr || reader_->done || reader_->exceeded != nullptr;
}

MarkupCounter::Counts MarkupCounter::Read() const {
    return reader_ != nullptr ? reader_->counts : Counts{};
}

bool MarkupCounter::Feed(const char* bytes, size_t length, std::string* plain) {
    Reader* r = reader_.get();
    if (r == nullptr || r->exceeded != nullptr) return false;
    r->discarded.clear();
    r->plain = plain != nullptr ? plain : &r->discarded;
    const size_t before = r->plain->size();
    while (length > 0 && !r->done && r->exceeded == nullptr) {
        const int piece = static_cast<int>(std::min<size_t>(length, 1 << 20));
        const XML_Status status = XML_Parse(r->parser, bytes, piece, XML_FALSE);
        r->fed += static_cast<uint64_t>(piece);
        if (status == XML_STATUS_ERROR && r->exceeded == nullptr && !r->done)
            r->exceeded = "Well-formedness violation";
        bytes += piece;
        length -= static_cast<size_t>(piece);
        if (r->exceeded == nullptr && !r->done && r->fed - r->eventEnd > kMaxTokenBytes)
            r->exceeded = "Markup token too long (more than 8192 bytes)";
    }
    // Nothing of a read that failed is handed on.
    if (r->exceeded != nullptr) r->plain->resize(before);
    r->plain = nullptr;
    return r->exceeded == nullptr;
}

size_t ChunkedBodyEnd::Feed(const char* bytes, size_t length, std::string* data) {
    size_t i = 0;
    while (i < length && state_ != State::Ended) {
        const char c = bytes[i];
        switch (state_) {
            case State::Size:
                if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
                    // Leading zeros or more than 7 digits: the runtime would read another size.
                    if (digits_ == 1 && remaining_ == 0) return SIZE_MAX;
                    if (++digits_ > 7) return SIZE_MAX;
                    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                    remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
                } else if (digits_ == 0) {
                    return SIZE_MAX;
                } else if (c == ';' || c == ' ' || c == '\t') {
                    state_ = State::SizeExtension;
                } else if (c == '\r') {
                    state_ = State::SizeLf;
                } else if (c == '\n') {
                    state_ = remaining_ == 0 ? State::Trailer : State::Data;
                    lineEmpty_ = true;
                } else {
                    return SIZE_MAX;
                }
                ++i;
                break;
            case State::SizeExtension:
                if (c == '\n') state_ = remaining_ == 0 ? State::Trailer : State::Data;
                lineEmpty_ = true;
                ++i;
                break;
            case State::SizeLf:
                if (c != '\n') return SIZE_MAX;
                state_ = remaining_ == 0 ? State::Trailer : State::Data;
                lineEmpty_ = true;
                ++i;
                break;
            case State::Data: {
                const uint64_t take = std::min<uint64_t>(remaining_, length - i);
                data->append(bytes + i, static_cast<size_t>(take));
                remaining_ -= take;
                i += static_cast<size_t>(take);
                if (remaining_ == 0) state_ = State::DataCr;
                break;
            }
            case State::DataCr:
                if (c == '\n') {
                    state_ = State::Size;
                    digits_ = 0;
                } else if (c == '\r') {
                    state_ = State::DataLf;
                } else {
                    return SIZE_MAX;
                }
                ++i;
                break;
            case State::DataLf:
                if (c != '\n') return SIZE_MAX;
                state_ = State::Size;
                digits_ = 0;
                ++i;
                break;
            case State::Trailer:
                // Trailer lines until an empty one.
                if (c == '\r') {
                    state_ = State::TrailerLf;
                } else if (c == '\n') {
                    if (lineEmpty_) state_ = State::Ended;
                    lineEmpty_ = true;
                } else {
                    lineEmpty_ = false;
                }
                ++i;
                break;
            case State::TrailerLf:
                if (c != '\n') return SIZE_MAX;
                if (lineEmpty_) {
                    state_ = State::Ended;
                } else {
                    state_ = State::Trailer;
                    lineEmpty_ = true;
                }
                ++i;
                break;
            case State::Ended:
                break;
        }
    }
    return i;
}

bool StartsDimeMessage(uint8_t first, uint8_t second) {
    return (first & 0xFC) == 0x0C && (second & 0xF0) == 0x20;
}

namespace {

uint64_t Padded(uint64_t length) {
    return (length + 3) & ~uint64_t{3};
}

// Copies the bytes at `bytes[*i]` on into `header` (`*have` of its 12 bytes already there),
// advancing `*i`; true once the header is whole (then `*have` starts again at 0).
bool GatherDimeHeader(const char* bytes, size_t length, size_t* i, uint8_t (&header)[12],
                      size_t* have) {
    const size_t take = std::min(length - *i, sizeof(header) - *have);
    std::memcpy(header + *have, bytes + *i, take);
    *have += take;
    *i += take;
    if (*have < sizeof(header)) return false;
    *have = 0;
    return true;
}

// The fields of a DIME record's 12-byte header: flags and version, type format, the lengths of
// options, id and type, and of the data (big-endian).
struct DimeRecordHeader {
    explicit DimeRecordHeader(const uint8_t (&header)[12])
        : version(header[0] >> 3),
          begins((header[0] & 0x04) != 0),
          last((header[0] & 0x02) != 0),
          chunked((header[0] & 0x01) != 0),
          format(static_cast<uint8_t>(header[1] >> 4)),
          options(Field16(header, 2)),
          id(Field16(header, 4)),
          type(Field16(header, 6)),
          dataLength(static_cast<uint64_t>(header[8]) << 24 |
                     static_cast<uint64_t>(header[9]) << 16 |
                     static_cast<uint64_t>(header[10]) << 8 | header[11]) {}

    // Neither type, id nor options: the form of a record that continues another.
    bool Bare() const { return format == 0 && options == 0 && id == 0 && type == 0; }

    int version;
    bool begins;  // "message begin"
    bool last;    // "message end"
    bool chunked;
    uint8_t format;
    uint64_t options;
    uint64_t id;
    uint64_t type;
    uint64_t dataLength;

  private:
    static uint64_t Field16(const uint8_t (&header)[12], int at) {
        return static_cast<uint64_t>(header[at]) << 8 | header[at + 1];
    }
};

}  // namespace

void PutDimeRecordHeader(std::string* out, bool first, bool last, bool chunked, int typeFormat,
                         const std::string& id, const std::string& type, uint32_t dataLength) {
    *out += static_cast<char>(0x08 | (first ? 0x04 : 0) | (last ? 0x02 : 0) | (chunked ? 0x01 : 0));
    *out += static_cast<char>(typeFormat << 4);
    auto put16 = [out](size_t value) {
        *out += static_cast<char>((value >> 8) & 0xFF);
        *out += static_cast<char>(value & 0xFF);
    };
    put16(0);
    put16(id.size());
    put16(type.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        *out += static_cast<char>((dataLength >> shift) & 0xFF);
    for (const std::string* part : {&id, &type}) {
        *out += *part;
        out->append(static_cast<size_t>(Padded(part->size()) - part->size()), '\0');
    }
}

size_t DimeEnvelope::Feed(const char* bytes, size_t length, std::string* data) {
    size_t i = 0;
    while (i < length && state_ != State::Ended) {
        switch (state_) {
            case State::Header: {
                if (!GatherDimeHeader(bytes, length, &i, header_, &headerBytes_)) break;
                // Version 1; the first record begins the message, the others do not; a record
                // that continues another keeps its type ("unchanged", no type).
                const DimeRecordHeader record(header_);
                if (record.version != 1 || record.begins != first_) return SIZE_MAX;
                remaining_ = record.dataLength;
                // A record that continues the envelope has no type, id or options.
                if (!first_ && !record.Bare()) return SIZE_MAX;
                chunked_ = record.chunked;
                last_ = record.last;
                // The message's last record cannot continue.
                if (chunked_ && last_) return SIZE_MAX;
                padding_ = Padded(remaining_) - remaining_;
                skip_ = Padded(record.options) + Padded(record.id) + Padded(record.type);
                first_ = false;
                state_ = skip_ > 0 ? State::Skip : State::Data;
                break;
            }
            case State::Skip: {
                const uint64_t take = std::min<uint64_t>(skip_, length - i);
                skip_ -= take;
                i += static_cast<size_t>(take);
                if (skip_ == 0) state_ = State::Data;
                break;
            }
            case State::Data: {
                const uint64_t take = std::min<uint64_t>(remaining_, length - i);
                data->append(bytes + i, static_cast<size_t>(take));
                remaining_ -= take;
                i += static_cast<size_t>(take);
                if (remaining_ == 0) state_ = State::Padding;
                break;
            }
            case State::Padding: {
                const uint64_t take = std::min<uint64_t>(padding_, length - i);
                padding_ -= take;
                i += static_cast<size_t>(take);
                if (padding_ == 0) state_ = chunked_ ? State::Header : State::Ended;
                break;
            }
            case State::Ended:
                break;
        }
    }
    // A record of no data ends at its header: the envelope's last one ends there.
    if (state_ == State::Data && remaining_ == 0) state_ = State::Padding;
    if (state_ == State::Padding && padding_ == 0) state_ = chunked_ ? State::Header : State::Ended;
    return i;
}

size_t DimeAttachments::Feed(const char* bytes, size_t length, std::string* out) {
    size_t i = 0;
    auto settle = [this, out] {
        // Empty parts end at once.
        if (state_ == State::Options && skip_ == 0) {
            state_ = State::Id;
            skip_ = Padded(idLength_);
        }
        if (state_ == State::Id && skip_ == 0) {
            state_ = State::Type;
            skip_ = Padded(typeLength_);
        }
        if (state_ == State::Type && skip_ == 0) {
            // The record written anew: its header (no options), id and type.
            const bool chunked = (header_[0] & 0x01) != 0;
            const bool last = (header_[0] & 0x02) != 0;
            PutDimeRecordHeader(out, false, last, chunked, header_[1] >> 4, id_, type_,
                                static_cast<uint32_t>(remaining_));
            state_ = State::Data;
        }
        if (state_ == State::Data && remaining_ == 0) state_ = State::Padding;
        if (state_ == State::Padding && padding_ == 0) {
            const bool last = (header_[0] & 0x02) != 0;
            out->append(static_cast<size_t>(Padded(written_) - written_), '\0');
            state_ = last ? State::Ended : State::Header;
        }
    };
    while (i < length && state_ != State::Ended) {
        switch (state_) {
            case State::Header: {
                if (!GatherDimeHeader(bytes, length, &i, header_, &headerBytes_)) break;
                const DimeRecordHeader record(header_);
                idLength_ = record.id;
                typeLength_ = record.type;
                remaining_ = record.dataLength;
                // Version 1, not the message's beginning; a continuing record has no type, id or
                // options; the last record does not continue; type formats 0 to 4.
                if (record.version != 1 || record.begins || (record.chunked && record.last) ||
                    record.format > 4)
                    return SIZE_MAX;
                if (continues_ && !record.Bare()) return SIZE_MAX;
                continues_ = record.chunked;
                id_.clear();
                type_.clear();
                written_ = remaining_;
                padding_ = Padded(remaining_) - remaining_;
                skip_ = Padded(record.options);
                state_ = State::Options;
                break;
            }
            case State::Options: {
                const uint64_t take = std::min<uint64_t>(skip_, length - i);
                skip_ -= take;
                i += static_cast<size_t>(take);
                break;
            }
            case State::Id:
            case State::Type: {
                std::string& part = state_ == State::Id ? id_ : type_;
                const uint64_t partLength = state_ == State::Id ? idLength_ : typeLength_;
                const uint64_t take = std::min<uint64_t>(skip_, length - i);
                const uint64_t used = Padded(partLength) - skip_;
                if (used < partLength) {
                    part.append(bytes + i, static_cast<size_t>(std::min(take, partLength - used)));
                }
                skip_ -= take;
                i += static_cast<size_t>(take);
                break;
            }
            case State::Data: {
                const uint64_t take = std::min<uint64_t>(remaining_, length - i);
                out->append(bytes + i, static_cast<size_t>(take));
                remaining_ -= take;
                i += static_cast<size_t>(take);
                break;
            }
            case State::Padding: {
                const uint64_t take = std::min<uint64_t>(padding_, length - i);
                padding_ -= take;
                i += static_cast<size_t>(take);
                break;
            }
            case State::Ended:
                break;
        }
        settle();
    }
    return i;
}
