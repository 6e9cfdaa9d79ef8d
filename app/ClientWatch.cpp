#include "app/ClientWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/CommandLine.h"
#include "app/HeadlessDialog.h"
#include "app/Settings.h"
#include "engine/EngineEvents.h"
#include "host/Event.h"
#include "platform/ProcessUtils.h"
#include "platform/Trace.h"
#include "service/Operations.h"
#include "service/Registration.h"
#include "service/ServiceEvents.h"

namespace {

constexpr const char* kLockFileName = "PellixServer.lock";
// Characters of the client's full path.
constexpr size_t kMaxClientPath = 260;
// How long KillClients waits for the ended client to be reaped.
constexpr int kReapWaitMs = 2000;

// The single-instance lock, held until the process ends.
int lockFd = -1;

// The launched client. Application thread only.
pid_t clientPid = -1;
int clientPidfd = -1;

// The watchdog thread and its wake-up. Application thread only (the thread reads stopEvent).
std::unique_ptr<std::thread> pollingThread;
std::shared_ptr<host::Event> stopEvent;

}  // namespace

std::string RunDirectory() {
    const char* dir = std::getenv("PELLIX_RUN_DIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/run/pellix");
}

bool IsAlreadyRunning() {
    if (lockFd >= 0) return false;
    const std::string dir = RunDirectory();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        WriteTrace(TRACE_GENERAL, "Single instance: cannot make %s (error %d)", dir.c_str(), errno);
        return false;
    }
    const std::string path = dir + "/" + kLockFileName;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        WriteTrace(TRACE_GENERAL, "Single instance: cannot open %s (error %d)", path.c_str(),
                   errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) return true;
        WriteTrace(TRACE_GENERAL, "Single instance: cannot lock %s (error %d)", path.c_str(),
                   error);
        return false;
    }
    lockFd = fd;
    return false;
}

void LaunchClient(const CommandLineOptions& options) {
    if (!options.m_bCmdOption || options.m_strClientPath.empty()) return;
    if (clientPid > 0) return;
    const char* given = options.m_strClientPath.c_str();
    // The full path, made once: what is checked is what is started.
    char resolved[PATH_MAX];
    if (realpath(given, resolved) == nullptr) {
        WriteTrace(TRACE_GENERAL, "Can't get path APP '%s' cause %d", given, errno);
        return;
    }
    const std::string path = resolved;
    if (path.size() >= kMaxClientPath) {
        WriteTrace(TRACE_GENERAL, "Can't get path APP '%s' cause %d", given, ENAMETOOLONG);
        return;
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    std::vector<std::string> args = {path, "/Run"};
    if (options.m_bOptionS) args.push_back("/S");
    std::string commandLine = "\"" + path + "\"";
    for (size_t i = 1; i < args.size(); ++i) commandLine += " " + args[i];
    WriteTrace(TRACE_GENERAL, "Starting APP '%s' in '%s'", commandLine.c_str(), folder.c_str());
    if (!IsSafeProgramPath(path, geteuid())) {
        WriteTrace(TRACE_GENERAL, "Can't create APP '%s' cause %d", commandLine.c_str(), errno);
        WriteTrace(TRACE_GENERAL,
                   "The client program or a folder above it is not root's or may be changed by "
                   "other users: it is not started");
        return;
    }
    const pid_t pid = SpawnProgram(path, args, folder);
    if (pid < 0) {
        WriteTrace(TRACE_GENERAL, "Can't create APP '%s' cause %d", commandLine.c_str(), errno);
        return;
    }
    // The child is not reaped before KillClients, so its id stays its own until then.
    clientPid = pid;
    clientPidfd = PidfdOpen(pid);
    if (clientPidfd >= 0) fcntl(clientPidfd, F_SETFD, FD_CLOEXEC);
    WriteTrace(TRACE_GENERAL, "Client PID %d hProcess %d", static_cast<int>(pid), clientPidfd);
}

int LaunchedClientPid() {
    return clientPid;
}

void KillClients() {
    if (clientPid <= 0) return;
    if (clientPidfd < 0) {
        WriteTrace(TRACE_GENERAL, "Client PID %d cannot be ended: no process descriptor",
                   static_cast<int>(clientPid));
    } else {
        if (PidfdSendSignal(clientPidfd, SIGKILL) != 0 && errno != ESRCH) {
            WriteTrace(TRACE_GENERAL, "Client PID %d: pidfd_send_signal failed with %d",
                       static_cast<int>(clientPid), errno);
        }
        // The pidfd becomes readable when the process has ended.
        pollfd wait{clientPidfd, POLLIN, 0};
        poll(&wait, 1, kReapWaitMs);
    }
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(clientPid), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == clientPid) {
        WriteTrace(TRACE_GENERAL, "Client PID %d ended", static_cast<int>(clientPid));
    }
    if (clientPidfd >= 0) close(clientPidfd);
    clientPidfd = -1;
    clientPid = -1;
}

bool ClientDisconnected(bool removed) {
    // The client field reads "Client connected" exactly while a client is registered.
    if (removed) AddTimedLogLine("- - - - - - - Pellix Client disconnected - - - - - - -");
    ServiceClientField("No client connected");
    if (!removed) return false;
    bool stopped = false;
    StopFlowBody(-1, &stopped);
    return true;
}

void CheckClientPolling(uint32_t timeoutMs) {
    if (nClientConnected.load() == 0) return;
    if (!UnregisterSilentClient(timeoutMs)) return;
    AddTimedLogLine("The Pellix Client has been disconnected due to a timeout of the polling.");
    ClientDisconnected(true);
}

namespace {

void Pollingthread(std::shared_ptr<host::Event> stop) {
    do {
        CheckClientPolling(nExchangeTimeout.load());
        pollfd wait{stop->Fd(), POLLIN, 0};
        while (poll(&wait, 1, kPollingPeriodMs) < 0 && errno == EINTR) {
        }
        if (wait.revents & POLLIN) break;
    } while (pModalDialog.load() != nullptr);
}

}  // namespace

bool StartPollingThread() {
    if (pollingThread) return true;
    stopEvent = host::Event::Create(host::Event::ResetMode::Manual);
    if (!stopEvent) return false;
    try {
        pollingThread = std::make_unique<std::thread>(Pollingthread, stopEvent);
    } catch (const std::system_error&) {
        stopEvent.reset();
        return false;
    }
    return true;
}

void StopPollingThread() {
    if (!pollingThread) return;
    stopEvent->Set();
    pollingThread->join();
    pollingThread.reset();
    stopEvent.reset();
}
