#include "service/RequestScan.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// The fault texts name the bounds.
static_assert(kMaxReferences == 1024 && kMaxAttributesPerElement == 128 &&
                  kMaxNamespacesInScope == 64 && kMaxTokenBytes == 8 * 1024,
              "the fault texts below name each bound: change them with it");

struct MarkupCounter::Reader {
    XML_Parser parser = nullptr;
    const char* exceeded = nullptr;
    bool done = false;
    Counts counts;
    uint32_t inScope = 0;
    std::vector<uint32_t> declaredPerLevel;  // the declarations of each open element
    // Bytes given to the parser, and where its last event ended: what lies between is one token
    // still being read.
    uint64_t fed = 0;
    uint64_t eventEnd = 0;

    void Stop(const char* text) {
        if (exceeded == nullptr && !done) exceeded = text;
        XML_StopParser(parser, XML_FALSE);
    }
    void Event() {
        const XML_Index at = XML_GetCurrentByteIndex(parser);
        if (at >= 0) {
            eventEnd = std::max<uint64_t>(
                eventEnd, static_cast<uint64_t>(at) +
                              static_cast<uint64_t>(std::max(0, XML_GetCurrentByteCount(parser))));
        }
    }
    static Reader* Of(void* data) { return static_cast<Reader*>(data); }

    static void OnStart(void* data, const XML_Char* /*name*/, const XML_Char** attributes) {
        Reader* r = Of(data);
        r->Event();
        uint32_t count = 0;
        uint32_t declared = 0;
        bool multiReference = false;
        for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
            ++count;
            const char* name = a[0];
            if (std::strcmp(name, "xmlns") == 0 || std::strncmp(name, "xmlns:", 6) == 0) {
                ++declared;
                continue;
            }
            const char* colon = std::strrchr(name, ':');
            const char* local = colon != nullptr ? colon + 1 : name;
            const bool href = std::strcmp(local, "href") == 0;
            const bool ref = std::strcmp(local, "ref") == 0;
            if (std::strcmp(local, "id") == 0 || href || ref) ++r->counts.references;
            // The runtime reads values as a tree: a reference to another value of the message
            // would be read as an empty value, so it is refused.
            if ((href && a[1][0] == '#') || ref) multiReference = true;
        }
        r->inScope += declared;
        r->declaredPerLevel.push_back(declared);
        r->counts.mostAttributes = std::max(r->counts.mostAttributes, count);
        r->counts.mostInScope = std::max(r->counts.mostInScope, r->inScope);
        if (count > kMaxAttributesPerElement) {
            r->Stop("Too many attributes on one element (more than 128)");
        } else if (r->inScope > kMaxNamespacesInScope) {
            r->Stop("Too many namespace declarations in scope (more than 64)");
        } else if (multiReference) {
            r->Stop("Multi-reference values are not accepted (an href to an id of the message)");
        } else if (r->counts.references > kMaxReferences) {
            r->Stop("Too many references in one request (more than 1024 id and href attributes)");
        }
    }
    static void OnEnd(void* data, const XML_Char* /*name*/) {
        Reader* r = Of(data);
        r->Event();
        if (!r->declaredPerLevel.empty()) {
            r->inScope -= r->declaredPerLevel.back();
            r->declaredPerLevel.pop_back();
        }
        if (r->declaredPerLevel.empty()) {
            // The root has ended: nothing after it is looked at.
            r->done = true;
            XML_StopParser(r->parser, XML_FALSE);
        }
    }
    static void OnText(void* data, const XML_Char* /*text*/, int /*length*/) { Of(data)->Event(); }
    static void OnOther(void* data) { Of(data)->Event(); }
    static void OnComment(void* data, const XML_Char* /*text*/) { Of(data)->Event(); }
    static void OnInstruction(void* data, const XML_Char* /*target*/, const XML_Char* /*text*/) {
        Of(data)->Event();
    }
    static void OnDeclaration(void* data, const XML_Char*, const XML_Char*, int) {
        Of(data)->Event();
    }
    static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        Of(data)->Stop("Document type declarations are not accepted");
    }
};

MarkupCounter::MarkupCounter() : reader_(std::make_unique<Reader>()) {
    // The encoding is UTF-8 whatever the document declares: the runtime reads its bytes so.
    reader_->parser = XML_ParserCreate("UTF-8");
    XML_Parser parser = reader_->parser;
    if (parser == nullptr) {
        reader_->exceeded = "Server busy: out of memory";
        return;
    }
    XML_SetUserData(parser, reader_.get());
    XML_SetElementHandler(parser, Reader::OnStart, Reader::OnEnd);
    XML_SetCharacterDataHandler(parser, Reader::OnText);
    XML_SetCommentHandler(parser, Reader::OnComment);
    XML_SetProcessingInstructionHandler(parser, Reader::OnInstruction);
    XML_SetCdataSectionHandler(parser, Reader::OnOther, Reader::OnOther);
    XML_SetXmlDeclHandler(parser, Reader::OnDeclaration);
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

bool MarkupCounter::Feed(const char* bytes, size_t length) {
    Reader* r = reader_.get();
    if (r == nullptr || r->exceeded != nullptr) return false;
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

}  // namespace

bool DimeEnvelope::Feed(const char* bytes, size_t length, std::string* data) {
    size_t i = 0;
    while (i < length && state_ != State::Ended) {
        switch (state_) {
            case State::Header: {
                const size_t take = std::min(length - i, sizeof(header_) - headerBytes_);
                std::memcpy(header_ + headerBytes_, bytes + i, take);
                headerBytes_ += take;
                i += take;
                if (headerBytes_ < sizeof(header_)) break;
                headerBytes_ = 0;
                // Version 1; the first record begins the message, the others do not; a record
                // that continues another keeps its type ("unchanged", no type).
                const uint8_t flags = header_[0];
                if ((flags >> 3) != 1 || ((flags & 0x04) != 0) != first_) return false;
                const uint8_t format = static_cast<uint8_t>(header_[1] >> 4);
                auto field16 = [this](int at) {
                    return static_cast<uint64_t>(header_[at]) << 8 | header_[at + 1];
                };
                const uint64_t options = field16(2);
                const uint64_t id = field16(4);
                const uint64_t type = field16(6);
                remaining_ = static_cast<uint64_t>(header_[8]) << 24 |
                             static_cast<uint64_t>(header_[9]) << 16 |
                             static_cast<uint64_t>(header_[10]) << 8 | header_[11];
                // A record that continues the envelope has no type, id or options: no field
                // that one reader could take for data and the other not.
                if (!first_ && (format != 0 || options != 0 || id != 0 || type != 0)) return false;
                chunked_ = (flags & 0x01) != 0;
                // The message's last record cannot continue.
                if (chunked_ && (flags & 0x02) != 0) return false;
                padding_ = Padded(remaining_) - remaining_;
                skip_ = Padded(options) + Padded(id) + Padded(type);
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
    if (state_ == State::Data && remaining_ == 0) state_ = chunked_ ? State::Header : State::Ended;
    if (state_ == State::Padding && padding_ == 0) state_ = chunked_ ? State::Header : State::Ended;
    return true;
}
