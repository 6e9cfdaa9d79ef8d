// The listener of the remote-control service: binds the service port, accepts connections and
// serves each on a thread of its own (ServeConnection), with keep-alive, chunked output, 30 s send
// and receive time-outs and at most 100 requests per connection.
//
// Limits the listener adds: an overall time for each request's transfer, a cap on a request's
// size (above the largest legitimate request, a whole configuration of about 51 MB), a cap on the
// connections served at once (a connection beyond it is closed at once and traced), and caps on
// the attachments of one request.
//
// Thread safety: StartHTTPServer and StopHTTPServer are called by the start-up and the shutdown
// (one thread at a time); HTTPServerPort may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

struct ServiceSettings {
    // Port to listen on (the "PortNumber" setting); 0 lets the system choose (tests).
    int port = 8080;
    // Address to bind; empty binds every local address.
    std::string host;
    // Send and receive time-out of each socket operation, seconds.
    int ioTimeoutSeconds = 30;
    // Longest time a request's whole transfer (reading it, then writing its response) may take.
    int transferTimeoutSeconds = 300;
    // Largest request accepted, in bytes received (attachments streamed to disk not counted).
    uint64_t maxRequestBytes = 128ull << 20;
    // Connections served at once.
    int maxConnections = 32;
    // Attachments of one request, their count and their total size.
    int maxAttachments = 256;
    uint64_t maxAttachmentBytes = 256ull << 20;
};

// Starts the listener thread. Returns false when the port cannot be bound: the failure is written
// to stderr and to the trace, and the server goes on without its service. Returns false too when
// the listener already runs.
bool StartHTTPServer(const ServiceSettings& settings);

// Stops accepting, ends every connection (their sockets are shut down for reading: a request
// being served still gets its answer) and waits for their threads. Nothing happens when the
// listener does not run.
void StopHTTPServer();

// The port the listener is bound to; 0 when it does not run.
int HTTPServerPort();

// The directory where attachments are received (private, mode 0700), made on first use.
const std::string& UploadDirectory();
