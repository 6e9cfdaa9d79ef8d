// The system version as the server's start-up asks for it.
//
// This platform reports major version 6 (the family the server was written for), minor 0, and
// the running kernel's release as the build number (release A.B.C gives A * 10000 + B * 100 + C,
// each part capped at 99), with no service pack. The kernel's own release text comes with it.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

namespace host {

struct OsVersionInfo {
    int major = 0;
    int minor = 0;
    int build = 0;
    int servicePackMajor = 0;
    bool nt = true;       // the platform family the version check asks about
    std::string release;  // uname's release, e.g. "6.1.0-18-amd64"
};

// Fills *info; false, with errno set, when the system cannot say (uname fails).
bool GetOsVersionInfo(OsVersionInfo* info);

}  // namespace host
