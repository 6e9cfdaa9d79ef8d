// The listener (HTTPServer), the connection threads (ServeConnection) and the request loop
// (soap_serve).
#include "service/HTTPServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Trace.h"
#include "service/Attachments.h"
#include "service/Connection.h"
#include "service/Faults.h"
#include "service/Handlers.h"
#include "soapH.h"

namespace {

// Requests served on one kept-alive connection.
constexpr int kRequestsPerConnection = 100;
// Keep-alive and chunked output, nothing else.
constexpr soap_mode kServiceMode = SOAP_IO_KEEPALIVE | SOAP_IO_CHUNK;
constexpr int kBacklog = 100;

// The listener's state. `mutex` guards `active`, `finishing` and `settings`; `soapServer` and
// `thread` are used by the start and stop calls and by the listener thread, which start and stop
// order.
struct Listener {
    std::mutex mutex;
    std::condition_variable idle;
    std::set<struct soap*> active;  // contexts of the connections being served
    int finishing = 0;              // connection threads releasing their context
    struct soap* soapServer = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> port{0};
    ServiceSettings settings;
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
size_t CappedReceive(struct soap* soap, char* buffer, size_t length) {
    Connection* connection = ConnectionOf(soap);
    uint64_t counted =
        connection->requestBytes - std::min(connection->requestBytes, connection->attachmentBytes);
    if (counted >= connection->maxRequestBytes) {
        connection->oversized = true;
        return 0;
    }
    length = static_cast<size_t>(std::min<uint64_t>(length, connection->maxRequestBytes - counted));
    size_t received = connection->receive(soap, buffer, length);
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
    connection.uploadDirectory = UploadDirectory();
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
        std::unique_lock<std::mutex> lock(listener.mutex);
        if (static_cast<int>(listener.active.size()) >= listener.settings.maxConnections) {
            lock.unlock();
            WriteTrace(TRACE_GENERAL,
                       "PXServer refuses a connection from %s: %d connections are served already",
                       soapServer->host, listener.settings.maxConnections);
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
        listener.active.insert(copy);
        lock.unlock();
        std::thread(ServeConnection, copy).detach();
    }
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
        if (Connection* connection = ConnectionOf(soap)) {
            connection->requestBytes = 0;
            connection->oversized = false;
        }
        // Until a request of this connection reaches its handler, a fault carries the SOAP 1.1
        // encoding style, as the context's initial setting.
        if (soap_begin_recv(soap)) {
            if (soap->error < SOAP_STOP) return SendFault(soap);
            soap_closesock(soap);
            EndRequest(soap);
            continue;
        }
        if (soap_envelope_begin_in(soap) || CheckEnvelopeVersion(soap) || soap_recv_header(soap) ||
            soap_body_begin_in(soap) || soap_serve_request(soap)) {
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
    soapServer->recv_maxlength = settings.maxRequestBytes;
    soapServer->max_keep_alive = kRequestsPerConnection;
    soapServer->keep_alive = 1;
    soapServer->lang = "en";
    soapServer->fseterror = SetFaultText;
    {
        std::lock_guard<std::mutex> lock(listener.mutex);
        listener.settings = settings;
    }
    UploadDirectory();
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
        // Reading ends, writing does not: a request being served still gets its answer (the
        // client that asked the server to end learns that it was heard), and the connection ends
        // when it waits for its next request. A stalled writer ends at its send time-out.
        for (struct soap* connection : listener.active) shutdown(connection->socket, SHUT_RD);
        listener.idle.wait(lock, [] { return listener.active.empty() && listener.finishing == 0; });
    }
    soap_destroy(listener.soapServer);
    soap_end(listener.soapServer);
    soap_free(listener.soapServer);
    listener.soapServer = nullptr;
    listener.port.store(0);
}

int HTTPServerPort() {
    return listener.port.load();
}

const std::string& UploadDirectory() {
    static const std::string directory = MakeUploadDirectory();
    return directory;
}
