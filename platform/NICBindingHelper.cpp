#include "platform/NICBindingHelper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <optional>

#include "host/Mutex.h"
#include "host/SettingsFile.h"
#include "platform/Trace.h"

namespace {

using host::driver::InterfaceAddress;
using host::driver::LinkInfo;

// The write lock of the configuration: one helper at a time in this process. A flag under a
// mutex, so that the wait has a limit.
class ConfigurationWriteLock {
  public:
    bool Acquire(std::chrono::milliseconds limit) {
        host::MutexLock hold(mutex_);
        if (!released_.wait_for(hold, limit, [this]() REQUIRES(mutex_) { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void Release() {
        {
            host::MutexLock hold(mutex_);
            held_ = false;
        }
        released_.notify_one();
    }

  private:
    host::Mutex mutex_;
    host::CondVar released_;
    bool held_ GUARDED_BY(mutex_) = false;
};

ConfigurationWriteLock& WriteLock() {
    static ConfigurationWriteLock lock;
    return lock;
}

constexpr size_t kInterfaceNameMax = 15;  // IFNAMSIZ - 1

// A name that can be an interface name here and can stand between quotes in "NICbinding".
bool IsUsableBindName(const std::string& name) {
    if (name.empty() || name.size() > kInterfaceNameMax || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == '\'' || c == '/' || c == ':' || c == 0x7F) return false;
    return true;
}

std::string DisableIpv6Path(const std::string& ifname) {
    return "/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6";
}

// The interface's disable_ipv6: 0 or 1; -1 when there is no such file (IPv6 absent) or it
// cannot be read. The sysctl files follow the calling thread's network namespace.
int ReadDisableIpv6(const std::string& ifname) {
    int fd = open(DisableIpv6Path(ifname).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[8] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    return text[0] == '0' ? 0 : text[0] == '1' ? 1 : -1;
}

bool WriteDisableIpv6(const std::string& ifname, int value) {
    int fd = open(DisableIpv6Path(ifname).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const char text = value ? '1' : '0';
    bool ok = write(fd, &text, 1) == 1;
    return close(fd) == 0 && ok;
}

// An IPv6 temporary (privacy) address. Only the kernel makes them, from an address that manages
// them (mngtmpaddr): rtnetlink takes no temporary flag, and one added back would be a stable
// address that never rotates. Giving back the managing address makes the kernel make a new one.
bool IsTemporaryAddress(const InterfaceAddress& address) {
    return address.family == AF_INET6 && (address.flags & IFA_F_TEMPORARY) != 0;
}

std::string AddressText(uint8_t family, const uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, bytes, text, sizeof text)) return {};
    return text;
}

bool ReadAddressText(uint8_t family, const std::string& text, uint8_t* bytes) {
    uint8_t parsed[16] = {};
    if (inet_pton(family, text.c_str(), parsed) != 1) return false;
    memcpy(bytes, parsed, family == AF_INET ? 4 : 16);
    return true;
}

// A decimal or hexadecimal unsigned number made of digits only, at most `maximum`.
bool ReadNumber(const std::string& text, int base, uint64_t maximum, uint64_t* value) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (base == 10 ? !isdigit(static_cast<unsigned char>(c))
                       : !isxdigit(static_cast<unsigned char>(c)))
            return false;
    uint64_t number = strtoull(text.c_str(), nullptr, base);
    if (number > maximum) return false;
    *value = number;
    return true;
}

std::vector<std::string> SplitWords(const std::string& list) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < list.size()) {
        size_t blank = list.find(' ', at);
        if (blank == std::string::npos) blank = list.size();
        if (blank > at) words.push_back(list.substr(at, blank - at));
        at = blank + 1;
    }
    return words;
}

// Lower case of multibyte text in the current locale; bytes that do not convert are kept.
std::string Lowered(const std::string& text) {
    std::mbstate_t state{};
    const char* source = text.c_str();
    size_t count = mbsrtowcs(nullptr, &source, 0, &state);
    if (count == static_cast<size_t>(-1)) {
        std::string lowered = text;
        for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return lowered;
    }
    std::wstring wide(count, L'\0');
    state = {};
    source = text.c_str();
    mbsrtowcs(wide.data(), &source, count, &state);
    for (wchar_t& c : wide) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    std::string lowered(MB_LEN_MAX * count + 1, '\0');
    state = {};
    const wchar_t* wideSource = wide.c_str();
    size_t size = wcsrtombs(lowered.data(), &wideSource, lowered.size(), &state);
    if (size == static_cast<size_t>(-1)) return text;
    lowered.resize(size);
    return lowered;
}

}  // namespace

std::string FormatAddressWord(const InterfaceAddress& address) {
    return FormatAddressWord(address, static_cast<int64_t>(time(nullptr)));
}

std::string FormatAddressWord(const InterfaceAddress& address, int64_t now) {
    std::string word = address.family == AF_INET ? "inet=" : "inet6=";
    word += AddressText(address.family, address.local) + "/" +
            std::to_string(address.prefixLength) + ",scope=" + std::to_string(address.scope);
    char flags[16];
    snprintf(flags, sizeof flags, ",flags=%x", address.flags);
    word += flags;
    if (address.hasPeer) word += ",peer=" + AddressText(address.family, address.peer);
    if (address.hasBroadcast && address.family == AF_INET)
        word += ",brd=" + AddressText(AF_INET, address.broadcast);
    // A label is any text the kernel took: in hexadecimal, so that the word stays one word.
    if (address.family == AF_INET && !address.label.empty()) {
        word += ",label=";
        for (unsigned char c : address.label) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", c);
            word += hex;
        }
    }
    if (address.metric != 0) word += ",metric=" + std::to_string(address.metric);
    if (address.validLifetime != InterfaceAddress::kForever ||
        address.preferredLifetime != InterfaceAddress::kForever) {
        // The lifetimes left and when they were read: together, the absolute expiry.
        word += ",valid=" + std::to_string(address.validLifetime) +
                ",pref=" + std::to_string(address.preferredLifetime) + ",at=" + std::to_string(now);
    }
    return word;
}

