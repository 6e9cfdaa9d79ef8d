#include "engine/LawValueFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/DelayDecision.h"
#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "engine/FlowTrace.h"
#include "engine/LossDecision.h"
#include "host/Mutex.h"
#include "platform/Trace.h"
#include "schema/Records.h"

LAWFILEVALUES asDelayFileValues[NB_FLOW * kSideCount];
LAWFILEVALUES asLostFileValues[NB_FLOW * kSideCount];

namespace {

// The upload directory, resolved; "" means the working directory.
host::Mutex gDirectoryLock;
std::string gDirectory GUARDED_BY(gDirectoryLock);

// Longest token kept for checking and reporting; longer tokens are invalid anyway.
constexpr size_t kTokenSize = 64;

bool ValidIndex(int flow, int side) {
    return IsValidFlow(flow) && IsValidSide(side);
}

char SideLetter(int side) {
    return side == 0 ? 'A' : 'B';
}

// Digits only and at most INT32_MAX. Parses into *value when given.
bool ParseToken(const char* token, int32_t* value) {
    if (token == nullptr || *token == '\0') return false;
    int64_t number = 0;
    for (const char* p = token; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        number = number * 10 + (*p - '0');
        if (number > INT32_MAX) return false;
    }
    if (value != nullptr) *value = static_cast<int32_t>(number);
    return true;
}

// Opens path for reading when it names a regular file beneath the upload directory, reached
// without symbolic links and without "..". Returns the descriptor or -1 (reason traced).
int OpenBeneathUploadDirectory(const char* path) {
    std::string directory = GetLawFileDirectory();
    std::string base = directory;
    if (base.empty()) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) return -1;
        base = cwd;
    }
    std::string full;
    if (path[0] == '/') {
        full = path;
    } else {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) return -1;
        full = std::string(cwd) + "/" + path;
    }
    std::string prefix = base == "/" ? std::string("/") : base + "/";
    if (full.compare(0, prefix.size(), prefix) != 0) {
        WriteTrace(TRACE_GENERAL, "PXrv:value file '%s' is outside the upload directory '%s'", path,
                   base.c_str());
        return -1;
    }
    std::string_view rest(full);
    rest.remove_prefix(prefix.size());

    int dirFd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return -1;
    while (true) {
        size_t slash = rest.find('/');
        std::string component(rest.substr(0, slash));
        bool last = slash == std::string_view::npos;
        if (!last) rest.remove_prefix(slash + 1);
        if (component.empty() || component == ".") {
            if (last) break;
            continue;
        }
        if (component == "..") {
            WriteTrace(TRACE_GENERAL, "PXrv:value file '%s' climbs out with \"..\"", path);
            break;
        }
        if (last) {
            int fd = openat(dirFd, component.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            close(dirFd);
            if (fd < 0) return -1;
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                WriteTrace(TRACE_GENERAL, "PXrv:value file '%s' is not a regular file", path);
                close(fd);
                return -1;
            }
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
        int next = openat(dirFd, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (next >= 0 && (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode))) {
            close(next);
            next = -1;
        }
        close(dirFd);
        if (next < 0) {
            WriteTrace(TRACE_GENERAL, "PXrv:value file '%s': '%s' is not a plain directory", path,
                       component.c_str());
            return -1;
        }
        dirFd = next;
    }
    close(dirFd);
    return -1;
}

// What differs between the delay and the loss loaders.
struct FileKind {
    const char* name;  // "delay" or "loss", for traces
    const char* invalidNumber;
    const char* noMemoryFirst;
    const char* noMemoryGrow;
    const char* maximum;
    LAWFILEVALUES* buffers;
};

const FileKind kDelayKind = {
    "delay",
    "%s is not a valid number. Reading of values from file has been stopped.",
    "Configuration error : not enough memory to load file containing delay values.",
    "Configuration error : not enough memory for table containing delay values.",
    "The maximum number of delay values (%d) has been reached. Remaining values from the file "
    "will be ignored (Flow %d, %c Interface).",
    asDelayFileValues,
};

