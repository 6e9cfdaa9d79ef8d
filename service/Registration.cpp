// Registration state, the prologue, and the two registration operations.
#include "service/Registration.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "host/Clock.h"
#include "host/Mutex.h"
#include "platform/Trace.h"
#include "service/Operations.h"
#include "service/ServiceEvents.h"
#include "soapH.h"

std::atomic<int32_t> nClientConnected{0};
std::atomic<uint32_t> dwLastExchangeTime{0};
std::atomic<bool> bUseTimeGetTime{true};

namespace {

// Guards the registration's transitions and the fields below.
host::Mutex registrationMutex;
// The transaction identifier given to the registered client.
unsigned char szTransactionID[16] GUARDED_BY(registrationMutex);
// Peer address text of the registered client ("" for a local caller).
std::string registeredPeer GUARDED_BY(registrationMutex);

// The peer address of a request; empty for a local caller.
std::string PeerOf(const struct soap* soap) {
    if (soap == nullptr) return std::string();
    return std::string(soap->host, strnlen(soap->host, sizeof(soap->host)));
}

}  // namespace

uint32_t ActivityClockNow() {
    if (bUseTimeGetTime.load(std::memory_order_relaxed)) return host::MonotonicMs();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void StampActivity() {
    dwLastExchangeTime.store(ActivityClockNow(), std::memory_order_relaxed);
}

bool IsRegisteredClient(const struct soap* soap) {
    if (nClientConnected.load(std::memory_order_acquire) == 0) return false;
    if (soap == nullptr) return true;
    host::MutexLock lock(registrationMutex);
    return nClientConnected.load(std::memory_order_relaxed) != 0 && registeredPeer == PeerOf(soap);
}

int OperationPrologue(const struct soap* soap, RefusalGroup group) {
    if (!IsRegisteredClient(soap)) {
        if (group == RefusalGroup::kClient) return SOAP_FAULT;
        if (!theEngineControl.IsDriverInitialized()) return SOAP_FAULT;
        // Served because the bridge is up, but not the client's: another address polling must
        // not keep a silent client registered.
        return 0;
    }
    StampActivity();
    return 0;
}

bool RegisterClient(const struct soap* soap, unsigned char (&transactionId)[16]) {
    host::MutexLock lock(registrationMutex);
    if (nClientConnected.load(std::memory_order_relaxed) != 0) return false;
    registeredPeer = PeerOf(soap);
    for (int i = 0; i < 15; ++i)
        szTransactionID[i] = static_cast<unsigned char>(std::rand() % 253 + 1);
    szTransactionID[15] = 0;
    std::memcpy(transactionId, szTransactionID, sizeof(szTransactionID));
    StampActivity();
    nClientConnected.store(1, std::memory_order_release);
    return true;
}

bool UnregisterClient() {
    host::MutexLock lock(registrationMutex);
    if (nClientConnected.load(std::memory_order_relaxed) == 0) return false;
    nClientConnected.store(0, std::memory_order_release);
    registeredPeer.clear();
    return true;
}

bool UnregisterSilentClient(uint32_t timeoutMs) {
    host::MutexLock lock(registrationMutex);
    if (nClientConnected.load(std::memory_order_relaxed) == 0) return false;
    // The stamp is read before the clock: a stamp stored meanwhile was taken from the clock
    // before this read, so now - last never wraps below zero.
    const uint32_t last = dwLastExchangeTime.load(std::memory_order_acquire);
    const uint32_t now = ActivityClockNow();
    if (!ExchangeTimedOut(now, last, timeoutMs)) return false;
    nClientConnected.store(0, std::memory_order_release);
    registeredPeer.clear();
    return true;
}

int ns_ConnectToServer(struct soap* soap, struct sServerConnection* result) {
    WriteTrace(TRACE_CALL, "ns_ConnectToServer (IN)");
    SetFieldText(result->VersionIdentificator, kVersionTag);
    if (!RegisterClient(soap, result->TransactionID)) {
        TheServiceEventSink().OnTimedLogLine(
            "A Pellix Client tries to register. It has been denied because another Pellix Client "
            "is already connected.");
        result->bConnectToServer = false;
        return 0;
    }
    result->bConnectToServer = true;
    TheServiceEventSink().OnClientField("Client connected");
    TheServiceEventSink().OnTimedLogLine(
        theEngineControl.IsDriverInitialized()
            ? " - - - - - - - Pellix Client connected - - - - - - -"
            : " - - - - - - - Pellix Client connected (restricted mode) - - - - - - -");
    bool reset = false;
    ResetServerBody(false, &reset);
    return 0;
}

int ns_DisconnectFromServer(struct soap*, bool bStartBoth, bool* pbDisconnectFromServer) {
    if (nClientConnected.load(std::memory_order_acquire) != 0)
        TheServiceEventSink().OnTimedLogLine(
            " - - - - - - - Pellix Client disconnected - - - - - - -");
    TheServiceEventSink().OnClientField("No client connected");
    if (!UnregisterClient()) {
        *pbDisconnectFromServer = false;
        return 0;
    }
    bool stopped = false;
    StopFlowBody(-1, &stopped);
    theEngineControl.EndClientCaptures();
    *pbDisconnectFromServer = true;
    if (bStartBoth) TheServiceEventSink().OnCloseRequested();
    return 0;
}
