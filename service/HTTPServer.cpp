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
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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

// One connection being served: its socket while open (-1 once its thread has closed it) and its
// peer address.
struct ActiveConnection {
    int socket = -1;
    std::string peer;
};

// The listener's state. `mutex` guards `active`, `finishing` and `settings`; `soapServer`,
// `thread` and `uploadDirectory` are used by the start and stop calls and by the threads that
// start and stop order (written only while no connection thread runs).
struct Listener {
    std::mutex mutex;
    std::condition_variable idle;
    std::map<struct soap*, ActiveConnection> active;  // the connections being served
    int finishing = 0;                                // connection threads releasing their context
    struct soap* soapServer = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> port{0};
    ServiceSettings settings;
    std::string uploadDirectory;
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
    std::lock_guard<std::mutex> lock(listener.mutex);
    auto it = listener.active.find(soap);
    if (it != listener.active.end() && it->second.socket == socket) it->second.socket = -1;
    return close(socket) == 0 ? SOAP_OK : SOAP_EOF;
}

// The Content-Length of complete HTTP headers; -1 when there is none or the body is chunked.
int64_t ContentLength(const std::string& headers) {
    int64_t length = -1;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(start, end - start);
        start = end + 2;
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos)
            return -1;
        if (line.rfind("content-length:", 0) == 0) {
            const char* digits = line.c_str() + 15;
            while (*digits == ' ' || *digits == '\t') ++digits;
            if (*digits < '0' || *digits > '9') continue;
            length = static_cast<int64_t>(std::strtoull(digits, nullptr, 10));
            if (length < 0) length = -1;
        }
    }
    return length;
}

// Ends one request: its attachments that no operation took are removed and everything the
// request allocated is released (a connection holds no request's values after it).
void EndRequest(struct soap* soap) {
    EndRequestAttachments(soap);
    soap_destroy(soap);
    soap_end(soap);
}

// Receives through the runtime's function, up to the request size cap: beyond it the reading
// stops as at the end of the stream, and the request is answered with a fault. Attachments
// streamed to disk have caps of their own and do not count.
//
// A request with a Content-Length is read no further than its body: its end reads as the end of
// the stream (a message whose XML is not complete by then is malformed), and bytes of a request
// sent behind it are kept for the next request.
size_t CappedReceive(struct soap* soap, char* buffer, size_t length) {
    Connection* connection = ConnectionOf(soap);
    if (connection->requestBytes >= connection->requestEnd) return 0;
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
    }
    if (!connection->headersRead && received > 0) {
        const size_t seen = connection->headers.size();
        connection->headers.append(
            buffer, std::min(received, kHeaderScanBytes - std::min(seen, kHeaderScanBytes)));
        const size_t end = connection->headers.find("\r\n\r\n", seen >= 3 ? seen - 3 : 0);
        if (end != std::string::npos) {
            connection->headersRead = true;
            const int64_t body = ContentLength(connection->headers.substr(0, end + 2));
            if (body >= 0) {
                connection->requestEnd =
                    connection->requestBytes + (end + 4 - seen) + static_cast<uint64_t>(body);
                const uint64_t through = connection->requestBytes + received;
                if (through > connection->requestEnd) {
                    const size_t surplus = static_cast<size_t>(through - connection->requestEnd);
                    connection->pending.insert(0, buffer + received - surplus, surplus);
                    received -= surplus;
                }
            }
            connection->headers.clear();
        } else if (connection->headers.size() >= kHeaderScanBytes) {
            connection->headersRead = true;
        }
    }
    connection->requestBytes += received;
    return received;
}

void ServeConnection(struct soap* soap) {
    Connection connection;
    connection.receive = soap->frecv;
    soap->frecv = CappedReceive;
    {
        std::lock_guard<std::mutex> lock(listener.mutex);
        connection.maxRequestBytes = listener.settings.maxRequestBytes;
        connection.maxAttachments = listener.settings.maxAttachments;
        connection.maxAttachmentBytes = listener.settings.maxAttachmentBytes;
    }
    connection.uploadDirectory = listener.uploadDirectory;
    soap->user = &connection;
    soap_serve(soap);
    EndRequest(soap);
    soap->user = nullptr;
    // Out of the active set before the context goes: the stop reaches only live contexts.
    {
        std::lock_guard<std::mutex> lock(listener.mutex);
        listener.active.erase(soap);
        ++listener.finishing;
    }
    soap_free(soap);
    std::lock_guard<std::mutex> lock(listener.mutex);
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
        // While a client is registered, a share of the connections is kept for its address.
        const bool clientRegistered = nClientConnected.load() != 0;
        const bool fromClient = IsRegisteredClient(soapServer);
        std::unique_lock<std::mutex> lock(listener.mutex);
        const ServiceSettings& settings = listener.settings;
        int fromPeer = 0;
        for (const auto& entry : listener.active) fromPeer += entry.second.peer == peer ? 1 : 0;
        const int kept =
            clientRegistered && !fromClient
                ? std::min(settings.maxConnectionsPerAddress, settings.maxConnections / 2)
                : 0;
        const int served = static_cast<int>(listener.active.size());
        if (served >= settings.maxConnections - kept ||
            fromPeer >= settings.maxConnectionsPerAddress) {
            const bool peerFull = fromPeer >= settings.maxConnectionsPerAddress;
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
        listener.active[copy] = ActiveConnection{static_cast<int>(copy->socket), peer};
        lock.unlock();
        std::thread(ServeConnection, copy).detach();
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
        }
        // Until a request of this connection reaches its handler, a fault carries the SOAP 1.1
        // encoding style, as the context's initial setting.
        if (soap_begin_recv(soap)) {
            // The end of the stream or the receive time-out before any byte of a request: an
            // idle connection ends without an answer, which its client could take for the answer
            // to its next request.
            if (soap->error == SOAP_EOF && connection != nullptr && connection->requestBytes == 0) {
                soap_closesock(soap);
                return SOAP_OK;
            }
            if (soap->error < SOAP_STOP) return SendFault(soap);
            soap_closesock(soap);
            EndRequest(soap);
            continue;
        }
        if (CheckRootElement(soap) || soap_envelope_begin_in(soap) || CheckEnvelopeVersion(soap) ||
            soap_recv_header(soap) || soap_body_begin_in(soap) || soap_serve_request(soap)) {
            // The message ended inside its XML: malformed (a peer that has gone gets nothing).
            if (soap->error == SOAP_EOF) soap->error = SOAP_SYNTAX_ERROR;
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
        char reason[256];
        soap_sprint_fault(soapServer, reason, sizeof(reason));
        std::fprintf(stderr,
                     "PellixServer: cannot listen on port %d (%s); the server runs without its "
                     "remote-control service\n",
                     settings.port, reason);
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
        std::lock_guard<std::mutex> lock(listener.mutex);
        listener.settings = settings;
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
        std::unique_lock<std::mutex> lock(listener.mutex);
        auto ended = [] { return listener.active.empty() && listener.finishing == 0; };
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
