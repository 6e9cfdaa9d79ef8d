#include "app/CommandLine.h"

#include <string.h>
#include <strings.h>

#include "platform/Trace.h"

namespace {

// The option table, in order.
constexpr const char* kOptions[] = {"L", "S"};

constexpr const char* kUsage =
    "Usage: PellixServer [-L [CLIENT]] [-S] [-h|--help] [--version]\n"
    "The server of the Pellix impairment tool: it bridges two network interfaces at layer 2 and\n"
    "impairs the frames that cross them, as a client asks through the SOAP service on TCP port\n"
    "\"PortNumber\" of its settings (8080). It runs until SIGINT, SIGTERM or SIGHUP.\n"
    "\n"
    "  -L [CLIENT]  start the client program once the server runs (default %s)\n"
    "  -S           start the client with /S\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Option letters are read without regard to case (-l is -L). An argument without \"-\"\n"
    "(\"/...\" included) is a path: after -L or -S, the client's path. Another option is named\n"
    "on stderr and the program ends with status 2.\n"
    "Settings: /etc/pellix/PellixServer.ini, or the file that $PELLIX_SETTINGS names.\n"
    "Needs root, or CAP_NET_RAW and CAP_NET_ADMIN, to bridge interfaces.\n";

bool IsHelp(const char* argument) {
    return strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0;
}

}  // namespace

bool InformationRequest(int argc, const char* const* argv, const char* version, FILE* out) {
    for (int i = 1; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            std::fprintf(out, kUsage, kDefaultClientPath);
            return true;
        }
        if (strcmp(argv[i], "--version") == 0) {
            std::fprintf(out, "PellixServer %s\n", version);
            return true;
        }
    }
    return false;
}

const char* FirstUnknownOption(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] != '-' || IsHelp(argument) || strcmp(argument, "--version") == 0) continue;
        bool known = false;
        for (const char* option : kOptions) known = known || strcasecmp(argument + 1, option) == 0;
        if (!known) return argument;
    }
    return nullptr;
}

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
