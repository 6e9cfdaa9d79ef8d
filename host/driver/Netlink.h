// Netlink: the rtnetlink requests of the packet back-end (link list, tc qdiscs and filters) and of
// the network-binding helper (an interface's IPv4 and IPv6 addresses).
//
// Thread safety: one NetlinkSocket serves one thread at a time; the packet back-end guards its
// socket with its own mutex. A socket belongs to the network namespace of the thread that opened
// it, whatever thread later uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host::driver {

struct LinkInfo {
    int ifindex = 0;
    std::string name;
    uint8_t mac[6] = {};
    uint16_t type = 0;  // ARPHRD_*
};

// One address of an interface as rtnetlink gives it and takes it back.
struct InterfaceAddress {
    static constexpr uint32_t kForever = 0xFFFFFFFFu;  // INFINITY_LIFE_TIME
    uint8_t family = 0;                                // AF_INET or AF_INET6
    uint8_t prefixLength = 0;
    uint8_t scope = 0;
    uint32_t flags = 0;      // IFA_F_*: IFA_FLAGS when the kernel gives it, else the header's byte
    uint8_t local[16] = {};  // the interface's own address (4 bytes used for AF_INET)
    bool hasPeer = false;    // a point-to-point peer that differs from `local`
    uint8_t peer[16] = {};
    bool hasBroadcast = false;  // AF_INET only
    uint8_t broadcast[4] = {};
    uint32_t validLifetime = kForever;  // seconds left, from IFA_CACHEINFO
    uint32_t preferredLifetime = kForever;
    std::string label;    // IFA_LABEL (AF_INET only): "eth0:1"; empty when none was given
    uint32_t metric = 0;  // IFA_RT_PRIORITY: the metric of the address's prefix route; 0 none

    // 4 for AF_INET, 16 otherwise.
    size_t AddressLength() const;
};

class NetlinkSocket {
  public:
    NetlinkSocket() = default;
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // Opens a NETLINK_ROUTE socket in the calling thread's namespace.
    bool Open();
    // Closes the socket (nothing when it is not open).
    void Close();

    // Every link of the namespace, ordered by ifindex. False when the dump fails.
    bool ListLinks(std::vector<LinkInfo>* links);

    // Adds the clsact qdisc. 0 on success, else a positive errno (EEXIST when there is one).
    int AddClsact(int ifindex);
    int DeleteClsact(int ifindex);
    // Adds a cls_bpf filter that drops every frame, in direct-action mode, on the ingress or
    // egress hook of clsact, with this priority and handle. 0 or a positive errno.
    int AddDropFilter(int ifindex, bool ingress, uint16_t priority, uint32_t handle);
    int DeleteFilter(int ifindex, bool ingress, uint16_t priority, uint32_t handle);
    // The number of filters on the ingress or egress hook; -1 when the dump fails.
    int CountFilters(int ifindex, bool ingress);

    // The IPv4 and IPv6 addresses of one interface, in the kernel's order (for IPv4, a primary
    // address before its secondaries). False when the dump fails.
    bool ListAddresses(int ifindex, std::vector<InterfaceAddress>* addresses);
    // Adds an address with its prefix length, scope, settable flags (not IPv6's temporary flag:
    // only the kernel makes temporary addresses), peer, broadcast, label, metric and lifetimes. 0
    // or a positive errno (EEXIST when the interface has it already).
    int AddAddress(int ifindex, const InterfaceAddress& address);
    // Removes an address. 0 or a positive errno (EADDRNOTAVAIL when the interface lacks it).
    int DeleteAddress(int ifindex, const InterfaceAddress& address);

  private:
    // Sends one request and waits for its acknowledgement: 0 or a positive errno.
    int Transact(std::vector<uint8_t>& message);
    // Sends a dump request and hands every answer message to the visitor.
    template <typename Visit>
    bool Dump(std::vector<uint8_t>& message, Visit visit);
    // Sends `message` under the next sequence number and reads the kernel's answers, handing each
    // message of that sequence to `onAnswer`, until it returns a value; that value is the result.
    // A failed send or receive (the receive times out) gives its positive errno instead.
    template <typename OnAnswer>
    int Exchange(std::vector<uint8_t>& message, OnAnswer onAnswer);

    int fd_ = -1;
    uint32_t sequence_ = 1;
};

}  // namespace host::driver
