// ctest-labels: tsan
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/SettingsFile.h"

namespace {

namespace fs = std::filesystem;
using host::SettingsFile;

constexpr const char* kKey = host::kServerSettingsKey;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class SettingsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellix-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/etc/pellix/PellixServer.ini";
    }
    void TearDown() override {
        chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }
    std::string dir_;
    std::string path_;
};

TEST_F(SettingsFileTest, MissingFileIsEmptyAndSaveMakesDirectories) {
    SettingsFile settings;
    std::string error;
    bool existed = true;
    ASSERT_TRUE(settings.Load(path_, &error, &existed)) << error;
    EXPECT_FALSE(existed);
    EXPECT_FALSE(settings.HasSection(kKey));

    ASSERT_TRUE(settings.Set(kKey, "PortNumber", "8080"));
    ASSERT_TRUE(settings.Set("SYSTEM\\Pellix\\Parameters", "Offload", "eth1 gro=1"));
    ASSERT_TRUE(settings.Save(path_, &error)) << error;
    EXPECT_EQ(ReadFile(path_),
              "[SOFTWARE\\Orvel\\PellixServer\\7.0]\nPortNumber=8080\n\n"
              "[SYSTEM\\Pellix\\Parameters]\nOffload=eth1 gro=1\n");

    SettingsFile again;
    ASSERT_TRUE(again.Load(path_, &error, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(again.Get(kKey, "portnumber"), "8080");
    // Nothing but the target is left in the directory (the temporary file was renamed).
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path_).parent_path()), {}), 1);
}

