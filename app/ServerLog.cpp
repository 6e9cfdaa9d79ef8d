#include "app/ServerLog.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/StatusWindow.h"
#include "platform/Trace.h"

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

void ServerMessageBox(const char* caption, const char* text) {
    std::string oneLine = text;
    for (char& c : oneLine) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!oneLine.empty() && oneLine.back() == ' ') oneLine.pop_back();
    std::fprintf(stderr, "%s: %s\n", caption, oneLine.c_str());
    WriteTrace(TRACE_GENERAL, "%s: %s", caption, oneLine.c_str());
}

bool ServerQuestionBox(const char* caption, const char* text, bool defaultYes) {
    bool yes = defaultYes;
    if (HasDisplay() && AskOnStatusDisplay(caption, text, &yes)) {
        const char* answer = yes ? "Yes" : "No";
        WriteOperatorTrace(TRACE_GENERAL, "%s: answered %s", caption, answer);
        return yes;
    }
    // No display to ask on: the question is shown and its default taken.
    ServerMessageBox(caption, text);
    const char* answer = defaultYes ? "Yes" : "No";
    std::fprintf(stderr, "%s: answered %s (no window to ask in)\n", caption, answer);
    WriteTrace(TRACE_GENERAL, "%s: answered %s (no window to ask in)", caption, answer);
    return defaultYes;
}
