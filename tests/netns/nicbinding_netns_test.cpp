// The binding helper on a real interface: unbinding removes the addresses and switches IPv6 off,
// restoring gives back exactly what was there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/NICBindingHelper.h"
#include "tests/netns/support/Topology.h"

namespace pellix::netns {
namespace {

using host::driver::InterfaceAddress;

// Kernel states that come and go on their own (tentative during DAD).
constexpr uint32_t kStateFlags = 0x40 /*IFA_F_TENTATIVE*/ | 0x20 /*DEPRECATED*/;

std::vector<std::string> Snapshot(const std::string& ns, const std::string& ifname) {
    std::vector<std::string> words;
    RunIn(ns, [&] {
        host::driver::NetlinkSocket socket;
        ASSERT_TRUE(socket.Open());
        std::vector<host::driver::LinkInfo> links;
        ASSERT_TRUE(socket.ListLinks(&links));
        for (const auto& link : links) {
            if (link.name != ifname) continue;
            std::vector<InterfaceAddress> addresses;
            ASSERT_TRUE(socket.ListAddresses(link.ifindex, &addresses));
            for (InterfaceAddress a : addresses) {
                a.flags &= ~kStateFlags;
                words.push_back(FormatAddressWord(a));
            }
        }
    });
    std::sort(words.begin(), words.end());
    return words;
}

std::string DisableIpv6(const std::string& ns, const std::string& ifname) {
    std::string value;
    RunIn(ns, [&] {
        std::ifstream file("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6");
        std::getline(file, value);
    });
    return value;
}

class NicBindingNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        PELLIX_REQUIRE_ROOT();
        std::string error;
        topology_ = Topology::Create(&error);
        ASSERT_TRUE(topology_) << error;
        const std::string in = "ip netns exec " + topology_->B() + " ";
        const char* a = Topology::kBridgeA;
        ASSERT_EQ(0, RunCommand(in + "sysctl -qw net.ipv6.conf." + a + ".disable_ipv6=0"));
        ASSERT_EQ(0, RunCommand(in + "ip addr add 10.88.0.1/24 brd + dev " + a));
        ASSERT_EQ(0, RunCommand(in + "ip addr add 10.88.0.2/24 dev " + a));  // secondary
        ASSERT_EQ(0, RunCommand(in + "ip addr add 192.0.2.1 peer 192.0.2.9 dev " + a +
                                " valid_lft 3000 preferred_lft 2000"));
        ASSERT_EQ(0, RunCommand(in + "ip addr add fd00:88::1/64 dev " + a + " nodad"));
    }
    std::unique_ptr<Topology> topology_;
};

TEST_F(NicBindingNetns, UnbindRecordsFirstRemovesAllAndRestoreGivesItBack) {
    const std::string a = Topology::kBridgeA;
    std::vector<std::string> before = Snapshot(topology_->B(), a);
    ASSERT_GE(before.size(), 5u);  // the four above and the link-local address

    std::string list, recorded;
    size_t presentWhenRecorded = 0;
    bool unbound = false;
    RunIn(topology_->B(), [&] {
        CNICBindingHelper helper;
        ASSERT_EQ(helper.OpenNetCfg(kNetCfgClientName, true), S_OK);
        unbound = helper.UnbindTransports(a, &list, [&](const std::string& text) {
            recorded = text;
            presentWhenRecorded = Snapshot(topology_->B(), a).size();
            return true;
        });
    });
    ASSERT_TRUE(unbound);
    EXPECT_EQ(list, recorded);
    EXPECT_EQ(presentWhenRecorded, before.size()) << "recorded after a removal";
    EXPECT_EQ(list.rfind("ipv4 ipv6 ", 0), 0u) << list;
    EXPECT_TRUE(Snapshot(topology_->B(), a).empty());
    EXPECT_EQ(DisableIpv6(topology_->B(), a), "1");

    // Unbinding again finds nothing to take.
    RunIn(topology_->B(), [&] {
        CNICBindingHelper helper;
        helper.OpenNetCfg(kNetCfgClientName, true);
        std::string again = "x";
        EXPECT_TRUE(helper.UnbindTransports(a, &again));
        EXPECT_EQ(again, "");
    });

    int failed = -1;
    std::string text = FormatNicBindingEntry(a, list) + FormatNicBindingEntry("px-gone", list);
    RunIn(topology_->B(), [&] { failed = RestoreNicBindingList(text); });
    EXPECT_EQ(failed, 1);  // the vanished interface only
    EXPECT_EQ(DisableIpv6(topology_->B(), a), "0");
    std::vector<std::string> after = Snapshot(topology_->B(), a);
    // The lifetimes went on running between the two snapshots: compare them apart.
    auto withoutLifetimes = [](std::vector<std::string> words) {
        for (std::string& w : words) w = w.substr(0, w.find(",valid="));
        return words;
    };
    EXPECT_EQ(withoutLifetimes(after), withoutLifetimes(before));

    // Restoring twice changes nothing and fails nothing.
    RunIn(topology_->B(), [&] { failed = RestoreNicBindingList(FormatNicBindingEntry(a, list)); });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(withoutLifetimes(Snapshot(topology_->B(), a)), withoutLifetimes(before));
}

