#include "host/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "host/Clock.h"
#include "host/Mutex.h"

namespace host {
namespace {

// Handle registry: handle -> live event.
host::Mutex registryLock;
std::unordered_map<uint32_t, std::weak_ptr<Event>>& Registry() REQUIRES(registryLock) {
    static auto* registry = new std::unordered_map<uint32_t, std::weak_ptr<Event>>();
    return *registry;
}
uint32_t nextHandle GUARDED_BY(registryLock) = 0x100;  // never 0

constexpr size_t kMaxAttached = 8;

}  // namespace

std::shared_ptr<Event> Event::Create(ResetMode mode, bool initiallySignalled) {
    int fd = eventfd(initiallySignalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    host::MutexLock lock(registryLock);
    uint32_t handle;
    do {
        handle = nextHandle;
        nextHandle = nextHandle == 0xFFFFFFF0u ? 0x100 : nextHandle + 4;
    } while (Registry().count(handle) != 0);
    std::shared_ptr<Event> event(new Event(mode, fd, handle));
    Registry()[handle] = event;
    return event;
}

std::shared_ptr<Event> Event::FromHandle(uint32_t handle) {
    host::MutexLock lock(registryLock);
    auto it = Registry().find(handle);
    return it == Registry().end() ? nullptr : it->second.lock();
}

Event::Event(ResetMode mode, int fd, uint32_t handle) : mode_(mode), fd_(fd), handle_(handle) {}

Event::~Event() {
    {
        host::MutexLock lock(registryLock);
        Registry().erase(handle_);
    }
    close(fd_);
}

void Event::Set() {
    uint64_t one = 1;
    // The counter only has to be non-zero; a full counter (EAGAIN) is still signalled.
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
}

void Event::Reset() {
    uint64_t value;
    ssize_t ignored = read(fd_, &value, sizeof value);
    (void)ignored;
}

bool Event::IsSet() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool Event::AttachFd(int fd) {
    host::MutexLock lock(attachedLock_);
    if (attached_.size() >= kMaxAttached) return false;
    if (std::find(attached_.begin(), attached_.end(), fd) == attached_.end())
        attached_.push_back(fd);
    return true;
}

void Event::DetachFd(int fd) {
    host::MutexLock lock(attachedLock_);
    attached_.erase(std::remove(attached_.begin(), attached_.end(), fd), attached_.end());
}

uint32_t Event::Wait(uint32_t timeoutMs, bool* signalled) {
    if (timeoutMs == kInfinite) return WaitInternal(kNoDeadline, signalled);
    return WaitInternal(MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000ULL, signalled);
}

uint32_t Event::WaitUntilNs(uint64_t deadlineNs, bool* signalled) {
    return WaitInternal(deadlineNs, signalled);
}

uint32_t Event::WaitInternal(uint64_t deadlineNs, bool* signalled) {
    bool ignored = false;
    bool& eventSignalled = signalled != nullptr ? *signalled : ignored;
    eventSignalled = false;
    for (;;) {
        pollfd fds[1 + kMaxAttached];
        nfds_t count = 0;
        fds[count++] = pollfd{fd_, POLLIN, 0};
        {
            host::MutexLock lock(attachedLock_);
            for (int fd : attached_) fds[count++] = pollfd{fd, POLLIN, 0};
        }
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (deadlineNs != kNoDeadline) {
            uint64_t now = MonotonicNs();
            uint64_t left = deadlineNs > now ? deadlineNs - now : 0;
            timeout.tv_sec = static_cast<time_t>(left / 1000000000ULL);
            timeout.tv_nsec = static_cast<long>(left % 1000000000ULL);
            timeoutPtr = &timeout;
        }
        int ready = ppoll(fds, count, timeoutPtr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (ready == 0) return kWaitTimeout;
        eventSignalled = (fds[0].revents & POLLIN) != 0;
        for (nfds_t i = 1; i < count; ++i) {
            if (fds[i].revents != 0) return kWaitObject0;
        }
        if (fds[0].revents & POLLIN) {
            if (mode_ == ResetMode::Manual) return kWaitObject0;
            uint64_t value;
            if (read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
                return kWaitObject0;
            }
            // Another waiter consumed the signal: wait on.
            continue;
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) return kWaitFailed;
    }
}

}  // namespace host
