#include "host/driver/Netlink.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace host::driver {

namespace {

constexpr size_t kReceiveSize = 65536;

// Builds one netlink message: header, a fixed family record, then attributes.
class MessageBuilder {
  public:
    MessageBuilder(uint16_t type, uint16_t flags, const void* family, size_t familySize) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        Append(&header, sizeof header);
        Append(family, familySize);
    }
    void Attribute(uint16_t type, const void* data, size_t size) {
        rtattr attribute{};
        attribute.rta_type = type;
        attribute.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
        Append(&attribute, sizeof attribute);
        Append(data, size);
    }
    void String(uint16_t type, const char* text) { Attribute(type, text, strlen(text) + 1); }
    size_t BeginNest(uint16_t type) {
        size_t at = bytes_.size();
        rtattr attribute{};
        attribute.rta_type = type;
        Append(&attribute, sizeof attribute);
        return at;
    }
    void EndNest(size_t at) {
        uint16_t length = static_cast<uint16_t>(bytes_.size() - at);
        memcpy(bytes_.data() + at + offsetof(rtattr, rta_len), &length, sizeof length);
    }
    std::vector<uint8_t>& Finish() {
        uint32_t length = static_cast<uint32_t>(bytes_.size());
        memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
        return bytes_;
    }

  private:
    void Append(const void* data, size_t size) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), bytes, bytes + size);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    }
    std::vector<uint8_t> bytes_;
};

tcmsg TcMessage(int ifindex, uint32_t parent, uint32_t handle, uint32_t info) {
    tcmsg message{};
    message.tcm_family = AF_UNSPEC;
    message.tcm_ifindex = ifindex;
    message.tcm_parent = parent;
    message.tcm_handle = handle;
    message.tcm_info = info;
    return message;
}

uint32_t HookParent(bool ingress) {
    return TC_H_MAKE(TC_H_CLSACT, ingress ? TC_H_MIN_INGRESS : TC_H_MIN_EGRESS);
}

// The family record naming one filter of every protocol on a clsact hook.
tcmsg FilterMessage(int ifindex, bool ingress, uint16_t priority, uint32_t handle) {
    return TcMessage(ifindex, HookParent(ingress), handle,
                     TC_H_MAKE(uint32_t{priority} << 16, htons(ETH_P_ALL)));
}

}  // namespace

NetlinkSocket::~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
}

void NetlinkSocket::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool NetlinkSocket::Open() {
    if (fd_ >= 0) return true;
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    int one = 1;
    setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    timeval timeout{2, 0};  // the kernel answers at once; never hang on a lost answer
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

template <typename OnAnswer>
int NetlinkSocket::Exchange(std::vector<uint8_t>& message, OnAnswer onAnswer) {
    uint32_t sequence = sequence_++;
    memcpy(message.data() + offsetof(nlmsghdr, nlmsg_seq), &sequence, sizeof sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
        return errno;
    std::vector<uint8_t> buffer(kReceiveSize);
    for (;;) {
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        int length = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence) continue;
            std::optional<int> result = onAnswer(header);
            if (result) return *result;
        }
    }
}

int NetlinkSocket::Transact(std::vector<uint8_t>& message) {
    if (fd_ < 0) return EBADF;
    return Exchange(message, [](nlmsghdr* header) -> std::optional<int> {
        if (header->nlmsg_type != NLMSG_ERROR) return std::nullopt;
        return -static_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
    });
}

template <typename Visit>
bool NetlinkSocket::Dump(std::vector<uint8_t>& message, Visit visit) {
    if (fd_ < 0) return false;
    static constexpr int kDone = 0;
    static constexpr int kFailed = -1;  // never an errno, which Exchange gives positive
    int result = Exchange(message, [&visit](nlmsghdr* header) -> std::optional<int> {
        if (header->nlmsg_type == NLMSG_DONE) return kDone;
        if (header->nlmsg_type == NLMSG_ERROR) return kFailed;
        visit(header);
        return std::nullopt;
    });
    return result == kDone;
}

