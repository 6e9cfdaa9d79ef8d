// Message boxes of the application's start-up, on a server that has no window to show them.
//
// Thread safety: may be called from any thread.
//
// Without a display a message box becomes one line on stderr and one trace line at TRACE_GENERAL
// (the line breaks of its text become blanks), and a yes/no question takes its default answer;
// with a display the question is asked there.
// Operator log lines go through the engine's event sink (AddLogLine, LogLine: EngineEvents.h).
#pragma once

// Whether the process has a display (DISPLAY or WAYLAND_DISPLAY set and not empty).
bool HasDisplay();
// Shows a message.
void ServerMessageBox(const char* caption, const char* text);
// Asks a yes/no question: on the display when there is one (a box of its own, before or while the
// window exists; the application's thread only), else answers `defaultYes` and says which answer
// it took.
bool ServerQuestionBox(const char* caption, const char* text, bool defaultYes);
