// Law value files: the text files from which the file-driven loss and delay laws take their values.
//
// A value file is plain text. A line whose first character after leading spaces is '#' is a
// comment; other lines hold tokens separated by commas, semicolons, tabs, spaces and line ends.
// Every token is a decimal number of digits only, at most 2147483647. A file contributes at most
// kMaxFileValues values: the load stops there, with success.
//
// Each flow and side has one delay buffer (asDelayFileValues) and one loss buffer
// (asLostFileValues), indexed flow * 2 + side. A load reads the whole file into a fresh buffer and
// installs it only when the file was read without error; a failed load leaves the values in force.
//
// Files are read only from the upload directory (SetLawFileDirectory): a path names a regular file
// beneath it, reached without following any symbolic link and without "..".
//
// Thread safety: every function may be called from any thread. Each LAWFILEVALUES is guarded by
// its own mutex (annotated: the compiler checks it), held for one install, one copy or one release,
// never while the file is read; the log lines of a load are written with no buffer lock held. No
// other lock is taken while a buffer's mutex is held, except the trace writer's (innermost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/Dimensions.h"
#include "engine/LawDescriptors.h"
#include "engine/Random.h"
#include "host/Mutex.h"

// Values a file contributes at most.
constexpr int32_t kMaxFileValues = 100000;
// Growth step of a buffer while a file is read.
constexpr int32_t kFileValuesStep = 1000;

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
// until the process ends (FreeDelayLawFile / FreeLostLawFile release the values at shutdown).
extern LAWFILEVALUES asDelayFileValues[NB_FLOW * kSideCount];
extern LAWFILEVALUES asLostFileValues[NB_FLOW * kSideCount];

// Sets the upload directory from which value files may be read; "" or null means the working
// directory at the time of each load. Returns false (and keeps the previous one) when the
// directory cannot be resolved.
bool SetLawFileDirectory(const char* directory);
// The upload directory as resolved by SetLawFileDirectory ("" for the working directory).
std::string GetLawFileDirectory();

// Loads a delay file for the flow and side; each value is the token plus the truncated constant
// (every caller passes 0). Returns false after a log line when the file cannot be read or holds an
// invalid token; the previous values then stay in force.
bool LoadDelayLawFile(int flow, int side, const char* path, double constant);
// Loads a loss file for the flow and side. With bPairs, the values form (percentage, duration)
// pairs and a duration of 0 is refused. The constant is the law's constant part; it is not used
// by the load. Failure as for LoadDelayLawFile.
bool LoadLostLawFile(int flow, int side, const char* path, double constant, bool bPairs);

// The values of one value file read but not yet in force: owned by the reading thread (plain
// data, no lock), moved into a flow and side's buffer by the Install functions below. This lets a
// caller read several files and put them in force only when every one was read.
struct LawFileValues {
    std::unique_ptr<int32_t[]> values;  // null when the file held no value
    int32_t capacity = 0;
    int32_t count = 0;
};

// The reading half of LoadDelayLawFile / LoadLostLawFile: the same checks, log lines and values,
// into *values instead of the flow and side's buffer (nothing in force changes). The flow and
// side only name the buffer in the log lines and must be valid. False after a log line.
bool ReadDelayLawFile(int flow, int side, const char* path, double constant, LawFileValues* values);
bool ReadLostLawFile(int flow, int side, const char* path, bool bPairs, LawFileValues* values);
// The installing half: puts values read by the functions above in force for the flow and side
// (read position back to the start), under the buffer's lock. Invalid numbers do nothing.
void InstallDelayLawValues(int flow, int side, LawFileValues&& values);
void InstallLostLawValues(int flow, int side, LawFileValues&& values);

// ---- the file a law reads ----
//
// The loss and delay laws whose descriptor row names a file field (LawDescriptors.h: delay laws
// 4, 6, 7, 16 and 20 and loss laws 4 and 10) take their values from the file that field names:
// delay law 7 in tThroughput, loss law 10 in tPercentDurationFile, the others in tFile. Loss law
// 10's values are (percentage, duration) pairs (the row's filePairs). The file is read again each
// time such a law is put in force for a flow and side, and by a generator asked for a table of an
// inactive flow, so that the flow, once started, plays the file as it is then.

// The field that names the file `law`, a law of `kind`, reads; null for a law that reads no file.
LawPathField* LawValueFileField(eLawKind kind, sLawParameters& law);
const LawPathField* LawValueFileField(eLawKind kind, const sLawParameters& law);
// True when the file `law`, a law of `kind`, reads holds (percentage, duration) pairs.
bool LawValueFileHoldsPairs(eLawKind kind, const sLawParameters& law);
// The name of the file `law`, a law of `kind`, reads (a view into its parameters, empty when it
// names none); nullopt for a law that reads no file.
std::optional<std::string_view> LawValueFileName(eLawKind kind, const sLawParameters& law);

// What ReloadLawValueFile did.
enum class LawFileReload {
    kNoFile,  // the law reads no file (or, by the rules, its empty name reads nothing): no change
    kLoaded,  // the file was read whole; its values are in force from their start
    kFailed,  // not read or refused, after a log line; the values in force stay
};

// What the callers of ReloadLawValueFile decide for themselves.
struct LawFileReloadRules {
    // An empty file name reads nothing, silently, instead of failing as a file that cannot be
    // accessed.
    bool emptyNameReadsNothing = false;
    // Checks loss law 10's pairs whole before they replace the values in force: null when they
    // are acceptable, else the reason, then logged with the flow. Null: not checked. Called on
    // the reading thread with no lock held.
    const char* (*checkPairs)(const LawFileValues& values) = nullptr;
};

// Reads the file that `law`, a law of `kind`, names for the flow and side and puts its values in
// force as LoadDelayLawFile / LoadLostLawFile do (the constant is not added). Laws of other kinds
// read no file. A delay file that fails also leaves a trace line naming the law, the side and
// the file.
LawFileReload ReloadLawValueFile(eLawKind kind, int flow, int side, const sLawParameters& law,
                                 const LawFileReloadRules& rules = {});

// Digits-only check of one token, which must also fit 31 bits; logs the delay message and
// returns false otherwise.
bool IsValidDelayValue(const char* token);
// Same check with the loss message.
bool IsValidLostValue(const char* token);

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
