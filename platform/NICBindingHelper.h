// CNICBindingHelper: takes the host's transports off a bridged interface and gives them back.
//
// On this platform the host's transports on an interface are IPv4 and IPv6. Unbinding an
// interface saves its addresses (prefix length, scope, flags, peer, broadcast, label, metric,
// lifetimes), removes them through rtnetlink and sets the interface's disable_ipv6; rebinding
// writes disable_ipv6 back and adds the saved addresses again. Everything goes through netlink and
// the sysctl files of the calling thread's network namespace; nothing runs a command.
//
// Thread safety: one helper is made per use, used by one thread and destroyed right after
// (OpenNetCfg, the work, the destructor). Helpers of different threads are serialised by the
// process-wide write lock that OpenNetCfg takes (5000 ms at most) and the destructor releases.
//
// The transport list that UnbindTransports gives and RestoreBindings takes is a sequence of words,
// each followed by one blank: the transports unbound ("ipv4", "ipv6"), then one word per saved
// address ("inet=10.0.0.1/24,scope=0,flags=80,brd=10.0.0.255", "inet6=fd00::1/64,scope=0,
// flags=80", with ",peer=", ",valid=", ",pref=" and ",at=" when they apply, ",label=" (in
// hexadecimal) and ",metric=" when the address has them). ",at=" is the Unix time the lifetimes
// left were read at: the restore gives back what is left of them then, and drops (with a trace
// line) an address whose valid lifetime ran out. So the list alone carries what the restore needs,
// and the "NICbinding" text that records it keeps its form: entries " 'bind name' 'transport
// list'".
//
// Invariants:
//   1. UnbindTransports removes nothing until the caller's record step has kept the list.
//   2. When a removal fails, what was removed is added back and the answer is false.
//   3. RestoreBindings is idempotent: an address the interface already has counts as restored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/driver/Netlink.h"

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
// The configuration is not open (NETCFG_E_NOT_INITIALIZED).
constexpr HRESULT NETCFG_E_NOT_INITIALIZED = static_cast<HRESULT>(0x8004A021);
// The write lock is held by another user past the wait (NETCFG_E_NO_WRITE_LOCK).
constexpr HRESULT NETCFG_E_NO_WRITE_LOCK = static_cast<HRESULT>(0x8004A024);

// The client name the server opens the configuration with.
inline constexpr const wchar_t* kNetCfgClientName = L"Pellix Server v7.0";
// Milliseconds OpenNetCfg waits for the write lock.
constexpr int kNetCfgLockTimeoutMs = 5000;

class CNICBindingHelper {
  public:
    // Called by UnbindTransports with the transport list before anything is removed; it keeps
    // the list where the restore will find it and answers whether it did.
    using RecordStep = std::function<bool(const std::string& transportList)>;

    CNICBindingHelper();
    // ReleaseNetCfg.
    ~CNICBindingHelper();
    CNICBindingHelper(const CNICBindingHelper&) = delete;
    CNICBindingHelper& operator=(const CNICBindingHelper&) = delete;

    // Takes the write lock when asked (waiting up to 5000 ms) and opens the route netlink socket
    // of the calling thread's namespace. S_OK, NETCFG_E_NO_WRITE_LOCK or E_FAIL; a failing step
    // ends the sequence and leaves the helper unopened. The client name is not used here.
    HRESULT OpenNetCfg(const wchar_t* clientName, bool writeLock);
    // Unbinds IPv4 and IPv6 from the interface named by the bind name. True with the transport
    // list (empty when the interface has no IPv4 address and IPv6 off); false, with *transportList
    // unchanged and the interface as it was, when the helper is not open, the name is no usable
    // interface name (empty, too long, or holding a blank, a quote or "/"), the interface is
    // absent, its state cannot be read, `record` refused, or a removal failed.
    bool UnbindTransports(const std::string& adapterBindName, std::string* transportList,
                          const RecordStep& record = {});
    // Gives the interface back what the transport list recorded. True when all of it was given
    // back (addresses the interface has already count); false when the helper is not open, the
    // interface is absent (a line on stderr says it was skipped), or a word could not be read or
    // applied (the rest is still applied).
    bool RestoreBindings(const std::string& adapterBindName, const std::string& transportList);
    // Closes the socket and releases the write lock when held. Returns the last result.
    HRESULT ReleaseNetCfg();

    // Whether `word` is one of the blank-separated words of `list`, without regard to case. A
    // list is cut at single blanks from the left; once the rest begins with a blank, the whole
    // rest is one word. Empty words are dropped.
    static bool IsWordInList(const std::string& list, const std::string& word);

  private:
    // The interface index of the bind name, 0 when absent or the listing failed.
    int FindInterface(const std::string& bindName);

    host::driver::NetlinkSocket socket_;  // open while initialised_
    bool initialised_ = false;
    bool writeLockHeld_ = false;
    HRESULT lastResult_ = S_FALSE;
};

// --- the transport list's words (exposed for tests) ---

// One word for a saved address ("inet=..." or "inet6=..."), its lifetimes read at `now` (Unix
// seconds; the first form reads the clock).
std::string FormatAddressWord(const host::driver::InterfaceAddress& address);
std::string FormatAddressWord(const host::driver::InterfaceAddress& address, int64_t now);
// Reads such a word; false for anything else (nothing written then). The lifetimes are what is
// left of them at `now` (the first form reads the clock); *expired (when given) tells whether the
// address's valid lifetime has run out. A word without ",at=" keeps its lifetimes as written.
bool ParseAddressWord(const std::string& word, host::driver::InterfaceAddress* address);
bool ParseAddressWord(const std::string& word, int64_t now, host::driver::InterfaceAddress* address,
                      bool* expired);

// --- the "NICbinding" text ---

struct NicBindingEntry {
    std::string adapterBindName;
    std::string transportList;
};

// The text of one entry: " '" + bind name + "'" + " '" + transport list + "'".
std::string FormatNicBindingEntry(const std::string& adapterBindName,
                                  const std::string& transportList);
// The entries of a "NICbinding" text: repeatedly the text between the first quote and the next,
// then between the next two; a missing quote ends the reading (a trailing partial entry is
// ignored).
std::vector<NicBindingEntry> ParseNicBindingList(const std::string& text);
// Restores every entry with one helper (opened with the write lock), tracing at TRACE_GENERAL
// "Unable to restore bindings '%s' to '%s'" (transport list, bind name) for each that fails.
// Returns the number of entries that failed.
int RestoreNicBindingList(const std::string& text);

// --- the "NICbinding" value of the settings file ---

// The value name in the server's settings section.
inline constexpr const char* kNicBindingValueName = "NICbinding";

// What AppendNicBindingRecord met.
enum class NicBindingRecordResult { kRecorded, kReadFailed, kWriteFailed };

// Appends the entry (bind name, transport list) to "NICbinding" in the settings file, in one
// read-change-write under the settings store's lock. *error holds the reason of a failure.
NicBindingRecordResult AppendNicBindingRecord(const std::string& adapterBindName,
                                              const std::string& transportList, std::string* error);
// Gives back everything "NICbinding" records (RestoreNicBindingList) and sets it to the empty
// text. Run at shutdown, and at start-up in place of only emptying it, so that a server that
// died with interfaces unbound gives them back at its next start. Returns the number of entries
// that failed (they are dropped all the same, each with its trace line); -1 when the settings
// file cannot be read (nothing is restored, the value is kept for the next try).
int RestoreRecordedNicBindings();
