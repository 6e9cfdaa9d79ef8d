// The "NICbinding" text, the transport list's words and the word lookup of the binding helper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/SettingsFile.h"
#include "platform/NICBindingHelper.h"

namespace {

using host::driver::InterfaceAddress;

TEST(NicBindingList, EntriesReadBackAsWritten) {
    struct Case {
        const char* name;
        std::vector<NicBindingEntry> entries;
    };
    const Case cases[] = {
        {"none", {}},
        {"one", {{"eth1", "ipv4 ipv6 "}}},
        {"blanks in names", {{"Local Area Connection 2", "ms tcpip "}, {"b b", "x "}}},
        {"empty transport list", {{"eth2", ""}}},
        {"empty bind name", {{"", "ipv4 "}}},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const NicBindingEntry& e : c.entries)
            text += FormatNicBindingEntry(e.adapterBindName, e.transportList);
        std::vector<NicBindingEntry> read = ParseNicBindingList(text);
        ASSERT_EQ(read.size(), c.entries.size()) << c.name;
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].adapterBindName, c.entries[i].adapterBindName) << c.name;
            EXPECT_EQ(read[i].transportList, c.entries[i].transportList) << c.name;
        }
    }
    EXPECT_EQ(FormatNicBindingEntry("eth1", "ipv4 "), " 'eth1' 'ipv4 '");
}

TEST(NicBindingList, UnmatchedQuoteKeepsTheCompleteEntriesBeforeIt) {
    const char* texts[] = {" 'a' 'x ' 'b", " 'a' 'x ' 'b' 'y", " 'a' 'x ' '"};
    for (const char* text : texts) {
        std::vector<NicBindingEntry> read = ParseNicBindingList(text);
        ASSERT_EQ(read.size(), 1u) << text;
        EXPECT_EQ(read[0].adapterBindName, "a");
        EXPECT_EQ(read[0].transportList, "x ");
    }
    EXPECT_TRUE(ParseNicBindingList("no quotes at all").empty());
}

TEST(NicBindingList, WordLookupIgnoresCaseAndMatchesWholeWords) {
    struct Case {
        const char* list;
        const char* word;
        bool found;
    };
    const Case cases[] = {
        {"A B ", "a", true},
        {"A B ", "B", true},
        {"a b ", "A", true},
        {"A B ", "AB", false},
        {"AB ", "A", false},
        {"A B ", "", false},
        {"", "A", false},
        {"A B", "b", true},
        {"A  B ", "B", false},
        {"ipv4 ipv6 ", "IPV6", true},
        {"ipv4 inet=1.2.3.4/8,scope=0,flags=80 ", "ipv6", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CNICBindingHelper::IsWordInList(c.list, c.word), c.found)
            << "'" << c.list << "' / '" << c.word << "'";
}

InterfaceAddress V4(const char* local, int prefix, const char* broadcast = nullptr) {
    InterfaceAddress a;
    a.family = AF_INET;
    a.prefixLength = static_cast<uint8_t>(prefix);
    a.flags = 0x80;
    inet_pton(AF_INET, local, a.local);
    if (broadcast) {
        a.hasBroadcast = true;
        inet_pton(AF_INET, broadcast, a.broadcast);
    }
    return a;
}

void ExpectSame(const InterfaceAddress& a, const InterfaceAddress& b) {
    EXPECT_EQ(a.family, b.family);
    EXPECT_EQ(a.prefixLength, b.prefixLength);
    EXPECT_EQ(a.scope, b.scope);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(0, memcmp(a.local, b.local, sizeof a.local));
    EXPECT_EQ(a.hasPeer, b.hasPeer);
    EXPECT_EQ(0, memcmp(a.peer, b.peer, sizeof a.peer));
    EXPECT_EQ(a.hasBroadcast, b.hasBroadcast);
    EXPECT_EQ(0, memcmp(a.broadcast, b.broadcast, sizeof a.broadcast));
    EXPECT_EQ(a.validLifetime, b.validLifetime);
    EXPECT_EQ(a.preferredLifetime, b.preferredLifetime);
}

// What a restore reads from the settings file: the bytes of a recorded value, as an unbinding
// of two interfaces wrote them.
TEST(NicBindingList, RecordedValueGivesBackEveryAddress) {
    const std::string recorded =
        " 'px-a' 'ipv4 ipv6 inet=10.88.0.1/24,scope=0,flags=80,brd=10.88.0.255 "
        "inet=10.88.0.2/24,scope=0,flags=81,brd=10.88.0.255 "
        "inet6=fd00:88::1/64,scope=0,flags=82 inet6=fe80::1/64,scope=253,flags=80 '"
        " 'px-b' 'ipv4 inet=192.0.2.1/32,scope=0,flags=80,peer=192.0.2.9,valid=300,pref=100 '";
    std::vector<NicBindingEntry> entries = ParseNicBindingList(recorded);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].adapterBindName, "px-a");
    EXPECT_TRUE(CNICBindingHelper::IsWordInList(entries[0].transportList, "ipv6"));
    EXPECT_FALSE(CNICBindingHelper::IsWordInList(entries[1].transportList, "ipv6"));

    std::vector<InterfaceAddress> read;
    for (const NicBindingEntry& entry : entries) {
        std::string list = entry.transportList;
        for (size_t at = 0, blank; (blank = list.find(' ', at)) != std::string::npos;
             at = blank + 1) {
            std::string word = list.substr(at, blank - at);
            if (word == "ipv4" || word == "ipv6") continue;
            InterfaceAddress address;
            ASSERT_TRUE(ParseAddressWord(word, &address)) << word;
            read.push_back(address);
        }
    }
    ASSERT_EQ(read.size(), 5u);
    ExpectSame(read[0], V4("10.88.0.1", 24, "10.88.0.255"));
    InterfaceAddress secondary = V4("10.88.0.2", 24, "10.88.0.255");
    secondary.flags = 0x81;
    ExpectSame(read[1], secondary);
    EXPECT_EQ(read[2].family, AF_INET6);
    EXPECT_EQ(read[2].flags, 0x82u);
    EXPECT_EQ(read[3].scope, 253);
    InterfaceAddress peer = V4("192.0.2.1", 32);
    peer.hasPeer = true;
    inet_pton(AF_INET, "192.0.2.9", peer.peer);
    peer.validLifetime = 300;
    peer.preferredLifetime = 100;
    ExpectSame(read[4], peer);
    // And each word is written back byte for byte.
    EXPECT_EQ(FormatAddressWord(read[4], 1700000000),
              "inet=192.0.2.1/32,scope=0,flags=80,peer=192.0.2.9,valid=300,pref=100,at=1700000000");
    EXPECT_EQ(FormatAddressWord(read[2]), "inet6=fd00:88::1/64,scope=0,flags=82");
}

