// State of one client connection, owned by its ServeConnection thread and reached from the
// connection's runtime context (soap->user).
//
// Thread safety: owned and used by the connection's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/Attachments.h"
#include "service/RequestReader.h"
#include "stdsoap2.h"

struct Connection {
    // A request of this connection has reached its handler: from then on a fault carries no
    // encoding style.
    bool handlerReached = false;
    // Attachments of the current request, in arrival order. Their files are removed when the
    // request ends unless taken.
    std::vector<ReceivedAttachment> attachments;
    // Their write handles (in the request's context), to close what a failed read left open.
    std::vector<DimeWriteHandle*> handles;
    // Bytes of attachments received with the current request.
    uint64_t attachmentBytes = 0;
    // Bytes received for the current request (HTTP headers and body, attachments included), its
    // cap, and whether the cap stopped the reading.
    uint64_t requestBytes = 0;
    uint64_t maxRequestBytes = 0;
    bool oversized = false;
    // The current request read as it arrives: its headers, framing, end and envelope, and the
    // message made from them for the runtime.
    RequestReader reader{0, 0};
    // Bytes received past the end of the previous request: the start of the next one.
    std::string pending;
    // Why the reading of the current request stopped early, when it did: the fault text to
    // answer with (a bound passed, the held-bytes limit, malformed framing); null otherwise.
    const char* refusal = nullptr;
    // The reading met the end of the request (its Content-Length, the end of its chunks or of
    // the stream), the stop, or a receive or transfer time-out.
    enum class Cut { None, Ended, Stop, TimeOut };
    Cut cut = Cut::None;
    // Bytes of the current request counted in the limit on the bytes held by all connections,
    // and whether they count in the share of the registered client's address.
    uint64_t heldBytes = 0;
    bool heldByClient = false;
    // Accepted into a slot kept for a registration while no client is registered: only
    // "ns-ConnectToServer" is served.
    bool registrationOnly = false;
    // The request's "100 Continue" was sent.
    bool continueSent = false;
    // What the request reader made for the runtime and the runtime has not read yet (from
    // toRuntimeAt on).
    std::string toRuntime;
    size_t toRuntimeAt = 0;
    // The runtime's own receive function, which the listener's calls.
    size_t (*receive)(struct soap*, char*, size_t) = nullptr;
    // The peer's address.
    std::string peer;
    // Caps of one request's attachments, and where they are received.
    int maxAttachments = 0;
    uint64_t maxAttachmentBytes = 0;
    std::string uploadDirectory;
};

// The connection of a context; null for a local caller or a context without one.
inline Connection* ConnectionOf(struct soap* soap) {
    return soap != nullptr ? static_cast<Connection*>(soap->user) : nullptr;
}