const FileKind kLostKind = {
    "loss",
    "%s is not a valid number. Reading of loss values from file has been stopped.",
    "Configuration error : not enough memory to load file containing loss values",
    "Configuration error : not enough memory for loss table containing values",
    "The maximum number of loss values (%d) has been reached. Remaining values from the file "
    "will be ignored (Flow %d, %c Interface).",
    asLostFileValues,
};

bool IsValidValue(const FileKind& kind, const char* token) {
    if (ParseToken(token, nullptr)) return true;
    LogLine(kind.invalidNumber, token);
    return false;
}

// Appends one value. Returns false after a log line when memory runs out; sets *stop (and
// returns true) when the file already gave kMaxFileValues values.
bool AddFileValue(const FileKind& kind, LawFileValues& pending, int flow, int side, int32_t value,
                  bool* stop) {
    if (pending.values == nullptr) {
        pending.values.reset(new (std::nothrow) int32_t[kFileValuesStep]);
        if (pending.values == nullptr) {
            LogLine("%s", kind.noMemoryFirst);
            return false;
        }
        pending.capacity = kFileValuesStep;
    }
    if (pending.count == pending.capacity) {
        if (pending.capacity >= kMaxFileValues) {
            LogLine(kind.maximum, kMaxFileValues, flow + 1, SideLetter(side));
            *stop = true;
            return true;
        }
        int32_t grown = pending.capacity + kFileValuesStep;
        std::unique_ptr<int32_t[]> bigger(new (std::nothrow) int32_t[grown]);
        if (bigger == nullptr) {
            LogLine("%s", kind.noMemoryGrow);
            return false;
        }
        memcpy(bigger.get(), pending.values.get(), sizeof(int32_t) * pending.count);
        pending.values = std::move(bigger);
        pending.capacity = grown;
    }
    pending.values[pending.count++] = value;
    return true;
}

// Puts a successfully read file in force for the flow and side.
void Install(const FileKind& kind, int flow, int side, LawFileValues&& pending) {
    LAWFILEVALUES& buffer = kind.buffers[flow * kSideCount + side];
    std::unique_ptr<int32_t[]> old;
    {
        host::MutexLock lock(buffer.cs);
        old = std::move(buffer.pnValues);
        buffer.pnValues = std::move(pending.values);
        buffer.nCapacity = buffer.pnValues ? pending.capacity : 0;
        buffer.nCount = buffer.pnValues ? pending.count : 0;
        buffer.nReadIndex = 0;
    }
    if (&kind == &kLostKind && old != nullptr) {
        WriteTrace(TRACE_GENERAL, "Free file %d/%d ptr %p", flow, side,
                   static_cast<void*>(old.get()));
    }
}

// Reads the tokens of a value file one by one. Lines of any length are read whole, so a token
// is never split.
class TokenReader {
  public:
    explicit TokenReader(FILE* file) : file_(file) {}

    // Next token into token (NUL-terminated, cut to kTokenSize - 1 characters, which makes it
    // invalid anyway); false at the end of the file.
    bool Next(char (&token)[kTokenSize]) {
        size_t length = 0;
        size_t seen = 0;
        int c;
        while ((c = getc_unlocked(file_)) != EOF) {
            if (atLineStart_) {
                if (c == ' ') continue;
                atLineStart_ = false;
                if (c == '#') {
                    while ((c = getc_unlocked(file_)) != EOF && c != '\n') {
                    }
                    atLineStart_ = true;
                    continue;
                }
            }
            if (IsSeparator(c)) {
                if (c == '\n') atLineStart_ = true;
                if (seen > 0) break;
                continue;
            }
            // A NUL byte shows as '?' so that the reported token keeps its length.
            if (length + 1 < kTokenSize) token[length++] = c == '\0' ? '?' : static_cast<char>(c);
            ++seen;
        }
        token[length] = '\0';
        return seen > 0;
    }

