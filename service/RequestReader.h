// Reads one HTTP request as its bytes arrive, and is the only reader of those bytes: its headers
// until their empty line, its framing from them (a Content-Length, chunks, a DIME message), then
// its body, whose envelope is read, counted against the service's bounds and re-written in its
// plain form (RequestScan.h). What it hands to the runtime is a message made anew: a request line
// and headers of its own (the method and HTTP version of the request, a Content-Type, chunked
// transfer, the request's "Connection" choice), then the plain form of the envelope in chunks, or
// in a DIME message whose records are written anew (the envelope's, then each attachment's). The
// runtime parses nothing that this reader did not read. It tells how many of the bytes received
// belong to the request (the rest is the next request's) and why a request must be refused. It
// does no input or output: the listener receives (and answers an "Expect: 100-continue" itself),
// it reads.
//
// Only headers that can be read one way are accepted: lines end with CRLF, none is folded (begins
// with a space or a tab), a Content-Length is decimal digits only (below 10^18; several must
// agree), the request line is a method of capital letters, a target and HTTP/1.0 or HTTP/1.1, and
// a MIME message ("multipart/..." content) is refused (the service's attachments travel in DIME).
// After the runtime has read the headers made for it, the listener checks that it took them as
// made (CheckFraming).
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
    bool attachments = false;     // a DIME message: attachments may follow the envelope
    bool mime = false;            // a MIME message
    bool folded = false;          // a header line begins with a blank
    bool close = false;           // "Connection: close"
    bool keepAlive = false;       // "Connection: keep-alive"
    bool expectContinue = false;  // "Expect: 100-continue"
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
        size_t taken = 0;    // bytes of the request
        size_t surplus = 0;  // bytes behind them: the start of the next request
        // Why the request is refused (a bound's fault, malformed framing); null otherwise. Nothing
        // more is handed to the runtime then: the headers made for it when the refusal comes with
        // the request's headers, nothing else.
        const char* refusal = nullptr;
        bool oversized = false;  // declared larger than maxBodyBytes (+ the allowance)
    };
    // Reads `length` more bytes of the request, appending what the runtime is to read to
    // `toRuntime` when given.
    Step Take(const char* bytes, size_t length, std::string* toRuntime = nullptr);

    // The stream ended before the request's end was known (a body that runs to the end of the
    // stream): the message made for the runtime ends, appended to `toRuntime`, or the request is
    // refused (the refusal is returned).
    const char* Finish(std::string* toRuntime);

    // Bytes of the request read so far, and where it ends (UINT64_MAX while unknown).
    uint64_t Received() const { return received_; }
    uint64_t End() const { return end_; }
    bool HeadersRead() const { return headersRead_; }
    // The request asks for a "100 Continue" before it sends its body.
    bool ExpectsContinue() const { return framing_.expectContinue; }
    // The message made for the runtime is a DIME message.
    bool Dime() const { return dime_; }
    const MarkupCounter& Markup() const { return markup_; }

  private:
    Step TakeHeaders(const char* bytes, size_t length);
    // Reads body bytes; returns how many belong to the request (SIZE_MAX: malformed chunks).
    size_t TakeBody(const char* bytes, size_t length, const char** refusal);
    // Reads bytes of the body (chunks removed) and writes what the runtime reads of them.
    const char* Look(const char* bytes, size_t length);
    // The body has ended: the message made for the runtime ends, or the request is refused.
    const char* EndBody();
    // Writes the runtime's headers, once the kind of body is known.
    void PutHeaders();
    // Adds `data` to the runtime's body: what one Take adds goes as one chunk (FlushChunk).
    void PutChunk(const std::string& data);
    void FlushChunk();
    // Writes the envelope's plain form held so far as a DIME record that `last` ends (or not).
    void PutEnvelopeRecord(bool last);

    uint64_t maxBodyBytes_;
    uint64_t attachmentAllowance_;
    uint64_t received_ = 0;
    uint64_t end_ = UINT64_MAX;
    bool headersRead_ = false;
    std::string headers_;
    Framing framing_;
    std::string method_;
    std::string version_;
    ChunkedBodyEnd chunks_;
    std::string dechunked_;
    // The body's first bytes, until they tell whether it is a DIME message.
    std::string start_;
    bool kindKnown_ = false;
    bool dime_ = false;
    DimeEnvelope dimeEnvelope_;
    DimeAttachments dimeAttachments_;
    bool firstEnvelopeRecord_ = true;
    std::string envelope_;
    // The plain form of the envelope not yet handed on (DIME: written as records of some size).
    std::string plain_;
    MarkupCounter markup_;
    bool bodyEnded_ = false;
    // The chunk of the runtime's body being made.
    std::string chunk_;
    // Where the runtime's bytes go during Take.
    std::string* out_ = nullptr;
};
