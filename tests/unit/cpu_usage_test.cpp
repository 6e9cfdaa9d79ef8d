// The CPU-load meter on /proc/stat fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/CpuUsage.h"

namespace {

class CpuUsageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellix-cpu-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        unlink((dir_ + "/stat").c_str());
        unlink((dir_ + "/42/stat").c_str());
        rmdir((dir_ + "/42").c_str());
        rmdir(dir_.c_str());
    }
    // A /proc/stat whose "cpu" line counts these jiffies (two processors).
    void WriteStat(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait = 0) {
        std::ofstream file(dir_ + "/stat", std::ios::trunc);
        file << "cpu  " << user << " 0 " << system << " " << idle << " " << iowait
             << " 0 0 0 0 0\ncpu0 1 2 3 4\ncpu1 1 2 3 4\nintr 1 2 3\n";
    }
    std::string dir_;
};

TEST_F(CpuUsageTest, LoadBetweenTwoSamples) {
    constexpr uint64_t kBig = 0x3'0000'0000ull;  // beyond 32 bits
    struct Case {
        const char* name;
        uint64_t user0, idle0, user1, idle1;
        int load;
    };
    const Case cases[] = {
        {"half busy", 100, 100, 150, 150, 50},
        {"idle", 100, 100, 100, 300, 0},
        {"busy", 100, 100, 400, 100, 100},
        {"no time passed", 100, 100, 100, 100, 0},
        {"counters past 32 bits", kBig, kBig, kBig + 75, kBig + 25, 75},
        {"counter went backwards", 500, 500, 100, 100, 0},
    };
    for (const Case& c : cases) {
        CCpuUsage meter(dir_ + "/stat");
        WriteStat(c.user0, 0, c.idle0);
        EXPECT_EQ(meter.SampleTotalLoad(), 0) << c.name << ": the first call primes";
        WriteStat(c.user1, 0, c.idle1);
        EXPECT_EQ(meter.SampleTotalLoad(), c.load) << c.name;
    }
    CCpuUsage meter(dir_ + "/stat");
    WriteStat(0, 0, 0, 0);
    meter.SampleTotalLoad();
    WriteStat(30, 10, 40, 20);
    EXPECT_EQ(meter.SampleTotalLoad(), 40);  // 40 busy of 100, iowait idle
}

TEST_F(CpuUsageTest, UnreadableCountersAnswerMinusOne) {
    CCpuUsage missing(dir_ + "/none");
    EXPECT_EQ(missing.SampleTotalLoad(), -1);
    uint64_t idle = 0, total = 0;
    for (const char* text : {"", "intr 1 2\n", "cpu  1 2 3\n", "cpu  1 x 3 4\n", "cpu  -1 2 3 4\n"})
        EXPECT_FALSE(CCpuUsage::ReadTotalCounters(text, &idle, &total)) << text;
    ASSERT_TRUE(CCpuUsage::ReadTotalCounters("cpu  1 2 3 4\n", &idle, &total));
    EXPECT_EQ(idle, 4u);
    EXPECT_EQ(total, 10u);
}

TEST_F(CpuUsageTest, ProcessLoadInPercentOfOneProcessor) {
    ASSERT_EQ(mkdir((dir_ + "/42").c_str(), 0700), 0);
    auto writeProcess = [this](uint64_t utime, uint64_t stime) {
        std::ofstream file(dir_ + "/42/stat", std::ios::trunc);
        file << "42 (a (b) c) S 1 1 1 0 -1 0 0 0 0 0 " << utime << " " << stime << " 0 0 20\n";
    };
    CCpuUsage meter(dir_ + "/stat", dir_);
    WriteStat(0, 0, 0);
    writeProcess(10, 10);
    EXPECT_EQ(meter.SampleProcessLoad(42), 0);
    WriteStat(100, 0, 100);  // 200 jiffies over two processors: 100 of wall time
    writeProcess(40, 20);    // 40 used
    EXPECT_EQ(meter.SampleProcessLoad(42), 40);
    EXPECT_EQ(meter.SampleProcessLoad(43), -1);
    EXPECT_EQ(meter.SampleProcessLoadByName(nullptr), -1);
}

}  // namespace