  private:
    static bool IsSeparator(int c) {
        return c == ',' || c == ';' || c == '\n' || c == '\r' || c == '\t' || c == ' ';
    }

    FILE* file_;
    bool atLineStart_ = true;
};

bool ReadLawFile(const FileKind& kind, int flow, int side, const char* path, double constant,
                 bool bPairs, LawFileValues* out) {
    if (!ValidIndex(flow, side)) {
        WriteTrace(TRACE_GENERAL, "PXrv:%s value file for flow %d side %d refused", kind.name, flow,
                   side);
        return false;
    }
    const char* shown = path != nullptr ? path : "";
    int fd = path != nullptr && path[0] != '\0' ? OpenBeneathUploadDirectory(path) : -1;
    FILE* file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        LogLine("Failed to access file '%s'", shown);
        return false;
    }
    // The constant is added truncated, saturated to 32 bits.
    int64_t added = 0;
    if (std::isfinite(constant)) {
        double t = std::trunc(constant);
        added = t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : static_cast<int64_t>(t);
    }

    LawFileValues pending;
    TokenReader reader(file);
    char token[kTokenSize];
    int64_t tokenNumber = 0;
    bool stop = false;
    bool ok = true;
    while (!stop && reader.Next(token)) {
        ++tokenNumber;
        if (!IsValidValue(kind, token)) {
            ok = false;
            break;
        }
        int32_t value = 0;
        ParseToken(token, &value);
        if (bPairs && tokenNumber % 2 == 0 && value == 0) {
            LogLine(
                "Loss Percentage & Duration from File (Flow #%d, %c Interface): the file has "
                "an invalid null duration",
                flow + 1, SideLetter(side));
            ok = false;
            break;
        }
        int64_t sum = static_cast<int64_t>(value) + added;
        int32_t stored = sum > INT32_MAX   ? INT32_MAX
                         : sum < INT32_MIN ? INT32_MIN
                                           : static_cast<int32_t>(sum);
        if (!AddFileValue(kind, pending, flow, side, stored, &stop)) {
            ok = false;
            break;
        }
    }
    if (ok && ferror(file)) {
        LogLine("Failed to access file '%s'", shown);
        ok = false;
    }
    fclose(file);
    if (!ok) {
        WriteTrace(TRACE_GENERAL, "PXrv:%s values of flow %d side %d kept after a failed load",
                   kind.name, flow, side);
        return false;
    }
    *out = std::move(pending);
    return true;
}

bool LoadLawFile(const FileKind& kind, int flow, int side, const char* path, double constant,
                 bool bPairs) {
    LawFileValues values;
    if (!ReadLawFile(kind, flow, side, path, constant, bPairs, &values)) return false;
    Install(kind, flow, side, std::move(values));
    return true;
}

// Copies kLawTableValues values with wrap-around; REQUIRES: buffer not empty.
// Groups of groupSize values are copied whole: the file's trailing partial group is never used,
// the read position stays on a group boundary, and the table's last kLawTableValues % groupSize
// values, too few for a group, are 0. REQUIRES: groupSize >= 1.
// Returns false when the file holds no whole group (the table is then left as it is).
bool CopyWrapped(LAWFILEVALUES& buffer, int32_t* anValue, int32_t constant, int groupSize)
    REQUIRES(buffer.cs) {
    int32_t usable = buffer.nCount - buffer.nCount % groupSize;
    if (usable <= 0) return false;
    int32_t index = buffer.nReadIndex;
    if (index < 0 || index >= usable) index = 0;
    index -= index % groupSize;
    int whole = kLawTableValues - kLawTableValues % groupSize;
    for (int i = 0; i < whole; ++i) {
        if (index >= usable) index = 0;
        int64_t sum = static_cast<int64_t>(buffer.pnValues[index]) + constant;
        anValue[i] = sum > INT32_MAX   ? INT32_MAX
                     : sum < INT32_MIN ? INT32_MIN
                                       : static_cast<int32_t>(sum);
        ++index;
    }
    for (int i = whole; i < kLawTableValues; ++i) anValue[i] = 0;
    buffer.nReadIndex = index;
    return true;
}

