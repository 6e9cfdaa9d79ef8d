// Process utilities: listing the machine's processes by executable name, ending a process, and
// starting a program without a shell.
//
// Names come from /proc/PID/exe (the executable's file name, never /proc/PID/comm, which the
// kernel cuts at 15 characters). Processes whose executable cannot be read (kernel threads, and
// other users' processes when the caller lacks the privilege) are not listed. Processes are ended
// through a pidfd (pidfd_open, pidfd_send_signal), so a signal never reaches a process that took
// over a recycled id after the pidfd was opened.
//
// Thread safety: asTaskList is one process-wide table that every listing overwrites; the
// listings (GetTaskListNT, CountTasksByName, GetTaskIdsByName, KillTaskById) must not run on two
// threads at once (the server calls them from its application thread only). The other functions
// may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kTaskListCapacity = 500;
inline constexpr int kTaskNameSize = 260;

struct TaskListEntry {
    int32_t dwProcessId;              // -2 when the system reports 0
    uint32_t dwFlags;                 // 0
    void* hwnd;                       // never filled: a process has no window here
    char ProcessName[kTaskNameSize];  // the executable's file name, NUL-terminated
};

// The table the listings fill. See the thread-safety note above.
extern TaskListEntry asTaskList[kTaskListCapacity];

// Fills `list` with at most capacity - 1 processes from /proc; returns the count, or -1 when /proc
// cannot be read.
int GetTaskListNT(TaskListEntry* list, unsigned capacity);
// Stores into `ids` the id of each listed process whose name begins with `name` (compared without
// regard to case); returns the number stored, or the listing's failure result (< 1).
int CountTasksByName(int* ids, const char* name);
// Zeroes the 500 ids, then CountTasksByName.
int GetTaskIdsByName(int ids[kTaskListCapacity], const char* name);
// Ends the process `pid`: 0 when ended, -2 when ending it failed, -1 when no listed process has
// that id, or the listing's failure result.
int KillTaskById(int pid);
inline int KillTask(int pid) {
    return KillTaskById(pid);
}
// Ends the entry's process (SIGKILL through a pidfd; `force` is kept for the callers: there is no
// window to ask). 1 when it was ended or is already gone, 0 on failure.
int KillProcess(const TaskListEntry* entry, bool force);
// 1 when this process may signal other users' processes (CAP_KILL effective), 0 otherwise.
int EnableDebugPrivilege();

// The pidfd system calls: a file descriptor of the process (-1 and errno on failure), and a
// signal sent through it (0 or -1 and errno).
int PidfdOpen(pid_t pid);
int PidfdSendSignal(int pidfd, int signal);

// Whether `path` (an absolute path without symbolic links) may be run as a program by `euid`:
// when euid is 0, the file and every directory above it must belong to root and be writable by
// no one else (a directory with the sticky bit may be writable by others). Any other euid runs
// what it can. False with errno set (EPERM for a path others can write).
bool IsSafeProgramPath(const std::string& path, uid_t euid);

// Starts `path` with `args` (args[0] included) in the working directory `directory`, without a
// shell: no descriptor but 0, 1 and 2 inherited, the signal mask cleared and SIGINT, SIGTERM and
// SIGPIPE back to their default action, the caller's environment. Returns the pid, or -1 with
// errno.
pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::string& directory);
