// The listener (HTTPServer), the connection threads (ServeConnection) and the request loop
// (soap_serve).
#include "service/HTTPServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "host/Mutex.h"
#include "platform/Trace.h"
#include "service/Attachments.h"
#include "service/Connection.h"
#include "service/Faults.h"
#include "service/Handlers.h"
#include "service/Registration.h"
#include "soapH.h"

namespace {

// Requests served on one kept-alive connection.
constexpr int kRequestsPerConnection = 100;
// Keep-alive and chunked output, nothing else.
constexpr soap_mode kServiceMode = SOAP_IO_KEEPALIVE | SOAP_IO_CHUNK;
constexpr int kBacklog = 100;
// At the stop, how long a request being served may still take to send its answer before its
// connection is cut (a client that does not read would otherwise hold the stop for two send
// time-outs).
constexpr auto kStopGrace = std::chrono::seconds(1);
// Bytes of a request's HTTP headers looked at for its Content-Length.
constexpr size_t kHeaderScanBytes = 64 * 1024;

// One connection being served: its socket while open (-1 once its thread has closed it), its
// peer address and its kind of slot.
struct ActiveConnection {
    int socket = -1;
    std::string peer;
    bool registrationOnly = false;  // in a slot kept for a registration
};

// The listener's state. `mutex` guards `active`, `finishing` and `settings` (annotated);
// `soapServer`, `thread` and `uploadDirectory` are used by the start and stop calls and by the
// threads that start and stop order (written only while no connection thread runs).
struct Listener {
    host::Mutex mutex;
    host::CondVar idle;
    // The connections being served.
    std::map<struct soap*, ActiveConnection> active GUARDED_BY(mutex);
    int finishing GUARDED_BY(mutex) = 0;  // connection threads releasing their context
    struct soap* soapServer = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> port{0};
    ServiceSettings settings GUARDED_BY(mutex);
    std::string uploadDirectory;
    // The request bytes held by all connections, by those of other addresses than the
    // registered client's, and their limit.
    host::Mutex heldMutex;
    uint64_t heldAll GUARDED_BY(heldMutex) = 0;
    uint64_t heldOthers GUARDED_BY(heldMutex) = 0;
    uint64_t maxHeld GUARDED_BY(heldMutex) = 0;
};

// Never destroyed: a connection thread that has just signalled `idle` may still be releasing
// the mutex when the process exits.
Listener& listener = *new Listener;

std::string MakeUploadDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pellix-uploads-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        WriteTrace(TRACE_GENERAL, "PXServer cannot create the upload directory %s (error code %d)",
                   pattern.c_str(), errno);
        return std::string();
    }
    chmod(pattern.c_str(), 0700);
    return pattern;
}

// Removes the upload directory and whatever a request left in it.
void RemoveUploadDirectory(const std::string& directory) {
    if (directory.empty()) return;
    if (DIR* entries = opendir(directory.c_str())) {
        while (dirent* entry = readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlinkat(dirfd(entries), entry->d_name, 0);
        }
        closedir(entries);
    }
    if (rmdir(directory.c_str()) != 0) {
        WriteTrace(TRACE_GENERAL, "PXServer cannot remove the upload directory %s (error code %d)",
                   directory.c_str(), errno);
    }
}

// Closes a socket for the runtime. A connection's socket is marked closed under the listener's
// lock in the same step, so that the stop never shuts down a descriptor that has been closed
// (and perhaps reused) meanwhile.
int CloseSocket(struct soap* soap, SOAP_SOCKET socket) {
    host::MutexLock lock(listener.mutex);
    auto it = listener.active.find(soap);
    if (it != listener.active.end() && it->second.socket == socket) it->second.socket = -1;
    return close(socket) == 0 ? SOAP_OK : SOAP_EOF;
}

// How a request's body is framed, from its complete HTTP headers.
struct Framing {
    enum Kind { Unknown, Length, Chunked, Malformed } kind = Unknown;
    uint64_t length = 0;
    bool attachments = false;  // a DIME or MIME message: attachments may follow the envelope
};

