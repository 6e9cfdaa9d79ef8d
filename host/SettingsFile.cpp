#include "host/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/FileDescriptor.h"
#include "host/Mutex.h"

namespace host {
namespace {

// Serialises SettingsFile::Update across the process.
host::Mutex settingsLock;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool HasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool HasOuterBlank(std::string_view text) {
    return !text.empty() && (IsBlank(text.front()) || IsBlank(text.back()));
}

bool ValidKey(std::string_view key) {
    return !key.empty() && !HasOuterBlank(key) && !HasLineBreakOrNul(key) &&
           key.find(']') == std::string_view::npos;
}

bool ValidName(std::string_view name) {
    return !name.empty() && !HasOuterBlank(name) && !HasLineBreakOrNul(name) &&
           name.find('=') == std::string_view::npos && name.front() != '[' && name.front() != ';' &&
           name.front() != '#';
}

std::string EncodeValue(std::string_view value) {
    if (HasOuterBlank(value) || (!value.empty() && value.front() == '"')) {
        // Appended piece by piece: the same text through operator+ on a literal trips GCC 12's
        // -Wrestrict in an optimised build, a false report about the library's own copy.
        std::string quoted;
        quoted.reserve(value.size() + 2);
        quoted += '"';
        quoted += value;
        quoted += '"';
        return quoted;
    }
    return std::string(value);
}

std::string DecodeValue(std::string_view text) {
    text = Trim(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return std::string(text);
}

std::string ErrnoText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// mkdir -p with mode 0755 for what it makes.
bool MakeDirectories(const std::string& directory, std::string* error) {
    struct stat st {};
    if (stat(directory.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        *error = ErrnoText("cannot use the directory", directory);
        return false;
    }
    std::string parent = DirectoryOf(directory);
    if (parent != directory && !MakeDirectories(parent, error)) return false;
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = ErrnoText("cannot create the directory", directory);
        return false;
    }
    return true;
}

// Closes fd, keeping errno, and reports the error.
bool Fail(int fd, std::string text, std::string* error) {
    const int cause = errno;
    close(fd);
    errno = cause;
    *error = std::move(text);
    return false;
}

}  // namespace

std::string SettingsFilePath() {
    const char* path = std::getenv("PELLIX_SETTINGS");
    return path != nullptr && *path != '\0' ? std::string(path) : std::string(kDefaultSettingsPath);
}

bool NamesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool SettingsFile::Load(const std::string& path, std::string* error, bool* existed) {
    sections_.clear();
    unreadable_.clear();
    byteOrderMark_ = false;
    if (existed != nullptr) *existed = false;
    // Opened without blocking: a FIFO or a device would otherwise hold the start-up in open()
    // before the regular-file check below refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *error = ErrnoText("cannot open", path);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return Fail(fd, ErrnoText("cannot read", path), error);
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return Fail(fd, "settings file " + path + " is not a regular file", error);
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(fd, ErrnoText("cannot read", path), error);
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxSettingsFileSize) {
            errno = EFBIG;
            return Fail(fd,
                        "settings file " + path + " is larger than " +
                            std::to_string(kMaxSettingsFileSize) + " bytes",
                        error);
        }
    }
    close(fd);
    if (existed != nullptr) *existed = true;
    Parse(text);
    return true;
}

bool SettingsFile::Save(const std::string& given, std::string* error) const {
    // A symbolic link stays: the file it leads to is the one replaced.
    std::string path = given;
    struct stat link {};
    if (lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* target = realpath(given.c_str(), nullptr);
        if (target == nullptr) {
            *error = ErrnoText("cannot follow the link", given);
            return false;
        }
        path = target;
        std::free(target);
    }
    const std::string directory = DirectoryOf(path);
    if (!MakeDirectories(directory, error)) return false;
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string temp = directory + "/." + base + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = ErrnoText("cannot create a temporary file in", directory);
        return false;
    }
    // The new file keeps the permissions and, where this process may give it, the owner of the one
    // it replaces.
    struct stat old {};
    const bool replaces = stat(path.c_str(), &old) == 0;
    mode_t mode = replaces ? (old.st_mode & 07777) : 0644;
    if (replaces && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not permitted: the file becomes this process's user's, as any file it writes.
    }
    const std::string text = Text();
    bool ok =
        fchmod(fd, mode) == 0 && host::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (!ok) *error = ErrnoText("cannot write", temp);
    if (close(fd) != 0 && ok) {
        ok = false;
        *error = ErrnoText("cannot write", temp);
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        *error = ErrnoText("cannot replace", path);
    }
    if (!ok) {
        const int cause = errno;
        unlink(temp.c_str());
        errno = cause;
        return false;
    }
    // Makes the rename itself durable; a failure here leaves a valid file either way.
    int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

