// The process utilities on real processes: names read from the executable (never cut at 15
// characters), prefix matching without regard to case, ending a listed process through its pidfd,
// the listing's capacity, programs started without a shell, and the check that keeps root from
// starting a program that others can replace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/ProcessUtils.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const int* ids, int count, int id) {
    return std::find(ids, ids + count, id) != ids + count;
}

class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/pellix-process-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(ProcessListTest, FindsProcessesByTheWholeExecutableNameInAnyCase) {
    // This program's own name is longer than the 15 characters of /proc/PID/comm.
    int ids[kTaskListCapacity];
    for (const char* name : {"platform_process_test", "PLATFORM_Process_TEST", "platform_proc"}) {
        const int count = GetTaskIdsByName(ids, name);
        ASSERT_GE(count, 1) << name;
        EXPECT_TRUE(Contains(ids, count, getpid())) << name;
    }
    EXPECT_FALSE(Contains(ids, GetTaskIdsByName(ids, "platform_process_test_longer"), getpid()));
}

TEST(ProcessListTest, ListingKeepsOneSlotOfItsCapacityFree) {
    TaskListEntry list[3];
    EXPECT_EQ(GetTaskListNT(list, 0), 0);
    EXPECT_EQ(GetTaskListNT(list, 1), 0);
    EXPECT_EQ(GetTaskListNT(list, 3), 2);
    for (const TaskListEntry& entry : {list[0], list[1]}) {
        EXPECT_GT(entry.dwProcessId, 0);
        EXPECT_EQ(entry.dwFlags, 0u);
        EXPECT_NE(entry.ProcessName[0], '\0');
    }
}

TEST(ProcessKillTest, EndsTheListedProcessAndRefusesAnUnlistedId) {
    TempDir dir;
    const std::string program = dir.path() + "/PellixClientWithALongName";
    fs::copy_file("/bin/sleep", program);
    const pid_t pid = SpawnProgram(program, {program, "30"}, dir.path());
    ASSERT_GT(pid, 0);
    int ids[kTaskListCapacity];
    int count = 0;
    for (int i = 0; i < 200 && !Contains(ids, count, pid); ++i) {
        usleep(10000);  // until the child has exec'd the copy
        count = GetTaskIdsByName(ids, "pellixclientwithalong");
    }
    ASSERT_TRUE(Contains(ids, count, pid));

    EXPECT_EQ(KillTask(pid), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The id is gone now: nothing is listed under it.
    EXPECT_EQ(KillTaskById(pid), -1);
}

// A listed id whose process now runs another program is not signalled: the listing is stale, the
// entry counts as ended, and the process runs on.
TEST(ProcessKillTest, AnIdNowRunningAnotherProgramIsLeftAlone) {
    const pid_t pid = SpawnProgram("/bin/sleep", {"sleep", "30"}, "/");
    ASSERT_GT(pid, 0);
    TaskListEntry entry{};
    entry.dwProcessId = pid;
    for (int i = 0; i < 200; ++i) {
        int ids[kTaskListCapacity];
        const int count = GetTaskIdsByName(ids, "sleep");
        if (Contains(ids, count, pid)) break;
        usleep(10000);  // until the child has exec'd
    }
    for (const char* other : {"PellixClient", "slee", "sleep2"}) {
        std::snprintf(entry.ProcessName, sizeof entry.ProcessName, "%s", other);
        EXPECT_EQ(KillProcess(&entry, true), 1) << other;
        usleep(100000);  // time for a signal, had one been sent, to end it
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << other << ": the process was ended";
    }
    std::snprintf(entry.ProcessName, sizeof entry.ProcessName, "%s", "sleep");
    EXPECT_EQ(KillProcess(&entry, true), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(SpawnTest, RunsTheProgramWithoutAShellInTheGivenDirectory) {
    TempDir dir;
    const pid_t pid = SpawnProgram("/usr/bin/touch", {"touch", "a;touch b", "$HOME"}, dir.path());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(dir.path() + "/a;touch b"));
    EXPECT_TRUE(fs::exists(dir.path() + "/$HOME"));
    EXPECT_FALSE(fs::exists(dir.path() + "/b"));

    errno = 0;
    EXPECT_EQ(SpawnProgram(dir.path() + "/missing", {"missing"}, dir.path()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SafeProgramPathTest, RootRunsOnlyWhatNoOtherUserCanReplace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const std::string folder = dir.path() + "/client";
    const std::string program = folder + "/PellixClient";
    struct Case {
        const char* what;
        mode_t folderMode;
        mode_t programMode;
        uid_t programOwner;
        bool safe;
    };
    const Case cases[] = {
        {"root's, writable by root only", 0755, 0755, 0, true},
        {"program writable by others", 0755, 0757, 0, false},
        {"program writable by its group", 0755, 0775, 0, false},
        {"program owned by another user", 0755, 0755, 65534, false},
        {"folder writable by others", 0777, 0755, 0, false},
        {"folder writable by others but sticky", 01777, 0755, 0, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        int fd = open(program.c_str(), O_WRONLY | O_CREAT, 0700);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(chown(program.c_str(), c.programOwner, 0), 0);
        ASSERT_EQ(chmod(program.c_str(), c.programMode), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        EXPECT_EQ(IsSafeProgramPath(program, 0), c.safe) << c.what;
        // Another user runs what it can run.
        EXPECT_TRUE(IsSafeProgramPath(program, 1000)) << c.what;
    }
    EXPECT_FALSE(IsSafeProgramPath("relative/PellixClient", 0));
    const std::string link = dir.path() + "/link";
    fs::create_symlink(program, link);
    EXPECT_FALSE(IsSafeProgramPath(link, 0));
}

}  // namespace
