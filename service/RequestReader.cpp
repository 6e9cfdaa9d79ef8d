#include "service/RequestReader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

Framing BodyFraming(const std::string& headers) {
    Framing framing;
    bool chunked = false;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(start, end - start);
        // A line that continues the one before: the runtime joins them, this reader does not.
        if (start > 0 && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            framing.folded = true;
        start = end + 2;
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos)
            chunked = true;
        if (line.rfind("connection:", 0) == 0) {
            framing.close = framing.close || line.find("close") != std::string::npos;
            framing.keepAlive = framing.keepAlive || line.find("keep-alive") != std::string::npos;
        }
        if (line.rfind("expect:", 0) == 0 && line.find("100-continue") != std::string::npos)
            framing.expectContinue = true;
        if (line.rfind("content-type:", 0) == 0) {
            framing.attachments = line.find("application/dime") != std::string::npos;
            framing.mime = line.find("multipart/") != std::string::npos;
        }
        if (line.rfind("content-length:", 0) != 0) continue;
        size_t at = line.find_first_not_of(" \t", 15);
        const size_t last = line.find_last_not_of(" \t");
        uint64_t length = 0;
        bool valid = at != std::string::npos && at <= last && last - at < 18;
        for (; valid && at <= last; ++at) {
            valid = line[at] >= '0' && line[at] <= '9';
            length = length * 10 + static_cast<uint64_t>(line[at] - '0');
        }
        if (!valid || (framing.kind == Framing::Length && framing.length != length))
            framing.kind = Framing::Malformed;
        if (framing.kind == Framing::Malformed) continue;
        framing.kind = Framing::Length;
        framing.length = length;
    }
    if (chunked && framing.kind != Framing::Malformed) framing.kind = Framing::Chunked;
    return framing;
}

RequestReader::RequestReader(uint64_t maxBodyBytes, uint64_t attachmentAllowance)
    : maxBodyBytes_(maxBodyBytes), attachmentAllowance_(attachmentAllowance) {}

namespace {

// A DIME record of the envelope handed on holds at least this much of its plain form (the last
// record excepted).
constexpr size_t kEnvelopeRecordBytes = 16 * 1024;

// The method and HTTP version of a request line: "METHOD target HTTP/1.x". False when it has
// another form.
bool ReadRequestLine(const std::string& headers, std::string* method, std::string* version) {
    const size_t end = headers.find("\r\n");
    const std::string line = headers.substr(0, end);
    size_t at = 0;
    while (at < line.size() && at < 16 && line[at] >= 'A' && line[at] <= 'Z') ++at;
    if (at == 0 || at >= line.size() || line[at] != ' ') return false;
    *method = line.substr(0, at);
    const size_t target = at + 1;
    const size_t space = line.find(' ', target);
    if (space == std::string::npos || space == target) return false;
    const std::string rest = line.substr(space + 1);
    if (rest != "HTTP/1.0" && rest != "HTTP/1.1") return false;
    if (line.find_first_of("\t\x7f", target) != std::string::npos) return false;
    for (size_t i = target; i < space; ++i) {
        if (static_cast<unsigned char>(line[i]) < 0x21) return false;
    }
    *version = rest.substr(5);
    return true;
}

}  // namespace

RequestReader::Step RequestReader::Take(const char* bytes, size_t length, std::string* toRuntime) {
    std::string discarded;
    out_ = toRuntime != nullptr ? toRuntime : &discarded;
    Step step;
    if (!headersRead_) {
        step = TakeHeaders(bytes, length);
        if (!headersRead_ || step.refusal != nullptr || step.oversized) {
            received_ += step.taken;
            out_ = nullptr;
            return step;
        }
    }
    // The body's part of these bytes, up to its end when its length is known.
    const size_t bodyStart = step.taken;
    size_t body = length - bodyStart;
    if (end_ != UINT64_MAX) {
        body = static_cast<size_t>(
            std::min<uint64_t>(body, end_ - std::min(end_, received_ + bodyStart)));
    }
    const size_t taken = TakeBody(bytes + bodyStart, body, &step.refusal);
    if (taken == SIZE_MAX) step.refusal = "Malformed chunked body";
    if (step.refusal == nullptr) {
        step.taken = bodyStart + taken;
        step.surplus = length - step.taken;
        received_ += step.taken;
        if (framing_.kind == Framing::Chunked && chunks_.Ended()) end_ = received_;
        if (received_ >= end_ && !bodyEnded_) step.refusal = EndBody();
    }
    if (step.refusal != nullptr) {
        step.taken = 0;
        step.surplus = 0;
        chunk_.clear();
    }
    FlushChunk();
    out_ = nullptr;
    return step;
}

