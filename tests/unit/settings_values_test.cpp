#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/Settings.h"
#include "engine/GlobalContext.h"
#include "engine/NetworkAdapter.h"
#include "host/SettingsFile.h"
#include "platform/Trace.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Section(const std::string& lines) {
    return "[SOFTWARE\\Orvel\\PellixServer\\7.0]\n" + lines;
}

// Each test runs with its own settings file (PELLIX_SETTINGS), the default values and the
// start-up configuration.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellix-app-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/pellix/PellixServer.ini";
        setenv("PELLIX_SETTINGS", path_.c_str(), 1);
        Reset();
    }
    void TearDown() override {
        Reset();
        CloseTraceFile();
        unsetenv("PELLIX_SETTINGS");
        fs::remove_all(dir_);
    }
    static void Reset() {
        SetDefaultSettings();
        sGlobalContext.Reset();
    }
    void WriteSettings(const std::string& text) {
        fs::create_directories(fs::path(path_).parent_path());
        std::ofstream(path_, std::ios::binary) << text;
    }
    // Reads the settings; returns what was traced.
    static std::string Read(int* result = nullptr) {
        ::testing::internal::CaptureStderr();
        int r = ReadRegistrySettings();
        if (result != nullptr) *result = r;
        return ::testing::internal::GetCapturedStderr();
    }
    static const sConfiguration& Config() {
        static ContextSnapshot keep;
        keep = sGlobalContext.Load();
        return keep->sConfiguration;
    }
    std::string dir_;
    std::string path_;
};

