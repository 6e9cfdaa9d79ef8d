// Client registration and the prologue of the service operations.
//
// One client is registered at a time, process-wide, not tied to a connection. Every operation
// but the two registration operations begins with the prologue of its refusal group:
//   client            refused while no client is registered;
//   client or bridge  refused while no client is registered and the bridge did not start
//                     (restricted mode);
// and, when accepted from the registered client, stamps the activity clock that the polling
// watchdog watches (a request served only because the bridge is up does not stamp).
//
// A request counts as the registered client's only when it comes from the peer address the
// client registered from; a request from any other address is served as if no client were
// registered. A local caller (null context) counts as the client whenever one is registered.
//
// Thread safety: every function may be called from any thread. Registration and unregistration
// are serialised by one mutex, so two simultaneous registrations cannot both succeed and the count
// never goes below 0; the count, the flags and the stamp are atomics that the prologue reads
// without the lock (a request racing an unregistration may be accepted once more, harmlessly).
#pragma once

#include <atomic>
#include <cstdint>

struct soap;

// Number of registered clients, 0 or 1. Written under the registration mutex (RegisterClient,
// UnregisterClient); read by anyone.
extern std::atomic<int32_t> nClientConnected;
// Time of the registered client's last exchange on the activity clock, in wrapping milliseconds;
// 0 at start-up. Written by the prologue, the registration and the attachment callbacks.
extern std::atomic<uint32_t> dwLastExchangeTime;
// Which activity clock to read: the fine monotonic clock when true, the coarse one otherwise
// (the multimedia timer and the tick count of the design). Set at start-up.
extern std::atomic<bool> bUseTimeGetTime;

// The refusal groups of the prologue.
enum class RefusalGroup { kClient, kClientOrBridge };

// The activity clock now, in milliseconds, wrapping at 32 bits.
uint32_t ActivityClockNow();
// Sets dwLastExchangeTime to now.
void StampActivity();

// Whether the caller of this request counts as the registered client: a client is registered and
// the request comes from the address it registered from (always, for a null context).
bool IsRegisteredClient(const struct soap* soap);

// The prologue: 0 when the request is accepted (the activity is stamped), SOAP_FAULT (12) when
// refused (nothing else happens).
int OperationPrologue(const struct soap* soap, RefusalGroup group);
inline int ClientPrologue(const struct soap* soap) {
    return OperationPrologue(soap, RefusalGroup::kClient);
}
inline int ClientOrBridgePrologue(const struct soap* soap) {
    return OperationPrologue(soap, RefusalGroup::kClientOrBridge);
}

// Registers a client when none is: stores the new transaction identifier (15 bytes of 1..253 and
// a zero) in transactionId and the caller's peer address, stamps, and returns true. Returns false
// and changes nothing when a client is already registered.
bool RegisterClient(const struct soap* soap, unsigned char (&transactionId)[16]);
// Unregisters the client when one is registered and returns true; false when none was (the count
// stays at 0). Used by "ns-DisconnectFromServer".
bool UnregisterClient();

// Whether an exchange at `last` is more than timeoutMs before `now` on the wrapping 32-bit
// activity clock.
inline bool ExchangeTimedOut(uint32_t now, uint32_t last, uint32_t timeoutMs) {
    return static_cast<uint32_t>(now - last) > timeoutMs;
}
// The watchdog's removal: under the registration mutex, unregisters the client when one is
// registered and its last exchange is more than timeoutMs old; true when it did. A client that
// registers or disconnects meanwhile is judged on its own state, never removed for another's.
bool UnregisterSilentClient(uint32_t timeoutMs);
