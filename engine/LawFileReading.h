// Law value files, the reading side: the records, checks and readers the service uses to check
// and read the text files from which the file-driven loss and delay laws take their values. None
// of these functions changes engine state: what is read stays in the caller's records until the
// engine puts it in force (LawValueFiles.h, through EngineControl).
//
// A value file is plain text. A line whose first character after leading spaces is '#' is a
// comment; other lines hold tokens separated by commas, semicolons, tabs, spaces and line ends.
// Every token is a decimal number of digits only, at most 2147483647. A file contributes at most
// kMaxFileValues values: the read stops there, with success.
//
// Files are read only from the upload directory (SetLawFileDirectory, LawValueFiles.h): a path
// names a regular file beneath it, reached without following any symbolic link and without "..".
//
// Thread safety: every function may be called from any thread; the records are the caller's own
// (plain data, no lock). The upload directory is read under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/Dimensions.h"
#include "engine/LawDescriptors.h"
#include "engine/Random.h"

// Values a file contributes at most.
constexpr int32_t kMaxFileValues = 100000;
// Growth step of a buffer while a file is read.
constexpr int32_t kFileValuesStep = 1000;

// The upload directory as resolved by SetLawFileDirectory ("" for the working directory).
std::string GetLawFileDirectory();

// The values of one value file read but not yet in force: owned by the reading thread (plain
// data, no lock), put in force for a flow and side by the engine. This lets a caller read several
// files and have them put in force only when every one was read.
struct LawFileValues {
    std::unique_ptr<int32_t[]> values;  // null when the file held no value
    int32_t capacity = 0;
    int32_t count = 0;
};

// The value files read for a whole configuration, put in force with it by
// EngineControl::InstallContext: the buffer of each flow and side whose flag is set.
struct ContextValueFiles {
    LawFileValues delay[NB_FLOW][kSideCount];
    LawFileValues loss[NB_FLOW][kSideCount];
    bool delayRead[NB_FLOW][kSideCount] = {};
    bool lossRead[NB_FLOW][kSideCount] = {};
};

// Reads a delay file for the flow and side into *values (each value is the token plus the
// truncated constant; every caller passes 0), or a loss file (with bPairs, the values form
// (percentage, duration) pairs and a duration of 0 is refused). Nothing in force changes. The
// flow and side only name the buffer in the log lines and must be valid. False after a log line
// when the file cannot be read or holds an invalid token.
bool ReadDelayLawFile(int flow, int side, const char* path, double constant, LawFileValues* values);
bool ReadLostLawFile(int flow, int side, const char* path, bool bPairs, LawFileValues* values);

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

// What a reload of a law's value file did (ReloadLawValueFile, LawValueFiles.h; asked for with
// EngineControl::ChangeLaw).
enum class LawFileReload {
    kNoFile,  // the law reads no file (or, by the rules, its empty name reads nothing): no change
    kLoaded,  // the file was read whole; its values are in force from their start
    kFailed,  // not read or refused, after a log line; the values in force stay
};

// What the callers of a reload decide for themselves.
struct LawFileReloadRules {
    // An empty file name reads nothing, silently, instead of failing as a file that cannot be
    // accessed.
    bool emptyNameReadsNothing = false;
    // Checks loss law 10's pairs whole before they replace the values in force: null when they
    // are acceptable, else the reason, then logged with the flow. Null: not checked. Called on
    // the reading thread with no buffer lock held.
    const char* (*checkPairs)(const LawFileValues& values) = nullptr;
};

// Digits-only check of one token, which must also fit 31 bits; logs the delay message and
// returns false otherwise.
bool IsValidDelayValue(const char* token);
// Same check with the loss message.
bool IsValidLostValue(const char* token);
