// OffloadRecord: the receive offloads the packet back-end turned off, kept in the settings file so
// that a start after a crash can give them back.
//
// The record is the value kOffloadRecordValue of the server's settings section, beside the
// "NICbinding" record, in the same form: zero or more entries, each " '" + key + "'" + " '" +
// feature names, each followed by a blank, + "'". An entry's key is the interface's network
// namespace (the inode number of its namespace file) and its name, "4026531840:eth1", so that
// servers of different namespaces sharing one settings file never give back each other's
// interfaces. An entry is written before the features are turned off and removed once they are
// back; at most kMaxOffloadEntries are kept (the oldest go first).
//
// Thread safety: every function may be called from any thread; the settings file is read and
// written under its process-wide mutex (SettingsFile::Update).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace host::driver {

inline constexpr const char* kOffloadRecordValue = "NICoffload";
constexpr size_t kMaxOffloadEntries = 64;

using OffloadEntry = std::pair<std::string, std::vector<std::string>>;  // key, feature names

std::string OffloadKey(uint64_t namespaceId, const std::string& ifname);
// The entries of a record text; an entry with a missing quote ends the reading.
std::vector<OffloadEntry> ParseOffloadRecord(const std::string& text);
std::string FormatOffloadRecord(const std::vector<OffloadEntry>& entries);

// Sets the entry of key (replacing an older one) in the settings file. False when the file could
// not be written, or when the key or a name holds a quote (or a name a blank).
bool RecordOffloads(const std::string& key, const std::vector<std::string>& features);
// Removes the entry of key; false when there was none (or the file could not be written).
bool ForgetOffloads(const std::string& key);
// Takes out of the record every entry of this namespace and hands each to restore(ifname,
// features); entries of other namespaces stay.
bool TakeRecordedOffloads(
    uint64_t namespaceId,
    const std::function<void(const std::string&, const std::vector<std::string>&)>& restore);

}  // namespace host::driver
