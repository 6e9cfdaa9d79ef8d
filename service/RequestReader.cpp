#include "service/RequestReader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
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

RequestReader::Step RequestReader::Take(const char* bytes, size_t length) {
    Step step;
    if (!headersRead_) {
        step = TakeHeaders(bytes, length);
        if (!headersRead_ || step.refusal != nullptr || step.oversized) {
            received_ += step.taken;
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
    if (taken == SIZE_MAX) {
        step.refusal = "Malformed chunked body";
        step.taken = 0;
        return step;
    }
    if (step.refusal != nullptr) {
        step.taken = 0;
        return step;
    }
    step.taken = bodyStart + taken;
    step.surplus = length - step.taken;
    received_ += step.taken;
    if (framing_.kind == Framing::Chunked && chunks_.Ended()) end_ = received_;
    return step;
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
        // Lines end with CRLF: a lone CR or LF would end a line for the runtime only.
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
    headers_.clear();
    headers_.shrink_to_fit();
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
    if (step.refusal != nullptr || step.oversized) end_ = received_ + i;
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

const char* RequestReader::Look(const char* bytes, size_t length) {
    if (length == 0 || markup_.Done()) return markup_.Exceeded();
    if (!kindKnown_) {
        // The runtime tells a DIME message by its first two bytes.
        const size_t take = std::min<size_t>(2 - start_.size(), length);
        start_.append(bytes, take);
        if (start_.size() < 2) return nullptr;
        kindKnown_ = true;
        dime_ = StartsDimeMessage(static_cast<uint8_t>(start_[0]), static_cast<uint8_t>(start_[1]));
        std::string first;
        first.swap(start_);
        const char* refusal = Look(first.data(), first.size());
        if (refusal != nullptr) return refusal;
        return Look(bytes + take, length - take);
    }
    if (!dime_) {
        markup_.Feed(bytes, length);
        return markup_.Exceeded();
    }
    if (dimeEnvelope_.Ended()) return nullptr;
    envelope_.clear();
    if (!dimeEnvelope_.Feed(bytes, length, &envelope_)) return "Malformed DIME message";
    markup_.Feed(envelope_.data(), envelope_.size());
    return markup_.Exceeded();
}
