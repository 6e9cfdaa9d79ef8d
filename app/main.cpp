#include <csignal>
#include <cstdio>

#include "platform/Trace.h"

int main() {
    WriteTrace(TRACE_GENERAL, "PellixServer starting");
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
    WriteTrace(TRACE_GENERAL, "PellixServer stopping");
    return 0;
}
