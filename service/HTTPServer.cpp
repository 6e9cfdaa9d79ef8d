// The listener (HTTPServer), the connection threads (ServeConnection) and the request loop
// (soap_serve).
#include "service/HTTPServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
// The longest the stop waits for the connection threads in all: a thread still working then is
// left to end with the process (it holds nothing the stop must release).
constexpr auto kStopLimit = std::chrono::seconds(3);
// The first bytes of a request that always have room in the limit on held bytes (a registration
// and any other short request are never refused as busy).
constexpr uint64_t kAlwaysHeldBytes = 64 * 1024;
// One address other than the registered client's holds at most three quarters of those
// addresses' share of the held bytes (above one request at its cap, by default).
constexpr uint64_t PeerShare(uint64_t othersShare) {
    return othersShare - othersShare / 4;
}
// When the registered client finds every connection taken, a connection of another address
// gives way when it is at least one progress window old and has received fewer than
// kMinProgressBytesPerSecond over the last one to two windows (a connection trickling a byte now
// and then gives way; one uploading steadily does not).
constexpr auto kProgressWindow = std::chrono::seconds(2);
constexpr double kMinProgressBytesPerSecond = 1024;
// While no client is registered and every slot kept for a registration is taken, an address that
// took no such slot for this long takes the slot of a holder that has had it for longer than
// kRegistrationHold (a registration is sent whole at once) or whose address took one before
// within that time (addresses reopening the slots).
constexpr auto kRegistrationMemory = std::chrono::seconds(30);
constexpr auto kRegistrationHold = std::chrono::seconds(1);
// Addresses remembered for that (the oldest are forgotten beyond it).
constexpr size_t kRegistrationAddresses = 4096;
// A request refused while its body still arrives: after its fault, the rest of what its sender
// sends is read and dropped, up to this many bytes and this long, so that the sender is not
// reset before it reads the fault.
constexpr uint64_t kDrainBytes = 256ull << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);

// One connection being served: its socket while open (-1 once its thread has closed it), its
// peer address and its kind of slot.
struct ActiveConnection {
    int socket = -1;
    std::string peer;
    bool registrationOnly = false;  // in a slot kept for a registration
    // When it was accepted; the bytes it received in its current progress window (from
    // windowStart) and in the window before (from previousStart); whether it was told to give way
    // (to the registered client, or its registration slot to another address).
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point windowStart = accepted;
    std::chrono::steady_clock::time_point previousStart = accepted;
    uint64_t windowBytes = 0;
    uint64_t previousBytes = 0;
    bool givingWay = false;
    // Its address took a slot kept for a registration before this one, lately.
    bool reopened = false;

    // Starts a new progress window when the current one is over.
    void Roll(std::chrono::steady_clock::time_point now) {
        if (now - windowStart < kProgressWindow) return;
        const bool adjacent = now - windowStart < 2 * kProgressWindow;
        previousBytes = adjacent ? windowBytes : 0;
        previousStart = adjacent ? windowStart : now - kProgressWindow;
        windowStart = now;
        windowBytes = 0;
    }
    // Bytes per second over the last one to two windows; negative while it is younger than one.
    double Progress(std::chrono::steady_clock::time_point now) {
        if (now - accepted < kProgressWindow) return -1;
        Roll(now);
        const double seconds = std::chrono::duration<double>(now - previousStart).count();
        return static_cast<double>(previousBytes + windowBytes) / std::max(seconds, 0.001);
    }
};

// When an address last took a slot kept for a registration.
struct RegistrationTake {
    std::chrono::steady_clock::time_point last;
};