const char* RequestReader::Finish(std::string* toRuntime) {
    if (!headersRead_ || bodyEnded_) return nullptr;
    std::string discarded;
    out_ = toRuntime != nullptr ? toRuntime : &discarded;
    const char* refusal = EndBody();
    chunk_.clear();
    out_ = nullptr;
    return refusal;
}

RequestReader::Step RequestReader::TakeHeaders(const char* bytes, size_t length) {
    Step step;
    size_t i = 0;
    for (; i < length; ++i) {
        const char c = bytes[i];
        if (headers_.size() >= kMaxHeaderBytes) {
            headersRead_ = true;
            step.refusal = "Request headers too large";
            step.taken = 0;
            return step;
        }
        // Lines end with CRLF: a lone CR or LF would end a line for one reader only.
        const bool afterCr = !headers_.empty() && headers_.back() == '\r';
        if ((c == '\n') != afterCr) {
            headersRead_ = true;
            step.refusal = "Malformed request headers";
            step.taken = 0;
            return step;
        }
        headers_ += c;
        if (c == '\n' && headers_.size() >= 4 &&
            headers_.compare(headers_.size() - 4, 4, "\r\n\r\n") == 0) {
            ++i;
            break;
        }
    }
    step.taken = i;
    if (headers_.size() < 4 || headers_.compare(headers_.size() - 4, 4, "\r\n\r\n") != 0)
        return step;  // the headers go on
    headersRead_ = true;
    framing_ = BodyFraming(headers_.substr(0, headers_.size() - 2));
    const bool requestLine = ReadRequestLine(headers_, &method_, &version_);
    headers_.clear();
    headers_.shrink_to_fit();
    if (!requestLine) {
        step.refusal = "Malformed request line";
        step.taken = 0;
        return step;
    }
    if (framing_.folded) {
        step.refusal = "Malformed request headers";
    } else if (framing_.mime) {
        step.refusal = "MIME messages are not accepted: attachments travel in DIME";
    } else if (framing_.kind == Framing::Malformed) {
        step.refusal = "Malformed Content-Length";
    } else if (framing_.kind == Framing::Length) {
        const uint64_t cap = maxBodyBytes_ + (framing_.attachments ? attachmentAllowance_ : 0);
        if (framing_.length > cap) {
            // Refused before its body is read: no "100 Continue" asks for it.
            step.oversized = true;
        }
        end_ = received_ + i + framing_.length;
    }
    if (step.refusal != nullptr || step.oversized) {
        // The runtime reads the headers made for it, then the end: the refusal answers.
        end_ = received_ + i;
        bodyEnded_ = true;
        PutHeaders();
    }
    return step;
}

size_t RequestReader::TakeBody(const char* bytes, size_t length, const char** refusal) {
    if (framing_.kind != Framing::Chunked) {
        *refusal = Look(bytes, length);
        return length;
    }
    dechunked_.clear();
    const size_t taken = chunks_.Feed(bytes, length, &dechunked_);
    if (taken == SIZE_MAX) return SIZE_MAX;
    *refusal = Look(dechunked_.data(), dechunked_.size());
    return taken;
}

void RequestReader::PutHeaders() {
    *out_ += method_ + " / HTTP/" + version_ + "\r\n";
    *out_ +=
        dime_ ? "Content-Type: application/dime\r\n" : "Content-Type: text/xml; charset=utf-8\r\n";
    *out_ += "Transfer-Encoding: chunked\r\n";
    if (framing_.close) {
        *out_ += "Connection: close\r\n";
    } else if (framing_.keepAlive) {
        *out_ += "Connection: keep-alive\r\n";
    }
    *out_ += "\r\n";
}

