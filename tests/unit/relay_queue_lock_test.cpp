// The send queue makes no system call under its lock: its chunks are mapped, populated and
// unmapped while other threads can take the lock. The test stands in for mmap, munmap and madvise
// (its own definitions come before the C library's) and, at each call the queue makes, asks the
// queue for its size from another thread: a call made under the lock leaves that thread waiting
// until the call returns.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/DelayedPacketQueue.h"

// A sanitizer stands in for the same calls: the test's own would take its place.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLIX_STAND_IN 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELLIX_STAND_IN 0
#endif
#endif
#ifndef PELLIX_STAND_IN
#define PELLIX_STAND_IN 1
#endif

namespace {

std::atomic<DelayedPacketQueue*> watched{nullptr};
std::atomic<int> calls{0};
std::atomic<int> callsUnderLock{0};
thread_local bool probing = false;

// Whether another thread can take the watched queue's lock now: it asks for the size and is
// waited for, at most 5 s (it cannot answer before this thread lets the lock go). After a call
// found under the lock, the others are only counted.
void ProbeLock() {
    DelayedPacketQueue* queue = watched.load();
    if (queue == nullptr || probing) return;
    calls.fetch_add(1);
    if (callsUnderLock.load() != 0) return;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::thread([queue, answered] {
        probing = true;
        queue->Size();
        answered->store(true);
    }).detach();
    for (int i = 0; i < 5000 && !answered->load(); ++i) usleep(1000);
    if (!answered->load()) callsUnderLock.fetch_add(1);
}

}  // namespace

#if PELLIX_STAND_IN
extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
    ProbeLock();
    return reinterpret_cast<void*>(
        syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

extern "C" int munmap(void* address, size_t length) {
    ProbeLock();
    return static_cast<int>(syscall(SYS_munmap, address, length));
}

extern "C" int madvise(void* address, size_t length, int advice) {
    ProbeLock();
    return static_cast<int>(syscall(SYS_madvise, address, length, advice));
}
#endif

namespace {

// A queue that maps chunks (a first frame, a burst of several chunks' worth), unmaps those beyond
// its spares (the burst released, then a queue of them cleared), and its last ones as it goes.
TEST(RelayQueueLockTest, ChunksAreMappedAndUnmappedOutsideTheLock) {
    if (!PELLIX_STAND_IN) GTEST_SKIP() << "a sanitizer stands in for mmap";
    {
        DelayedPacketQueue queue;
        watched.store(&queue);
        DelayedPacket* first = queue.Allocate(1500);
        ASSERT_NE(first, nullptr);
        std::vector<DelayedPacket*> records;
        for (int i = 0; i < 5000; ++i) records.push_back(queue.Allocate(1500));
        for (DelayedPacket* record : records) ASSERT_NE(record, nullptr);
        queue.Release(records.data(), records.size());
        records.clear();
        for (int i = 0; i < 5000; ++i) {
            DelayedPacket* record = queue.Allocate(1500);
            ASSERT_NE(record, nullptr);
            record->llArrivalMono = 1;
            record->llDelay = 0;
            queue.Insert(record, true);
        }
        EXPECT_EQ(queue.Clear(), 5000u);
        queue.Release(first);
        watched.store(nullptr);
    }
    EXPECT_GT(calls.load(), 8);  // the stand-ins saw the queue's calls
    EXPECT_EQ(callsUnderLock.load(), 0) << "of " << calls.load() << " calls";
}

}  // namespace