void SettingsFile::Parse(std::string_view text) {
    sections_.clear();
    unreadable_.clear();
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    byteOrderMark_ = text.substr(0, kByteOrderMark.size()) == kByteOrderMark;
    if (byteOrderMark_) text.remove_prefix(kByteOrderMark.size());
    sections_.push_back(Section{});  // lines before the first header
    Section* current = &sections_.back();
    int number = 0;
    while (!text.empty()) {
        ++number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') {
            current->lines.push_back(Line{false, {}, {}, std::string(line)});
            continue;
        }
        if (trimmed.front() == '[') {
            std::string_view key =
                trimmed.back() == ']' ? Trim(trimmed.substr(1, trimmed.size() - 2)) : "";
            if (ValidKey(key)) {
                Section* existing = FindSection(key);
                current = existing != nullptr ? existing : &AddSectionUnchecked(key, false);
                continue;
            }
        }
        size_t equal = trimmed.find('=');
        std::string_view name =
            equal == std::string_view::npos ? "" : Trim(trimmed.substr(0, equal));
        if (!current->hasHeader || !ValidName(name)) {
            unreadable_.push_back(UnreadableLine{number, std::string(line)});
            current->lines.push_back(Line{false, {}, {}, std::string(line)});
            continue;
        }
        std::string value = DecodeValue(trimmed.substr(equal + 1));
        auto same = std::find_if(current->lines.begin(), current->lines.end(), [&](const Line& l) {
            return l.isValue && NamesEqual(l.name, name);
        });
        if (same != current->lines.end()) {
            same->value = std::move(value);
        } else {
            current->lines.push_back(Line{true, std::string(name), std::move(value), {}});
        }
    }
    if (sections_.front().lines.empty()) sections_.erase(sections_.begin());
}

std::string SettingsFile::Text() const {
    std::string text = byteOrderMark_ ? "\xEF\xBB\xBF" : "";
    for (const Section& section : sections_) {
        if (section.hasHeader) text += "[" + section.key + "]\n";
        for (const Line& line : section.lines) {
            text += line.isValue ? line.name + "=" + EncodeValue(line.value) : line.raw;
            text += '\n';
        }
    }
    return text;
}

bool SettingsFile::HasSection(std::string_view key) const {
    return FindSection(key) != nullptr;
}

bool SettingsFile::AddSection(std::string_view key) {
    if (!ValidKey(key)) return false;
    if (FindSection(key) == nullptr) AddSectionUnchecked(key, true);
    return true;
}

std::optional<std::string> SettingsFile::Get(std::string_view key, std::string_view name) const {
    const Section* section = FindSection(key);
    if (section == nullptr) return std::nullopt;
    for (const Line& line : section->lines) {
        if (line.isValue && NamesEqual(line.name, name)) return line.value;
    }
    return std::nullopt;
}

bool SettingsFile::Set(std::string_view key, std::string_view name, std::string_view value) {
    if (!ValidKey(key) || !ValidName(name) || HasLineBreakOrNul(value)) return false;
    Section* section = FindSection(key);
    if (section == nullptr) section = &AddSectionUnchecked(key, true);
    for (Line& line : section->lines) {
        if (line.isValue && NamesEqual(line.name, name)) {
            line.value = std::string(value);
            return true;
        }
    }
    // A new value goes after the section's last value, before any trailing comment or blank line
    // that separates it from the next section.
    auto last = std::find_if(section->lines.rbegin(), section->lines.rend(),
                             [](const Line& l) { return l.isValue; });
    section->lines.insert(last.base(), Line{true, std::string(name), std::string(value), {}});
    return true;
}

bool SettingsFile::Remove(std::string_view key, std::string_view name) {
    Section* section = FindSection(key);
    if (section == nullptr) return false;
    auto it = std::find_if(section->lines.begin(), section->lines.end(),
                           [&](const Line& l) { return l.isValue && NamesEqual(l.name, name); });
    if (it == section->lines.end()) return false;
    section->lines.erase(it);
    return true;
}

std::vector<std::pair<std::string, std::string>> SettingsFile::Values(std::string_view key) const {
    std::vector<std::pair<std::string, std::string>> values;
    if (const Section* section = FindSection(key)) {
        for (const Line& line : section->lines) {
            if (line.isValue) values.emplace_back(line.name, line.value);
        }
    }
    return values;
}

bool SettingsFile::Update(const std::string& path, const std::function<bool(SettingsFile&)>& change,
                          std::string* error) {
    host::MutexLock lock(settingsLock);
    SettingsFile settings;
    if (!settings.Load(path, error)) return false;
    if (!change(settings)) return true;
    return settings.Save(path, error);
}

SettingsFile::Section* SettingsFile::FindSection(std::string_view key) {
    for (Section& section : sections_) {
        if (section.hasHeader && NamesEqual(section.key, key)) return &section;
    }
    return nullptr;
}

const SettingsFile::Section* SettingsFile::FindSection(std::string_view key) const {
    return const_cast<SettingsFile*>(this)->FindSection(key);
}

SettingsFile::Section& SettingsFile::AddSectionUnchecked(std::string_view key, bool separate) {
    // A blank line between a new section and the one before, unless that one ends with one.
    if (separate && !sections_.empty()) {
        auto& previous = sections_.back().lines;
        if (previous.empty() || previous.back().isValue || !Trim(previous.back().raw).empty()) {
            previous.push_back(Line{false, {}, {}, {}});
        }
    }
    Section section;
    section.hasHeader = true;
    section.key = std::string(key);
    sections_.push_back(std::move(section));
    return sections_.back();
}

}  // namespace host
