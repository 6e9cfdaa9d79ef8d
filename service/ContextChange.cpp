#include "service/ContextChange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/Dimensions.h"
#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/Random.h"
#include "host/FileDescriptor.h"
#include "platform/Trace.h"
#include "service/OperationChecks.h"

namespace {

constexpr int kFileEntries = 100;

std::atomic<unsigned> gStageCounter{0};

std::string ValueFileDirectory() {
    std::string directory = GetLawFileDirectory();
    if (!directory.empty()) return directory;
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string(".");
}

// Copies the regular file `from` (not followed when it is a link) into the open descriptor.
bool CopyInto(const std::string& from, int to) {
    int source = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (source < 0) return false;
    struct stat st;
    bool ok = fstat(source, &st) == 0 && S_ISREG(st.st_mode);
    unsigned char buffer[65536];
    while (ok) {
        ssize_t got = read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        ok = host::WriteAll(to, buffer, static_cast<size_t>(got));
    }
    const int saved = errno;
    close(source);
    errno = saved;
    return ok;
}

}  // namespace

void TraceDelayFileRead(const sLawParameters& law, int side) {
    const LawDescriptor* row = FindLawDescriptor(LAW_KIND_DELAY, law.nLaw);
    const LawPathField* path = LawValueFileField(LAW_KIND_DELAY, law);
    if (row == nullptr || path == nullptr) return;
    const std::string shown(FieldText(*path));
    switch (row->fileTrace) {
        case LawFileTrace::kName:
            WriteTrace(TRACE_INFO, "Delay law type %d #%d '%s'", law.nLaw, side, shown.c_str());
            break;
        case LawFileTrace::kNameAndConstant:
            WriteTrace(TRACE_INFO, "Delay law type %d #%d '%s' delay %f", law.nLaw, side,
                       shown.c_str(), law.u.tFile.dPartieFixe);
            break;
        case LawFileTrace::kNone:
            break;
    }
}

ContextChange::ContextChange(const sContext& incoming, const sFiles* lossFiles,
                             const sFiles* delayFiles, const std::vector<ContextUpload>* uploads)
    : context_(std::make_unique<sContext>(incoming)),
      lossFiles_(kFileEntries),
      delayFiles_(kFileEntries),
      uploads_(uploads) {
    if (lossFiles != nullptr) lossFiles_.assign(lossFiles, lossFiles + kFileEntries);
    if (delayFiles != nullptr) delayFiles_.assign(delayFiles, delayFiles + kFileEntries);
    directory_ = ValueFileDirectory();
}

ContextChange::~ContextChange() {
    if (!committed_) {
        for (const Staged& file : staged_) {
            if (directoryFd_ >= 0) unlinkat(directoryFd_, file.temporary.c_str(), 0);
        }
    }
    if (directoryFd_ >= 0) close(directoryFd_);
}

bool ContextChange::Refuse(std::string reason) {
    reason_ = std::move(reason);
    LogLine("ns_ChangeContext refused: %s", reason_.c_str());
    return false;
}

int ContextChange::ClaimOf(int item, bool* loss) const {
    for (int n = 0; n < kFileEntries; ++n) {
        if (lossFiles_[n].bShouldBeCopied && lossFiles_[n].nPos == item) {
            *loss = true;
            return n;
        }
    }
    for (int n = 0; n < kFileEntries; ++n) {
        if (delayFiles_[n].bShouldBeCopied && delayFiles_[n].nPos == item) {
            *loss = false;
            return n;
        }
    }
    return -1;
}

