#include "host/OsVersion.h"

#include <sys/utsname.h>

#include <cstdio>

namespace host {

bool GetOsVersionInfo(OsVersionInfo* info) {
    struct utsname name {};
    if (uname(&name) != 0) return false;
    *info = OsVersionInfo{};
    info->major = 6;
    info->release = name.release;
    int parts[3] = {0, 0, 0};
    std::sscanf(name.release, "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
    for (int& part : parts) part = part < 0 ? 0 : part > 99 ? 99 : part;
    info->build = parts[0] * 10000 + parts[1] * 100 + parts[2];
    return true;
}

}  // namespace host