TEST_F(SettingsTest, NoFileGivesDefaultsAndMakesTheSection) {
    int result = 0;
    std::string traced = Read(&result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(nPortNumber.load(), 8080);
    EXPECT_EQ(nExchangeTimeout.load(), 40000u);
    EXPECT_EQ(nTraceLevel.load(), 1u);
    EXPECT_TRUE(bCheckNewVersion.load());
    EXPECT_EQ(Config().nRefreshIHM, 1);
    EXPECT_EQ(Config().nEchantillon, 2);
    EXPECT_EQ(Config().nDriverA, -1);
    EXPECT_STREQ(szTraceFileName, "");
    EXPECT_FALSE(IsTraceFileOpen());
    EXPECT_NE(traced.find("Trace Level set to x1 Port 8080"), std::string::npos) << traced;
    EXPECT_EQ(ReadFile(path_), Section(""));
}

// A file saved with a UTF-8 byte-order mark is read, no second section is added, and every line
// that cannot be read is traced with its number.
TEST_F(SettingsTest, ByteOrderMarkIsAcceptedAndUnreadableLinesAreTraced) {
    WriteSettings("\xEF\xBB\xBF" + Section("PortNumber=9003\nnot a setting\n=9\n"));
    const std::string traced = Read();
    EXPECT_EQ(nPortNumber.load(), 9003);
    EXPECT_NE(traced.find("line 3 of " + path_ + " cannot be read: 'not a setting'"),
              std::string::npos)
        << traced;
    EXPECT_NE(traced.find("line 4 of " + path_ + " cannot be read: '=9'"), std::string::npos)
        << traced;
    WriteRegistrySettings();
    const std::string written = ReadFile(path_);
    EXPECT_EQ(written.find("[SOFTWARE"), written.rfind("[SOFTWARE")) << written;
}

// One value per case: what the file says, what is read (or kept) and whether a line says so.
TEST_F(SettingsTest, ValuesAreCheckedAndKeepTheirDefaultWhenBad) {
    struct Case {
        const char* line;
        int32_t port;
        uint32_t timeout, trace;
        int refresh, sampling;
        bool check;
        bool complaint;
    } cases[] = {
        {"portnumber=9000", 9000, 40000, 1, 1, 2, true, false},
        {"PORTNUMBER = 65535", 65535, 40000, 1, 1, 2, true, false},
        {"PortNumber=0", 8080, 40000, 1, 1, 2, true, true},
        {"PortNumber=65536", 8080, 40000, 1, 1, 2, true, true},
        {"PortNumber=80a", 8080, 40000, 1, 1, 2, true, true},
        {"PortNumber=-1", 8080, 40000, 1, 1, 2, true, true},
        {"PortNumber=", 8080, 40000, 1, 1, 2, true, false},
        {"ExchangeTimeout=999", 8080, 40000, 1, 1, 2, true, true},
        {"ExchangeTimeout=1000", 8080, 1000, 1, 1, 2, true, false},
        {"ExchangeTimeout=3600000", 8080, 3600000, 1, 1, 2, true, false},
        {"ExchangeTimeout=3600001", 8080, 40000, 1, 1, 2, true, true},
        {"IHMRefresh=3600", 8080, 40000, 1, 3600, 2, true, false},
        {"IHMRefresh=0", 8080, 40000, 1, 1, 2, true, true},
        {"Sampling=0", 8080, 40000, 1, 1, 0, true, false},
        {"Sampling=61", 8080, 40000, 1, 1, 2, true, true},
        {"TraceLevel=4294967295", 8080, 40000, 0xFFFFFFFF, 1, 2, true, false},
        {"TraceLevel=0x1000009", 8080, 40000, 0x1000009, 1, 2, true, false},
        {"TraceLevel=4294967296", 8080, 40000, 1, 1, 2, true, true},
        {"CheckNewVersion=5", 8080, 40000, 1, 1, 2, true, false},
        {"CheckNewVersion=0", 8080, 40000, 1, 1, 2, false, false},
        {"CheckNewVersion=yes", 8080, 40000, 1, 1, 2, true, true},
    };
    for (const Case& c : cases) {
        Reset();
        WriteSettings(Section(std::string(c.line) + "\n"));
        std::string traced = Read();
        nTraceLevel = 1;  // so that the next case's lines are seen
        SCOPED_TRACE(c.line);
        EXPECT_EQ(nPortNumber.load(), c.port);
        EXPECT_EQ(nExchangeTimeout.load(), c.timeout);
        EXPECT_EQ(Config().nRefreshIHM, c.refresh);
        EXPECT_EQ(Config().nEchantillon, c.sampling);
        EXPECT_EQ(bCheckNewVersion.load(), c.check);
        EXPECT_EQ(traced.find("is not a number") != std::string::npos, c.complaint) << traced;
        if (std::string(c.line).rfind("TraceLevel", 0) == 0) {
            char expected[64];
            std::snprintf(expected, sizeof expected, "Trace Level set to x%x", c.trace);
            if (c.trace & TRACE_GENERAL) {
                EXPECT_NE(traced.find(expected), std::string::npos);
            }
        }
    }
}

// A value holding a NUL byte is refused as such, not read up to the NUL nor taken for a bad number.
// "RelayRealTime" decides the relay threads' scheduling the engine is given: on by default and
// for any number but 0, off for 0; a value that is not a number keeps it on and says so.
TEST_F(SettingsTest, RelayRealTimeTurnsTheRelayThreadsPriorityOnOrOff) {
    struct Case {
        const char* lines;
        bool on;
        bool complaint;
    } cases[] = {
        {"", true, false},
        {"RelayRealTime=0\n", false, false},
        {"relayrealtime=1\n", true, false},
        {"RelayRealTime=7\n", true, false},
        {"RelayRealTime=off\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Reset();
        nAdapterThreadPriority = -1;  // what the read must set
        nBacklogThreadPriority = -1;
        WriteSettings(Section(c.lines));
        const std::string traced = Read();
        nTraceLevel = 1;
        EXPECT_EQ(nAdapterThreadPriority.load(), c.on ? kRelayThreadPriority : 0);
        EXPECT_EQ(nBacklogThreadPriority.load(), c.on ? kDefaultBacklogThreadPriority : 0);
        EXPECT_EQ(traced.find("RelayRealTime") != std::string::npos, c.complaint) << traced;
    }
}

TEST_F(SettingsTest, ValuesHoldingANulByteAreIgnoredAndSaySo) {
    WriteSettings(
        Section(std::string("PortNumber=18\0"
                            "081\nApplicationName=ab\0cd\n",
                            40)));
    const std::string traced = Read();
    EXPECT_EQ(nPortNumber.load(), 8080);
    EXPECT_NE(traced.find("PortNumber value holds a NUL byte; it is ignored"), std::string::npos)
        << traced;
    EXPECT_NE(traced.find("ApplicationName value holds a NUL byte; it is ignored"),
              std::string::npos)
        << traced;
    EXPECT_EQ(traced.find("is not a number"), std::string::npos) << traced;
}

TEST_F(SettingsTest, TextsAreBoundedByTheirFields) {
    const std::string fits(127, 'a'), tooLong(128, 'b');
    WriteSettings(Section("InterfaceA=" + fits + "\nInterfaceB=" + tooLong +
                          "\nApplicationName=" + std::string(260, 'c') + "\n"));
    std::string traced = Read();
    EXPECT_EQ(std::string(FieldText(Config().DriverNameA)), fits);
    EXPECT_EQ(std::string(FieldText(Config().DriverNameB)), "");
    EXPECT_STREQ(szApplicationName, "");
    EXPECT_NE(traced.find("InterfaceB value is longer than 127 characters"), std::string::npos);
    EXPECT_NE(traced.find("ApplicationName value is longer than 259 characters"),
              std::string::npos);
}

TEST_F(SettingsTest, TraceFileIsOpenedSafely) {
    const std::string trace = dir_ + "/server.trace";
    WriteSettings(Section("TraceFileName=" + trace + "\n"));
    Read();
    ASSERT_TRUE(IsTraceFileOpen());
    struct stat st {};
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFile(trace).rfind("--- Starting session ", 0), 0u) << ReadFile(trace);
    EXPECT_NE(ReadFile(trace).find("---\r\n"), std::string::npos);
    CloseTraceFile();

    // A symbolic link at the name is not followed: its target stays untouched.
    const std::string target = dir_ + "/target", link = dir_ + "/link.trace";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Reset();
    WriteSettings(Section("TraceFileName=" + link + "\n"));
    std::string traced = Read();
    EXPECT_FALSE(IsTraceFileOpen());
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_NE(traced.find("cannot be opened"), std::string::npos) << traced;
}

// What shutdown writes, from the values in force: in the fixed order, an interface only when its
// side has an adapter, CheckNewVersion as 0 or 1; the values it does not write stay in the file.
TEST_F(SettingsTest, WriteBack) {
    struct Case {
        const char* before;
        int driverA, driverB;
        const char* written;
    } cases[] = {
        {"", -1, -1,
         "ApplicationName=\nPortNumber=8080\nIHMRefresh=1\nSampling=2\nCheckNewVersion=1\n"},
        {"InterfaceA=eth1\nInterfaceB=eth2\n", -1, 0,
         "InterfaceA=eth1\nInterfaceB=side b\nApplicationName=\nPortNumber=8080\nIHMRefresh=1\n"
         "Sampling=2\nCheckNewVersion=1\n"},
        {"CheckNewVersion=5\nTraceLevel=1\nPortNumber=9000\nExchangeTimeout=5000\n", 0, 1,
         "CheckNewVersion=1\nTraceLevel=1\nPortNumber=9000\nExchangeTimeout=5000\n"
         "ApplicationName=\nInterfaceA=side a\nInterfaceB=side b\nIHMRefresh=1\nSampling=2\n"},
    };
    for (const Case& c : cases) {
        Reset();
        fs::remove(path_);
        if (*c.before != '\0') WriteSettings(Section(c.before));
        Read();
        sGlobalContext.Update([&](sContext& context) {
            context.sConfiguration.nDriverA = c.driverA;
            context.sConfiguration.nDriverB = c.driverB;
            SetFieldText(context.sConfiguration.DriverNameA, "side a");
            SetFieldText(context.sConfiguration.DriverNameB, "side b");
            return true;
        });
        EXPECT_EQ(WriteRegistrySettings(), 1);
        EXPECT_EQ(ReadFile(path_), Section(c.written)) << c.before;
    }
}

// A directory the server may not write to at shutdown: reported on stderr, the old file whole.
// Root writes anywhere, so the shutdown runs in a child that has given up root.
TEST_F(SettingsTest, UnwritableDirectoryAtShutdownIsReported) {
    WriteSettings(Section("PortNumber=9000\n"));
    const std::string before = ReadFile(path_);
    const std::string directory = fs::path(path_).parent_path();
    chmod(dir_.c_str(), 0755);
    chmod(directory.c_str(), 0555);
    const std::string errors = dir_ + "/stderr";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, STDERR_FILENO);
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        ReadRegistrySettings();
        nPortNumber = 1234;
        int written = WriteRegistrySettings();
        int nic = fSetRegistryNICBinding(" 'x' ");
        _exit(written == 0 && nic == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(path_), before);
    const std::string said = ReadFile(errors);
    EXPECT_NE(said.find("Pellix Server: the settings were not saved:"), std::string::npos) << said;
    EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
    EXPECT_NE(said.find("fSetRegistryNICBinding failed code 13"), std::string::npos) << said;
}

