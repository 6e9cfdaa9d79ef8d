// Runs the engine over the packet driver and the remote-control service in the calling network
// namespace, with the start-up and shutdown steps that concern the host's bindings, for the
// real-traffic service tests:
//   netns_test_server
// At start it gives back what an earlier run left unbound ("NICbinding"), starts the engine, opens
// the status window's model (headless) and the service on 127.0.0.1, and prints "port N". It
// answers "rings" on its standard input with one line: the activity clock, side B's sent-byte
// ring with its stamp, and the unit flag. SIGTERM, SIGINT or the end of its input stop it: service,
// engine, then the bindings are given back.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/DialogServiceEvents.h"
#include "engine/EngineControl.h"
#include "platform/NICBindingHelper.h"
#include "service/DisplayStats.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    bUseTimeGetTime.store(true);
    RestoreRecordedNicBindings();
    const EngineStart started = theEngineControl.Start();
    theEngineControl.MarkDriverInitialized(started.deviceOpen && !started.restricted);
    RegisterDialogServiceEvents();
    TheDialogServiceEvents().SetDialogRunning(true);
    ServiceSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    if (!StartHTTPServer(settings)) return 1;
    std::printf("port %d\n", HTTPServerPort());
    std::fflush(stdout);

    std::string line;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) break;
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n <= 0) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == "rings") {
            sDisplayStatsRecord shown = CopyDisplayStats();
            std::printf("now %u stamp %u kibi %d ring", ActivityClockNow(),
                        shown.side[1].dwSentStamp, bUseKibiUnit.load());
            for (uint32_t value : shown.side[1].anByteSentRing) std::printf(" %u", value);
            std::printf("\n");
            std::fflush(stdout);
        }
        line.clear();
    }
    StopHTTPServer();
    TheDialogServiceEvents().SetDialogRunning(false);
    theEngineControl.Shutdown();
    RestoreRecordedNicBindings();
    return 0;
}
