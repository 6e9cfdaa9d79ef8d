#include "app/HeadlessDialog.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "platform/Trace.h"

std::atomic<CHeadlessDialog*> pModalDialog{nullptr};

namespace {

sigset_t CloseSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A closed terminal ends the server as a stop request does: in order, settings written.
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

CHeadlessDialog::CHeadlessDialog() : close_(host::Event::Create(host::Event::ResetMode::Manual)) {}

void CHeadlessDialog::EndDialog() {
    if (close_) close_->Set();
}

void CHeadlessDialog::Rearm() {
    if (close_) close_->Reset();
}

int CHeadlessDialog::DoModal(const std::function<void()>& tick) {
    const sigset_t signals = CloseSignals();
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0 || !close_) {
        WriteOperatorTrace(TRACE_GENERAL, "Headless run: cannot wait for signals (error %d)",
                           errno);
        if (signalFd >= 0) close(signalFd);
        return 0;
    }
    int received = 0;
    using Clock = std::chrono::steady_clock;
    constexpr auto kTickPeriod = std::chrono::milliseconds(1000);
    Clock::time_point nextTick = Clock::now() + kTickPeriod;
    for (;;) {
        int timeout = -1;
        if (tick) {
            const Clock::time_point now = Clock::now();
            if (now >= nextTick) {
                tick();
                // A late tick is not made up: the next one comes a whole period later.
                nextTick += kTickPeriod;
                const Clock::time_point after = Clock::now();
                if (nextTick <= after) nextTick = after + kTickPeriod;
                continue;
            }
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(nextTick - now).count());
        }
        pollfd waits[2] = {{signalFd, POLLIN, 0}, {close_->Fd(), POLLIN, 0}};
        if (poll(waits, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            WriteOperatorTrace(TRACE_GENERAL, "Headless run: wait failed (error %d)", errno);
            break;
        }
        if (waits[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                received = static_cast<int>(info.ssi_signo);
                WriteOperatorTrace(TRACE_GENERAL, "Signal %d: the server closes", received);
                break;
            }
        }
        if (waits[1].revents & POLLIN) break;
    }
    close(signalFd);
    return received;
}
