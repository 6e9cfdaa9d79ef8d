// The listener of the remote-control service: binds the service port, accepts connections and
// serves each on a thread of its own (ServeConnection), with keep-alive, chunked output, send and
// receive time-outs (ServiceSettings, 30 s by default; on a connection in a slot kept for a
// registration the receive time-out is cut to registrationTimeoutSeconds, 5 s by default) and at
// most 100 requests per connection.
//
// Limits the listener adds: an overall time for each request's transfer, a cap on a request's
// size (above the largest legitimate request, a whole configuration of about 51 MB), caps on the
// connections served at once and on those from one address, with a share kept for the registered
// client's address (a connection beyond them is closed at once and traced; when the client finds
// every connection taken, the connection of another address that makes the least progress, below
// 1 KB/s over the last 2 to 4 s, gives way: one that uploads steadily does not), caps on the
// attachments of one request, bounds on the counts of a request's markup (RequestScan.h), a limit
// on the request bytes held by all connections (one address other than the client's holds at most
// three quarters of those addresses' half; the first 64 KB of any request always have room, so a
// registration is never refused as busy), and slots kept for a registration while no client is
// registered (one per address; an address that took none in the last 30 s takes the slot of a
// holder that has had it for more than 1 s or whose address reopens the slots).
//
// One reading: the listener's request reader (RequestReader.h) is the only reader of the bytes a
// client sends. It reads a request no further than its end (its Content-Length or its last
// chunk), refuses one whose end cannot be told, counts its envelope against the bounds, and hands
// the runtime a message made anew: its own headers, the envelope's plain form and, for a DIME
// message, records written anew. The runtime parses nothing that the reader did not read, so no
// difference between two readers' syntax rules can matter. A request refused while its body still
// arrives gets its fault, then the rest of its body is read and dropped (at most 256 MB, 5 s)
// before the connection closes, so that its sender reads the fault.
//
// The runtime reads values as a tree: id and href attributes name no value of the message (only
// attachments), and a request that refers to one is refused by the scan; elements nest at most 64
// deep.
//
// Thread safety: StartHTTPServer and the stop functions are called by the start-up and the
// shutdown (one thread at a time); HTTPServerPort, EnterRequestOperation and
// LeaveRequestOperation may be called from any thread.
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
    // Connections served at once from one address. While a client is registered, other
    // addresses leave this many (at most half of maxConnections) free for the client's address.
    int maxConnectionsPerAddress = 8;
    // Request bytes held in memory by all connections at once (attachments, streamed to disk,
    // not counted); addresses other than the registered client's share half of it. A request
    // that would pass it is refused with a fault ("Server busy").
    uint64_t maxHeldRequestBytes = 384ull << 20;
    // While no client is registered, connections beyond maxConnections kept for a registration
    // ("ns-ConnectToServer" only, one per address, each ended after registrationTimeoutSeconds),
    // used once the others are all taken.
    int registrationSlots = 4;
    int registrationTimeoutSeconds = 5;
    // Attachments of one request, their count and their total size.
    int maxAttachments = 256;
    uint64_t maxAttachmentBytes = 256ull << 20;
};

// Starts the listener thread. Returns false when the port cannot be bound: the failure is written
// to stderr and to the trace, and the server goes on without its service. Returns false too when
// the listener already runs.
bool StartHTTPServer(const ServiceSettings& settings);

// The stop, in two steps, so that the server's own shutdown (settings, engine, interfaces) runs
// between them, not after the connections.
// BeginHTTPServerStop stops accepting and ends every connection's reading (a request still
// arriving is cut at once and answered so; a request being served still gets its answer), lets no
// further operation start and waits for the operations running (within the stop's limit, 3 s from
// its beginning). Nothing happens when the listener does not run or its stop has begun.
void BeginHTTPServerStop();
// EndHTTPServerStop ends writing too, one second after the stop began, waits for the connection
// threads until 3 s after it began (a thread still working then is left to end with the process,
// and traced) and removes the upload directory. Begins the stop when it has not begun. Returns the
// connection threads left working (0 when every one ended).
int EndHTTPServerStop();
// Both steps at once. Nothing happens when the listener does not run.
int StopHTTPServer();

// The way of a request's operation: EnterRequestOperation before it runs (false once the stop
// has begun: the operation is not run), LeaveRequestOperation after it.
bool EnterRequestOperation();
void LeaveRequestOperation();

// The port the listener is bound to; 0 when it does not run.
int HTTPServerPort();

// The directory where attachments are received (private, mode 0700, under $TMPDIR or /tmp), made
// by StartHTTPServer and removed by StopHTTPServer; empty while the listener does not run. Read it
// only while the listener runs.
const std::string& UploadDirectory();
