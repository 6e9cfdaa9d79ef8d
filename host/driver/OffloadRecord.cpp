#include "host/driver/OffloadRecord.h"

#include "host/SettingsFile.h"

namespace host::driver {

namespace {

// Applies change to the entries of the settings file's record and, when it answers that it
// changed them, writes the record back.
bool UpdateRecord(const std::function<bool(std::vector<OffloadEntry>&)>& change) {
    std::string error;
    return SettingsFile::Update(
        SettingsFilePath(),
        [&](SettingsFile& settings) {
            std::vector<OffloadEntry> entries = ParseOffloadRecord(
                settings.Get(kServerSettingsKey, kOffloadRecordValue).value_or(""));
            if (!change(entries)) return false;
            if (entries.size() > kMaxOffloadEntries)
                entries.erase(entries.begin(), entries.end() - kMaxOffloadEntries);
            return settings.Set(kServerSettingsKey, kOffloadRecordValue,
                                FormatOffloadRecord(entries));
        },
        &error);
}

bool Remove(std::vector<OffloadEntry>& entries, const std::string& key) {
    return std::erase_if(entries, [&](const OffloadEntry& entry) { return entry.first == key; }) !=
           0;
}

}  // namespace

std::string OffloadKey(uint64_t namespaceId, const std::string& ifname) {
    return std::to_string(namespaceId) + ":" + ifname;
}

std::vector<OffloadEntry> ParseOffloadRecord(const std::string& text) {
    std::vector<OffloadEntry> entries;
    size_t at = 0;
    for (;;) {
        size_t q1 = text.find('\'', at);
        size_t q2 = q1 == std::string::npos ? q1 : text.find('\'', q1 + 1);
        size_t q3 = q2 == std::string::npos ? q2 : text.find('\'', q2 + 1);
        size_t q4 = q3 == std::string::npos ? q3 : text.find('\'', q3 + 1);
        if (q4 == std::string::npos) break;
        OffloadEntry entry{text.substr(q1 + 1, q2 - q1 - 1), {}};
        std::string list = text.substr(q3 + 1, q4 - q3 - 1);
        for (size_t start = 0; start < list.size();) {
            size_t blank = list.find(' ', start);
            if (blank == std::string::npos) blank = list.size();
            if (blank > start) entry.second.push_back(list.substr(start, blank - start));
            start = blank + 1;
        }
        if (!entry.first.empty()) entries.push_back(std::move(entry));
        at = q4 + 1;
    }
    return entries;
}

std::string FormatOffloadRecord(const std::vector<OffloadEntry>& entries) {
    std::string text;
    for (const auto& [key, features] : entries) {
        text += " '" + key + "' '";
        for (const auto& feature : features) text += feature + " ";
        text += "'";
    }
    return text;
}

bool RecordOffloads(const std::string& key, const std::vector<std::string>& features) {
    // A quote would end the entry early: such a name is not recorded.
    if (key.find('\'') != std::string::npos) return false;
    for (const auto& feature : features)
        if (feature.find_first_of("' ") != std::string::npos) return false;
    return UpdateRecord([&](std::vector<OffloadEntry>& entries) {
        Remove(entries, key);
        entries.emplace_back(key, features);
        return true;
    });
}

bool ForgetOffloads(const std::string& key) {
    bool removed = false;
    UpdateRecord(
        [&](std::vector<OffloadEntry>& entries) { return removed = Remove(entries, key); });
    return removed;
}

bool TakeRecordedOffloads(
    uint64_t namespaceId,
    const std::function<void(const std::string&, const std::vector<std::string>&)>& restore) {
    const std::string prefix = std::to_string(namespaceId) + ":";
    bool taken = false;
    UpdateRecord([&](std::vector<OffloadEntry>& entries) {
        return taken = std::erase_if(entries, [&](const OffloadEntry& entry) {
                           if (entry.first.compare(0, prefix.size(), prefix) != 0) return false;
                           restore(entry.first.substr(prefix.size()), entry.second);
                           return true;
                       }) != 0;
    });
    return taken;
}

}  // namespace host::driver
