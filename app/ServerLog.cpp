#include "app/ServerLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/Trace.h"

void ServerLogLine(const char* format, ...) {
    char line[kTraceLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    WriteTrace(TRACE_GENERAL, "%s", line);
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