TEST_F(NicBindingNetns, RefusedRecordRemovesNothing) {
    const std::string a = Topology::kBridgeA;
    std::vector<std::string> before = Snapshot(topology_->B(), a);
    RunIn(topology_->B(), [&] {
        CNICBindingHelper helper;
        ASSERT_EQ(helper.OpenNetCfg(kNetCfgClientName, true), S_OK);
        std::string list;
        EXPECT_FALSE(helper.UnbindTransports(a, &list, [](const std::string&) { return false; }));
        EXPECT_EQ(list, "");
    });
    auto strip = [](std::vector<std::string> words) {
        for (std::string& w : words) w = w.substr(0, w.find(",valid="));
        return words;
    };
    EXPECT_EQ(strip(Snapshot(topology_->B(), a)), strip(before));
    EXPECT_EQ(DisableIpv6(topology_->B(), a), "0");
}

// An interface whose name could not stand between the quotes of the "NICbinding" list is refused
// before anything is recorded or removed.
TEST_F(NicBindingNetns, InterfaceNamedWithAQuoteIsRefusedBeforeAnyChange) {
    const std::string in = "ip netns exec " + topology_->B() + " ";
    for (const std::string name : {"px'q", "'px"}) {
        ASSERT_EQ(0, RunCommand(in + "ip link add \"" + name + "\" type veth peer name px-peer"))
            << name;
        ASSERT_EQ(0, RunCommand(in + "ip addr add 10.99.0.1/24 dev \"" + name + "\"")) << name;
        const std::vector<std::string> before = Snapshot(topology_->B(), name);
        ASSERT_EQ(before.size(), 1u) << name;
        bool unbound = true;
        bool recorded = false;
        std::string list = "kept";
        RunIn(topology_->B(), [&] {
            CNICBindingHelper helper;
            ASSERT_EQ(helper.OpenNetCfg(kNetCfgClientName, true), S_OK);
            unbound = helper.UnbindTransports(name, &list, [&](const std::string&) {
                recorded = true;
                return true;
            });
        });
        EXPECT_FALSE(unbound) << name;
        EXPECT_FALSE(recorded) << name;
        EXPECT_EQ(list, "kept") << name;
        EXPECT_EQ(Snapshot(topology_->B(), name), before) << name;
        EXPECT_EQ(0, RunCommand(in + "ip link del \"" + name + "\"")) << name;
    }
}

