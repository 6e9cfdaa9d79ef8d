// ctest-labels: tsan
// The polling watchdog's check: the time-out on the wrapping 32-bit activity clock, the removal of
// a silent client with its log lines, a polling client kept, and the removal racing the
// registration operations without the count ever leaving 0..1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ClientWatch.h"
#include "app/CommandLine.h"
#include "engine/EngineEvents.h"
#include "service/Registration.h"

namespace {

class LineSink : public EngineEventSink {
  public:
    bool OnLogLine(const char* text, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
        return true;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(ExchangeTimeoutTest, ComparesElapsedTimeAcrossTheClockWrap) {
    struct Case {
        uint32_t now, last, timeout;
        bool timedOut;
    };
    const Case cases[] = {
        {40001, 0, 40000, true},
        {40000, 0, 40000, false},
        {5, 0xFFFFFFF0u, 40000, false},      // 21 ms across the wrap
        {10, 0xFFFF0000u, 40000, true},      // 65546 ms across the wrap: last + timeout is > now
        {0xFFFFFFF0u, 0x10, 40000, true},    // long silence, no wrap
        {0x9C40, 0xFFFFFFFFu, 40000, true},  // 40001 ms, last + timeout wraps
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExchangeTimedOut(c.now, c.last, c.timeout), c.timedOut)
            << c.now << " " << c.last << " " << c.timeout;
    }
}

class WatchdogCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UnregisterClient();
        SetEngineEventSink(&sink_);
    }
    void TearDown() override {
        SetEngineEventSink(nullptr);
        UnregisterClient();
    }
    LineSink sink_;
};

TEST_F(WatchdogCheckTest, RemovesASilentClientOnceAndKeepsAPollingOne) {
    unsigned char id[16];
    ASSERT_TRUE(RegisterClient(nullptr, id));
    CheckClientPolling(2000);  // just stamped
    EXPECT_EQ(nClientConnected.load(), 1);
    EXPECT_TRUE(sink_.Lines().empty());

    dwLastExchangeTime = ActivityClockNow() - 2500;
    CheckClientPolling(2000);
    EXPECT_EQ(nClientConnected.load(), 0);
    const std::vector<std::string> lines = sink_.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(
        lines[0].find("The Pellix Client has been disconnected due to a timeout of the polling."),
        std::string::npos);
    EXPECT_NE(lines[1].find("- - - - - - - Pellix Client disconnected - - - - - - -"),
              std::string::npos);

    // Nothing left to remove: no line, the count stays at 0, and a new client may register.
    CheckClientPolling(2000);
    EXPECT_EQ(sink_.Lines().size(), 2u);
    EXPECT_EQ(nClientConnected.load(), 0);
    EXPECT_FALSE(ClientDisconnected(false));
    EXPECT_TRUE(RegisterClient(nullptr, id));
}

TEST_F(WatchdogCheckTest, RemovalRacingRegistrationKeepsTheCountWithinZeroAndOne) {
    std::atomic<bool> done{false};
    std::atomic<bool> clientDone{false};
    std::atomic<int> outOfRange{0};
    std::thread observer([&] {
        while (!done) {
            const int n = nClientConnected.load();
            if (n < 0 || n > 1) ++outOfRange;
        }
    });
    std::thread client([&] {
        unsigned char id[16];
        for (int i = 0; i < 20000; ++i) {
            if (RegisterClient(nullptr, id)) {
                // A silent client: its stamp is old at once.
                dwLastExchangeTime = ActivityClockNow() - 10;
            }
            if (i % 3 == 0) UnregisterClient();
        }
        clientDone = true;
    });
    while (!clientDone) UnregisterSilentClient(1);
    client.join();
    done = true;
    observer.join();
    EXPECT_EQ(outOfRange.load(), 0);
    const int n = nClientConnected.load();
    EXPECT_TRUE(n == 0 || n == 1);
}

// The client program of option L: as root, a program that another user could replace is never
// started; a client ended by KillClients can be started again, and each start is a new process.
TEST(ClientLaunchTest, OnlyASafeProgramStartsAndStartsAgainAfterItsKill) {
    char name[] = "/tmp/pellix-launch-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    const std::string program = dir + "/PellixClient";
    std::ofstream(program) << "#!/bin/sh\nexec sleep 30\n";
    CommandLineOptions options;
    options.m_bCmdOption = true;
    options.m_strClientPath = program;
    const bool root = geteuid() == 0;
    const struct {
        const char* what;
        mode_t mode;
        bool started;
    } cases[] = {
        {"writable by others", 0777, !root},
        {"root's own", 0755, true},
        {"again after the kill", 0755, true},
        {"writable by its group", 0775, !root},
        {"once more", 0700, true},
    };
    int previous = -1;
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(program.c_str(), c.mode), 0);
        LaunchClient(options);
        const int pid = LaunchedClientPid();
        EXPECT_EQ(pid > 0, c.started) << c.what;
        if (pid > 0) {
            EXPECT_NE(pid, previous) << c.what;
            previous = pid;
        }
        KillClients();
        EXPECT_EQ(LaunchedClientPid(), -1) << c.what;
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A client that ends by itself is reaped at once (no zombie for the server's life), and the
// KillClients after it closes only the client's descriptor: the descriptors the process opened
// since, which may take the numbers the reaper gave back, stay open.
TEST(ClientLaunchTest, AClientThatEndsByItselfIsReapedAndItsKillClosesNothingElse) {
    char name[] = "/tmp/pellix-launch-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    const std::string program = dir + "/PellixClient";
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    CommandLineOptions options;
    options.m_bCmdOption = true;
    options.m_strClientPath = program;
    LaunchClient(options);
    const pid_t pid = LaunchedClientPid();
    ASSERT_GT(pid, 0);
    // A zombie still takes signals: the id is gone once the client is reaped.
    bool reaped = false;
    for (int i = 0; i < 500 && !reaped; ++i) {
        reaped = kill(pid, 0) != 0 && errno == ESRCH;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reaped) << "the client stayed a zombie";
    // The lowest free numbers, the reaper's given back among them.
    std::vector<int> opened;
    for (int i = 0; i < 8; ++i) opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    KillClients();
    EXPECT_EQ(LaunchedClientPid(), -1);
    for (int fd : opened) {
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
        close(fd);
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
