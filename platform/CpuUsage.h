// CCpuUsage: the processor load of the machine (and of one process) from the kernel's counters.
//
// Thread safety: an object is used by one thread at a time (the service's requests come from one
// client at a time); different objects are independent.
//
// The load is measured between two calls of the same object: the first call only takes a sample
// and answers 0. Counters are the 64-bit jiffy counts of /proc/stat (and /proc/PID/stat), so no
// count wraps; a counter that went backwards, or two calls with no time in between, give 0, and a
// load is never negative nor above 100 for the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class CCpuUsage {
  public:
    // `statPath` is the file of the machine's counters ("/proc/stat"); `procRoot` the process
    // table ("/proc"). Tests point them at fixtures.
    explicit CCpuUsage(std::string statPath = "/proc/stat", std::string procRoot = "/proc");
    virtual ~CCpuUsage() = default;

    // The load of all processors in percent since the previous call: 0 on the first call, -1
    // when the counters cannot be read.
    int SampleTotalLoad();
    // The load of one process in percent of one processor since the previous call of this
    // object: 0 on the first call, -1 when the process (or the machine's counters) cannot be
    // read. Nothing in the server calls them.
    int SampleProcessLoad(pid_t pid);
    // The same for the first process whose executable's file name equals the name (at most 255
    // characters) without regard to case.
    int SampleProcessLoadByName(const char* name);
    // The counters need no switching on here: 1.
    int EnablePerformanceCounters(bool enable);

    // Reads the "cpu" line of a /proc/stat text: *idle = idle + iowait, *total = the sum of the
    // first eight fields (guest time is inside user time). False when the line is missing or
    // holds fewer than four numbers.
    static bool ReadTotalCounters(const std::string& text, uint64_t* idle, uint64_t* total);

  private:
    bool SampleMachine(uint64_t* idle, uint64_t* total) const;

    const std::string statPath_;
    const std::string procRoot_;
    bool firstCall_ = true;              // no machine sample taken yet
    uint64_t previousCounter_ = 0;       // idle jiffies of the last machine sample
    uint64_t previousPerfTime_ = 0;      // all jiffies of the last machine sample
    bool firstProcessCall_ = true;       // no process sample taken yet
    uint64_t previousProcessTime_ = 0;   // the process's user + system jiffies
    uint64_t previousProcessTotal_ = 0;  // all jiffies, divided by the processor count
};
