#include "host/Event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "host/Clock.h"

using host::Event;

TEST(EventTest, ManualResetStaysSignalled) {
    auto e = Event::Create(Event::ResetMode::Manual);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Wait(0), host::kWaitTimeout);
    e->Set();
    EXPECT_EQ(e->Wait(0), host::kWaitObject0);
    EXPECT_EQ(e->Wait(0), host::kWaitObject0);
    e->Reset();
    EXPECT_EQ(e->Wait(0), host::kWaitTimeout);
}

TEST(EventTest, AutoResetConsumesOneSignal) {
    auto e = Event::Create(Event::ResetMode::Auto, true);
    EXPECT_EQ(e->Wait(0), host::kWaitObject0);
    EXPECT_EQ(e->Wait(0), host::kWaitTimeout);
}

TEST(EventTest, TimedWaitAndWakeFromOtherThread) {
    auto e = Event::Create(Event::ResetMode::Manual);
    uint64_t start = host::MonotonicNs();
    EXPECT_EQ(e->Wait(20), host::kWaitTimeout);
    EXPECT_GE(host::MonotonicNs() - start, 20'000'000u);
    std::thread setter([&] { e->Set(); });
    EXPECT_EQ(e->Wait(host::kInfinite), host::kWaitObject0);
    setter.join();
}

TEST(EventTest, AttachedDescriptorWakesWait) {
    auto e = Event::Create(Event::ResetMode::Manual);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(e->AttachFd(fds[0]));
    EXPECT_EQ(e->Wait(0), host::kWaitTimeout);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // The caller learns whether the event itself was signalled, so that a wake-up by the
    // descriptor alone needs no Reset.
    bool signalled = true;
    EXPECT_EQ(e->Wait(0, &signalled), host::kWaitObject0);
    EXPECT_FALSE(signalled);
    e->Set();
    EXPECT_EQ(e->WaitUntilNs(0, &signalled), host::kWaitObject0);
    EXPECT_TRUE(signalled);
    e->Reset();
    EXPECT_EQ(e->Wait(0, &signalled), host::kWaitObject0);  // the descriptor is still readable
    EXPECT_FALSE(signalled);
    e->DetachFd(fds[0]);
    EXPECT_EQ(e->Wait(0), host::kWaitTimeout);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventTest, HandleLookupFollowsLifetime) {
    uint32_t handle;
    {
        auto e = Event::Create(Event::ResetMode::Manual);
        handle = e->Handle();
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(Event::FromHandle(handle), e);
    }
    EXPECT_EQ(Event::FromHandle(handle), nullptr);
}

TEST(ClockTest, FileTimeIsAfter2020AndMonotonicAdvances) {
    // 2020-01-01 as FILETIME.
    EXPECT_GT(host::FileTimeNow(), 132223104000000000ULL);
    uint64_t a = host::MonotonicNs();
    uint64_t b = host::MonotonicNs();
    EXPECT_LE(a, b);
}