// A label and a route metric come back as they were; the lifetimes come back as what is left of
// them at the restore, and an address whose valid lifetime ran out meanwhile is reported expired.
TEST(NicBindingList, LabelMetricAndLifetimesLeft) {
    InterfaceAddress a = V4("10.89.0.1", 24);
    a.label = "px-a:lb";
    a.metric = 77;
    a.validLifetime = 300;
    a.preferredLifetime = 100;
    const int64_t at = 1700000000;
    const std::string word = FormatAddressWord(a, at);
    EXPECT_EQ(word,
              "inet=10.89.0.1/24,scope=0,flags=80,label=70782d613a6c62,metric=77,valid=300,"
              "pref=100,at=1700000000");
    struct Case {
        int64_t now;
        uint32_t valid, preferred;
        bool expired;
    } cases[] = {
        {at, 300, 100, false},        {at + 60, 240, 40, false},
        {at + 100, 200, 0, false},  // deprecated, still valid
        {at + 299, 1, 0, false},      {at + 300, 0, 0, true},
        {at + 86400 * 3, 0, 0, true},  // a start days later
        {at - 5000, 300, 100, false},  // a clock set back counts as no time gone
    };
    for (const Case& c : cases) {
        InterfaceAddress read;
        bool expired = !c.expired;
        ASSERT_TRUE(ParseAddressWord(word, c.now, &read, &expired)) << c.now - at;
        EXPECT_EQ(read.label, "px-a:lb");
        EXPECT_EQ(read.metric, 77u);
        EXPECT_EQ(expired, c.expired) << c.now - at;
        if (!c.expired) {
            EXPECT_EQ(read.validLifetime, c.valid) << c.now - at;
            EXPECT_EQ(read.preferredLifetime, c.preferred) << c.now - at;
        }
    }
    // A permanent address never expires; a word without the time keeps what it says.
    InterfaceAddress forever = V4("10.89.0.2", 24);
    InterfaceAddress read;
    bool expired = true;
    ASSERT_TRUE(ParseAddressWord(FormatAddressWord(forever, at), at + 86400 * 30, &read, &expired));
    EXPECT_FALSE(expired);
    EXPECT_EQ(read.validLifetime, InterfaceAddress::kForever);
    ASSERT_TRUE(ParseAddressWord("inet=10.0.0.1/24,scope=0,flags=80,valid=300,pref=100", at + 1000,
                                 &read, &expired));
    EXPECT_FALSE(expired);
    EXPECT_EQ(read.validLifetime, 300u);
    for (const char* damaged :
         {"inet=10.0.0.1/24,scope=0,flags=80,label=7", "inet=10.0.0.1/24,scope=0,flags=80,label=00",
          "inet=10.0.0.1/24,scope=0,flags=80,label=zz",
          "inet=10.0.0.1/24,scope=0,flags=80,metric=0",
          "inet=10.0.0.1/24,scope=0,flags=80,valid=3,pref=1,at=-4",
          "inet=10.0.0.1/24,scope=0,flags=80,valid=3,pref=1,at=1,at=2"}) {
        EXPECT_FALSE(ParseAddressWord(damaged, at, &read, &expired)) << damaged;
    }
}