void FreeLawFile(LAWFILEVALUES& buffer) {
    std::unique_ptr<int32_t[]> old;
    host::MutexLock lock(buffer.cs);
    old = std::move(buffer.pnValues);
    buffer.nCapacity = 0;
    buffer.nCount = 0;
    buffer.nReadIndex = 0;
}

}  // namespace

bool SetLawFileDirectory(const char* directory) {
    std::string resolved;
    if (directory != nullptr && directory[0] != '\0') {
        char buffer[PATH_MAX];
        if (realpath(directory, buffer) == nullptr) {
            WriteTrace(TRACE_GENERAL, "PXrv:upload directory '%s' cannot be resolved (error %d)",
                       directory, errno);
            return false;
        }
        struct stat st;
        if (stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        resolved = buffer;
    }
    host::MutexLock lock(gDirectoryLock);
    gDirectory = std::move(resolved);
    return true;
}

std::string GetLawFileDirectory() {
    host::MutexLock lock(gDirectoryLock);
    return gDirectory;
}

bool LoadDelayLawFile(int flow, int side, const char* path, double constant) {
    return LoadLawFile(kDelayKind, flow, side, path, constant, false);
}

bool LoadLostLawFile(int flow, int side, const char* path, double /*constant*/, bool bPairs) {
    return LoadLawFile(kLostKind, flow, side, path, 0, bPairs);
}

bool ReadDelayLawFile(int flow, int side, const char* path, double constant,
                      LawFileValues* values) {
    return values != nullptr && ReadLawFile(kDelayKind, flow, side, path, constant, false, values);
}

bool ReadLostLawFile(int flow, int side, const char* path, bool bPairs, LawFileValues* values) {
    return values != nullptr && ReadLawFile(kLostKind, flow, side, path, 0, bPairs, values);
}

void InstallDelayLawValues(int flow, int side, LawFileValues&& values) {
    if (ValidIndex(flow, side)) Install(kDelayKind, flow, side, std::move(values));
}

void InstallLostLawValues(int flow, int side, LawFileValues&& values) {
    if (ValidIndex(flow, side)) Install(kLostKind, flow, side, std::move(values));
}

namespace {

// The row of a loss or delay law that reads a value file; null for any other law.
const LawDescriptor* FileLaw(eLawKind kind, int law) {
    if (kind != LAW_KIND_LOSS && kind != LAW_KIND_DELAY) return nullptr;
    const LawDescriptor* row = FindLawDescriptor(kind, law);
    return row != nullptr && row->file.IsSet() ? row : nullptr;
}

}  // namespace

LawPathField* LawValueFileField(eLawKind kind, sLawParameters& law) {
    const LawDescriptor* row = FileLaw(kind, law.nLaw);
    return row != nullptr ? LawTextField(law.u, row->file) : nullptr;
}

const LawPathField* LawValueFileField(eLawKind kind, const sLawParameters& law) {
    const LawDescriptor* row = FileLaw(kind, law.nLaw);
    return row != nullptr ? LawTextField(law.u, row->file) : nullptr;
}

bool LawValueFileHoldsPairs(eLawKind kind, const sLawParameters& law) {
    const LawDescriptor* row = FileLaw(kind, law.nLaw);
    return row != nullptr && row->filePairs;
}

std::optional<std::string_view> LawValueFileName(eLawKind kind, const sLawParameters& law) {
    const LawPathField* field = LawValueFileField(kind, law);
    if (field == nullptr) return std::nullopt;
    return FieldText(*field);
}

LawFileReload ReloadLawValueFile(eLawKind kind, int flow, int side, const sLawParameters& law,
                                 const LawFileReloadRules& rules) {
    const std::optional<std::string_view> name = LawValueFileName(kind, law);
    if (!name || (name->empty() && rules.emptyNameReadsNothing)) return LawFileReload::kNoFile;
    const bool pairs = LawValueFileHoldsPairs(kind, law);
    const std::string path(*name);
    const FileKind& fileKind = kind == LAW_KIND_DELAY ? kDelayKind : kLostKind;
    LawFileValues values;
    if (!ReadLawFile(fileKind, flow, side, path.c_str(), 0, pairs, &values)) {
        if (kind == LAW_KIND_DELAY) {
            WriteTrace(TRACE_GENERAL, "Delay law type %d #%d '%s' err %d", law.nLaw, side,
                       path.c_str(), 0);
        }
        return LawFileReload::kFailed;
    }
    if (pairs && rules.checkPairs != nullptr) {
        if (const char* reason = rules.checkPairs(values)) {
            LogLine("Loss Percentage & Duration from File (Flow #%d): %s", flow + 1, reason);
            return LawFileReload::kFailed;
        }
    }
    Install(fileKind, flow, side, std::move(values));
    return LawFileReload::kLoaded;
}

bool IsValidDelayValue(const char* token) {
    return IsValidValue(kDelayKind, token);
}

bool IsValidLostValue(const char* token) {
    return IsValidValue(kLostKind, token);
}

bool CopyDelayLawFile(int32_t* anValue, int flow, int side, int32_t constant,
                      int32_t (*pickStart)(int32_t count), int groupSize) {
    if (!ValidIndex(flow, side) || anValue == nullptr) return true;
    if (groupSize < 1 || groupSize > 3) groupSize = 1;
    LAWFILEVALUES& buffer = asDelayFileValues[flow * kSideCount + side];
    host::MutexLock lock(buffer.cs);
    if (buffer.pnValues == nullptr || buffer.nCount == 0) return true;
    if (pickStart != nullptr && buffer.nReadIndex == 0) {
        int32_t start = pickStart(buffer.nCount);
        buffer.nReadIndex = start >= 0 && start < buffer.nCount ? start : 0;
    }
    if (!CopyWrapped(buffer, anValue, constant, groupSize)) {
        WriteTrace(TRACE_GENERAL, "PXrv:delay file of flow %d side %d holds no group of %d values",
                   flow, side, groupSize);
    }
    return true;
}

bool CopyLostLawFile(int32_t* anValue, int flow, int side) {
    if (!ValidIndex(flow, side) || anValue == nullptr) return false;
    LAWFILEVALUES& buffer = asLostFileValues[flow * kSideCount + side];
    host::MutexLock lock(buffer.cs);
    if (buffer.pnValues == nullptr || buffer.nCount == 0) {
        WriteTrace(TRACE_GENERAL, "CopyLostLawFile WITHOUT value");
        return false;
    }
    CopyWrapped(buffer, anValue, 0, 1);
    return true;
}

LAWFILEVALUES* LostFileValuesOf(int flow, int side) {
    return ValidIndex(flow, side) ? &asLostFileValues[flow * kSideCount + side] : nullptr;
}

void FreeDelayLawFile(int flow, int side) {
    if (ValidIndex(flow, side)) FreeLawFile(asDelayFileValues[flow * kSideCount + side]);
}

void FreeLostLawFile(int flow, int side) {
    if (!ValidIndex(flow, side)) return;
    LAWFILEVALUES& buffer = asLostFileValues[flow * kSideCount + side];
    {
        host::MutexLock lock(buffer.cs);
        WriteTrace(TRACE_GENERAL, "Free file %d/%d ptr %p", flow, side,
                   static_cast<void*>(buffer.pnValues.get()));
    }
    FreeLawFile(buffer);
}