// Reads the framing of complete HTTP headers: "Transfer-Encoding: chunked", or a Content-Length
// of decimal digits only (below 2^63; several must agree). Anything else in a Content-Length
// is malformed: the end of the request could not be told.
Framing BodyFraming(const std::string& headers) {
    Framing framing;
    bool chunked = false;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(start, end - start);
        start = end + 2;
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos)
            chunked = true;
        if (line.rfind("content-type:", 0) == 0) {
            framing.attachments = line.find("application/dime") != std::string::npos ||
                                  line.find("multipart/related") != std::string::npos;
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
    if (chunked) framing.kind = Framing::Chunked;
    return framing;
}

// Ends one request: its attachments that no operation took are removed, its bytes leave the
// limit on held bytes and everything the request allocated is released (a connection holds no
// request's values after it).
void EndRequest(struct soap* soap) {
    EndRequestAttachments(soap);
    soap_destroy(soap);
    soap_end(soap);
    if (Connection* connection = ConnectionOf(soap)) {
        host::MutexLock lock(listener.heldMutex);
        listener.heldAll -= connection->heldBytes;
        if (!connection->heldByClient) listener.heldOthers -= connection->heldBytes;
        connection->heldBytes = 0;
    }
}

// Counts `counted` bytes of the current request in the limit on the bytes held by all
// connections. False, with nothing counted, when they would pass the limit or its share.
bool HoldRequestBytes(Connection* connection, uint64_t counted) {
    if (counted <= connection->heldBytes) return true;
    const uint64_t more = counted - connection->heldBytes;
    host::MutexLock lock(listener.heldMutex);
    const uint64_t limit = listener.maxHeld;
    if (listener.heldAll + more > limit) return false;
    if (!connection->heldByClient && listener.heldOthers + more > limit / 2) return false;
    listener.heldAll += more;
    if (!connection->heldByClient) listener.heldOthers += more;
    connection->heldBytes = counted;
    return true;
}

