// Law value files, the engine's side: the buffers from which the file-driven loss and delay laws
// take their values, and the functions that load, install, copy and free them. These write engine
// state: only the engine and EngineControl include this header (scripts/check-includes.sh keeps it
// from service/ and app/, which read files with LawFileReading.h and have them put in force
// through EngineControl: InstallContext, ChangeLaw's reload, Shutdown's release).
//
// Each flow and side has one delay buffer (asDelayFileValues) and one loss buffer
// (asLostFileValues), indexed flow * 2 + side. A load reads the whole file into a fresh buffer and
// installs it only when the file was read without error; a failed load leaves the values in force.
// The file format and the upload directory are LawFileReading.h's.
//
// Thread safety: every function may be called from any thread. Each LAWFILEVALUES is guarded by
// its own mutex (annotated: the compiler checks it), held for one install, one copy or one release,
// never while the file is read; the log lines of a load are written with no buffer lock held. No
// other lock is taken while a buffer's mutex is held, except the trace writer's (innermost).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/Dimensions.h"
#include "engine/LawFileReading.h"
#include "engine/Random.h"
#include "host/Mutex.h"

// The values loaded from one value file for one flow and side.
struct LAWFILEVALUES {
    // The values; null when the buffer is empty. Replaced whole by a load.
    std::unique_ptr<int32_t[]> pnValues GUARDED_BY(cs);
    // Values the allocation holds (a multiple of kFileValuesStep).
    int32_t nCapacity GUARDED_BY(cs) = 0;
    // Values loaded, at most kMaxFileValues.
    int32_t nCount GUARDED_BY(cs) = 0;
    // Next value to copy into a table; kept across tables so that successive tables run on
    // through the file, reset by a successful load.
    int32_t nReadIndex GUARDED_BY(cs) = 0;
    host::Mutex cs;
};

// Delay and loss value buffers, [flow * 2 + side]. Built at start-up, empty until a load, kept
// until the process ends (EngineControl::Shutdown releases the values with FreeDelayLawFile /
// FreeLostLawFile).
extern LAWFILEVALUES asDelayFileValues[NB_FLOW * kSideCount];
extern LAWFILEVALUES asLostFileValues[NB_FLOW * kSideCount];

// Sets the upload directory from which value files may be read; "" or null means the working
// directory at the time of each load. Returns false (and keeps the previous one) when the
// directory cannot be resolved.
bool SetLawFileDirectory(const char* directory);

// Loads a delay file for the flow and side; each value is the token plus the truncated constant
// (every caller passes 0). Returns false after a log line when the file cannot be read or holds an
// invalid token; the previous values then stay in force.
bool LoadDelayLawFile(int flow, int side, const char* path, double constant);
// Loads a loss file for the flow and side. With bPairs, the values form (percentage, duration)
// pairs and a duration of 0 is refused. The constant is the law's constant part; it is not used
// by the load. Failure as for LoadDelayLawFile.
bool LoadLostLawFile(int flow, int side, const char* path, double constant, bool bPairs);

// Puts values read by ReadDelayLawFile / ReadLostLawFile (LawFileReading.h) in force for the flow
// and side (read position back to the start), under the buffer's lock. Invalid numbers do
// nothing.
void InstallDelayLawValues(int flow, int side, LawFileValues&& values);
void InstallLostLawValues(int flow, int side, LawFileValues&& values);

// Reads the file that `law`, a law of `kind`, names for the flow and side and puts its values in
// force as LoadDelayLawFile / LoadLostLawFile do (the constant is not added). Laws of other kinds
// read no file. A delay file that fails also leaves a trace line naming the law, the side and
// the file.
LawFileReload ReloadLawValueFile(eLawKind kind, int flow, int side, const sLawParameters& law,
                                 const LawFileReloadRules& rules = {});

// Fills anValue[0..kLawTableValues) from the flow and side's delay buffer, each value plus the
// constant (saturated to 32 bits), wrapping at the end of the file and continuing from where the
// previous table stopped (both table slots of the flow and side share that position).
// pickStart, when given, is asked for a random start index in [0, count) while the read index is
// still 0 (laws 4 and 6 with a MOS of exactly 1.0 play the file from a random place).
// groupSize is the number of values the law reads together: 2 for law 16's (throughput,
// duration) pairs, 3 for law 20's (throughput, jitter, duration) triples, else 1. Groups are
// copied whole and never straddle two tables: the table's last kLawTableValues % groupSize values
// are 0 and the file's trailing partial group is not used. An empty buffer (or one without a
// whole group) leaves anValue as it is. Returns true.
bool CopyDelayLawFile(int32_t* anValue, int flow, int side, int32_t constant,
                      int32_t (*pickStart)(int32_t count) = nullptr, int groupSize = 1);
// Fills anValue[0..kLawTableValues) from the flow and side's loss buffer with the same
// wrap-around. Returns false (and leaves anValue as it is) when the buffer is empty.
bool CopyLostLawFile(int32_t* anValue, int flow, int side);

// Calls visit(values, count) with the flow and side's loss values under the buffer's lock, for
// loss law 10 which reads its (percentage, duration) pairs directly. Returns false, without
// calling visit, when the buffer is empty or the flow or side is out of range.
// REQUIRES: visit takes no lock and does not call back into this module.
template <class Visit>
bool WithLostFileValues(int flow, int side, Visit&& visit);

// Releases the flow and side's buffer and zeroes its fields.
void FreeDelayLawFile(int flow, int side);
void FreeLostLawFile(int flow, int side);

// Implementation of the template above.
LAWFILEVALUES* LostFileValuesOf(int flow, int side);

template <class Visit>
bool WithLostFileValues(int flow, int side, Visit&& visit) {
    LAWFILEVALUES* buffer = LostFileValuesOf(flow, side);
    if (buffer == nullptr) return false;
    host::MutexLock lock(buffer->cs);
    if (buffer->pnValues == nullptr || buffer->nCount == 0) return false;
    visit(static_cast<const int32_t*>(buffer->pnValues.get()), buffer->nCount);
    return true;
}
