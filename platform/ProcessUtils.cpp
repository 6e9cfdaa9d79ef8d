#include "platform/ProcessUtils.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/OsVersion.h"
#include "platform/Trace.h"

extern char** environ;

TaskListEntry asTaskList[kTaskListCapacity];

namespace {

// The executable's file name of `pid` into name (kTaskNameSize bytes); false when it cannot be
// read (a kernel thread, a process gone, or no right to read it).
bool ExecutableName(pid_t pid, char* name) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    // An executable removed since it started reads "... (deleted)".
    constexpr const char kDeleted[] = " (deleted)";
    const size_t deletedLength = sizeof kDeleted - 1;
    if (static_cast<size_t>(n) > deletedLength &&
        std::strcmp(target + n - deletedLength, kDeleted) == 0) {
        target[n - deletedLength] = '\0';
    }
    const char* slash = std::strrchr(target, '/');
    const char* file = slash ? slash + 1 : target;
    const size_t length = std::min(std::strlen(file), static_cast<size_t>(kTaskNameSize - 1));
    std::memcpy(name, file, length);
    name[length] = '\0';
    return true;
}

}  // namespace

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int GetTaskListNT(TaskListEntry* list, unsigned capacity) {
    if (capacity == 0) return 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    unsigned count = 0;
    while (count + 1 < capacity) {
        errno = 0;
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid < 0 || pid > INT32_MAX) continue;
        TaskListEntry& out = list[count];
        if (!ExecutableName(static_cast<pid_t>(pid), out.ProcessName)) continue;
        out.dwProcessId = pid == 0 ? -2 : static_cast<int32_t>(pid);
        out.dwFlags = 0;
        out.hwnd = nullptr;
        ++count;
    }
    closedir(proc);
    return static_cast<int>(count);
}

int EnableDebugPrivilege() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        WriteTrace(TRACE_GENERAL, "Reading the process capabilities failed with %d", errno);
        return 0;
    }
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "CapEff: %llx", &effective) == 1) {
            found = true;
            break;
        }
    }
    std::fclose(status);
    if (!found) {
        WriteTrace(TRACE_GENERAL, "Reading the process capabilities failed with %d", ENOENT);
        return 0;
    }
    constexpr int kCapKill = 5;
    return (effective >> kCapKill) & 1 ? 1 : 0;
}

int CountTasksByName(int* ids, const char* name) {
    host::OsVersionInfo os;
    host::GetOsVersionInfo(&os);
    WriteTrace(TRACE_FLOW, "TaskList platform %d Major %d minor %d '%s'", os.nt ? 2 : 1, os.major,
               os.minor, "");
    if (!os.nt) return -1;
    EnableDebugPrivilege();
    WriteTrace(TRACE_FLOW, "Calling GetTaskListNT");
    const int listed = GetTaskListNT(asTaskList, kTaskListCapacity);
    if (listed < 1) {
        WriteTrace(TRACE_FLOW, "TaskList failed errno %d", listed);
        return listed;
    }
    const size_t length = std::strlen(name);
    int found = 0;
    for (int j = 0; j < listed; ++j) {
        WriteTrace(TRACE_INFO, "%2.2d comparing '%s' / '%s'", j, asTaskList[j].ProcessName, name);
        if (strncasecmp(asTaskList[j].ProcessName, name, length) == 0) {
            ids[found++] = asTaskList[j].dwProcessId;
        }
    }
    WriteTrace(TRACE_FLOW, "TaskList found %s %d / %d", name, found, listed);
    return found;
}

int GetTaskIdsByName(int ids[kTaskListCapacity], const char* name) {
    std::memset(ids, 0, sizeof(int) * kTaskListCapacity);
    return CountTasksByName(ids, name);
}

int KillProcess(const TaskListEntry* entry, bool /*force*/) {
    int pidfd = PidfdOpen(entry->dwProcessId);
    if (pidfd < 0) {
        // A process that is gone is ended; any other failure is one.
        if (errno == ESRCH) return 1;
        WriteTrace(TRACE_GENERAL, "KillProcess %d: pidfd_open failed with %d", entry->dwProcessId,
                   errno);
        return 0;
    }
    // The id may have been given to another program since the listing: end it only when it still
    // runs the listed executable.
    char name[kTaskNameSize];
    int result = 0;
    if (!ExecutableName(entry->dwProcessId, name) || std::strcmp(name, entry->ProcessName) != 0) {
        WriteTrace(TRACE_GENERAL, "KillProcess %d: no longer '%s'", entry->dwProcessId,
                   entry->ProcessName);
        result = 1;
    } else if (PidfdSendSignal(pidfd, SIGKILL) == 0 || errno == ESRCH) {
        result = 1;
    } else {
        WriteTrace(TRACE_GENERAL, "KillProcess %d: pidfd_send_signal failed with %d",
                   entry->dwProcessId, errno);
    }
    close(pidfd);
    return result;
}

int KillTaskById(int pid) {
    host::OsVersionInfo os;
    host::GetOsVersionInfo(&os);
    if (!os.nt) return -1;
    EnableDebugPrivilege();
    const int listed = GetTaskListNT(asTaskList, kTaskListCapacity);
    if (listed < 0) return listed;
    for (int j = 0; j < listed; ++j) {
        if (asTaskList[j].dwProcessId == pid) return KillProcess(&asTaskList[j], true) ? 0 : -2;
    }
    return -1;
}

bool IsSafeProgramPath(const std::string& path, uid_t euid) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    if (euid != 0) return true;
    std::string current = path;
    bool file = true;
    for (;;) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) return false;
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        if (st.st_uid != 0 || S_ISLNK(st.st_mode) || (file && !S_ISREG(st.st_mode)) ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky)) {
            errno = EPERM;
            return false;
        }
        if (current == "/") return true;
        const size_t slash = current.find_last_of('/');
        current = slash == 0 ? std::string("/") : current.substr(0, slash);
        file = false;
    }
}

pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::string& directory) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int error = posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0)
        error =
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (error == 0)
        error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}