// Why the runtime's receive function returned nothing: the stop, the end of the stream, or a
// time-out (the socket still open, with or without bytes waiting).
Connection::Cut WhyNothingCame(struct soap* soap) {
    if (listener.stopping.load()) return Connection::Cut::Stop;
    char byte = 0;
    const ssize_t peeked = recv(soap->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        return Connection::Cut::TimeOut;
    return Connection::Cut::Ended;
}

// Receives through the runtime's function, up to the request size cap: beyond it the reading
// stops as at the end of the stream, and the request is answered with a fault. Attachments
// streamed to disk have caps of their own and do not count.
//
// The request is read no further than its end, from its Content-Length or its chunked framing:
// its end reads as the end of the stream (a message whose XML is not complete by then is
// malformed), and bytes of a request sent behind it are kept for the next request. A request
// whose end cannot be told (a malformed Content-Length or chunk, headers longer than 64 KB) is
// refused and its connection closed.
//
// The XML is counted against the service's bounds (RequestScan.h) as it arrives, and its bytes
// against the limit on held bytes; past one, nothing more is given to the runtime and the request
// is answered with the fault that names the bound. At the stop the reading ends at once.
size_t CappedReceive(struct soap* soap, char* buffer, size_t length) {
    Connection* connection = ConnectionOf(soap);
    if (connection->refusal != nullptr || connection->oversized ||
        connection->cut != Connection::Cut::None)
        return 0;
    if (listener.stopping.load()) {
        connection->cut = Connection::Cut::Stop;
        return 0;
    }
    if (connection->requestBytes >= connection->requestEnd) {
        connection->cut = Connection::Cut::Ended;
        return 0;
    }
    uint64_t counted =
        connection->requestBytes - std::min(connection->requestBytes, connection->attachmentBytes);
    if (counted >= connection->maxRequestBytes) {
        connection->oversized = true;
        return 0;
    }
    length = static_cast<size_t>(std::min<uint64_t>(length, connection->maxRequestBytes - counted));
    if (connection->requestEnd != UINT64_MAX) {
        length = static_cast<size_t>(
            std::min<uint64_t>(length, connection->requestEnd - connection->requestBytes));
    }
    size_t received = 0;
    if (!connection->pending.empty()) {
        received = std::min(length, connection->pending.size());
        std::memcpy(buffer, connection->pending.data(), received);
        connection->pending.erase(0, received);
    } else {
        received = connection->receive(soap, buffer, length);
        if (received == 0) {
            connection->cut = WhyNothingCame(soap);
            return 0;
        }
    }
    // Where the body begins in this buffer (past the end when the headers go on).
    size_t bodyStart = 0;
    if (!connection->headersRead) {
        bodyStart = received;
        const size_t seen = connection->headers.size();
        connection->headers.append(
            buffer, std::min(received, kHeaderScanBytes - std::min(seen, kHeaderScanBytes)));
        const size_t end = connection->headers.find("\r\n\r\n", seen >= 3 ? seen - 3 : 0);
        if (end != std::string::npos) {
            connection->headersRead = true;
            bodyStart = end + 4 - seen;
            const Framing framing = BodyFraming(connection->headers.substr(0, end + 2));
            connection->headers.clear();
            if (framing.kind == Framing::Malformed) {
                connection->refusal = "Malformed Content-Length";
            } else if (framing.kind == Framing::Chunked) {
                connection->chunked = true;
            } else if (framing.kind == Framing::Length) {
                const uint64_t cap = connection->maxRequestBytes +
                                     (framing.attachments && connection->maxAttachments > 0
                                          ? connection->maxAttachmentBytes
                                          : 0);
                if (framing.length > cap) {
                    // Refused before its body is read: no "100 Continue" asks for it.
                    connection->oversized = true;
                    connection->requestEnd = connection->requestBytes + bodyStart;
                } else {
                    connection->requestEnd = connection->requestBytes + bodyStart + framing.length;
                }
            }
            if (connection->refusal != nullptr || connection->oversized) {
                // The headers only: the runtime reads them, then the end of the stream.
                received = bodyStart;
            } else if (connection->requestEnd != UINT64_MAX) {
                const uint64_t through = connection->requestBytes + received;
                if (through > connection->requestEnd) {
                    const size_t surplus = static_cast<size_t>(through - connection->requestEnd);
                    connection->pending.insert(0, buffer + received - surplus, surplus);
                    received -= surplus;
                }
            }
        } else if (connection->headers.size() >= kHeaderScanBytes) {
            connection->headersRead = true;
            connection->refusal = "Request headers too large";
            return 0;
        }
    }
    if (bodyStart < received && connection->refusal == nullptr && !connection->oversized) {
        const char* body = buffer + bodyStart;
        const size_t size = received - bodyStart;
        bool counting = true;
        if (connection->chunked) {
            const size_t taken = connection->chunkedEnd.Feed(body, size, &connection->markup);
            if (taken == SIZE_MAX) {
                connection->refusal = "Malformed chunked body";
                return 0;
            }
            counting = connection->markup.Exceeded() == nullptr;
            if (connection->chunkedEnd.Ended()) {
                connection->pending.insert(0, body + taken, size - taken);
                received = bodyStart + taken;
                connection->requestEnd = connection->requestBytes + received;
            }
        } else {
            counting = connection->markup.Feed(body, size);
        }
        if (!counting) {
            connection->refusal = connection->markup.Exceeded();
            WriteTrace(TRACE_GENERAL, "PXServer refuses a request from %s: %s", soap->host,
                       connection->refusal);
            return 0;
        }
    }
    counted = connection->requestBytes + received -
              std::min(connection->requestBytes + received, connection->attachmentBytes);
    if (!HoldRequestBytes(connection, counted)) {
        connection->refusal = "Server busy: too many request bytes held, try again later";
        WriteTrace(TRACE_GENERAL, "PXServer refuses a request from %s: %s", soap->host,
                   connection->refusal);
        return 0;
    }
    connection->requestBytes += received;
    return received;
}

// Writes an HTTP header line through the runtime's function, except the "100 Continue" that
// would ask for the body of a request refused before its body.
int PostHeader(struct soap* soap, const char* key, const char* value) {
    Connection* connection = ConnectionOf(soap);
    if ((connection->oversized || connection->refusal != nullptr) && key != nullptr &&
        std::strstr(key, "100 Continue") != nullptr) {
        connection->continueSkipped = true;
        return SOAP_OK;
    }
    // The empty line that would end the skipped one.
    if (key == nullptr && connection->continueSkipped) {
        connection->continueSkipped = false;
        return SOAP_OK;
    }
    return connection->postHeader(soap, key, value);
}

void ServeConnection(struct soap* soap, bool registrationOnly) {
    Connection connection;
    connection.receive = soap->frecv;
    soap->frecv = CappedReceive;
    connection.postHeader = soap->fposthdr;
    soap->fposthdr = PostHeader;
    connection.registrationOnly = registrationOnly;
    {
        host::MutexLock lock(listener.mutex);
        connection.maxRequestBytes = listener.settings.maxRequestBytes;
        connection.maxAttachments = listener.settings.maxAttachments;
        connection.maxAttachmentBytes = listener.settings.maxAttachmentBytes;
    }
    if (registrationOnly) {
        // One short request: a registration, or nothing.
        connection.maxRequestBytes = std::min<uint64_t>(connection.maxRequestBytes, 64 * 1024);
        connection.maxAttachments = 0;
        soap->max_keep_alive = 1;
    }
    connection.uploadDirectory = listener.uploadDirectory;
    soap->user = &connection;
    soap_serve(soap);
    EndRequest(soap);
    soap->user = nullptr;
    // Out of the active set before the context goes: the stop reaches only live contexts.
    {
        host::MutexLock lock(listener.mutex);
        listener.active.erase(soap);
        ++listener.finishing;
    }
    soap_free(soap);
    host::MutexLock lock(listener.mutex);
    --listener.finishing;
    listener.idle.notify_all();
}

void HTTPServer() {
    struct soap* soapServer = listener.soapServer;
    while (!listener.stopping.load()) {
        SOAP_SOCKET socket = soap_accept(soapServer);
        if (listener.stopping.load()) break;
        if (!soap_valid_socket(socket)) {
            // Out of descriptors or a transient error: wait a little rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        WriteTrace(TRACE_SOAP, "Socket connection successful: slave socket = %d",
                   static_cast<int>(socket));
        const std::string peer(soapServer->host,
                               strnlen(soapServer->host, sizeof(soapServer->host)));
        // While a client is registered, a share of the connections is kept for its address;
        // while none is, a few more than the cap are kept for registrations, one per address.
        const bool clientRegistered = nClientConnected.load() != 0;
        const bool fromClient = IsRegisteredClient(soapServer);
        host::MutexLock lock(listener.mutex);
        int fromPeer = 0;
        int registrations = 0;
        int registrationsFromPeer = 0;
        for (const auto& entry : listener.active) {
            const bool samePeer = entry.second.peer == peer;
            if (entry.second.registrationOnly) {
                ++registrations;
                registrationsFromPeer += samePeer ? 1 : 0;
            } else {
                fromPeer += samePeer ? 1 : 0;
            }
        }
        const int kept = clientRegistered && !fromClient
                             ? std::min(listener.settings.maxConnectionsPerAddress,
                                        listener.settings.maxConnections / 2)
                             : 0;
        const int served = static_cast<int>(listener.active.size()) - registrations;
        bool registrationOnly = false;
        if (!clientRegistered && served >= listener.settings.maxConnections &&
            fromPeer < listener.settings.maxConnectionsPerAddress &&
            registrations < listener.settings.registrationSlots && registrationsFromPeer == 0) {
            registrationOnly = true;
        } else if (served >= listener.settings.maxConnections - kept ||
                   fromPeer >= listener.settings.maxConnectionsPerAddress) {
            const bool peerFull = fromPeer >= listener.settings.maxConnectionsPerAddress;
            const int count = peerFull ? fromPeer : served;
            lock.unlock();
            WriteTrace(TRACE_GENERAL,
                       peerFull ? "PXServer refuses a connection from %s: %d connections from this "
                                  "address are served already"
                                : "PXServer refuses a connection from %s: %d connections are "
                                  "served already",
                       peer.c_str(), count);
            soap_force_closesock(soapServer);
            continue;
        }
        struct soap* copy = soap_copy(soapServer);
        if (copy == nullptr) {
            lock.unlock();
            WriteTrace(TRACE_GENERAL, "PXServer drops a connection: out of memory");
            soap_force_closesock(soapServer);
            continue;
        }
        // The copy owns the accepted socket now.
        soapServer->socket = SOAP_INVALID_SOCKET;
        if (registrationOnly) {
            copy->recv_timeout =
                std::min(copy->recv_timeout, listener.settings.registrationTimeoutSeconds);
            copy->transfer_timeout = listener.settings.registrationTimeoutSeconds;
        }
        listener.active[copy] =
            ActiveConnection{static_cast<int>(copy->socket), peer, registrationOnly};
        lock.unlock();
        std::thread(ServeConnection, copy, registrationOnly).detach();
    }
}

// A root element that is not an Envelope is refused with the version-mismatch fault before the
// runtime reads it (the runtime would take any root as plain XML and read on).
int CheckRootElement(struct soap* soap) {
    if (soap_peek_element(soap) != SOAP_OK) return soap->error;
    const char* colon = std::strchr(soap->tag, ':');
    if (std::strcmp(colon != nullptr ? colon + 1 : soap->tag, "Envelope") == 0) return SOAP_OK;
    return soap->error = SOAP_VERSIONMISMATCH;
}

// An envelope in a namespace that is neither SOAP 1.1's nor SOAP 1.2's is refused with the
// version-mismatch fault (the runtime would read on and name its Body as the operation).
int CheckEnvelopeVersion(struct soap* soap) {
    if (soap->version == 1 || soap->version == 2) return SOAP_OK;
    return soap->error = SOAP_VERSIONMISMATCH;
}

// On a connection kept for a registration, only "ns-ConnectToServer" is served.
int CheckRegistrationOnly(struct soap* soap) {
    Connection* connection = ConnectionOf(soap);
    if (connection == nullptr || !connection->registrationOnly) return SOAP_OK;
    if (soap_peek_element(soap) != SOAP_OK) return soap->error;
    const char* colon = std::strchr(soap->tag, ':');
    if (std::strcmp(colon != nullptr ? colon + 1 : soap->tag, "ns-ConnectToServer") == 0)
        return SOAP_OK;
    connection->refusal = "Server busy: only a registration is served now";
    return soap->error = SOAP_FAULT;
}

// Answers the pending error with a fault. Until a request of this connection has reached its
// handler, a SOAP 1.1 fault carries the SOAP 1.1 encoding style, the context's initial setting.
int SendFault(struct soap* soap) {
    EndRequestAttachments(soap);
    Connection* connection = ConnectionOf(soap);
    if (connection != nullptr && connection->oversized) {
        WriteTrace(TRACE_GENERAL, "PXServer refuses a request from %s above %llu bytes", soap->host,
                   static_cast<unsigned long long>(connection->maxRequestBytes));
        soap->error = SOAP_OK;
        soap_sender_fault(soap, "Request too large", nullptr);
    } else if (connection != nullptr && connection->refusal != nullptr) {
        soap->error = SOAP_OK;
        soap_sender_fault(soap, connection->refusal, nullptr);
    } else if (connection != nullptr && connection->cut == Connection::Cut::Stop) {
        soap->error = SOAP_OK;
        soap_receiver_fault(soap, "Server stopping: the request was not read whole", nullptr);
    } else if (connection != nullptr && connection->cut == Connection::Cut::TimeOut) {
        WriteTrace(TRACE_GENERAL, "PXServer ends a request from %s not received in time",
                   soap->host);
        soap->error = SOAP_OK;
        soap_sender_fault(soap, "Request not received in time", nullptr);
    }
    return SendServiceFault(soap, connection != nullptr && !connection->handlerReached);
}

}  // namespace

