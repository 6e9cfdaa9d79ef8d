// ContextChange: the replacement of the whole running configuration by one a client uploads with
// the value files its laws read ("ns-ChangeContext").
//
// The change runs in four steps, and only the last one touches what is in force, so that a
// request refused at any earlier step leaves the running configuration, the installed filters,
// the loaded value files and the files of the upload directory as they were:
//   1. Check: the law and filter numbers, the laws the flows use, the filters to be installed and
//      the server-side names of the uploaded files. The file-driven laws are pointed at the
//      upload directory + the name their file table gives.
//   2. Stage: each uploaded file claimed by a file-table entry is moved (renamed, or copied when
//      it lies on another file system) or, for an inline item, written into the upload directory
//      under a temporary name of its own, never through a symbolic link.
//   3. Read: the value file of every file-driven delay and loss law in use is read into a new
//      buffer (a staged upload is read from its temporary name).
//   4. Commit (EngineControl::InstallContext): staged files take their names, then the engine puts
//      the new buffers in force, publishes the configuration whole and installs its filters.
// A ContextChange destroyed before its commit removes every file it staged.
//
// Thread safety: one ContextChange is used by one thread. Commit runs whole under the engine
// control's lock (EngineControl::InstallContext): the value buffers, the published configuration
// and its filters are put in force together, so two requests committing at once end with one of
// the two configurations in force, with its own filters and value files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/Dimensions.h"
#include "engine/LawDescriptors.h"
#include "engine/LawFileReading.h"
#include "schema/Records.h"

class EngineControl;

// The trace line of a delay law whose value file has just been read for side `side`, as its
// descriptor row says (LawFileTrace); nothing for a law that reads no file.
void TraceDelayFileRead(const sLawParameters& law, int side);

// One item of the request's file list.
struct ContextUpload {
    // A received attachment: the temporary file that holds its bytes. Empty for an inline item.
    std::string path;
    // An inline item: its bytes (owned by the request).
    const unsigned char* bytes = nullptr;
    int size = 0;
    // An attachment item whose received file cannot be found: refused when a file entry claims it.
    bool missing = false;
};

class ContextChange {
  public:
    // Copies the configuration and the two file tables of 100 entries each. `uploads` is null
    // when the request carries no file list.
    ContextChange(const sContext& incoming, const sFiles* lossFiles, const sFiles* delayFiles,
                  const std::vector<ContextUpload>* uploads);
    ~ContextChange();
    ContextChange(const ContextChange&) = delete;
    ContextChange& operator=(const ContextChange&) = delete;

    // Step 1. False, with Reason() set and a log line, when anything is refused.
    bool Check();
    // Step 2. REQUIRES: Check passed.
    bool StageUploads();
    // Step 3. REQUIRES: StageUploads passed.
    bool ReadValueFiles();
    // Step 4, through the engine's control surface (which publishes the configuration and
    // installs its filters). False only when a staged file cannot take its name: every name is
    // checked before the first is taken, and the names taken before a failed one get their
    // earlier files back, so that nothing has changed then.
    bool Commit(EngineControl& engine);

    // What was refused, for the log line.
    const std::string& Reason() const { return reason_; }
    // The configuration as it is (or will be) put in force: file-law paths rewritten.
    const sContext& Incoming() const { return *context_; }

  private:
    struct Staged {
        std::string name;       // the ServerFilename it will take
        std::string temporary;  // its name in the upload directory until the commit
    };

    bool Refuse(std::string reason);
    // The index of the file-table entry claiming upload `item`, loss table first; -1 when none.
    // *loss tells which table.
    int ClaimOf(int item, bool* loss) const;
    // The path to read a law's value file from: the staged copy when the path names one.
    std::string ReadPath(const char* lawPath) const;
    bool StageOne(int item, const std::string& name);
    // Inside the commit, before the engine puts the buffers in force: the staged files' names.
    bool PutFilesInForce();

    std::unique_ptr<sContext> context_;
    std::vector<sFiles> lossFiles_;
    std::vector<sFiles> delayFiles_;
    const std::vector<ContextUpload>* uploads_;
    std::string directory_;  // the upload directory, resolved, no trailing "/"
    int directoryFd_ = -1;
    std::vector<Staged> staged_;
    bool committed_ = false;
    std::string reason_;

    // The value files read in step 3, put in force by the engine at the commit.
    ContextValueFiles values_;
};
