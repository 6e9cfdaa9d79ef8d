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
#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "host/Event.h"
#include "host/SettingsFile.h"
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

// The launched client. Application thread only. The pidfd stays open until KillClients has
// joined the reaper, so that the reaper never waits on a descriptor that was closed or reused.
pid_t clientPid = -1;
int clientPidfd = -1;

// The reaper of the launched client: collects it as soon as it ends, so that it never stays a
// zombie for the server's life. A detached thread of its own, with its own duplicate of the
// client's pidfd (closed by the thread), that waits on it and on reaperStop (set by KillClients)
// and reaps through it, never by pid; it touches nothing else, so the server may end while it
// waits. KillClients reaps the client itself when the reaper has not (waitid through a pidfd
// collects a process once: the other caller gets ECHILD).
std::shared_ptr<host::Event> reaperStop;  // application thread only

// waitid's id type for a pidfd (Linux 5.4), which older C libraries do not name.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

void ReapClient(int pidfd, pid_t pid, std::shared_ptr<host::Event> stop) {
    pollfd waits[2] = {{pidfd, POLLIN, 0}, {stop->Fd(), POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waits[1].revents & POLLIN) break;
        if (waits[0].revents & POLLIN) {
            siginfo_t info{};
            if (waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
                info.si_pid == pid) {
                WriteTrace(TRACE_GENERAL, "Client PID %d ended", static_cast<int>(pid));
            }
            break;
        }
    }
    close(pidfd);
}

// The watchdog thread and its wake-up. Application thread only (the thread reads stopEvent).
std::unique_ptr<std::thread> pollingThread;
std::shared_ptr<host::Event> stopEvent;

}  // namespace

std::string RunDirectory() {
    const char* dir = std::getenv("PELLIX_RUN_DIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/run/pellix");
}

std::string SettingsLockPath(const std::string& settingsPath) {
    char resolved[PATH_MAX];
    if (realpath(settingsPath.c_str(), resolved) != nullptr) return std::string(resolved) + ".lock";
    const size_t slash = settingsPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : settingsPath.substr(0, slash + 1);
    const std::string name =
        slash == std::string::npos ? settingsPath : settingsPath.substr(slash + 1);
    if (realpath(folder.c_str(), resolved) != nullptr) {
        return std::string(resolved) + "/" + name + ".lock";
    }
    return settingsPath + ".lock";
}

namespace {

// Takes an exclusive flock on `path` (made when missing, its folder too): 1 taken (its descriptor
// kept in *fd), 0 another process holds it, -1 the file cannot be made, opened or locked (traced).
int TakeLockFile(const std::string& path, int* fd) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            WriteOperatorTrace(TRACE_GENERAL, "Single instance: cannot make %s (error %d)",
                               folder.c_str(), errno);
            return -1;
        }
    }
    const int opened =
        open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (opened < 0) {
        WriteOperatorTrace(TRACE_GENERAL, "Single instance: cannot open %s (error %d)",
                           path.c_str(), errno);
        return -1;
    }
    if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(opened);
        if (error == EWOULDBLOCK) return 0;
        WriteOperatorTrace(TRACE_GENERAL, "Single instance: cannot lock %s (error %d)",
                           path.c_str(), error);
        return -1;
    }
    *fd = opened;
    return 1;
}

// The settings file's lock, held until the process ends.
int settingsLockFd = -1;

}  // namespace

bool IsAlreadyRunning(std::string* why) {
    // The settings file first: a server with another run directory but the same settings would
    // otherwise give back what the first one took from the host.
    if (settingsLockFd < 0) {
        const std::string settings = host::SettingsFilePath();
        const std::string path = SettingsLockPath(settings);
        if (TakeLockFile(path, &settingsLockFd) == 0) {
            if (why != nullptr) {
                *why = "another PellixServer uses the settings file " + settings + " (lock " +
                       path + ")";
            }
            return true;
        }
    }
    if (lockFd >= 0) return false;
    const std::string path = RunDirectory() + "/" + kLockFileName;
    if (TakeLockFile(path, &lockFd) == 0) {
        if (why != nullptr) *why = "another PellixServer uses the run directory " + RunDirectory();
        return true;
    }
    return false;
}

void LaunchClient(const CommandLineOptions& options) {
    if (!options.m_bCmdOption || options.m_strClientPath.empty()) return;
    if (clientPid > 0) return;
    const char* given = options.m_strClientPath.c_str();
    // The full path, made once: what is checked is what is started.
    char resolved[PATH_MAX];
    if (realpath(given, resolved) == nullptr) {
        WriteOperatorTrace(TRACE_GENERAL, "Can't get path APP '%s' cause %d", given, errno);
        return;
    }
    const std::string path = resolved;
    if (path.size() >= kMaxClientPath) {
        WriteOperatorTrace(TRACE_GENERAL, "Can't get path APP '%s' cause %d", given, ENAMETOOLONG);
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
        WriteOperatorTrace(TRACE_GENERAL, "Can't create APP '%s' cause %d", commandLine.c_str(),
                           errno);
        WriteTrace(TRACE_GENERAL,
                   "The client program or a folder above it is not root's or may be changed by "
                   "other users: it is not started");
        return;
    }
    const pid_t pid = SpawnProgram(path, args, folder);
    if (pid < 0) {
        WriteOperatorTrace(TRACE_GENERAL, "Can't create APP '%s' cause %d", commandLine.c_str(),
                           errno);
        return;
    }
    // The child is not reaped before KillClients, so its id stays its own until then.
    clientPid = pid;
    clientPidfd = PidfdOpen(pid);
    if (clientPidfd >= 0) fcntl(clientPidfd, F_SETFD, FD_CLOEXEC);
    WriteTrace(TRACE_GENERAL, "Client PID %d hProcess %d", static_cast<int>(pid), clientPidfd);
    const int reaperFd = clientPidfd >= 0 ? fcntl(clientPidfd, F_DUPFD_CLOEXEC, 0) : -1;
    reaperStop = reaperFd >= 0 ? host::Event::Create(host::Event::ResetMode::Manual) : nullptr;
    if (reaperStop) {
        try {
            std::thread(ReapClient, reaperFd, pid, reaperStop).detach();
            return;
        } catch (const std::system_error&) {
            reaperStop.reset();
        }
    }
    // No reaper: the client is collected by KillClients only.
    if (reaperFd >= 0) close(reaperFd);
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
    if (reaperStop) {
        reaperStop->Set();
        reaperStop.reset();
    }
    siginfo_t info{};
    if ((clientPidfd >= 0
             ? waitid(kByPidfd, static_cast<id_t>(clientPidfd), &info, WEXITED | WNOHANG)
             : waitid(P_PID, static_cast<id_t>(clientPid), &info, WEXITED | WNOHANG)) == 0 &&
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
    TheServiceEventSink().OnClientField("No client connected");
    if (!removed) return false;
    bool stopped = false;
    StopFlowBody(-1, &stopped);
    theEngineControl.EndClientCaptures();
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