bool NetlinkSocket::ListLinks(std::vector<LinkInfo>* links) {
    links->clear();
    ifinfomsg family{};
    family.ifi_family = AF_UNSPEC;
    MessageBuilder builder(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, &family, sizeof family);
    bool ok = Dump(builder.Finish(), [links](nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWLINK) return;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
        LinkInfo link;
        link.ifindex = info->ifi_index;
        link.type = info->ifi_type;
        int length = static_cast<int>(IFLA_PAYLOAD(header));
        for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            size_t size = RTA_PAYLOAD(attribute);
            if (attribute->rta_type == IFLA_IFNAME) {
                const char* name = static_cast<const char*>(RTA_DATA(attribute));
                link.name.assign(name, strnlen(name, size));
            } else if (attribute->rta_type == IFLA_ADDRESS && size == sizeof link.mac) {
                memcpy(link.mac, RTA_DATA(attribute), sizeof link.mac);
            }
        }
        links->push_back(std::move(link));
    });
    std::sort(links->begin(), links->end(),
              [](const LinkInfo& a, const LinkInfo& b) { return a.ifindex < b.ifindex; });
    return ok;
}

int NetlinkSocket::AddClsact(int ifindex) {
    tcmsg family = TcMessage(ifindex, TC_H_CLSACT, TC_H_MAKE(TC_H_CLSACT, 0), 0);
    MessageBuilder builder(RTM_NEWQDISC, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL,
                           &family, sizeof family);
    builder.String(TCA_KIND, "clsact");
    return Transact(builder.Finish());
}

int NetlinkSocket::DeleteClsact(int ifindex) {
    tcmsg family = TcMessage(ifindex, TC_H_CLSACT, TC_H_MAKE(TC_H_CLSACT, 0), 0);
    MessageBuilder builder(RTM_DELQDISC, NLM_F_REQUEST | NLM_F_ACK, &family, sizeof family);
    builder.String(TCA_KIND, "clsact");
    return Transact(builder.Finish());
}

int NetlinkSocket::AddDropFilter(int ifindex, bool ingress, uint16_t priority, uint32_t handle) {
    tcmsg family = FilterMessage(ifindex, ingress, priority, handle);
    MessageBuilder builder(RTM_NEWTFILTER, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL,
                           &family, sizeof family);
    builder.String(TCA_KIND, "bpf");
    size_t options = builder.BeginNest(TCA_OPTIONS);
    // Classic BPF "return TC_ACT_SHOT": in direct-action mode the return value is the verdict.
    sock_filter drop = BPF_STMT(BPF_RET | BPF_K, TC_ACT_SHOT);
    uint16_t count = 1;
    builder.Attribute(TCA_BPF_OPS_LEN, &count, sizeof count);
    builder.Attribute(TCA_BPF_OPS, &drop, sizeof drop);
    uint32_t flags = TCA_BPF_FLAG_ACT_DIRECT;
    builder.Attribute(TCA_BPF_FLAGS, &flags, sizeof flags);
    builder.EndNest(options);
    return Transact(builder.Finish());
}

int NetlinkSocket::DeleteFilter(int ifindex, bool ingress, uint16_t priority, uint32_t handle) {
    tcmsg family = FilterMessage(ifindex, ingress, priority, handle);
    MessageBuilder builder(RTM_DELTFILTER, NLM_F_REQUEST | NLM_F_ACK, &family, sizeof family);
    builder.String(TCA_KIND, "bpf");
    return Transact(builder.Finish());
}

int NetlinkSocket::CountFilters(int ifindex, bool ingress) {
    tcmsg family = TcMessage(ifindex, HookParent(ingress), 0, 0);
    MessageBuilder builder(RTM_GETTFILTER, NLM_F_REQUEST | NLM_F_DUMP, &family, sizeof family);
    int count = 0;
    bool ok = Dump(builder.Finish(), [&count](nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWTFILTER) return;
        // A filter chain reports its priority head (handle 0) besides each filter.
        auto* message = static_cast<tcmsg*>(NLMSG_DATA(header));
        if (message->tcm_handle != 0) ++count;
    });
    return ok ? count : -1;
}

size_t InterfaceAddress::AddressLength() const {
    return family == AF_INET ? 4 : 16;
}

namespace {

// Flags that RTM_NEWADDR takes from a caller; the others (secondary, IPv6's temporary, permanent,
// tentative, deprecated, DAD failed) are states the kernel sets itself.
constexpr uint32_t kSettableAddressFlags = IFA_F_NODAD | IFA_F_OPTIMISTIC | IFA_F_HOMEADDRESS |
                                           IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE |
                                           IFA_F_MCAUTOJOIN;

ifaddrmsg AddressMessage(int ifindex, const InterfaceAddress& address) {
    ifaddrmsg message{};
    message.ifa_family = address.family;
    message.ifa_prefixlen = address.prefixLength;
    message.ifa_scope = address.scope;
    message.ifa_index = static_cast<uint32_t>(ifindex);
    return message;
}

}  // namespace