TEST_F(SettingsFileTest, ReadsWhatAUserMayWrite) {
    SettingsFile settings;
    settings.Parse(
        "; written by hand\r\n"
        "stray=before any section\n"
        "[software\\orvel\\pellixserver\\7.0]\n"
        "  PortNumber = 9000  \n"
        "InterfaceA=\" eth1 \"\n"
        "Quoted=\"\"\"\n"
        "Empty=\n"
        "no equal sign here\n"
        "=no name\n"
        "sampling=3\n"
        "Sampling=4\n"
        "[Other]\n"
        "PortNumber=1\n"
        "[SOFTWARE\\Orvel\\PellixServer\\7.0]\n"
        "TraceLevel=5\n");
    struct Case {
        const char* key;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {kKey, "PORTNUMBER", "9000"},    {kKey, "interfacea", " eth1 "},
        {kKey, "Quoted", "\""},          {kKey, "Empty", ""},
        {kKey, "Sampling", "4"},         {kKey, "TraceLevel", "5"},
        {"other", "PortNumber", "1"},    {kKey, "stray", std::nullopt},
        {kKey, "missing", std::nullopt}, {"nowhere", "PortNumber", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(settings.Get(c.key, c.name), c.value) << c.name;
    EXPECT_EQ(settings.UnreadableLines(), 3);
    ASSERT_EQ(settings.Unreadable().size(), 3u);
    EXPECT_EQ(settings.Unreadable()[0].number, 2);
    EXPECT_EQ(settings.Unreadable()[0].text, "stray=before any section");
    EXPECT_EQ(settings.Unreadable()[2].number, 9);
    EXPECT_EQ(settings.Unreadable()[2].text, "=no name");
    // The later "Sampling" replaced the earlier one; the second header continued the first section.
    EXPECT_EQ(settings.Values(kKey).size(), 6u);
    // Comments and unreadable lines are written back as they were.
    std::string text = settings.Text();
    EXPECT_NE(text.find("; written by hand\n"), std::string::npos);
    EXPECT_NE(text.find("no equal sign here\n"), std::string::npos);
}

// A new file is 0644; a rewritten one keeps the permissions it had (a file of secrets made 0600
// stays so), whatever the process's umask.
TEST_F(SettingsFileTest, RewrittenFileKeepsItsPermissions) {
    const mode_t savedMask = umask(022);
    const struct {
        const char* what;
        int before;  // -1: no file yet
        mode_t after;
    } cases[] = {
        {"new file", -1, 0644},     {"0600", 0600, 0600}, {"0640", 0640, 0640},
        {"0600 again", 0600, 0600}, {"0644", 0644, 0644},
    };
    for (const auto& c : cases) {
        if (c.before >= 0) {
            ASSERT_EQ(chmod(path_.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        SettingsFile settings;
        std::string error;
        ASSERT_TRUE(settings.Set(kKey, "PortNumber", c.what)) << c.what;
        ASSERT_TRUE(settings.Save(path_, &error)) << c.what << ": " << error;
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.what;
    }
    umask(savedMask);
}

// A file an editor saved with a UTF-8 byte-order mark: its first header is read, the mark is
// written back, and no second section is added.
TEST_F(SettingsFileTest, ByteOrderMarkIsNotPartOfTheFirstLine) {
    fs::create_directories(dir_ + "/etc/pellix");
    WriteFile(path_, std::string("\xEF\xBB\xBF[") + kKey + "]\r\nPortNumber=9001\r\n");
    SettingsFile settings;
    std::string error;
    ASSERT_TRUE(settings.Load(path_, &error)) << error;
    EXPECT_EQ(settings.Get(kKey, "PortNumber"), "9001");
    EXPECT_EQ(settings.UnreadableLines(), 0);
    ASSERT_TRUE(settings.Set(kKey, "Sampling", "3"));
    ASSERT_TRUE(settings.Save(path_, &error)) << error;
    EXPECT_EQ(ReadFile(path_),
              std::string("\xEF\xBB\xBF[") + kKey + "]\nPortNumber=9001\nSampling=3\n");
}

// A settings file reached through a symbolic link: the save replaces the file the link leads to
// (atomically, its owner and mode kept) and the link stays a link.
TEST_F(SettingsFileTest, SaveThroughASymbolicLinkReplacesItsTarget) {
    const std::string target = dir_ + "/shared/settings.ini";
    fs::create_directories(dir_ + "/shared");
    fs::create_directories(dir_ + "/etc/pellix");
    WriteFile(target, std::string("[") + kKey + "]\nPortNumber=9002\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    }
    fs::create_symlink("../../shared/settings.ini", path_);

    std::string error;
    ASSERT_TRUE(SettingsFile::Update(
        path_, [](SettingsFile& s) { return s.Set(kKey, "Sampling", "4"); }, &error))
        << error;
    struct stat link {};
    ASSERT_EQ(lstat(path_.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(ReadFile(target), std::string("[") + kKey + "]\nPortNumber=9002\nSampling=4\n");
    struct stat written {};
    ASSERT_EQ(stat(target.c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(written.st_uid, 65534u);
        EXPECT_EQ(written.st_gid, 65534u);
    }
    // No temporary file left beside the link or the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/shared"), fs::directory_iterator{}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/etc/pellix"), fs::directory_iterator{}),
              1);
}

// A link that leads nowhere is refused: it is never replaced by a file of its own, nor is a file
// made where it points.
TEST_F(SettingsFileTest, SaveThroughADanglingLinkIsRefused) {
    fs::create_directories(dir_ + "/etc/pellix");
    fs::create_symlink("../../shared/missing.ini", path_);
    SettingsFile settings;
    std::string error;
    ASSERT_TRUE(settings.Set(kKey, "PortNumber", "9003"));
    EXPECT_FALSE(settings.Save(path_, &error));
    EXPECT_NE(error, "");
    struct stat link {};
    ASSERT_EQ(lstat(path_.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_FALSE(fs::exists(dir_ + "/shared"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/etc/pellix"), fs::directory_iterator{}),
              1);
}

// The replaced file's owner and group are kept, also when only one of the two differs from the
// process's own (root may give both).
TEST_F(SettingsFileTest, RewrittenFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    const struct {
        const char* what;
        uid_t owner;
        gid_t group;
    } cases[] = {
        {"group only", 0, 65534},
        {"owner only", 65534, 0},
        {"both", 65534, 65534},
    };
    for (const auto& c : cases) {
        SettingsFile settings;
        std::string error;
        ASSERT_TRUE(settings.Set(kKey, "PortNumber", c.what));
        ASSERT_TRUE(settings.Save(path_, &error)) << c.what << ": " << error;
        ASSERT_EQ(chown(path_.c_str(), c.owner, c.group), 0) << c.what;
        ASSERT_TRUE(settings.Set(kKey, "Sampling", "5"));
        ASSERT_TRUE(settings.Save(path_, &error)) << c.what << ": " << error;
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_uid, c.owner) << c.what;
        EXPECT_EQ(st.st_gid, c.group) << c.what;
    }
}

TEST_F(SettingsFileTest, ValuesRoundTripAndBadNamesAreRefused) {
    const std::string values[] = {
        " '\\DEVICE\\veth0' 'ipv4' 'ipv6' ", "\"quoted\"", "", "a=b", "  ", "x\"", "[x]", ";x",
    };
    SettingsFile settings;
    for (size_t i = 0; i < std::size(values); ++i) {
        ASSERT_TRUE(settings.Set(kKey, "V" + std::to_string(i), values[i])) << i;
    }
    SettingsFile parsed;
    parsed.Parse(settings.Text());
    for (size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(parsed.Get(kKey, "v" + std::to_string(i)), values[i]) << i;
    }
    EXPECT_EQ(parsed.UnreadableLines(), 0);

    struct Bad {
        const char* key;
        std::string name, value;
    } bad[] = {
        {kKey, "", "1"},        {kKey, " Port", "1"},
        {kKey, "Po=rt", "1"},   {kKey, "[Port", "1"},
        {kKey, "#Port", "1"},   {kKey, "Port", "1\n[Other]"},
        {kKey, "Port", "a\rb"}, {kKey, "Port", std::string("a\0b", 3)},
        {"", "Port", "1"},      {"a]b", "Port", "1"},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(settings.Set(b.key, b.name, b.value)) << b.name << "|" << b.value;
    }
    EXPECT_FALSE(settings.Get(kKey, "Port").has_value());
}

TEST_F(SettingsFileTest, UnreadableFilesAreRefusedAndNeverOverwritten) {
    fs::create_directories(fs::path(path_).parent_path());
    const std::string big(host::kMaxSettingsFileSize + 1, '#');
    WriteFile(path_, big);
    SettingsFile settings;
    std::string error;
    EXPECT_FALSE(settings.Load(path_, &error));
    EXPECT_NE(error.find("larger"), std::string::npos) << error;
    EXPECT_FALSE(SettingsFile::Update(
        path_, [](SettingsFile& s) { return s.Set(kKey, "PortNumber", "1"); }, &error));
    EXPECT_EQ(ReadFile(path_).size(), big.size());

    EXPECT_FALSE(settings.Load(dir_, &error));  // a directory

    // A FIFO with no writer is refused at once, not waited on in open().
    const std::string fifo = dir_ + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> loaded{false};
    std::thread reader([&] {
        SettingsFile fromFifo;
        std::string fifoError;
        EXPECT_FALSE(fromFifo.Load(fifo, &fifoError));
        EXPECT_NE(fifoError.find("not a regular file"), std::string::npos) << fifoError;
        loaded = true;
    });
    for (int i = 0; i < 50 && !loaded.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!loaded.load()) {
        // Unblock the open() so that the thread can end, then fail.
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        reader.join();
        if (writer >= 0) close(writer);
        FAIL() << "loading a FIFO blocked";
    }
    reader.join();
}

// The save fails part-way through writing (the file-size limit stands in for a full disk): the
// previous file is left whole and no temporary file stays behind.
TEST_F(SettingsFileTest, FailedWriteKeepsTheOldFile) {
    SettingsFile settings;
    settings.Set(kKey, "PortNumber", "8080");
    std::string error;
    ASSERT_TRUE(settings.Save(path_, &error)) << error;
    const std::string before = ReadFile(path_);

    settings.Set(kKey, "ApplicationName", std::string(64 * 1024, 'x'));
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    bool saved_ok = settings.Save(path_, &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(saved_ok);
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path_).parent_path()), {}), 1);
}

// A directory the process may not write to (root may write anywhere, so the save runs in a child
// that has given up root).
TEST_F(SettingsFileTest, ReadOnlyDirectoryIsReported) {
    SettingsFile settings;
    settings.Set(kKey, "PortNumber", "8080");
    std::string error;
    ASSERT_TRUE(settings.Save(path_, &error)) << error;
    const std::string before = ReadFile(path_);
    const std::string etc = fs::path(path_).parent_path();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir_ + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(chmod(etc.c_str(), 0555), 0);
    chmod(path_.c_str(), 0666);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        settings.Set(kKey, "PortNumber", "1");
        std::string childError;
        bool ok = settings.Save(path_, &childError);
        _exit(ok ? 0 : childError.find("Permission denied") != std::string::npos ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(path_), before);
}

// Writers of different values of one file, from several threads, lose none of them.
TEST_F(SettingsFileTest, ConcurrentUpdatesKeepEveryValue) {
    constexpr int kThreads = 6, kRounds = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::string error;
                bool ok = SettingsFile::Update(
                    path_,
                    [&](SettingsFile& s) {
                        return s.Set("Section" + std::to_string(t), "Round" + std::to_string(r),
                                     std::to_string(r));
                    },
                    &error);
                if (!ok) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    SettingsFile settings;
    std::string error;
    ASSERT_TRUE(settings.Load(path_, &error));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(settings.Values("Section" + std::to_string(t)).size(), size_t{kRounds}) << t;
    }
}

TEST(SettingsFilePath, EnvironmentElseDefault) {
    const char* saved = std::getenv("PELLIX_SETTINGS");
    std::string keep = saved != nullptr ? saved : "";
    setenv("PELLIX_SETTINGS", "/tmp/x/y.ini", 1);
    EXPECT_EQ(host::SettingsFilePath(), "/tmp/x/y.ini");
    setenv("PELLIX_SETTINGS", "", 1);
    EXPECT_EQ(host::SettingsFilePath(), "/etc/pellix/PellixServer.ini");
    unsetenv("PELLIX_SETTINGS");
    EXPECT_EQ(host::SettingsFilePath(), "/etc/pellix/PellixServer.ini");
    if (saved != nullptr) setenv("PELLIX_SETTINGS", keep.c_str(), 1);
}

}  // namespace