extern "C" int soap_serve(struct soap* soap) {
    // The countdown of requests: the last one is answered with keep-alive off and closes.
    soap->keep_alive = soap->max_keep_alive;
    do {
        if (soap->keep_alive > 0) soap->keep_alive--;
        soap_begin(soap);
        Connection* connection = ConnectionOf(soap);
        if (connection != nullptr) {
            connection->requestBytes = 0;
            connection->oversized = false;
            connection->headersRead = false;
            connection->headers.clear();
            connection->requestEnd = UINT64_MAX;
            connection->chunked = false;
            connection->chunkedEnd = ChunkedBodyEnd();
            connection->markup = MarkupCounter();
            connection->refusal = nullptr;
            connection->cut = Connection::Cut::None;
            connection->continueSkipped = false;
            connection->heldByClient = IsRegisteredClient(soap);
        }
        // Until a request of this connection reaches its handler, a fault carries the SOAP 1.1
        // encoding style, as the context's initial setting.
        if (soap_begin_recv(soap)) {
            // The end of the stream or the receive time-out before any byte of a request: an
            // idle connection ends without an answer, which its client could take for the answer
            // to its next request.
            if (soap->error == SOAP_EOF && connection != nullptr && connection->requestBytes == 0 &&
                connection->refusal == nullptr) {
                soap_closesock(soap);
                return SOAP_OK;
            }
            if (soap->error < SOAP_STOP) return SendFault(soap);
            soap_closesock(soap);
            EndRequest(soap);
            continue;
        }
        if (CheckRootElement(soap) || soap_envelope_begin_in(soap) || CheckEnvelopeVersion(soap) ||
            soap_recv_header(soap) || soap_body_begin_in(soap) || CheckRegistrationOnly(soap) ||
            soap_serve_request(soap)) {
            // The message ended inside its XML: malformed (a peer that has gone gets nothing),
            // and so is one whose operation element it cut. A refusal, the stop or a time-out
            // is answered with its own fault.
            const bool ended = connection != nullptr && connection->cut == Connection::Cut::Ended;
            if (soap->error == SOAP_EOF || (soap->error == SOAP_NO_METHOD && ended))
                soap->error = SOAP_SYNTAX_ERROR;
            if (connection != nullptr && (connection->refusal != nullptr || connection->oversized ||
                                          connection->cut == Connection::Cut::Stop ||
                                          connection->cut == Connection::Cut::TimeOut))
                soap->error = SOAP_FAULT;
            if (soap->error < SOAP_STOP) return SendFault(soap);
            soap_closesock(soap);
        }
        EndRequest(soap);
    } while (soap->keep_alive > 0 && !listener.stopping.load());
    return SOAP_OK;
}

