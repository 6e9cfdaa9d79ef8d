#include "app/NewVersionNotice.h"

#include <boost/lexical_cast.hpp>

#include "app/AboutModel.h"
#include "app/ServerLog.h"
#include "host/Mutex.h"
#include "platform/Trace.h"

namespace {

host::Mutex gViewMutex;
NewVersionView gView GUARDED_BY(gViewMutex);

std::vector<std::string> SplitRunning(std::string_view running) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= running.size()) {
        size_t end = running.find_first_of(".,", start);
        if (end == std::string_view::npos) end = running.size();
        parts.emplace_back(running.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::optional<NewVersionFound> NewVersionFromCheck(const VersionInfo& info,
                                                   std::string_view running) {
    if (!info.found) return std::nullopt;
    try {
        if (!info.isNewerThan(SplitRunning(running))) return std::nullopt;
    } catch (const boost::bad_lexical_cast&) {
        WriteTrace(TRACE_GENERAL, "New version check: a version is not made of numbers");
        return std::nullopt;
    }
    NewVersionFound found;
    for (const std::string& part : info.versionParts) {
        if (!found.version.empty()) found.version += '.';
        found.version += part;
    }
    found.link = info.link;
    return found;
}

std::string NewVersionNoticeText(const NewVersionFound& found) {
    const std::string address =
        DownloadAddressIsSafe(found.link) ? found.link : kDefaultDownloadAddress;
    std::string version = found.version.substr(0, 64);
    for (char& c : version) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return "A new version is available for downloading (" + version +
           "). You may download it from: " + address;
}

void ReportNewVersion(const NewVersionFound& found) {
    {
        host::MutexLock lock(gViewMutex);
        if (gView) {
            WriteTrace(TRACE_FLOW, "New version %.64s: shown in the window", found.version.c_str());
            gView(found);
            return;
        }
    }
    ServerMessageBox(kNewVersionCaption, NewVersionNoticeText(found).c_str());
}

void AttachNewVersionView(NewVersionView view) {
    host::MutexLock lock(gViewMutex);
    gView = std::move(view);
}
