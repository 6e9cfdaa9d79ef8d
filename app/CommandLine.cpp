#include "app/CommandLine.h"

#include <strings.h>

#include "platform/Trace.h"

namespace {

// The option table, in order.
constexpr const char* kOptions[] = {"L", "S"};

}  // namespace

void CLocalCmdLine::ParseParam(const char* param, bool flag, bool last) {
    WriteTrace(TRACE_GENERAL, "Parsing '%s' Flag %d Last %d", param, flag ? 1 : 0, last ? 1 : 0);
    if (!options_->m_bCmdOption || flag) {
        if (strcasecmp(param, kOptions[0]) == 0) {
            options_->m_bCmdOption = true;
            options_->m_strClientPath = kDefaultClientPath;
            options_->m_bOptionL = true;
        } else if (strcasecmp(param, kOptions[1]) == 0) {
            options_->m_bCmdOption = true;
            options_->m_bOptionS = true;
        }
        return;
    }
    options_->m_strClientPath = param;
}

void CLocalCmdLine::ParseCommandLine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const bool flag = argv[i][0] == '-';
        ParseParam(flag ? argv[i] + 1 : argv[i], flag, i == argc - 1);
    }
}