bool ParseAddressWord(const std::string& word, InterfaceAddress* out) {
    return ParseAddressWord(word, static_cast<int64_t>(time(nullptr)), out, nullptr);
}

bool ParseAddressWord(const std::string& word, int64_t now, InterfaceAddress* out, bool* expired) {
    InterfaceAddress address;
    bool hasAt = false;
    int64_t readAt = 0;  // when the lifetimes were read
    size_t equal = word.find('=');
    if (equal == std::string::npos) return false;
    const std::string kind = word.substr(0, equal);
    if (kind == "inet")
        address.family = AF_INET;
    else if (kind == "inet6")
        address.family = AF_INET6;
    else
        return false;
    std::vector<std::string> fields;
    for (size_t at = equal + 1;;) {
        size_t comma = word.find(',', at);
        fields.push_back(
            word.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    size_t slash = fields[0].find('/');
    uint64_t number = 0;
    if (slash == std::string::npos ||
        !ReadAddressText(address.family, fields[0].substr(0, slash), address.local) ||
        !ReadNumber(fields[0].substr(slash + 1), 10, address.family == AF_INET ? 32 : 128, &number))
        return false;
    address.prefixLength = static_cast<uint8_t>(number);
    bool hasScope = false, hasFlags = false;
    for (size_t i = 1; i < fields.size(); ++i) {
        size_t at = fields[i].find('=');
        if (at == std::string::npos) return false;
        const std::string key = fields[i].substr(0, at);
        const std::string value = fields[i].substr(at + 1);
        if (key == "scope" && !hasScope) {
            if (!ReadNumber(value, 10, 255, &number)) return false;
            address.scope = static_cast<uint8_t>(number);
            hasScope = true;
        } else if (key == "flags" && !hasFlags) {
            if (!ReadNumber(value, 16, UINT32_MAX, &number)) return false;
            address.flags = static_cast<uint32_t>(number);
            hasFlags = true;
        } else if (key == "peer" && !address.hasPeer) {
            if (!ReadAddressText(address.family, value, address.peer)) return false;
            address.hasPeer = true;
        } else if (key == "brd" && address.family == AF_INET && !address.hasBroadcast) {
            if (!ReadAddressText(AF_INET, value, address.broadcast)) return false;
            address.hasBroadcast = true;
        } else if (key == "valid") {
            if (!ReadNumber(value, 10, UINT32_MAX, &number)) return false;
            address.validLifetime = static_cast<uint32_t>(number);
        } else if (key == "pref") {
            if (!ReadNumber(value, 10, UINT32_MAX, &number)) return false;
            address.preferredLifetime = static_cast<uint32_t>(number);
        } else if (key == "at" && !hasAt) {
            if (value.empty() || value.size() > 19 ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return false;
            readAt = static_cast<int64_t>(strtoll(value.c_str(), nullptr, 10));
            hasAt = true;
        } else if (key == "label" && address.family == AF_INET && address.label.empty()) {
            if (value.empty() || value.size() % 2 != 0 || value.size() > 2 * kInterfaceNameMax)
                return false;
            for (size_t k = 0; k < value.size(); k += 2) {
                if (!ReadNumber(value.substr(k, 2), 16, 255, &number) || number == 0) return false;
                address.label += static_cast<char>(number);
            }
        } else if (key == "metric" && address.metric == 0) {
            if (!ReadNumber(value, 10, UINT32_MAX, &number) || number == 0) return false;
            address.metric = static_cast<uint32_t>(number);
        } else {
            return false;
        }
    }
    if (!hasScope || !hasFlags) return false;
    // What is left of the lifetimes now: a clock set back counts as no time gone.
    bool gone = false;
    if (hasAt) {
        const int64_t elapsed = now > readAt ? now - readAt : 0;
        auto left = [elapsed](uint32_t lifetime) {
            if (lifetime == InterfaceAddress::kForever) return lifetime;
            return elapsed >= lifetime ? 0u : static_cast<uint32_t>(lifetime - elapsed);
        };
        gone =
            address.validLifetime != InterfaceAddress::kForever && left(address.validLifetime) == 0;
        address.validLifetime = left(address.validLifetime);
        address.preferredLifetime = left(address.preferredLifetime);
    }
    if (expired != nullptr) *expired = gone;
    *out = address;
    return true;
}

CNICBindingHelper::CNICBindingHelper() = default;

CNICBindingHelper::~CNICBindingHelper() {
    ReleaseNetCfg();
}

HRESULT CNICBindingHelper::OpenNetCfg(const wchar_t*, bool writeLock) {
    ReleaseNetCfg();
    if (writeLock) {
        if (!WriteLock().Acquire(std::chrono::milliseconds(kNetCfgLockTimeoutMs)))
            return lastResult_ = NETCFG_E_NO_WRITE_LOCK;
        writeLockHeld_ = true;
    }
    if (!socket_.Open()) return lastResult_ = E_FAIL;
    initialised_ = true;
    return lastResult_ = S_OK;
}

HRESULT CNICBindingHelper::ReleaseNetCfg() {
    initialised_ = false;
    socket_.Close();
    if (writeLockHeld_) {
        WriteLock().Release();
        writeLockHeld_ = false;
    }
    return lastResult_;
}

int CNICBindingHelper::FindInterface(const std::string& bindName) {
    std::vector<LinkInfo> links;
    if (!socket_.ListLinks(&links)) return 0;
    for (const LinkInfo& link : links)
        if (link.name == bindName) return link.ifindex;
    return 0;
}

bool CNICBindingHelper::UnbindTransports(const std::string& adapterBindName,
                                         std::string* transportList, const RecordStep& record) {
    if (!initialised_) {
        lastResult_ = NETCFG_E_NOT_INITIALIZED;
        fprintf(stderr, "Err code x%x: the network configuration is not open\n",
                static_cast<unsigned>(lastResult_));
        return false;
    }
    if (!IsUsableBindName(adapterBindName)) return false;
    const int ifindex = FindInterface(adapterBindName);
    std::vector<InterfaceAddress> addresses;
    if (ifindex == 0 || !socket_.ListAddresses(ifindex, &addresses)) {
        fprintf(stderr, "Unbind: no interface '%s' to unbind\n", adapterBindName.c_str());
        return false;
    }
    const bool ipv6On = ReadDisableIpv6(adapterBindName) == 0;
    std::vector<InterfaceAddress> saved;
    bool hasIpv4 = false;
    for (InterfaceAddress address : addresses) {
        if (address.family == AF_INET6 && !ipv6On) continue;
        hasIpv4 |= address.family == AF_INET;
        if (address.label == adapterBindName) address.label.clear();  // the kernel's default
        saved.push_back(address);
    }
    std::string list;
    if (hasIpv4) list += "ipv4 ";
    if (ipv6On) list += "ipv6 ";
    for (const InterfaceAddress& address : saved) list += FormatAddressWord(address) + " ";
    if (list.empty()) {
        transportList->clear();
        return true;
    }
    if (record && !record(list)) return false;

    // Secondary IPv4 addresses follow their primary: removing from the end never takes a
    // secondary away with its primary.
    std::vector<const InterfaceAddress*> removed;
    bool failed = false;
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        int error = socket_.DeleteAddress(ifindex, *it);
        if (error != 0 && error != EADDRNOTAVAIL) {
            fprintf(stderr, "Unbind '%s': removing %s failed: %s\n", adapterBindName.c_str(),
                    FormatAddressWord(*it).c_str(), strerror(error));
            failed = true;
            break;
        }
        removed.push_back(&*it);
    }
    if (!failed && ipv6On && !WriteDisableIpv6(adapterBindName, 1)) {
        fprintf(stderr, "Unbind '%s': disable_ipv6 cannot be set\n", adapterBindName.c_str());
        failed = true;
    }
    if (failed) {
        for (auto it = removed.rbegin(); it != removed.rend(); ++it)
            if (!IsTemporaryAddress(**it)) socket_.AddAddress(ifindex, **it);
        lastResult_ = E_FAIL;
        return false;
    }
    fprintf(stderr, "Unbind '%s': %s\n", adapterBindName.c_str(), list.c_str());
    *transportList = list;
    lastResult_ = S_OK;
    return true;
}

bool CNICBindingHelper::RestoreBindings(const std::string& adapterBindName,
                                        const std::string& transportList) {
    if (!initialised_) {
        lastResult_ = NETCFG_E_NOT_INITIALIZED;
        return false;
    }
    const int ifindex = IsUsableBindName(adapterBindName) ? FindInterface(adapterBindName) : 0;
    if (ifindex == 0) {
        fprintf(stderr, "Restore: interface '%s' is gone, its bindings are skipped\n",
                adapterBindName.c_str());
        return false;
    }
    bool ok = true;
    if (IsWordInList(transportList, "ipv6") && !WriteDisableIpv6(adapterBindName, 0)) {
        fprintf(stderr, "Restore '%s': disable_ipv6 cannot be cleared\n", adapterBindName.c_str());
        ok = false;
    }
    for (const std::string& word : SplitWords(transportList)) {
        if (word == "ipv4" || word == "ipv6") continue;
        InterfaceAddress address;
        bool expired = false;
        if (!ParseAddressWord(word, static_cast<int64_t>(time(nullptr)), &address, &expired)) {
            fprintf(stderr, "Restore '%s': '%s' is no address\n", adapterBindName.c_str(),
                    word.c_str());
            ok = false;
            continue;
        }
        if (IsTemporaryAddress(address)) {
            WriteTrace(TRACE_GENERAL,
                       "Restore '%s': %s is temporary: the kernel makes a new one from the address "
                       "that manages it",
                       adapterBindName.c_str(), word.c_str());
            continue;
        }
        if (expired) {
            // Its lease or router advertisement ran out while it was away: not given back alive.
            WriteTrace(TRACE_GENERAL, "Restore '%s': %s expired while unbound, not restored",
                       adapterBindName.c_str(), word.c_str());
            continue;
        }
        int error = socket_.AddAddress(ifindex, address);
        if (error != 0 && error != EEXIST) {
            fprintf(stderr, "Restore '%s': %s failed: %s\n", adapterBindName.c_str(), word.c_str(),
                    strerror(error));
            ok = false;
        }
    }
    lastResult_ = ok ? S_OK : E_FAIL;
    return ok;
}

bool CNICBindingHelper::IsWordInList(const std::string& list, const std::string& word) {
    const std::string wanted = Lowered(word);
    std::string rest = list;
    for (;;) {
        size_t blank = rest.find(' ');
        if (blank == std::string::npos || blank == 0) {
            if (!rest.empty() && Lowered(rest) == wanted) return true;
            return false;
        }
        if (Lowered(rest.substr(0, blank)) == wanted) return true;
        rest.erase(0, blank + 1);
    }
}

std::string FormatNicBindingEntry(const std::string& adapterBindName,
                                  const std::string& transportList) {
    return " '" + adapterBindName + "'" + " '" + transportList + "'";
}

std::vector<NicBindingEntry> ParseNicBindingList(const std::string& text) {
    std::vector<NicBindingEntry> entries;
    size_t at = 0;
    for (;;) {
        size_t q1 = text.find('\'', at);
        if (q1 == std::string::npos) break;
        size_t q2 = text.find('\'', q1 + 1);
        if (q2 == std::string::npos) break;
        size_t q3 = text.find('\'', q2 + 1);
        if (q3 == std::string::npos) break;
        size_t q4 = text.find('\'', q3 + 1);
        if (q4 == std::string::npos) break;
        entries.push_back({text.substr(q1 + 1, q2 - q1 - 1), text.substr(q3 + 1, q4 - q3 - 1)});
        at = q4 + 1;
    }
    return entries;
}

int RestoreNicBindingList(const std::string& text) {
    std::vector<NicBindingEntry> entries = ParseNicBindingList(text);
    if (entries.empty()) return 0;
    CNICBindingHelper helper;
    helper.OpenNetCfg(kNetCfgClientName, true);
    int failed = 0;
    for (const NicBindingEntry& entry : entries) {
        if (!helper.RestoreBindings(entry.adapterBindName, entry.transportList)) {
            WriteTrace(TRACE_GENERAL, "Unable to restore bindings '%s' to '%s'",
                       entry.transportList.c_str(), entry.adapterBindName.c_str());
            ++failed;
        }
    }
    return failed;
}

NicBindingRecordResult AppendNicBindingRecord(const std::string& adapterBindName,
                                              const std::string& transportList,
                                              std::string* error) {
    bool read = false;
    bool stored = false;
    const std::string entry = FormatNicBindingEntry(adapterBindName, transportList);
    bool saved = host::SettingsFile::Update(
        host::SettingsFilePath(),
        [&](host::SettingsFile& settings) {
            read = true;
            std::string value =
                settings.Get(host::kServerSettingsKey, kNicBindingValueName).value_or("");
            stored = settings.Set(host::kServerSettingsKey, kNicBindingValueName, value + entry);
            if (!stored) *error = "the entry cannot be stored in the settings";
            return stored;
        },
        error);
    if (!read) return NicBindingRecordResult::kReadFailed;
    return saved && stored ? NicBindingRecordResult::kRecorded
                           : NicBindingRecordResult::kWriteFailed;
}

int RestoreRecordedNicBindings() {
    int failed = 0;
    bool read = false;
    std::string error;
    bool saved = host::SettingsFile::Update(
        host::SettingsFilePath(),
        [&](host::SettingsFile& settings) {
            read = true;
            std::optional<std::string> value =
                settings.Get(host::kServerSettingsKey, kNicBindingValueName);
            if (value && !value->empty()) failed = RestoreNicBindingList(*value);
            if (value && value->empty()) return false;  // nothing to write
            return settings.Set(host::kServerSettingsKey, kNicBindingValueName, "");
        },
        &error);
    if (!read) {
        WriteTrace(TRACE_GENERAL, "Can't get Current registry NIC bindings: %s", error.c_str());
        return -1;
    }
    if (!saved && !error.empty())
        WriteTrace(TRACE_GENERAL, "Failed to update NIC Bindings [%s]", error.c_str());
    return failed;
}
