#include "platform/CpuUsage.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream content;
    content << file.rdbuf();
    *text = content.str();
    return !file.bad();
}

// The number of "cpuN" lines, at least 1.
uint64_t CountProcessors(const std::string& text) {
    uint64_t count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 &&
            isdigit(static_cast<unsigned char>(line[3])))
            ++count;
    return std::max<uint64_t>(count, 1);
}

// Percent of `part` in `whole`, both differences of counters; 0 when no time passed or a
// counter went backwards.
int Percent(uint64_t part, uint64_t whole) {
    if (whole == 0) return 0;
    return static_cast<int>(std::min<uint64_t>(part, whole) * 100 / whole);
}

// utime + stime (fields 14 and 15) of a /proc/PID/stat text; the command name in parentheses
// may hold blanks and parentheses, so fields are counted after its last ')'.
bool ReadProcessTime(const std::string& text, uint64_t* time) {
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    uint64_t values[2] = {};
    for (int index = 3; index <= 15 && (fields >> field); ++index) {
        if (index < 14) continue;
        char* end = nullptr;
        values[index - 14] = strtoull(field.c_str(), &end, 10);
        if (*end != '\0') return false;
        if (index == 15) {
            *time = values[0] + values[1];
            return true;
        }
    }
    return false;
}

}  // namespace

CCpuUsage::CCpuUsage(std::string statPath, std::string procRoot)
    : statPath_(std::move(statPath)), procRoot_(std::move(procRoot)) {}

bool CCpuUsage::ReadTotalCounters(const std::string& text, uint64_t* idle, uint64_t* total) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 4, "cpu ") != 0) continue;
        std::istringstream fields(line.substr(4));
        uint64_t values[8] = {};
        int count = 0;
        std::string field;
        while (count < 8 && (fields >> field)) {
            char* end = nullptr;
            if (!isdigit(static_cast<unsigned char>(field[0]))) return false;
            values[count++] = strtoull(field.c_str(), &end, 10);
            if (*end != '\0') return false;
        }
        if (count < 4) return false;
        *idle = values[3] + values[4];
        *total = 0;
        for (uint64_t value : values) *total += value;
        return true;
    }
    return false;
}

bool CCpuUsage::SampleMachine(uint64_t* idle, uint64_t* total) const {
    std::string text;
    return ReadFile(statPath_, &text) && ReadTotalCounters(text, idle, total);
}

int CCpuUsage::EnablePerformanceCounters(bool) {
    return 1;
}

int CCpuUsage::SampleTotalLoad() {
    uint64_t idle = 0, total = 0;
    if (!SampleMachine(&idle, &total)) return -1;
    if (firstCall_) {
        EnablePerformanceCounters(true);
        firstCall_ = false;
        previousCounter_ = idle;
        previousPerfTime_ = total;
        return 0;
    }
    // A counter that went backwards (a processor taken offline) reads as no time passed.
    const uint64_t elapsed = total >= previousPerfTime_ ? total - previousPerfTime_ : 0;
    const uint64_t idled = idle >= previousCounter_ ? idle - previousCounter_ : 0;
    previousCounter_ = idle;
    previousPerfTime_ = total;
    return Percent(elapsed - std::min(elapsed, idled), elapsed);
}

int CCpuUsage::SampleProcessLoad(pid_t pid) {
    std::string machine, process;
    uint64_t idle = 0, total = 0, time = 0;
    if (pid <= 0 || !ReadFile(statPath_, &machine) || !ReadTotalCounters(machine, &idle, &total) ||
        !ReadFile(procRoot_ + "/" + std::to_string(pid) + "/stat", &process) ||
        !ReadProcessTime(process, &time))
        return -1;
    const uint64_t wall = total / CountProcessors(machine);
    if (firstProcessCall_) {
        firstProcessCall_ = false;
        previousProcessTime_ = time;
        previousProcessTotal_ = wall;
        return 0;
    }
    const uint64_t elapsed = wall >= previousProcessTotal_ ? wall - previousProcessTotal_ : 0;
    const uint64_t used = time >= previousProcessTime_ ? time - previousProcessTime_ : 0;
    previousProcessTime_ = time;
    previousProcessTotal_ = wall;
    if (elapsed == 0) return 0;
    return static_cast<int>(std::min<uint64_t>(used * 100 / elapsed, INT_MAX));
}

int CCpuUsage::SampleProcessLoadByName(const char* name) {
    if (!name || !*name || strnlen(name, 256) > 255) return -1;
    DIR* directory = opendir(procRoot_.c_str());
    if (!directory) return -1;
    pid_t found = 0;
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        char target[PATH_MAX];
        std::string link = procRoot_ + "/" + entry->d_name + "/exe";
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const char* slash = strrchr(target, '/');
        if (strcasecmp(slash ? slash + 1 : target, name) == 0) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(directory);
    return found ? SampleProcessLoad(found) : -1;
}
