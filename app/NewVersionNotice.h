// The new-version notice's road from the version check to the operator.
//
// Whoever runs the version check (update/VersionFile.h) turns what it found into a
// NewVersionFound with NewVersionFromCheck and reports it with ReportNewVersion, from any thread.
// While the status window runs, it has attached a view that posts the notice to its UI thread
// (where the new-version dialog opens); with no window attached (headless, or the window closed)
// the notice is one line on stderr and in the trace, as the server's other messages are there.
//
// Thread safety: every function may be called from any thread. The attached view is guarded by
// a mutex held while it runs: once AttachNewVersionView returns, the previous view is not running
// and will not run again, so a notice reported after the window went is never posted to it. The
// view must only post (never wait for the UI thread) and must not call back into this file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/VersionFile.h"

struct NewVersionFound {
    std::string version;  // "7.1.0"
    std::string link;     // the address the version file names (shown only when it is safe)
};

// The found version when the check found the product and its version is newer than `running`
// ("7.0.0"); nothing otherwise, also when a version part is not a number (traced).
std::optional<NewVersionFound> NewVersionFromCheck(const VersionInfo& info,
                                                   std::string_view running);

// The notice's one-line text: the version, and the address to download it from (the default
// address when the found one is not safe to show).
std::string NewVersionNoticeText(const NewVersionFound& found);

// Shows the notice: on the attached view, else on stderr and in the trace (TRACE_GENERAL).
void ReportNewVersion(const NewVersionFound& found);

// The window's side; null detaches.
using NewVersionView = std::function<void(const NewVersionFound&)>;
void AttachNewVersionView(NewVersionView view);
