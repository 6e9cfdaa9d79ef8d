// Ethtool: interface queries and settings through SIOCETHTOOL and wireless ioctls.
//
// Every function takes a control socket: its network namespace is the one the interface name is
// looked up in. Thread safety: the functions keep no state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host::driver {

// A datagram socket for interface ioctls in the calling thread's namespace; -1 on failure.
int OpenControlSocket();

// Link speed in bits per second; false when the interface is unknown or reports none.
bool QueryLinkSpeed(int controlSocket, const char* ifname, uint64_t* bitsPerSecond);
// The name of the interface's kernel driver (ETHTOOL_GDRVINFO), e.g. "veth"; false when unknown.
bool QueryDriverName(int controlSocket, const char* ifname, std::string* driver);
// Whether the interface answers SIOCGIWNAME, that is, is a wireless one.
bool IsWireless(int controlSocket, const char* ifname);
// Whether the interface is promiscuous now (IFF_PROMISC).
bool IsPromiscuous(int controlSocket, const char* ifname);

// Features changed by SetFeatures, to be put back by RestoreFeatures.
struct FeatureChange {
    std::vector<uint32_t> bits;    // feature bit numbers that were on and were turned off
    std::vector<uint32_t> onBits;  // feature bit numbers that were off and were turned on
};

// Turns the named features (e.g. "rx-gro", "rx-lro") on or off. Features the interface does not
// know, or already in the wanted state, are left alone. What was changed is added to *change.
bool SetFeatures(int controlSocket, const char* ifname, const std::vector<std::string>& names,
                 bool on, FeatureChange* change);
// Puts back what SetFeatures changed.
bool RestoreFeatures(int controlSocket, const char* ifname, const FeatureChange& change);
// Whether a named feature is on (requested); false when unknown.
bool FeatureRequested(int controlSocket, const char* ifname, const char* name, bool* on);

}  // namespace host::driver
