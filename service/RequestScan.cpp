#include "service/RequestScan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// The fault texts name the bounds.
static_assert(kMaxReferences == 1024 && kMaxAttributesPerElement == 128 &&
                  kMaxNamespacesInScope == 64,
              "the fault texts below name each bound: change them with it");

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A character that may begin an element's name (any byte of a multi-byte UTF-8 character too).
bool IsNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
}

// The part of a qualified name after its prefix.
const char* LocalName(const std::string& name) {
    const size_t colon = name.rfind(':');
    return name.c_str() + (colon == std::string::npos ? 0 : colon + 1);
}

}  // namespace

bool MarkupCounter::Fail(const char* text) {
    exceeded_ = text;
    state_ = State::Done;
    return false;
}

void MarkupCounter::EndAttributeName() {
    if (exceeded_ != nullptr) return;
    if (++attributes_ > kMaxAttributesPerElement) {
        Fail("Too many attributes on one element (more than 128)");
        return;
    }
    if (name_ == "xmlns" || name_.rfind("xmlns:", 0) == 0) {
        ++declarations_;
        if (inScope_ + declarations_ > kMaxNamespacesInScope)
            Fail("Too many namespace declarations in scope (more than 64)");
        return;
    }
    const char* local = LocalName(name_);
    if (std::strcmp(local, "id") == 0 || std::strcmp(local, "href") == 0 ||
        std::strcmp(local, "ref") == 0) {
        if (++references_ > kMaxReferences)
            Fail("Too many references in one request (more than 1024 id and href attributes)");
    }
}

void MarkupCounter::EndStartTag(bool empty) {
    rootSeen_ = true;
    if (!empty) {
        declaredPerLevel_.push_back(declarations_);
        inScope_ += declarations_;
    } else if (declaredPerLevel_.empty()) {
        state_ = State::Done;  // an empty root: nothing more is markup
        return;
    }
    attributes_ = 0;
    declarations_ = 0;
    state_ = State::Text;
}

bool MarkupCounter::Feed(const char* bytes, size_t length) {
    for (size_t i = 0; i < length && state_ != State::Done; ++i) {
        const char c = bytes[i];
        switch (state_) {
            case State::Text:
                if (c == '<') state_ = State::Open;
                break;
            case State::Open:
                if (c == '!') {
                    state_ = State::Bang;
                } else if (c == '?') {
                    last_[0] = last_[1] = 0;
                    state_ = State::Instruction;
                } else if (c == '/') {
                    state_ = State::EndTag;
                } else if (IsNameStart(c)) {
                    attributes_ = 0;
                    declarations_ = 0;
                    slash_ = false;
                    state_ = State::TagName;
                } else {
                    // No markup (a byte of a DIME record's header before the envelope).
                    state_ = State::Text;
                }
                break;
            case State::Bang:
                last_[0] = last_[1] = 0;
                state_ = c == '-' ? State::Comment : c == '[' ? State::CData : State::Declaration;
                break;
            case State::Comment:
            case State::CData:
            case State::Instruction: {
                const char close = state_ == State::Comment ? '-'
                                   : state_ == State::CData ? ']'
                                                            : '?';
                const bool twice = state_ != State::Instruction;
                if (c == '>' && last_[1] == close && (!twice || last_[0] == close)) {
                    state_ = State::Text;
                } else {
                    last_[0] = last_[1];
                    last_[1] = c;
                }
                break;
            }
            case State::Declaration:
                if (c == '>') state_ = State::Text;
                break;
            case State::EndTag:
                if (c == '>') {
                    if (!declaredPerLevel_.empty()) {
                        inScope_ -= declaredPerLevel_.back();
                        declaredPerLevel_.pop_back();
                    }
                    state_ = rootSeen_ && declaredPerLevel_.empty() ? State::Done : State::Text;
                }
                break;
            case State::TagName:
            case State::InTag:
                if (c == '>') {
                    EndStartTag(slash_);
                } else if (c == '/') {
                    slash_ = true;
                } else if (IsBlank(c)) {
                    state_ = State::InTag;
                    slash_ = false;
                } else if (state_ == State::InTag) {
                    name_.assign(1, c);
                    slash_ = false;
                    state_ = State::AttributeName;
                }
                break;
            case State::AttributeName:
            case State::AfterName:
                if (c == '=') {
                    EndAttributeName();
                    if (state_ != State::Done) state_ = State::BeforeValue;
                } else if (IsBlank(c)) {
                    state_ = State::AfterName;
                } else if (c == '>' || c == '/') {
                    // A name without a value: an attribute for the counts all the same.
                    EndAttributeName();
                    if (state_ == State::Done) break;
                    slash_ = c == '/';
                    state_ = State::InTag;
                    if (c == '>') EndStartTag(false);
                } else if (state_ == State::AfterName) {
                    EndAttributeName();
                    if (state_ == State::Done) break;
                    name_.assign(1, c);
                    state_ = State::AttributeName;
                } else if (name_.size() < 32) {
                    name_ += c;
                }
                break;
            case State::BeforeValue:
                if (c == '"' || c == '\'') {
                    quote_ = c;
                    state_ = State::Value;
                } else if (c == '>') {
                    EndStartTag(false);
                } else if (!IsBlank(c)) {
                    state_ = State::BareValue;
                }
                break;
            case State::Value:
                if (c == quote_) state_ = State::InTag;
                break;
            case State::BareValue:
                if (IsBlank(c)) {
                    state_ = State::InTag;
                } else if (c == '>') {
                    EndStartTag(false);
                }
                break;
            case State::Done:
                break;
        }
    }
    return exceeded_ == nullptr;
}

size_t ChunkedBodyEnd::Feed(const char* bytes, size_t length, MarkupCounter* markup) {
    size_t i = 0;
    while (i < length && state_ != State::Ended) {
        const char c = bytes[i];
        switch (state_) {
            case State::Size:
                if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
                    // A size of more than 15 hexadecimal digits is no size a request may have.
                    if (++digits_ > 15) return SIZE_MAX;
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
                markup->Feed(bytes + i, static_cast<size_t>(take));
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