TEST(NicBindingList, DamagedAddressWordsAreRefused) {
    const char* words[] = {
        "ipv4",
        "inet=10.0.0.1/24",            // scope and flags missing
        "inet=10.0.0.1/24,scope=0",    // flags missing
        "inet6=fd00::1/64,scope=253",  // flags missing
        "inet=10.0.0.1/24,scope=0,brd=10.0.0.255",
        "inet=10.0.0.1/24,flags=80",          // scope missing
        "inet=10.0.0.1,scope=0,flags=80",     // no prefix length
        "inet=10.0.0.1/33,scope=0,flags=80",  // prefix too long
        "inet6=fd00::1/129,scope=0,flags=80",
        "inet=10.0.0.300/24,scope=0,flags=80",
        "inet=fd00::1/64,scope=0,flags=80",  // family and address disagree
        "inet=10.0.0.1/24,scope=256,flags=80",
        "inet=10.0.0.1/24,scope=0,flags=1ffffffff",
        "inet=10.0.0.1/24,scope=0,flags=80,color=red",
        "inet=10.0.0.1/24,scope=0,flags=80,scope=1",
        "inet6=fd00::1/64,scope=0,flags=80,brd=1.2.3.4",  // no broadcast in IPv6
        "inet=10.0.0.1/-1,scope=0,flags=80",
        "inet=10.0.0.1/24,scope=+1,flags=80",
    };
    for (const char* word : words) {
        InterfaceAddress address;
        address.prefixLength = 77;
        EXPECT_FALSE(ParseAddressWord(word, &address)) << word;
        EXPECT_EQ(address.prefixLength, 77) << word;
    }
}

TEST(NicBindingHelper, UnopenedHelperUnbindsAndRestoresNothing) {
    CNICBindingHelper helper;
    std::string list = "kept";
    EXPECT_FALSE(helper.UnbindTransports("lo", &list));
    EXPECT_EQ(list, "kept");
    EXPECT_FALSE(helper.RestoreBindings("lo", "ipv4 "));
    EXPECT_EQ(helper.ReleaseNetCfg(), NETCFG_E_NOT_INITIALIZED);
}

TEST(NicBindingHelper, NamesThatCannotBeRecordedAreRefusedBeforeAnyChange) {
    CNICBindingHelper helper;
    ASSERT_EQ(helper.OpenNetCfg(kNetCfgClientName, true), S_OK);
    bool recorded = false;
    for (const char* name : {"", "a'b", "a b", "../x", "0123456789abcdef", "nosuchif0"}) {
        std::string list = "kept";
        EXPECT_FALSE(helper.UnbindTransports(name, &list, [&](const std::string&) {
            recorded = true;
            return true;
        })) << name;
        EXPECT_EQ(list, "kept");
    }
    EXPECT_FALSE(recorded);
}

TEST(NicBindingHelper, WriteLockIsTakenByOneHelperAtATime) {
    CNICBindingHelper first;
    ASSERT_EQ(first.OpenNetCfg(kNetCfgClientName, true), S_OK);
    HRESULT second = S_OK;
    std::thread other([&second] {
        CNICBindingHelper helper;
        second = helper.OpenNetCfg(kNetCfgClientName, true);
    });
    other.join();  // waits the 5000 ms limit
    EXPECT_EQ(second, NETCFG_E_NO_WRITE_LOCK);
    first.ReleaseNetCfg();
    CNICBindingHelper third;
    EXPECT_EQ(third.OpenNetCfg(kNetCfgClientName, true), S_OK);
}

// The record lives in the settings file: entries accumulate, a restore replays and empties it,
// and a file that cannot be read is neither recorded into nor emptied.
TEST(NicBindingSettings, RecordsAccumulateAndTheRestoreEmptiesThem) {
    char dir[] = "/tmp/pellix-nicb-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/PellixServer.ini";
    setenv("PELLIX_SETTINGS", path.c_str(), 1);
    std::string error;
    ASSERT_EQ(AppendNicBindingRecord("gone0", "ipv4 inet=10.9.9.9/24,scope=0,flags=80 ", &error),
              NicBindingRecordResult::kRecorded)
        << error;
    ASSERT_EQ(AppendNicBindingRecord("gone1", "ipv6 ", &error), NicBindingRecordResult::kRecorded);
    host::SettingsFile settings;
    ASSERT_TRUE(settings.Load(path, &error));
    EXPECT_EQ(settings.Get(host::kServerSettingsKey, "NICbinding").value_or("?"),
              " 'gone0' 'ipv4 inet=10.9.9.9/24,scope=0,flags=80 ' 'gone1' 'ipv6 '");

    EXPECT_EQ(RestoreRecordedNicBindings(), 2);  // neither interface exists: both dropped
    ASSERT_TRUE(settings.Load(path, &error));
    EXPECT_EQ(settings.Get(host::kServerSettingsKey, "NICbinding").value_or("?"), "");

    // A settings path that is a directory cannot be read.
    setenv("PELLIX_SETTINGS", dir, 1);
    EXPECT_EQ(AppendNicBindingRecord("x", "ipv4 ", &error), NicBindingRecordResult::kReadFailed);
    EXPECT_EQ(RestoreRecordedNicBindings(), -1);
    unsetenv("PELLIX_SETTINGS");
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