bool ContextChange::Check() {
    sContext& context = *context_;
    if (const char* reason = CheckContextNumbers(context)) return Refuse(reason);
    int flow = 0;
    int side = 0;
    // Flows and sides are named as the configuration's tables index them, from 0.
    if (const char* reason = CheckContextLaws(context, &flow, &side)) {
        return Refuse(std::string(reason) + " (flow " + std::to_string(flow) + ", side " +
                      std::to_string(side) + ")");
    }
    {
        auto scratch = MakeFilterScratch();
        const std::string reason = CheckContextFilters(context, scratch.get(), &flow, &side);
        if (!reason.empty()) {
            return Refuse(reason + " (flow " + std::to_string(flow) + ", side " +
                          std::to_string(side) + ")");
        }
    }
    if (uploads_ == nullptr) return true;

    // Every claimed item names a file of the upload directory by one safe component.
    for (size_t item = 0; item < uploads_->size(); ++item) {
        bool loss = false;
        int entry = ClaimOf(static_cast<int>(item), &loss);
        if (entry < 0) continue;
        const sFiles& file = loss ? lossFiles_[entry] : delayFiles_[entry];
        std::string name(FieldText(file.ServerFilename));
        if (!IsSafeUploadName(name)) {
            return Refuse("upload " + std::to_string(item) + " has an unsafe server name");
        }
    }
    // The file-driven laws read the stored copies: upload directory + the entry's name. A law in
    // use whose entry names no safe file is refused; one not in use gets an empty path.
    auto point = [&](LawPathField& path, const sFiles& file, bool inUse, const char* kind, int n) {
        std::string name(FieldText(file.ServerFilename));
        std::string stored = directory_ + "/" + name;
        const bool usable = IsSafeUploadName(name) && stored.size() < kLawPathSize;
        if (!usable) {
            if (inUse) {
                return Refuse(std::string(kind) + " law " + std::to_string(n) +
                              " names no usable server file");
            }
            stored.clear();
        }
        SetFieldText(path, stored);
        return true;
    };
    for (int n = 0; n < kFileEntries; ++n) {
        bool lossInUse = false;
        bool delayInUse = false;
        for (int f = 0; f < NB_FLOW; ++f) {
            for (int s = 0; s < kSideCount; ++s) {
                lossInUse |= n != 0 && context.anLawPerte[f][s] == n;
                delayInUse |= n != 0 && context.anLawRetard[f][s] == n;
            }
        }
        sLawParameters& loss = context.sLawListPerte[n].sParam;
        if (LawPathField* path = LawValueFileField(LAW_KIND_LOSS, loss)) {
            if (!point(*path, lossFiles_[n], lossInUse, "loss", n)) return false;
        }
        sLawParameters& delay = context.sLawListRetard[n].sParam;
        if (LawPathField* path = LawValueFileField(LAW_KIND_DELAY, delay)) {
            if (!point(*path, delayFiles_[n], delayInUse, "delay", n)) return false;
        }
    }
    return true;
}

