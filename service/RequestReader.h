// Reads one HTTP request as its bytes arrive, before the runtime parses them: its headers until
// their empty line, its framing from them (a Content-Length, chunks, a DIME message), then its
// body, whose envelope is counted against the service's bounds (RequestScan.h). It tells how many
// of the bytes received belong to the request (the rest is the next request's) and why a request
// must be refused. It does no input or output: the listener receives, it reads.
//
// Only headers that the runtime reads the same way are accepted: lines end with CRLF, none is
// folded (begins with a blank), a Content-Length is decimal digits only (below 10^18; several
// must agree), and a MIME message ("multipart/..." content) is refused (the service's attachments
// travel in DIME). After the runtime has read the headers, the listener compares its framing with
// this one (SameFraming).
//
// Thread safety: one RequestReader belongs to one connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/RequestScan.h"

// Bytes of a request's HTTP headers accepted.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// The framing of a body, from complete HTTP headers.
struct Framing {
    enum Kind { Unknown, Length, Chunked, Malformed } kind = Unknown;
    uint64_t length = 0;
    bool attachments = false;  // a DIME message: attachments may follow the envelope
    bool mime = false;         // a MIME message
    bool folded = false;       // a header line begins with a blank
};

// Reads the framing of complete HTTP headers (each line ended by CRLF, the empty line left out).
Framing BodyFraming(const std::string& headers);

class RequestReader {
  public:
    // `maxBodyBytes`: the largest body declared by a Content-Length that is read;
    // `attachmentAllowance`: what a DIME message may declare beyond it.
    RequestReader(uint64_t maxBodyBytes, uint64_t attachmentAllowance);

    // What to do with bytes received.
    struct Step {
        size_t taken = 0;    // bytes of the request, handed to the runtime
        size_t surplus = 0;  // bytes behind them: the start of the next request
        // Why the request is refused (a bound's fault, malformed framing); null otherwise. Only
        // `taken` bytes are handed over: the headers when the refusal comes with them, nothing
        // once the body is being read.
        const char* refusal = nullptr;
        bool oversized = false;  // declared larger than maxBodyBytes (+ the allowance)
    };
    // Reads `length` more bytes of the request.
    Step Take(const char* bytes, size_t length);

    // Bytes of the request read so far, and where it ends (UINT64_MAX while unknown).
    uint64_t Received() const { return received_; }
    uint64_t End() const { return end_; }
    bool HeadersRead() const { return headersRead_; }
    // The framing read from the headers, to compare with the runtime's.
    bool Chunked() const { return framing_.kind == Framing::Chunked; }
    bool Dime() const { return dime_; }
    uint64_t ContentLength() const {
        return framing_.kind == Framing::Length ? framing_.length : 0;
    }
    const MarkupCounter& Markup() const { return markup_; }

  private:
    Step TakeHeaders(const char* bytes, size_t length);
    // Reads body bytes; returns how many belong to the request (SIZE_MAX: malformed chunks).
    size_t TakeBody(const char* bytes, size_t length, const char** refusal);
    // Gives bytes of the body (chunks removed) to the DIME reader or the markup counter.
    const char* Look(const char* bytes, size_t length);

    uint64_t maxBodyBytes_;
    uint64_t attachmentAllowance_;
    uint64_t received_ = 0;
    uint64_t end_ = UINT64_MAX;
    bool headersRead_ = false;
    std::string headers_;
    Framing framing_;
    ChunkedBodyEnd chunks_;
    std::string dechunked_;
    // The body's first bytes, until they tell whether it is a DIME message.
    std::string start_;
    bool kindKnown_ = false;
    bool dime_ = false;
    DimeEnvelope dimeEnvelope_;
    std::string envelope_;
    MarkupCounter markup_;
};
