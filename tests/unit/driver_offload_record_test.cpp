// The settings file's record of the receive offloads the packet back-end turned off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "host/SettingsFile.h"
#include "host/driver/OffloadRecord.h"

using host::driver::OffloadEntry;

namespace {

TEST(OffloadRecordTest, TextFormAndItsDamagedForms) {
    std::vector<OffloadEntry> entries = {{"7:eth1", {"rx-gro", "rx-lro"}}, {"7:eth2", {}}};
    std::string text = host::driver::FormatOffloadRecord(entries);
    EXPECT_EQ(text, " '7:eth1' 'rx-gro rx-lro ' '7:eth2' ''");
    EXPECT_EQ(host::driver::ParseOffloadRecord(text), entries);
    struct Case {
        const char* text;
        size_t entries;
    } cases[] = {{"", 0}, {" '7:eth1' 'rx-gro", 0}, {" '7:a' 'rx-gro ' '7:b'", 1}, {"''''", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(host::driver::ParseOffloadRecord(c.text).size(), c.entries) << c.text;
}

TEST(OffloadRecordTest, EntriesComeBackOnlyToTheirNamespace) {
    std::string path = "/tmp/pellix-offload-test-" + std::to_string(getpid()) + ".ini";
    unlink(path.c_str());
    // The test's own settings file, the one of its environment given back after it.
    const char* saved = std::getenv("PELLIX_SETTINGS");
    const std::string keep = saved != nullptr ? saved : "";
    setenv("PELLIX_SETTINGS", path.c_str(), 1);
    using host::driver::OffloadKey;
    ASSERT_TRUE(host::driver::RecordOffloads(OffloadKey(1, "eth1"), {"rx-gro"}));
    ASSERT_TRUE(host::driver::RecordOffloads(OffloadKey(2, "eth1"), {"rx-lro"}));
    ASSERT_TRUE(host::driver::RecordOffloads(OffloadKey(1, "eth2"), {"rx-gro", "rx-lro"}));
    ASSERT_TRUE(host::driver::RecordOffloads(OffloadKey(1, "eth2"), {"rx-lro"}));  // replaces
    EXPECT_FALSE(host::driver::RecordOffloads(OffloadKey(1, "it's"), {"rx-gro"}));
    EXPECT_FALSE(host::driver::ForgetOffloads(OffloadKey(3, "eth1")));

    std::map<std::string, std::vector<std::string>> restored;
    ASSERT_TRUE(host::driver::TakeRecordedOffloads(
        1, [&](const std::string& ifname, const std::vector<std::string>& features) {
            restored[ifname] = features;
        }));
    EXPECT_EQ(restored, (std::map<std::string, std::vector<std::string>>{{"eth1", {"rx-gro"}},
                                                                         {"eth2", {"rx-lro"}}}));
    // Namespace 2's entry stays until its own back-end gives it back or it is forgotten.
    EXPECT_FALSE(host::driver::TakeRecordedOffloads(1, [](auto&, auto&) { FAIL(); }));
    EXPECT_TRUE(host::driver::ForgetOffloads(OffloadKey(2, "eth1")));
    host::SettingsFile settings;
    std::string error;
    ASSERT_TRUE(settings.Load(path, &error));
    EXPECT_EQ(settings.Get(host::kServerSettingsKey, host::driver::kOffloadRecordValue), "");
    unlink(path.c_str());
    if (saved != nullptr)
        setenv("PELLIX_SETTINGS", keep.c_str(), 1);
    else
        unsetenv("PELLIX_SETTINGS");
}

}  // namespace
