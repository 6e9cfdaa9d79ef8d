#include "app/Settings.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "engine/EngineControl.h"
#include "engine/GlobalContext.h"
#include "host/Clock.h"
#include "host/SettingsFile.h"
#include "platform/Trace.h"

std::atomic<int32_t> nPortNumber{kDefaultPortNumber};
std::atomic<uint32_t> nExchangeTimeout{kDefaultExchangeTimeout};
std::atomic<bool> bCheckNewVersion{true};
std::atomic<bool> bRelayRealTime{true};
char szApplicationName[kSettingsTextSize];
char szTraceFileName[kSettingsTextSize];

namespace {

using host::kServerSettingsKey;
using host::NamesEqual;
using host::SettingsFile;

constexpr size_t kInterfaceNameSize = sizeof(sConfiguration::DriverNameA);

// A decimal number (a TraceLevel mask may also be 0x-prefixed hexadecimal) within [low, high].
std::optional<int64_t> ParseNumber(std::string_view text, int64_t low, int64_t high,
                                   bool hexAllowed = false) {
    int base = 10;
    if (hexAllowed && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Shows a value in a trace line: at most 40 characters of it.
constexpr const char* kBadNumber =
    "Settings: %s value '%.40s' is not a number from %lld to %lld; "
    "%lld is kept";

std::optional<int64_t> ReadNumber(const std::string& name, const std::string& value, int64_t low,
                                  int64_t high, int64_t kept, bool hexAllowed = false) {
    auto number = ParseNumber(value, low, high, hexAllowed);
    if (!number) {
        WriteOperatorTrace(TRACE_GENERAL, kBadNumber, name.c_str(), value.c_str(),
                           static_cast<long long>(low), static_cast<long long>(high),
                           static_cast<long long>(kept));
    }
    return number;
}

// Stores a text value in a char[N] field, refusing one that does not fit.
template <size_t N>
bool ReadText(const std::string& name, const std::string& value, char (&field)[N]) {
    if (value.size() > N - 1) {
        WriteOperatorTrace(TRACE_GENERAL,
                           "Settings: %s value is longer than %d characters; it is ignored",
                           name.c_str(), static_cast<int>(N - 1));
        return false;
    }
    SetFieldText(field, value);
    return true;
}

// Opens the trace file that "TraceFileName" names, with its session line.
void OpenSettingsTraceFile(const char* path) {
    const host::LocalTime now = host::LocalTimeNow();
    char line[96];
    std::snprintf(line, sizeof line,
                  "--- Starting session %2.2d-%2.2d-%4.4d at %2.2d:%2.2d:%2.2d---\r\n", now.day,
                  now.month, now.year, now.hour, now.minute, now.second);
    if (!OpenTraceFile(path, line)) {
        WriteTrace(TRACE_GENERAL, "Settings: the trace file %s cannot be opened (%s)", path,
                   std::strerror(errno));
    }
}

// The settings of the running configuration, gathered while the file is read and applied at once.
struct ConfigurationSettings {
    std::optional<std::string> driverNameA, driverNameB;
    std::optional<int32_t> refresh, sampling;
};

void ApplySetting(const std::string& name, const std::string& value, ConfigurationSettings* cfg) {
    auto is = [&](const char* known) { return NamesEqual(name, known); };
    // No value holds a NUL byte: a number or a text cut at it would be read as another value.
    if (value.find('\0') != std::string::npos) {
        WriteOperatorTrace(TRACE_GENERAL, "Settings: %s value holds a NUL byte; it is ignored",
                           name.c_str());
        return;
    }
    char interfaceName[kInterfaceNameSize];  // only bounds the interface names
    if (is("ApplicationName")) {
        ReadText(name, value, szApplicationName);
    } else if (is("PortNumber")) {
        if (auto n = ReadNumber(name, value, 1, 65535, nPortNumber.load())) nPortNumber = *n;
    } else if (is("ExchangeTimeout")) {
        if (auto n = ReadNumber(name, value, 1000, 3600000, nExchangeTimeout.load())) {
            nExchangeTimeout = static_cast<uint32_t>(*n);
        }
    } else if (is("IHMRefresh")) {
        if (auto n = ReadNumber(name, value, kMinRefreshIHM, kMaxRefreshIHM, 1)) {
            cfg->refresh = static_cast<int32_t>(*n);
        }
    } else if (is("Sampling")) {
        if (auto n = ReadNumber(name, value, kMinSampling, kMaxSampling, 2)) {
            cfg->sampling = static_cast<int32_t>(*n);
        }
    } else if (is("InterfaceA")) {
        if (ReadText(name, value, interfaceName)) cfg->driverNameA = value;
    } else if (is("InterfaceB")) {
        if (ReadText(name, value, interfaceName)) cfg->driverNameB = value;
    } else if (is("TraceLevel")) {
        if (auto n = ReadNumber(name, value, 0, UINT32_MAX, nTraceLevel.load(), true)) {
            nTraceLevel = static_cast<uint32_t>(*n);
        }
    } else if (is("CheckNewVersion")) {
        if (auto n = ReadNumber(name, value, INT32_MIN, UINT32_MAX, 1)) bCheckNewVersion = *n != 0;
    } else if (is("RelayRealTime")) {
        if (auto n = ReadNumber(name, value, INT32_MIN, UINT32_MAX, 1)) bRelayRealTime = *n != 0;
    } else if (is("TraceFileName")) {
        if (ReadText(name, value, szTraceFileName)) OpenSettingsTraceFile(szTraceFileName);
    }
}

// The text of a char[N] field, bounded by N.
template <size_t N>
std::string FieldString(const char (&field)[N]) {
    return std::string(FieldText(field));
}

}  // namespace

void SetDefaultSettings() {
    nPortNumber = kDefaultPortNumber;
    nExchangeTimeout = kDefaultExchangeTimeout;
    bCheckNewVersion = true;
    bRelayRealTime = true;
    EngineControl::SetRelayRealTime(true);
    nTraceLevel = kDefaultTraceLevel;
    std::memset(szApplicationName, 0, sizeof szApplicationName);
    std::memset(szTraceFileName, 0, sizeof szTraceFileName);
}

int ReadRegistrySettings() {
    const std::string path = host::SettingsFilePath();
    SettingsFile file;
    std::string error;
    if (!file.Load(path, &error)) {
        WriteOperatorTrace(TRACE_GENERAL, "Settings: %s", error.c_str());
        return 0;
    }
    for (const SettingsFile::UnreadableLine& line : file.Unreadable()) {
        WriteOperatorTrace(TRACE_GENERAL, "Settings: line %d of %s cannot be read: '%.60s'",
                           line.number, path.c_str(), line.text.c_str());
    }
    if (!file.HasSection(kServerSettingsKey)) {
        // A missing key is created: the settings keep their defaults until the first shutdown
        // writes them.
        bool created = SettingsFile::Update(
            path,
            [](SettingsFile& s) {
                return !s.HasSection(kServerSettingsKey) && s.AddSection(kServerSettingsKey);
            },
            &error);
        if (!created) WriteOperatorTrace(TRACE_GENERAL, "Settings: %s", error.c_str());
    } else {
        ConfigurationSettings cfg;
        for (const auto& [name, value] : file.Values(kServerSettingsKey)) {
            if (!value.empty()) ApplySetting(name, value, &cfg);
        }
        theEngineControl.UpdateSettings([&](sConfiguration& settings) {
            if (cfg.driverNameA) SetFieldText(settings.DriverNameA, *cfg.driverNameA);
            if (cfg.driverNameB) SetFieldText(settings.DriverNameB, *cfg.driverNameB);
            if (cfg.refresh) settings.nRefreshIHM = *cfg.refresh;
            if (cfg.sampling) settings.nEchantillon = *cfg.sampling;
        });
    }
    EngineControl::SetRelayRealTime(bRelayRealTime.load());
    WriteTrace(TRACE_GENERAL, "Trace Level set to x%x Port %d", nTraceLevel.load(),
               nPortNumber.load());
    return 1;
}

int WriteRegistrySettings() {
    const ContextSnapshot context = theEngineControl.Configuration();
    const sConfiguration& settings = context->sConfiguration;
    auto change = [&](SettingsFile& s) {
        auto set = [&](const char* name, const std::string& value) {
            if (!s.Set(kServerSettingsKey, name, value)) {
                WriteTrace(TRACE_GENERAL, "Settings: %s cannot be written (%s in it)", name,
                           value.find('\0') != std::string::npos ? "NUL byte" : "line break");
            }
        };
        set("ApplicationName", FieldString(szApplicationName));
        set("PortNumber", std::to_string(nPortNumber.load()));
        if (settings.nDriverA >= 0) set("InterfaceA", FieldString(settings.DriverNameA));
        if (settings.nDriverB >= 0) set("InterfaceB", FieldString(settings.DriverNameB));
        set("IHMRefresh", std::to_string(settings.nRefreshIHM));
        set("Sampling", std::to_string(settings.nEchantillon));
        set("CheckNewVersion", bCheckNewVersion.load() ? "1" : "0");
        return true;
    };
    std::string error;
    if (!SettingsFile::Update(host::SettingsFilePath(), change, &error)) {
        std::fprintf(stderr, "Pellix Server: the settings were not saved: %s\n", error.c_str());
        WriteTrace(TRACE_GENERAL, "Settings were not saved: %s", error.c_str());
        return 0;
    }
    return 1;
}

int fGetRegistryNICBinding(std::string* text) {
    text->clear();
    SettingsFile file;
    std::string error;
    if (!file.Load(host::SettingsFilePath(), &error)) {
        WriteTrace(TRACE_GENERAL, "fGetRegistryNICBinding failed code %d", errno);
        return 0;
    }
    if (!file.HasSection(kServerSettingsKey)) {
        WriteTrace(TRACE_GENERAL, "fGetRegistryNICBinding failed code %d", ENOENT);
        return 0;
    }
    std::optional<std::string> value = file.Get(kServerSettingsKey, "NICbinding");
    if (!value) return 0;
    *text = std::move(*value);
    return 1;
}

int fSetRegistryNICBinding(std::string text) {
    std::string error;
    bool refused = false;
    bool written = SettingsFile::Update(
        host::SettingsFilePath(),
        [&](SettingsFile& s) {
            refused = !s.Set(kServerSettingsKey, "NICbinding", text);
            return !refused;
        },
        &error);
    // A text the file cannot hold (a line break in it) is refused like a failed write.
    if (!written || refused) {
        WriteTrace(TRACE_GENERAL, "fSetRegistryNICBinding failed code %d",
                   refused ? EINVAL : errno);
        return 0;
    }
    return 1;
}