bool ContextChange::StageOne(int item, const std::string& name) {
    const ContextUpload& upload = (*uploads_)[item];
    if (upload.missing) {
        WriteTrace(TRACE_GENERAL, "CopyFile failed for (attachment %d) -> %s/%s (Error Code %d)",
                   item, directory_.c_str(), name.c_str(), ENOENT);
        return Refuse("upload " + std::to_string(item) + " was not received");
    }
    const bool attachment = !upload.path.empty();
    WriteTrace(TRACE_SOAP, attachment ? "Existing file %s" : "Saving file %s",
               attachment ? upload.path.c_str() : name.c_str());
    std::string temporary;
    int error = 0;
    for (int attempt = 0; attempt < 100 && temporary.empty(); ++attempt) {
        std::string candidate = ".upload-" + std::to_string(getpid()) + "-" +
                                std::to_string(gStageCounter.fetch_add(1)) + "-" + name;
        if (attachment) {
            struct stat st;
            if (lstat(upload.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                error = errno != 0 ? errno : EINVAL;
                break;
            }
            if (renameat2(AT_FDCWD, upload.path.c_str(), directoryFd_, candidate.c_str(),
                          RENAME_NOREPLACE) == 0) {
                temporary = candidate;
                break;
            }
            error = errno;
            if (error == EEXIST) continue;
            if (error != EXDEV) break;
        }
        int fd = openat(directoryFd_, candidate.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = errno;
            if (error == EEXIST) continue;
            break;
        }
        bool ok = attachment
                      ? CopyInto(upload.path, fd)
                      : host::WriteAll(fd, upload.bytes,
                                       upload.size > 0 ? static_cast<size_t>(upload.size) : 0);
        error = ok ? 0 : (errno != 0 ? errno : EIO);
        if (close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            if (!attachment) fprintf(stderr, "Cannot write to %s\n", candidate.c_str());
            unlinkat(directoryFd_, candidate.c_str(), 0);
            break;
        }
        // The attachment's temporary file has been copied: it is removed like a renamed one.
        if (attachment) unlink(upload.path.c_str());
        temporary = candidate;
    }
    const std::string destination = directory_ + "/" + name;
    if (temporary.empty()) {
        WriteTrace(TRACE_GENERAL, "CopyFile failed for %s -> %s (Error Code %d)",
                   attachment ? upload.path.c_str() : "(inline item)", destination.c_str(), error);
        return Refuse("upload " + std::to_string(item) + " cannot be stored as " + name);
    }
    // A later item for the same name replaces an earlier one, as a copy over it would.
    for (auto it = staged_.begin(); it != staged_.end(); ++it) {
        if (it->name == name) {
            unlinkat(directoryFd_, it->temporary.c_str(), 0);
            staged_.erase(it);
            break;
        }
    }
    staged_.push_back({name, temporary});
    return true;
}

bool ContextChange::StageUploads() {
    if (uploads_ == nullptr) return true;
    WriteTrace(TRACE_SOAP, "pContextAndFilesArray->size() is %d",
               static_cast<int>(uploads_->size()));
    directoryFd_ = open(directory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd_ < 0) return Refuse("upload directory cannot be opened");
    for (size_t item = 0; item < uploads_->size(); ++item) {
        bool loss = false;
        int entry = ClaimOf(static_cast<int>(item), &loss);
        if (entry < 0) {
            WriteTrace(TRACE_SOAP, "ns_ChangeContext upload %d claimed by no file entry",
                       static_cast<int>(item));
            continue;
        }
        const sFiles& file = loss ? lossFiles_[entry] : delayFiles_[entry];
        if (!StageOne(static_cast<int>(item), std::string(FieldText(file.ServerFilename)))) {
            return false;
        }
    }
    return true;
}

std::string ContextChange::ReadPath(const char* lawPath) const {
    std::string path(lawPath, strnlen(lawPath, kLawPathSize));
    for (const Staged& file : staged_) {
        if (path == directory_ + "/" + file.name) return directory_ + "/" + file.temporary;
    }
    return path;
}

bool ContextChange::ReadValueFiles() {
    sContext& context = *context_;
    for (int f = 0; f < NB_FLOW; ++f) {
        for (int s = 0; s < kSideCount; ++s) {
            const int delayLaw = context.anLawRetard[f][s];
            if (delayLaw != 0) {
                sLawParameters& law = context.sLawListRetard[delayLaw].sParam;
                if (const LawPathField* path = LawValueFileField(LAW_KIND_DELAY, law)) {
                    const std::string from = ReadPath(*path);
                    const std::string shown(FieldText(*path));
                    if (!ReadDelayLawFile(f, s, from.c_str(), 0, &values_.delay[f][s])) {
                        WriteTrace(TRACE_GENERAL, "Delay law type %d #%d '%s' err %d", law.nLaw, s,
                                   shown.c_str(), 0);
                        return Refuse("delay file of flow " + std::to_string(f + 1) +
                                      " cannot be read");
                    }
                    values_.delayRead[f][s] = true;
                    TraceDelayFileRead(law, s);
                }
            }
            const int lossLaw = context.anLawPerte[f][s];
            if (lossLaw != 0) {
                sLawParameters& law = context.sLawListPerte[lossLaw].sParam;
                if (const LawPathField* path = LawValueFileField(LAW_KIND_LOSS, law)) {
                    const bool pairs = LawValueFileHoldsPairs(LAW_KIND_LOSS, law);
                    const std::string from = ReadPath(*path);
                    bool ok = ReadLostLawFile(f, s, from.c_str(), pairs, &values_.loss[f][s]);
                    const char* pairsReason =
                        ok && pairs ? CheckPercentDurationPairs(values_.loss[f][s]) : nullptr;
                    if (!ok || pairsReason != nullptr) {
                        WriteTrace(TRACE_GENERAL,
                                   "ns_ChangeContext File Lost FAILED nCtx %d Inter %d Law %d", f,
                                   s, lossLaw);
                        return Refuse("loss file of flow " + std::to_string(f + 1) +
                                      (pairsReason != nullptr ? std::string(": ") + pairsReason
                                                              : std::string(" cannot be read")));
                    }
                    values_.lossRead[f][s] = true;
                } else {
                    WriteTrace(TRACE_INFO, "ns_ChangeContext File Lost nCtx %d Inter %d Law %d", f,
                               s, lossLaw);
                }
            }
        }
    }
    return true;
}

bool ContextChange::PutFilesInForce() {
    // Every name is checked before the first one is taken: a regular file (replaced) or nothing.
    // A directory, a link or anything else refuses the change with nothing renamed.
    for (const Staged& file : staged_) {
        struct stat st;
        const bool exists = fstatat(directoryFd_, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists ? !S_ISREG(st.st_mode) : errno != ENOENT) {
            WriteTrace(TRACE_GENERAL, "CopyFile failed for %s -> %s (Error Code %d)",
                       file.temporary.c_str(), file.name.c_str(), exists ? EEXIST : errno);
            return Refuse("stored file " + file.name + " cannot take its name");
        }
    }
    // A rename can still fail (the directory changed meanwhile, the disk failed): every name
    // taken before it is given back its earlier file (kept under a hard link until the end), so
    // that a refusal leaves the directory as it was.
    struct Taken {
        std::string name;
        std::string kept;  // the replaced file's link; empty when the name was free
    };
    std::vector<Taken> taken;
    auto undo = [&] {
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
            if (it->kept.empty()) {
                unlinkat(directoryFd_, it->name.c_str(), 0);
            } else {
                renameat(directoryFd_, it->kept.c_str(), directoryFd_, it->name.c_str());
            }
        }
    };
    for (const Staged& file : staged_) {
        Taken step{file.name, std::string()};
        struct stat st;
        if (fstatat(directoryFd_, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            step.kept = ".kept-" + std::to_string(getpid()) + "-" +
                        std::to_string(gStageCounter.fetch_add(1)) + "-" + file.name;
        }
        int result = 0;
        if (!step.kept.empty() &&
            linkat(directoryFd_, file.name.c_str(), directoryFd_, step.kept.c_str(), 0) != 0) {
            result = -1;
        } else if (step.kept.empty()) {
            result = renameat2(directoryFd_, file.temporary.c_str(), directoryFd_,
                               file.name.c_str(), RENAME_NOREPLACE);
        } else {
            result =
                renameat(directoryFd_, file.temporary.c_str(), directoryFd_, file.name.c_str());
            if (result != 0) {
                const int error = errno;
                unlinkat(directoryFd_, step.kept.c_str(), 0);
                errno = error;
            }
        }
        if (result != 0) {
            const int error = errno;
            WriteTrace(TRACE_GENERAL, "CopyFile failed for %s -> %s (Error Code %d)",
                       file.temporary.c_str(), file.name.c_str(), error);
            undo();
            return Refuse("stored file " + file.name + " cannot take its name");
        }
        taken.push_back(std::move(step));
    }
    for (const Taken& step : taken) {
        if (!step.kept.empty()) unlinkat(directoryFd_, step.kept.c_str(), 0);
    }
    committed_ = true;
    return true;
}

bool ContextChange::Commit(EngineControl& engine) {
    return engine.InstallContext(
        *context_, [this](const sContext&) { return PutFilesInForce(); }, &values_);
}
