// The "Show Current Context" report of the running configuration, as pure functions.
//
// BuildContextReport gives the lines the report adds to the log list, in order; ShowCurrentContext
// (the handler of the dialog's button 333) reads the running configuration and the registration
// state and posts them (AddLogLine, or AddTimedLogLine for the one line that says there is no
// client). A view calls ShowCurrentContext from its button; nothing else.
//
// Every filter and law number of the configuration is checked before it indexes a table: a filter
// number outside 0..99 counts as no filter (the flow is not listed), a law number outside 0..99
// shows an empty law name. Names are read within their fixed size, terminated or not; every line is
// cut at kContextReportLineMax bytes; floating-point values shown as whole numbers are truncated
// toward zero and held within the int range (NaN shows 0).
//
// Thread safety: BuildContextReport and LawFamilyName touch only their arguments.
// ShowCurrentContext may be called from any thread: it reads a snapshot of the running
// configuration.
#pragma once

#include <string>
#include <vector>

#include "schema/Records.h"

// Bytes of a report line at most.
inline constexpr size_t kContextReportLineMax = 383;

// The display name of law `law` of category `category` (1 loss and duplication, 2 delay and
// jitter, 3 packet content); "Unknown" for any pair without one.
const char* LawFamilyName(int category, int law);

struct ContextReport {
    // The report's lines in order; a single line (`timed`) when there is nothing to report.
    std::vector<std::string> lines;
    // The lines go through AddTimedLogLine (the "no client" answer) rather than AddLogLine.
    bool timed = false;
};

// The report of `context`: `clientRegistered` (a client is registered), `driverInitialized`
// (not restricted mode), `otherFlowActive` (the catch-all flow 16 runs).
ContextReport BuildContextReport(const sContext& context, bool clientRegistered,
                                 bool driverInitialized, bool otherFlowActive);

// Builds the report of the running configuration and posts its lines to the log list.
void ShowCurrentContext();
