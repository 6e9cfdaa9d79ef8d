// SettingsFile: the server's settings store, an INI file standing in for the registry.
//
// Thread safety: a SettingsFile object is a plain value and needs external synchronisation.
// The file itself may be shared by every thread of the process:
//   - SettingsFile::Update() runs load, change and save under one process-wide mutex, so that two
//     writers (the start-up and shutdown settings, the network-binding record, the driver's
//     records) never lose each other's values.
//   - Load() takes no lock: a file is only ever replaced whole by rename(), so a reader sees the
//     old file or the new one, never a half-written one.
//
// The file:
//   - Sections headed "[key]", one per registry key; the server's own key is kServerSettingsKey.
//     Lines "Name=value" below a header belong to that section. Key and value names are compared
//     without regard to (ASCII) case; the spelling first read or set is the one written.
//   - Blanks around a name and around a value are not part of it. A value that must keep a blank
//     at either end, or that begins with a double quote, is written between double quotes; a
//     value read as "..." is what lies between the first and the last quote.
//   - Lines that are blank or start with ';' or '#' are comments; they, and lines that cannot be
//     read (listed by Unreadable()), are kept in place and written back as they were.
//   - A UTF-8 byte-order mark at the start of the text (as some editors write) is not part of the
//     first line; it is written back.
//   - A name read twice in one section takes the later value; a section header read twice
//     continues the first section.
//   - At most kMaxSettingsFileSize bytes: a larger file is refused rather than cut.
//
// Saving writes the whole text to a temporary file beside the target, flushes it to the disk and
// renames it over the target (the file a symbolic link at the path leads to, whose owner and mode
// the new file keeps, and the link stays), so that a failure at any point (directory not writable,
// disk full) leaves the previous file whole; the failure is reported through the error text, and
// errno holds its cause (EFBIG for a file too large to read, EINVAL for one that is not a regular
// file).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// The section of the server's own settings.
inline constexpr const char* kServerSettingsKey = "SOFTWARE\\Orvel\\PellixServer\\7.0";
// Where the settings live when PELLIX_SETTINGS does not say.
inline constexpr const char* kDefaultSettingsPath = "/etc/pellix/PellixServer.ini";
// Largest settings file read.
constexpr size_t kMaxSettingsFileSize = 1 << 20;

// The settings file of this process: $PELLIX_SETTINGS when set and not empty, else
// kDefaultSettingsPath.
std::string SettingsFilePath();

// Whether two names are equal without regard to ASCII case.
bool NamesEqual(std::string_view a, std::string_view b);

class SettingsFile {
  public:
    SettingsFile() = default;

    // Replaces the contents with the file at `path`. A missing file gives an empty store and
    // true, with *existed false. False, with the reason in *error, when the file cannot be read,
    // is not a regular file or is larger than kMaxSettingsFileSize; the contents are then empty.
    bool Load(const std::string& path, std::string* error, bool* existed = nullptr);
    // Writes the contents to `path` (temporary file, then rename), creating its directory when
    // missing. False, with the reason in *error, when it could not; the old file is then as it
    // was.
    bool Save(const std::string& path, std::string* error) const;

    // Replaces the contents with the parsed text.
    void Parse(std::string_view text);
    // The contents as file text.
    std::string Text() const;

    bool HasSection(std::string_view key) const;
    // Adds an empty section when none has this key; false when the key cannot be a section name
    // (empty, blanks at either end, a line break, NUL or ']').
    bool AddSection(std::string_view key);
    // The value of `name` in section `key`, if present.
    std::optional<std::string> Get(std::string_view key, std::string_view name) const;
    // Sets `name` in section `key`, adding the section and the value when missing. False, with
    // nothing changed, when the key, the name (empty, blanks at either end, '=', a line break,
    // NUL, or a first character '[', ';' or '#') or the value (a line break or NUL) cannot be
    // stored.
    bool Set(std::string_view key, std::string_view name, std::string_view value);
    // Removes `name` from section `key`; false when it was not there.
    bool Remove(std::string_view key, std::string_view name);
    // The values of section `key` in file order (empty when the section is missing).
    std::vector<std::pair<std::string, std::string>> Values(std::string_view key) const;
    // Lines of the last Parse/Load that were neither a header, a value nor a comment.
    int UnreadableLines() const { return static_cast<int>(unreadable_.size()); }
    struct UnreadableLine {
        int number;  // counted from 1
        std::string text;
    };
    const std::vector<UnreadableLine>& Unreadable() const { return unreadable_; }

    // Loads `path`, calls change(settings) and, when it returns true, saves the result; all under
    // the process-wide settings mutex. False (with *error) when the load or the save fails; a
    // file that could not be read is never overwritten.
    static bool Update(const std::string& path, const std::function<bool(SettingsFile&)>& change,
                       std::string* error);

  private:
    struct Line {
        bool isValue = false;
        std::string name;   // value lines
        std::string value;  // value lines
        std::string raw;    // comment and unreadable lines, as read
    };
    struct Section {
        bool hasHeader = false;  // false only for the lines before the first header
        std::string key;
        std::vector<Line> lines;
    };

    Section* FindSection(std::string_view key);
    const Section* FindSection(std::string_view key) const;
    // Appends a section; `separate` puts a blank line after the previous section first.
    Section& AddSectionUnchecked(std::string_view key, bool separate);

    std::vector<Section> sections_;
    std::vector<UnreadableLine> unreadable_;
    bool byteOrderMark_ = false;  // the text began with a UTF-8 byte-order mark
};

}  // namespace host