// A removal step that fails (here the IPv6 switch, made read-only for one process) gives back
// what was already removed and answers false.
TEST_F(NicBindingNetns, FailedRemovalGivesBackWhatWasRemoved) {
    const std::string a = Topology::kBridgeA;
    std::vector<std::string> before = Snapshot(topology_->B(), a);
    const std::string path = "/proc/sys/net/ipv6/conf/" + a + "/disable_ipv6";
    // A child of its own: a private mount namespace needs an unshared file-system context.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int ns = open(("/run/netns/" + topology_->B()).c_str(), O_RDONLY);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(10);
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(11);
        if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            _exit(12);
        CNICBindingHelper helper;
        if (helper.OpenNetCfg(kNetCfgClientName, true) != S_OK) _exit(13);
        std::string list = "kept";
        bool recorded = false;
        bool unbound = helper.UnbindTransports(a, &list, [&](const std::string&) {
            recorded = true;
            return true;
        });
        _exit(unbound ? 20 : !recorded ? 21 : list != "kept" ? 22 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto strip = [](std::vector<std::string> words) {
        for (std::string& w : words) w = w.substr(0, w.find(",valid="));
        return words;
    };
    EXPECT_EQ(strip(Snapshot(topology_->B(), a)), strip(before));
    EXPECT_EQ(DisableIpv6(topology_->B(), a), "0");
}

std::vector<InterfaceAddress> Addresses(const std::string& ns, const std::string& ifname) {
    std::vector<InterfaceAddress> found;
    RunIn(ns, [&] {
        host::driver::NetlinkSocket socket;
        ASSERT_TRUE(socket.Open());
        std::vector<host::driver::LinkInfo> links;
        ASSERT_TRUE(socket.ListLinks(&links));
        for (const auto& link : links) {
            if (link.name == ifname) {
                ASSERT_TRUE(socket.ListAddresses(link.ifindex, &found));
            }
        }
    });
    return found;
}

const InterfaceAddress* FindAddress(const std::vector<InterfaceAddress>& addresses,
                                    const char* text) {
    uint8_t bytes[16] = {};
    const int family = strchr(text, ':') ? AF_INET6 : AF_INET;
    inet_pton(family, text, bytes);
    for (const InterfaceAddress& a : addresses)
        if (a.family == family && memcmp(a.local, bytes, a.AddressLength()) == 0) return &a;
    return nullptr;
}

// A label, the metric of an address's prefix route and an IPv6 privacy address come back; the
// lifetimes come back as what is left of them, and an address that expired while unbound does not.
TEST_F(NicBindingNetns, RestoreKeepsLabelsMetricsTemporaryAddressesAndTimeLeft) {
    const std::string a = Topology::kBridgeA;
    const std::string in = "ip netns exec " + topology_->B() + " ";
    ASSERT_EQ(0, RunCommand(in + "sysctl -qw net.ipv6.conf." + a + ".use_tempaddr=2"));
    ASSERT_EQ(
        0, RunCommand(in + "ip addr add 10.89.0.1/24 dev " + a + " label " + a + ":lb metric 77"));
    ASSERT_EQ(0, RunCommand(in + "ip addr add 10.90.0.1/24 dev " + a +
                            " valid_lft 3000 preferred_lft 2000"));
    ASSERT_EQ(0, RunCommand(in + "ip addr add fd00:89::1/64 dev " + a +
                            " mngtmpaddr nodad valid_lft 3000 preferred_lft 2000"));
    auto temporary = [&](const std::vector<InterfaceAddress>& addresses) {
        const InterfaceAddress* found = nullptr;
        for (const InterfaceAddress& x : addresses)
            if (x.family == AF_INET6 && x.local[0] == 0xfd && x.local[2] == 0 &&
                x.local[3] == 0x89 && (x.flags & 0x01 /*IFA_F_TEMPORARY*/))
                found = &x;
        return found ? *found : InterfaceAddress{};
    };
    const InterfaceAddress oldTemporary = temporary(Addresses(topology_->B(), a));
    ASSERT_EQ(oldTemporary.family, AF_INET6) << "the kernel made no privacy address";
    char oldText[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, oldTemporary.local, oldText, sizeof oldText);

    std::string list;
    RunIn(topology_->B(), [&] {
        CNICBindingHelper helper;
        ASSERT_EQ(helper.OpenNetCfg(kNetCfgClientName, true), S_OK);
        ASSERT_TRUE(helper.UnbindTransports(a, &list));
    });
    ASSERT_TRUE(Addresses(topology_->B(), a).empty());
    // The server stopped and started again 1000 s later: 10.90.0.1 has 2000 s left, 1000 of them
    // preferred. Then a start days later: it expired.
    auto later = [&list](int64_t seconds) {
        std::string moved = list;
        for (size_t at = 0; (at = moved.find(",at=", at)) != std::string::npos;) {
            at += 4;
            size_t end = moved.find_first_of(", ", at);
            moved.replace(at, end - at,
                          std::to_string(std::stoll(moved.substr(at, end - at)) - seconds));
        }
        return moved;
    };
    EXPECT_NE(list.find(",at="), std::string::npos) << list;
    int failed = -1;
    RunIn(topology_->B(),
          [&] { failed = RestoreNicBindingList(FormatNicBindingEntry(a, later(1000))); });
    EXPECT_EQ(failed, 0);
    std::vector<InterfaceAddress> after = Addresses(topology_->B(), a);
    const InterfaceAddress* labelled = FindAddress(after, "10.89.0.1");
    ASSERT_NE(labelled, nullptr);
    EXPECT_EQ(0, RunCommand(in + "ip -4 addr show dev " + a +
                            " | grep -q 'inet 10.89.0.1/24 metric 77 .*" + a + ":lb$'"));
    EXPECT_EQ(
        0, RunCommand(in + "ip -4 route show dev " + a + " | grep -q '^10.89.0.0/24 .*metric 77'"));
    const InterfaceAddress* leased = FindAddress(after, "10.90.0.1");
    ASSERT_NE(leased, nullptr);
    EXPECT_LE(leased->validLifetime, 2000u);
    EXPECT_GE(leased->validLifetime, 1990u);
    EXPECT_LE(leased->preferredLifetime, 1000u);
    EXPECT_GE(leased->preferredLifetime, 990u);
    // The privacy address is the kernel's again, made anew from the address that manages it; the
    // old one does not come back as a stable address.
    EXPECT_EQ(FindAddress(after, oldText), nullptr) << oldText;
    EXPECT_EQ(temporary(after).family, AF_INET6);

    RunIn(topology_->B(), [&] {
        CNICBindingHelper helper;
        ASSERT_EQ(helper.OpenNetCfg(kNetCfgClientName, true), S_OK);
        ASSERT_TRUE(helper.UnbindTransports(a, &list));
    });
    RunIn(topology_->B(),
          [&] { failed = RestoreNicBindingList(FormatNicBindingEntry(a, later(86400 * 3))); });
    EXPECT_EQ(failed, 0);
    after = Addresses(topology_->B(), a);
    EXPECT_EQ(FindAddress(after, "10.90.0.1"), nullptr);
    EXPECT_EQ(FindAddress(after, "fd00:89::1"), nullptr);
    EXPECT_NE(FindAddress(after, "10.89.0.1"), nullptr);  // permanent
}

}  // namespace
}  // namespace pellix::netns