TEST_F(SettingsTest, NetworkBindingRecord) {
    std::string text = "stale";
    EXPECT_EQ(fGetRegistryNICBinding(&text), 0);  // no file
    EXPECT_EQ(text, "");

    // A long list, with the blank it starts with, survives the file (no 511-character limit).
    std::string bindings;
    for (int i = 0; i < 40; ++i) {
        bindings += " '\\DEVICE\\veth" + std::to_string(i) + "' 'ipv4' 'ipv6' ";
    }
    ASSERT_GT(bindings.size(), 511u);
    EXPECT_EQ(fSetRegistryNICBinding(bindings), 1);
    EXPECT_EQ(fGetRegistryNICBinding(&text), 1);
    EXPECT_EQ(text, bindings);

    EXPECT_EQ(fSetRegistryNICBinding(""), 1);
    EXPECT_EQ(fGetRegistryNICBinding(&text), 1);
    EXPECT_EQ(text, "");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fSetRegistryNICBinding("a\nb"), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("fSetRegistryNICBinding failed"),
              std::string::npos);
    // The shutdown write keeps the record and the other sections.
    host::SettingsFile file;
    std::string error;
    ASSERT_TRUE(host::SettingsFile::Update(
        path_, [](host::SettingsFile& s) { return s.Set("Other", "Kept", "1"); }, &error));
    fSetRegistryNICBinding(" 'a' 'b' ");
    EXPECT_EQ(WriteRegistrySettings(), 1);
    ASSERT_TRUE(file.Load(path_, &error));
    EXPECT_EQ(file.Get(host::kServerSettingsKey, "nicbinding"), " 'a' 'b' ");
    EXPECT_EQ(file.Get("Other", "Kept"), "1");
}

}  // namespace