// The listener's state. `mutex` guards `active`, `finishing` and `settings` (annotated);
// `soapServer`, `thread` and `uploadDirectory` are used by the start and stop calls and by the
// threads that start and stop order (written only while no connection thread runs).
struct Listener {
    host::Mutex mutex;
    host::CondVar idle;
    // The connections being served.
    std::map<struct soap*, ActiveConnection> active GUARDED_BY(mutex);
    // The addresses that took a slot kept for a registration lately.
    std::map<std::string, RegistrationTake> registrationTakes GUARDED_BY(mutex);
    int finishing GUARDED_BY(mutex) = 0;  // connection threads releasing their context
    // Operations of requests running now, and whether the stop has closed their way in.
    int operating GUARDED_BY(mutex) = 0;
    bool operationsClosed GUARDED_BY(mutex) = false;
    // When the stop began (used by the stopping thread only).
    std::chrono::steady_clock::time_point stopStarted;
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
    // The part of heldOthers held by each of those addresses (absent when none).
    std::map<std::string, uint64_t> heldByPeer GUARDED_BY(heldMutex);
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

// A request refused while its body still arrives: its fault has been written; writing ends,
// and what its sender still sends is read and dropped (a bounded amount, for a bounded time,
// until the stop), so that the sender is not reset before it reads the fault.
void DrainRefusedRequest(struct soap* soap, SOAP_SOCKET socket) {
    Connection* connection = ConnectionOf(soap);
    if (connection == nullptr || (connection->refusal == nullptr && !connection->oversized) ||
        connection->cut == Connection::Cut::Ended || connection->cut == Connection::Cut::Stop)
        return;
    connection->cut = Connection::Cut::Ended;  // drained once
    uint64_t left = kDrainBytes;
    const uint64_t end = connection->reader.End();
    if (end != UINT64_MAX && end > connection->requestBytes && connection->oversized == false)
        left = std::min(left, end - connection->requestBytes);
    shutdown(socket, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    static thread_local char scratch[64 * 1024];
    while (left > 0 && !listener.stopping.load() && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{socket, POLLIN, 0};
        const int polled = poll(&ready, 1, 200);
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        const ssize_t got =
            recv(socket, scratch, std::min<uint64_t>(sizeof(scratch), left), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (got > 0) left -= static_cast<uint64_t>(got);
    }
}

// Shuts a socket down for the runtime (before it closes it), after the rest of a refused request
// is drained.
int ShutdownSocket(struct soap* soap, SOAP_SOCKET socket, int how) {
    DrainRefusedRequest(soap, socket);
    return shutdown(socket, how);
}

// Closes a socket for the runtime, after the rest of a refused request is drained. A
// connection's socket is marked closed under the listener's lock in the same step, so that the
// stop never shuts down a descriptor that has been closed (and perhaps reused) meanwhile.
int CloseSocket(struct soap* soap, SOAP_SOCKET socket) {
    DrainRefusedRequest(soap, socket);
    host::MutexLock lock(listener.mutex);
    auto it = listener.active.find(soap);
    if (it != listener.active.end() && it->second.socket == socket) it->second.socket = -1;
    return close(socket) == 0 ? SOAP_OK : SOAP_EOF;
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
        if (!connection->heldByClient) {
            listener.heldOthers -= connection->heldBytes;
            auto peer = listener.heldByPeer.find(connection->peer);
            if (peer != listener.heldByPeer.end()) {
                peer->second -= connection->heldBytes;
                if (peer->second == 0) listener.heldByPeer.erase(peer);
            }
        }
        connection->heldBytes = 0;
    }
}

// The bytes of a request of `received` bytes that count against its cap and the held-bytes
// limit: attachments, streamed to disk, do not.
uint64_t CountedBytes(const Connection* connection, uint64_t received) {
    return received - std::min(received, connection->attachmentBytes);
}

// Counts `counted` bytes of the current request in the limit on the bytes held by all
// connections. False, with nothing counted, when they would pass the limit, the share of the
// addresses other than the registered client's, or one address's part of that share. The first
// kAlwaysHeldBytes of a request always have room: a registration is never refused as busy.
bool HoldRequestBytes(Connection* connection, uint64_t counted) {
    if (counted <= connection->heldBytes) return true;
    const uint64_t more = counted - connection->heldBytes;
    host::MutexLock lock(listener.heldMutex);
    const uint64_t limit = listener.maxHeld;
    const bool always = counted <= kAlwaysHeldBytes;
    if (!always && listener.heldAll + more > limit) return false;
    if (!connection->heldByClient) {
        const uint64_t peerHeld = listener.heldByPeer[connection->peer];
        if (!always &&
            (listener.heldOthers + more > limit / 2 || peerHeld + more > PeerShare(limit / 2))) {
            if (peerHeld == 0) listener.heldByPeer.erase(connection->peer);
            return false;
        }
        listener.heldOthers += more;
        listener.heldByPeer[connection->peer] = peerHeld + more;
    }
    listener.heldAll += more;
    connection->heldBytes = counted;
    return true;
}

// Counts `bytes` received by the connection of `soap` in its progress.
void MarkProgress(struct soap* soap, size_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    host::MutexLock lock(listener.mutex);
    auto it = listener.active.find(soap);
    if (it == listener.active.end()) return;
    it->second.Roll(now);
    it->second.windowBytes += bytes;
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

// Whether the reading of the current request may go on; when not, records why (the stop, the
// request's end, its size cap).
bool MayReceive(Connection* connection) {
    if (connection->refusal != nullptr || connection->oversized ||
        connection->cut != Connection::Cut::None)
        return false;
    if (listener.stopping.load()) {
        connection->cut = Connection::Cut::Stop;
        return false;
    }
    if (connection->requestBytes >= connection->reader.End()) {
        connection->cut = Connection::Cut::Ended;
        return false;
    }
    if (CountedBytes(connection, connection->requestBytes) >= connection->maxRequestBytes) {
        connection->oversized = true;
        return false;
    }
    return true;
}

// The most bytes to receive now: within the size cap and the request's end.
size_t ReceiveRoom(const Connection* connection, size_t length) {
    const uint64_t counted = CountedBytes(connection, connection->requestBytes);
    length = static_cast<size_t>(std::min<uint64_t>(length, connection->maxRequestBytes - counted));
    const uint64_t end = connection->reader.End();
    if (end != UINT64_MAX)
        length = static_cast<size_t>(std::min<uint64_t>(length, end - connection->requestBytes));
    return length;
}

// Bytes of the request: first those kept from behind the previous one, then the socket's.
size_t FetchBytes(struct soap* soap, Connection* connection, char* buffer, size_t length) {
    if (!connection->pending.empty()) {
        const size_t taken = std::min(length, connection->pending.size());
        std::memcpy(buffer, connection->pending.data(), taken);
        connection->pending.erase(0, taken);
        return taken;
    }
    const size_t received = connection->receive(soap, buffer, length);
    if (received == 0)
        connection->cut = WhyNothingCame(soap);
    else
        MarkProgress(soap, received);
    return received;
}

// Refuses the current request with `text`, traced.
void Refuse(struct soap* soap, Connection* connection, const char* text) {
    connection->refusal = text;
    WriteTrace(TRACE_GENERAL, "PXServer refuses a request from %s: %s", soap->host, text);
}

// What the runtime reads: the message that the request reader makes from the bytes it received
// (RequestReader.h), never the bytes themselves. They are received up to the request size cap:
// beyond it the reading stops as at the end of the stream, and the request is answered with a
// fault. Attachments streamed to disk have caps of their own and do not count.
//
// The request is read no further than its end, from its Content-Length or its chunked framing,
// and bytes of a request sent behind it are kept for the next request. A request whose end cannot
// be told (malformed headers, Content-Length or chunks, headers longer than 64 KB) is refused and
// its connection closed.
//
// The envelope is counted against the service's bounds (RequestScan.h) as it arrives, and the
// request's bytes against the limit on held bytes; past one, nothing more is given to the runtime
// and the request is answered with the fault that names the bound. At the stop the reading ends
// at once. A request that asks for a "100 Continue" is answered so here, once its headers are
// read and accepted (the runtime never sees the request's own headers).
size_t CappedReceive(struct soap* soap, char* buffer, size_t length) {
    Connection* connection = ConnectionOf(soap);
    std::string& out = connection->toRuntime;
    while (connection->toRuntimeAt >= out.size()) {
        out.clear();
        connection->toRuntimeAt = 0;
        if (!MayReceive(connection)) return 0;
        const size_t received =
            FetchBytes(soap, connection, buffer, ReceiveRoom(connection, length));
        if (received == 0) {
            // A body that runs to the end of the stream ends there.
            if (connection->cut != Connection::Cut::Ended) return 0;
            if (const char* refusal = connection->reader.Finish(&out)) {
                Refuse(soap, connection, refusal);
                out.clear();
                return 0;
            }
            if (out.empty()) return 0;
            break;
        }
        const RequestReader::Step step = connection->reader.Take(buffer, received, &out);
        if (step.surplus > 0) connection->pending.insert(0, buffer + step.taken, step.surplus);
        connection->oversized = step.oversized;
        if (step.refusal != nullptr) Refuse(soap, connection, step.refusal);
        // Nothing of a request refused in its body reaches the runtime (the headers made for it
        // do when the refusal came with the request's headers).
        if (step.taken == 0) {
            if (step.refusal != nullptr) out.clear();
            if (out.empty()) return 0;
            break;
        }
        if (!HoldRequestBytes(connection,
                              CountedBytes(connection, connection->requestBytes + step.taken))) {
            Refuse(soap, connection, "Server busy: too many request bytes held, try again later");
            out.clear();
            return 0;
        }
        connection->requestBytes += step.taken;
        if (connection->reader.HeadersRead() && connection->reader.ExpectsContinue() &&
            !connection->continueSent && connection->refusal == nullptr && !connection->oversized) {
            connection->continueSent = true;
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            send(soap->socket, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL);
        }
    }
    const size_t handed = std::min(length, out.size() - connection->toRuntimeAt);
    std::memcpy(buffer, out.data() + connection->toRuntimeAt, handed);
    connection->toRuntimeAt += handed;
    return handed;
}

void ServeConnection(struct soap* soap, bool registrationOnly) {
    Connection connection;
    connection.receive = soap->frecv;
    soap->frecv = CappedReceive;
    connection.registrationOnly = registrationOnly;
    {
        host::MutexLock lock(listener.mutex);
        connection.maxRequestBytes = listener.settings.maxRequestBytes;
        connection.maxAttachments = listener.settings.maxAttachments;
        connection.maxAttachmentBytes = listener.settings.maxAttachmentBytes;
        auto it = listener.active.find(soap);
        if (it != listener.active.end()) connection.peer = it->second.peer;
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

// Ends the connection of an address other than `client` that makes the least progress, below
// kMinProgressBytesPerSecond: its socket is shut down, and it no longer counts among the
// connections served. False when there is none.
bool GiveWayToClient(const std::string& client) REQUIRES(listener.mutex) {
    const auto now = std::chrono::steady_clock::now();
    ActiveConnection* slowest = nullptr;
    double slowestProgress = 0;
    for (auto& entry : listener.active) {
        ActiveConnection& candidate = entry.second;
        if (candidate.peer == client || candidate.givingWay || candidate.registrationOnly ||
            candidate.socket < 0)
            continue;
        const double progress = candidate.Progress(now);
        if (progress < 0 || progress >= kMinProgressBytesPerSecond) continue;
        if (slowest == nullptr || progress < slowestProgress) {
            slowest = &candidate;
            slowestProgress = progress;
        }
    }
    if (slowest == nullptr) return false;
    slowest->givingWay = true;
    shutdown(slowest->socket, SHUT_RDWR);
    WriteTrace(TRACE_GENERAL,
               "PXServer ends a connection from %s that makes no progress (%.0f bytes/s): the "
               "registered client is served",
               slowest->peer.c_str(), slowestProgress);
    return true;
}

// Notes that `peer` takes a slot kept for a registration now; true when it took one lately.
bool TakeRegistrationSlot(const std::string& peer) REQUIRES(listener.mutex) {
    const auto now = std::chrono::steady_clock::now();
    auto& takes = listener.registrationTakes;
    if (takes.size() >= kRegistrationAddresses) {
        for (auto it = takes.begin(); it != takes.end();)
            it = now - it->second.last > kRegistrationMemory ? takes.erase(it) : std::next(it);
        if (takes.size() >= kRegistrationAddresses) takes.clear();
    }
    auto it = takes.find(peer);
    const bool lately = it != takes.end() && now - it->second.last <= kRegistrationMemory;
    takes[peer].last = now;
    return lately;
}

// Whether `peer` took no slot kept for a registration lately.
bool FreshForRegistration(const std::string& peer) REQUIRES(listener.mutex) {
    auto it = listener.registrationTakes.find(peer);
    return it == listener.registrationTakes.end() ||
           std::chrono::steady_clock::now() - it->second.last > kRegistrationMemory;
}

// Ends the holder of a slot kept for a registration that has had it for longer than
// kRegistrationHold or whose address reopens the slots, the oldest first, for an address that
// took none lately. False when there is none.
bool GiveRegistrationSlotWay() REQUIRES(listener.mutex) {
    const auto now = std::chrono::steady_clock::now();
    ActiveConnection* oldest = nullptr;
    for (auto& entry : listener.active) {
        ActiveConnection& candidate = entry.second;
        if (!candidate.registrationOnly || candidate.givingWay || candidate.socket < 0) continue;
        if (!candidate.reopened && now - candidate.accepted <= kRegistrationHold) continue;
        if (oldest == nullptr || candidate.accepted < oldest->accepted) oldest = &candidate;
    }
    if (oldest == nullptr) return false;
    oldest->givingWay = true;
    shutdown(oldest->socket, SHUT_RDWR);
    WriteTrace(TRACE_GENERAL,
               "PXServer ends a connection from %s kept for a registration: another address "
               "registers",
               oldest->peer.c_str());
    return true;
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
            if (entry.second.givingWay) continue;  // ends at once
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
        int served = 0;
        for (const auto& entry : listener.active)
            served += entry.second.givingWay || entry.second.registrationOnly ? 0 : 1;
        // The registered client finds every connection taken: a connection of another address
        // that makes no progress gives way.
        if (clientRegistered && fromClient && served >= listener.settings.maxConnections &&
            fromPeer < listener.settings.maxConnectionsPerAddress && GiveWayToClient(peer))
            --served;
        bool registrationOnly = false;
        const bool mayRegister = !clientRegistered && served >= listener.settings.maxConnections &&
                                 fromPeer < listener.settings.maxConnectionsPerAddress &&
                                 registrationsFromPeer == 0;
        if (mayRegister && (registrations < listener.settings.registrationSlots ||
                            (FreshForRegistration(peer) && GiveRegistrationSlotWay()))) {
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
        ActiveConnection& entry = listener.active[copy];
        entry.socket = static_cast<int>(copy->socket);
        entry.peer = peer;
        entry.registrationOnly = registrationOnly;
        if (registrationOnly) entry.reopened = TakeRegistrationSlot(peer);
        lock.unlock();
        std::thread(ServeConnection, copy, registrationOnly).detach();
    }
}

// The runtime has read the headers made for it: it must have taken them as made (a DIME message
// when one was made, no MIME), or the body it parses would not be the one that was read. A
// request read otherwise is refused. (Its transfer is chunked as made; a body short enough to be
// read whole with its headers leaves the chunked mode at once.)
int CheckFraming(struct soap* soap) {
    Connection* connection = ConnectionOf(soap);
    if (connection == nullptr) return SOAP_OK;
    const RequestReader& reader = connection->reader;
    // A DIME message of one record leaves the DIME mode once its header is read: its flags tell
    // (cleared before each request).
    const bool dime = (soap->mode & SOAP_ENC_DIME) != 0 || (soap->dime.flags & SOAP_DIME_MB) != 0;
    const bool mime = (soap->mode & SOAP_ENC_MIME) != 0;
    if (dime == reader.Dime() && !mime) return SOAP_OK;
    if (connection->refusal == nullptr) {
        WriteTrace(TRACE_GENERAL,
                   "PXServer refuses a request from %s: framing read differently (DIME %d/%d, "
                   "MIME %d)",
                   soap->host, dime, reader.Dime(), mime);
        connection->refusal = "Malformed request framing";
    }
    return soap->error = SOAP_FAULT;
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
            connection->reader =
                RequestReader(connection->maxRequestBytes,
                              connection->maxAttachments > 0 ? connection->maxAttachmentBytes : 0);
            connection->refusal = nullptr;
            connection->cut = Connection::Cut::None;
            connection->continueSent = false;
            connection->toRuntime.clear();
            connection->toRuntimeAt = 0;
            connection->heldByClient = IsRegisteredClient(soap);
            soap->dime.flags = 0;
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
        if (CheckFraming(soap) || CheckRootElement(soap) || soap_envelope_begin_in(soap) ||
            CheckEnvelopeVersion(soap) || soap_recv_header(soap) || soap_body_begin_in(soap) ||
            CheckRegistrationOnly(soap) || soap_serve_request(soap)) {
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
    soapServer->fshutdownsocket = ShutdownSocket;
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
    // The message made for it is at most six times the request's XML (characters written as
    // references) plus its framing.
    soapServer->recv_maxlength = 8 * (settings.maxRequestBytes + settings.maxAttachmentBytes);
    // Values are read as a tree: id and href attributes name no multi-reference value (their
    // resolution costs the square of their count; a client sends none), hrefs that name
    // attachments excepted. Elements nest at most kMaxNesting deep.
    soap_set_imode(soapServer, SOAP_XML_TREE);
    soapServer->maxlevel = kMaxNesting;
    soapServer->max_keep_alive = kRequestsPerConnection;
    soapServer->keep_alive = 1;
    soapServer->lang = "en";
    soapServer->fseterror = SetFaultText;
    {
        host::MutexLock lock(listener.mutex);
        listener.settings = settings;
        // Operations run until the stop begins, and no more after it (until a new start).
        listener.operationsClosed = false;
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

void BeginHTTPServerStop() {
    if (listener.soapServer == nullptr || listener.stopping.load()) return;
    listener.stopStarted = std::chrono::steady_clock::now();
    listener.stopping.store(true);
    // Wakes the accept.
    shutdown(listener.soapServer->master, SHUT_RDWR);
    listener.thread.join();
    host::MutexLock lock(listener.mutex);
    // Reading ends, writing not yet: a request being served still gets its answer (the client
    // that asked the server to end learns that it was heard), and the connection ends when it
    // waits for its next request.
    for (const auto& entry : listener.active) {
        if (entry.second.socket >= 0) shutdown(entry.second.socket, SHUT_RD);
    }
    // No operation starts from now on; those running are waited for (within the stop's limit),
    // so that the engine stops under none.
    listener.operationsClosed = true;
    if (!listener.idle.wait_until(
            lock, listener.stopStarted + kStopLimit,
            []() REQUIRES(listener.mutex) { return listener.operating == 0; })) {
        WriteTrace(TRACE_GENERAL, "PXServer stops with %d operations still running",
                   listener.operating);
    }
}

int EndHTTPServerStop() {
    if (listener.soapServer == nullptr) return 0;
    BeginHTTPServerStop();
    int left = 0;
    {
        host::MutexLock lock(listener.mutex);
        auto ended = []() REQUIRES(listener.mutex) {
            return listener.active.empty() && listener.finishing == 0;
        };
        // After a short grace writing ends too, whatever the client does: one that does not read
        // its answer cannot hold the stop.
        if (!listener.idle.wait_until(lock, listener.stopStarted + kStopGrace, ended)) {
            for (const auto& entry : listener.active) {
                if (entry.second.socket >= 0) shutdown(entry.second.socket, SHUT_RDWR);
            }
            if (!listener.idle.wait_until(lock, listener.stopStarted + kStopLimit, ended)) {
                left = static_cast<int>(listener.active.size()) + listener.finishing;
                WriteTrace(TRACE_GENERAL,
                           "PXServer stops with %d connection threads still working: they end "
                           "with the process",
                           left);
            }
        }
    }
    soap_destroy(listener.soapServer);
    soap_end(listener.soapServer);
    soap_free(listener.soapServer);
    listener.soapServer = nullptr;
    RemoveUploadDirectory(listener.uploadDirectory);
    listener.uploadDirectory.clear();
    listener.port.store(0);
    return left;
}

int StopHTTPServer() {
    BeginHTTPServerStop();
    return EndHTTPServerStop();
}

bool EnterRequestOperation() {
    host::MutexLock lock(listener.mutex);
    if (listener.operationsClosed) return false;
    ++listener.operating;
    return true;
}

void LeaveRequestOperation() {
    host::MutexLock lock(listener.mutex);
    if (--listener.operating == 0) listener.idle.notify_all();
}

int HTTPServerPort() {
    return listener.port.load();
}

const std::string& UploadDirectory() {
    return listener.uploadDirectory;
}
