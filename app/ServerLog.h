// Operator log lines of the application's start-up and shutdown.
//
// Thread safety: may be called from any thread.
//
// A log line goes to the status window's log list when there is one and always to the trace at
// TRACE_GENERAL as plain text; before the window exists (all of start-up) only the trace sees it.
// A message box of the start-up becomes, without a display, a line on stderr and a trace line.
#pragma once

// Adds a log line (printf format).
void ServerLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tells the user something that a message box would show: one line on stderr and one trace line
// at TRACE_GENERAL (line breaks of the text become blanks on stderr).
void ServerMessageBox(const char* caption, const char* text);
