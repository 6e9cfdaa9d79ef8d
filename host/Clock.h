// Clocks of the server.
//
// Thread safety: every function may be called from any thread.
//
// What is shown, traced or captured uses the calendar clock as a FILETIME (100-ns units since
// 1601-01-01 UTC). What is measured (due times of queued frames, periods, time-outs) uses the
// monotonic clock, so that a step of the system clock moves no frame and ends no period early.
#pragma once

#include <cstdint>

namespace host {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// The calendar time now as a FILETIME.
uint64_t FileTimeNow();
// The monotonic clock in nanoseconds (CLOCK_MONOTONIC).
uint64_t MonotonicNs();
// The monotonic clock in 100-ns units, the unit of delays.
inline uint64_t Monotonic100ns() {
    return MonotonicNs() / 100;
}
// The monotonic clock in milliseconds, wrapping at 32 bits like the multimedia timer:
// compare two readings as (now - last) > timeout.
uint32_t MonotonicMs();

// Local calendar time split for trace prefixes.
struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime LocalTimeNow();

}  // namespace host

// The current system time as a FILETIME (100 ns since 1601, UTC).
inline uint64_t GetFileTimeNow() {
    return host::FileTimeNow();
}