void RequestReader::PutChunk(const std::string& data) {
    chunk_ += data;
}

void RequestReader::FlushChunk() {
    if (chunk_.empty()) return;
    char size[24];
    std::snprintf(size, sizeof(size), "%zx\r\n", chunk_.size());
    *out_ += size;
    *out_ += chunk_;
    *out_ += "\r\n";
    chunk_.clear();
}

void RequestReader::PutEnvelopeRecord(bool last) {
    // A record that does not end the envelope keeps the last byte back, so that the last record
    // is never empty.
    const size_t length = last ? plain_.size() : plain_.size() - 1;
    std::string record;
    PutDimeRecordHeader(&record, firstEnvelopeRecord_, last && dimeEnvelope_.Last(), !last,
                        firstEnvelopeRecord_ ? 2 : 0, "",
                        firstEnvelopeRecord_ ? kDimeEnvelopeType : "",
                        static_cast<uint32_t>(length));
    record.append(plain_, 0, length);
    record.append((4 - length % 4) % 4, '\0');
    plain_.erase(0, length);
    firstEnvelopeRecord_ = false;
    PutChunk(record);
}

const char* RequestReader::Look(const char* bytes, size_t length) {
    if (length == 0) return nullptr;
    if (!kindKnown_) {
        // A DIME message is told by its first two bytes.
        const size_t take = std::min<size_t>(2 - start_.size(), length);
        start_.append(bytes, take);
        if (start_.size() < 2) return nullptr;
        kindKnown_ = true;
        dime_ = StartsDimeMessage(static_cast<uint8_t>(start_[0]), static_cast<uint8_t>(start_[1]));
        PutHeaders();
        std::string first;
        first.swap(start_);
        const char* refusal = Look(first.data(), first.size());
        if (refusal != nullptr) return refusal;
        return Look(bytes + take, length - take);
    }
    if (!dime_) {
        if (markup_.Done()) return markup_.Exceeded();  // after the root: nothing is read
        std::string plain;
        markup_.Feed(bytes, length, &plain);
        if (markup_.Exceeded() != nullptr) return markup_.Exceeded();
        PutChunk(plain);
        return nullptr;
    }
    size_t used = 0;
    if (!dimeEnvelope_.Ended()) {
        envelope_.clear();
        used = dimeEnvelope_.Feed(bytes, length, &envelope_);
        if (used == SIZE_MAX) return "Malformed DIME message";
        if (!markup_.Done()) markup_.Feed(envelope_.data(), envelope_.size(), &plain_);
        if (markup_.Exceeded() != nullptr) return markup_.Exceeded();
        if (dimeEnvelope_.Ended()) {
            // The envelope's records end with its XML, or it is malformed: nothing after them
            // is read as XML.
            if (!markup_.Done()) return "Well-formedness violation";
            PutEnvelopeRecord(true);
        } else if (plain_.size() >= kEnvelopeRecordBytes) {
            PutEnvelopeRecord(false);
        }
    }
    if (used < length && dimeEnvelope_.Ended() && !dimeEnvelope_.Last()) {
        std::string records;
        if (dimeAttachments_.Feed(bytes + used, length - used, &records) == SIZE_MAX)
            return "Malformed DIME message";
        PutChunk(records);
    }
    return nullptr;
}

const char* RequestReader::EndBody() {
    bodyEnded_ = true;
    if (!kindKnown_) {
        // A body of fewer than two bytes.
        kindKnown_ = true;
        PutHeaders();
        std::string plain;
        markup_.Feed(start_.data(), start_.size(), &plain);
        PutChunk(plain);
    }
    if (markup_.Exceeded() != nullptr) return markup_.Exceeded();
    if (!markup_.Done()) return "Well-formedness violation";
    if (dime_ && !(dimeEnvelope_.Ended() && (dimeEnvelope_.Last() || dimeAttachments_.Ended())))
        return "Malformed DIME message";
    FlushChunk();
    *out_ += "0\r\n\r\n";
    return nullptr;
}