bool NetlinkSocket::ListAddresses(int ifindex, std::vector<InterfaceAddress>* addresses) {
    addresses->clear();
    ifaddrmsg family{};
    family.ifa_family = AF_UNSPEC;
    MessageBuilder builder(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, &family, sizeof family);
    return Dump(builder.Finish(), [ifindex, addresses](nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWADDR) return;
        auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
        if (static_cast<int>(info->ifa_index) != ifindex) return;
        if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
        InterfaceAddress address;
        address.family = info->ifa_family;
        address.prefixLength = info->ifa_prefixlen;
        address.scope = info->ifa_scope;
        address.flags = info->ifa_flags;
        const size_t size = address.AddressLength();
        bool hasLocal = false, hasAddress = false;
        uint8_t other[16] = {};
        int length = static_cast<int>(IFA_PAYLOAD(header));
        for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            const size_t payload = RTA_PAYLOAD(attribute);
            const void* data = RTA_DATA(attribute);
            switch (attribute->rta_type) {
                case IFA_LOCAL:
                    if (payload == size) memcpy(address.local, data, size), hasLocal = true;
                    break;
                case IFA_ADDRESS:
                    if (payload == size) memcpy(other, data, size), hasAddress = true;
                    break;
                case IFA_BROADCAST:
                    if (payload == 4)
                        memcpy(address.broadcast, data, 4), address.hasBroadcast = true;
                    break;
                case IFA_FLAGS:
                    if (payload == sizeof(uint32_t)) memcpy(&address.flags, data, payload);
                    break;
                case IFA_LABEL:
                    if (info->ifa_family == AF_INET && payload > 0) {
                        const char* text = static_cast<const char*>(data);
                        address.label.assign(text, strnlen(text, payload));
                    }
                    break;
                case IFA_RT_PRIORITY:
                    if (payload == sizeof(uint32_t)) memcpy(&address.metric, data, payload);
                    break;
                case IFA_CACHEINFO:
                    if (payload >= sizeof(ifa_cacheinfo)) {
                        ifa_cacheinfo cache;
                        memcpy(&cache, data, sizeof cache);
                        address.validLifetime = cache.ifa_valid;
                        address.preferredLifetime = cache.ifa_prefered;
                    }
                    break;
                default:
                    break;
            }
        }
        // IFA_ADDRESS is the peer when IFA_LOCAL is given too (point-to-point), else the address.
        if (!hasLocal) {
            if (!hasAddress) return;
            memcpy(address.local, other, size);
        } else if (hasAddress && memcmp(other, address.local, size) != 0) {
            memcpy(address.peer, other, size);
            address.hasPeer = true;
        }
        addresses->push_back(address);
    });
}

int NetlinkSocket::AddAddress(int ifindex, const InterfaceAddress& address) {
    ifaddrmsg family = AddressMessage(ifindex, address);
    const uint32_t flags = address.flags & kSettableAddressFlags;
    family.ifa_flags = static_cast<uint8_t>(flags);
    MessageBuilder builder(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL,
                           &family, sizeof family);
    const size_t size = address.AddressLength();
    builder.Attribute(IFA_LOCAL, address.local, size);
    builder.Attribute(IFA_ADDRESS, address.hasPeer ? address.peer : address.local, size);
    if (address.hasBroadcast && address.family == AF_INET)
        builder.Attribute(IFA_BROADCAST, address.broadcast, 4);
    builder.Attribute(IFA_FLAGS, &flags, sizeof flags);
    if (address.family == AF_INET && !address.label.empty())
        builder.String(IFA_LABEL, address.label.substr(0, IFNAMSIZ - 1).c_str());
    if (address.metric != 0)
        builder.Attribute(IFA_RT_PRIORITY, &address.metric, sizeof address.metric);
    if (address.validLifetime != InterfaceAddress::kForever ||
        address.preferredLifetime != InterfaceAddress::kForever) {
        ifa_cacheinfo cache{};
        cache.ifa_valid = address.validLifetime;
        cache.ifa_prefered = std::min(address.preferredLifetime, address.validLifetime);
        builder.Attribute(IFA_CACHEINFO, &cache, sizeof cache);
    }
    return Transact(builder.Finish());
}

int NetlinkSocket::DeleteAddress(int ifindex, const InterfaceAddress& address) {
    ifaddrmsg family = AddressMessage(ifindex, address);
    MessageBuilder builder(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, &family, sizeof family);
    const size_t size = address.AddressLength();
    builder.Attribute(IFA_LOCAL, address.local, size);
    builder.Attribute(IFA_ADDRESS, address.hasPeer ? address.peer : address.local, size);
    return Transact(builder.Finish());
}

}  // namespace host::driver