bool StartHTTPServer(const ServiceSettings& settings) {
    if (listener.soapServer != nullptr) return false;
    struct soap* soapServer = soap_new1(kServiceMode);
    if (soapServer == nullptr) return false;
    soapServer->fdimereadopen = DimeReadOpen;
    soapServer->fdimereadclose = DimeReadClose;
    soapServer->fdimeread = DimeRead;
    soapServer->fdimewriteopen = DimeWriteOpen;
    soapServer->fdimewriteclose = DimeWriteClose;
    soapServer->fdimewrite = DimeWrite;
    soapServer->fclosesocket = CloseSocket;
    soapServer->bind_flags = SO_REUSEADDR;
    // A peer that closes early must not end the process with SIGPIPE.
    soapServer->socket_flags = MSG_NOSIGNAL;
    const char* host = settings.host.empty() ? nullptr : settings.host.c_str();
    if (!soap_valid_socket(soap_bind(soapServer, host, settings.port, kBacklog))) {
        const int error = soapServer->errnum;
        std::fprintf(stderr,
                     "PellixServer: cannot listen on port %d (%s); the server runs without its "
                     "remote-control service\n",
                     settings.port,
                     error == EADDRINUSE ? "port in use"
                                         : (error != 0 ? std::strerror(error) : "bind failed"));
        WriteTrace(TRACE_GENERAL,
                   "PXServer cannot listen on port %d; the server runs without its "
                   "remote-control service",
                   settings.port);
        // The fault the failed bind recorded was allocated in the context: released with it.
        soap_destroy(soapServer);
        soap_end(soapServer);
        soap_free(soapServer);
        return false;
    }
    struct sockaddr_storage bound;
    socklen_t length = sizeof(bound);
    int port = settings.port;
    if (getsockname(soapServer->master, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    WriteTrace(TRACE_GENERAL, "PXServer waiting Cnx on port %d", port);
    soapServer->accept_timeout = 0;
    soapServer->send_timeout = settings.ioTimeoutSeconds;
    soapServer->recv_timeout = settings.ioTimeoutSeconds;
    soapServer->transfer_timeout = settings.transferTimeoutSeconds;
    // The runtime's own cap counts attachments too: it stays above the two caps of the listener,
    // which refuse first with their own faults.
    soapServer->recv_maxlength = 2 * (settings.maxRequestBytes + settings.maxAttachmentBytes);
    soapServer->max_keep_alive = kRequestsPerConnection;
    soapServer->keep_alive = 1;
    soapServer->lang = "en";
    soapServer->fseterror = SetFaultText;
    {
        host::MutexLock lock(listener.mutex);
        listener.settings = settings;
    }
    {
        host::MutexLock lock(listener.heldMutex);
        listener.maxHeld = settings.maxHeldRequestBytes;
    }
    listener.uploadDirectory = MakeUploadDirectory();
    listener.soapServer = soapServer;
    listener.stopping.store(false);
    listener.port.store(port);
    listener.thread = std::thread(HTTPServer);
    return true;
}

void StopHTTPServer() {
    if (listener.soapServer == nullptr) return;
    listener.stopping.store(true);
    // Wakes the accept.
    shutdown(listener.soapServer->master, SHUT_RDWR);
    listener.thread.join();
    {
        host::MutexLock lock(listener.mutex);
        auto ended = []() REQUIRES(listener.mutex) {
            return listener.active.empty() && listener.finishing == 0;
        };
        // Reading ends, writing not yet: a request being served still gets its answer (the
        // client that asked the server to end learns that it was heard), and the connection ends
        // when it waits for its next request. After a short grace writing ends too, whatever the
        // client does: one that does not read its answer cannot hold the stop.
        for (const auto& entry : listener.active) {
            if (entry.second.socket >= 0) shutdown(entry.second.socket, SHUT_RD);
        }
        if (!listener.idle.wait_for(lock, kStopGrace, ended)) {
            for (const auto& entry : listener.active) {
                if (entry.second.socket >= 0) shutdown(entry.second.socket, SHUT_RDWR);
            }
            listener.idle.wait(lock, ended);
        }
    }
    soap_destroy(listener.soapServer);
    soap_end(listener.soapServer);
    soap_free(listener.soapServer);
    listener.soapServer = nullptr;
    RemoveUploadDirectory(listener.uploadDirectory);
    listener.uploadDirectory.clear();
    listener.port.store(0);
}

int HTTPServerPort() {
    return listener.port.load();
}

const std::string& UploadDirectory() {
    return listener.uploadDirectory;
}
