// CLocalCmdLine: the server's command line, options L and S.
//
//   -L [path]  launch the client once the server runs: ../client/PellixClient, or the path that
//              follows the option
//   -S         the S option (no client path of its own)
//
// An argument that begins with "-" is an option (handed over without the "-"); any other
// argument, absolute paths ("/...") included, is a parameter. Option names are compared without
// regard to case. The first argument may name an option without its "-". A parameter that
// follows an option replaces the client path. A parameter before any option is traced and
// ignored.
//
// "-h" (or "--help") and "--version", anywhere on the command line, are answered before anything
// else runs: the usage or the version goes to stdout and the program ends with status 0, without
// starting a server, reading a setting or taking the single-instance lock (InformationRequest).
// Any other argument that begins with "-" and is not -L or -S is unknown: the program names it on
// stderr and ends with status 2, before anything of the server runs (FirstUnknownOption). Only the
// operator and scripts start the server; the client program is started by it, with "/Run" and
// "/S", so no caller relies on an option being passed over.
//
// Thread safety: used by the application's thread at start-up only.
#pragma once

#include <cstdio>
#include <string>

// The client program that option L launches.
inline constexpr const char* kDefaultClientPath = "../client/PellixClient";

// What the command line asked for; members of the application object.
struct CommandLineOptions {
    bool m_bCmdOption = false;  // option L or S was given
    bool m_bOptionL = false;
    bool m_bOptionS = false;
    std::string m_strClientPath;  // empty: no client to launch
};

class CLocalCmdLine {
  public:
    explicit CLocalCmdLine(CommandLineOptions* options) : options_(options) {}

    // One argument: `param` without its "-" when `flag`; `last` for the last argument.
    void ParseParam(const char* param, bool flag, bool last);
    // Every argument of argv[1..argc) in order, through ParseParam.
    void ParseCommandLine(int argc, const char* const* argv);

  private:
    CommandLineOptions* options_;
};

// Whether argv[1..argc) holds "-h", "--help" or "--version"; when it does, writes the usage (the
// first of the two that comes) or "PellixServer <version>" to `out` and returns true: the caller
// then ends with status 0.
bool InformationRequest(int argc, const char* const* argv, const char* version, FILE* out);

// The first argument of argv[1..argc) that begins with "-" and is none of -L, -S (any case), -h,
// --help and --version; nullptr when there is none.
const char* FirstUnknownOption(int argc, const char* const* argv);
