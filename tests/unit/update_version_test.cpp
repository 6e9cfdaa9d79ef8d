// The new-version check: the version file reader as tables, and the FTP fetch against FTP server
// processes on 127.0.0.1 (a real one, and scripted ones that misbehave on purpose).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/lexical_cast.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Trace.h"
#include "update/FTPClient.h"
#include "update/VersionFile.h"

namespace {

namespace pt = boost::property_tree;

const char kVersions[] = R"({
  "PellixServer": { "version": "7,0,2", "link": "ftp://example.invalid/server.zip" },
  "PellixClient": {
    "Lite": { "version": "7.1", "link": "lite" },
    "Pro": { "version": "7.0.9", "link": "pro" }
  }
})";

std::vector<std::string> Parts(const std::string& text) {
    pt::ptree node;
    node.data() = text;
    return VersionInfo::splitVersion(node);
}

TEST(VersionFile, ReadsProductAndEditionWithoutRegardToCase) {
    pt::ptree tree = ParseVersionsFile(kVersions);
    struct Case {
        const char* product;
        const char* edition;
        bool found;
        std::vector<std::string> parts;
        const char* link;
    } cases[] = {
        {"PellixServer", "", true, {"7", "0", "2"}, "ftp://example.invalid/server.zip"},
        {"PELLIXSERVER", "", true, {"7", "0", "2"}, "ftp://example.invalid/server.zip"},
        {"pellixclient", "pro", true, {"7", "0", "9"}, "pro"},
        {"PellixClient", "Lite", true, {"7", "1"}, "lite"},
        {"PellixClient", "Home", false, {}, ""},
        {"Other", "", false, {}, ""},
    };
    for (const Case& c : cases) {
        VersionInfo info(tree, c.product, c.edition);
        EXPECT_EQ(info.found, c.found) << c.product << "/" << c.edition;
        EXPECT_EQ(info.versionParts, c.parts) << c.product << "/" << c.edition;
        EXPECT_EQ(info.link, c.link) << c.product << "/" << c.edition;
    }
}

TEST(VersionFile, LaterProductEntriesOverwriteEarlierOnes) {
    pt::ptree tree = ParseVersionsFile(
        R"({"Server": {"version": "1.0"}, "SERVER": {"version": "2.0", "link": "x"}})");
    VersionInfo info(tree, "server", "");
    EXPECT_EQ(info.versionParts, Parts("2.0"));
    EXPECT_EQ(info.link, "x");
}

TEST(VersionFile, ComparesVersionsAsNumbersPartByPart) {
    struct Case {
        const char* mine;
        const char* other;
        bool newer;
    } cases[] = {
        {"7.1", "7.0.9", true},  {"7.0", "7.0.1", false},   {"7.0.1", "7.0", true},
        {"7.0", "7.0", false},   {"7,0,2", "7.0.2", false}, {"7.0.10", "7.0.9", true},
        {"7.0.0", "7.0", false}, {"10", "9.99", true},
    };
    for (const Case& c : cases) {
        pt::ptree tree;
        tree.put_child("P.version", pt::ptree(c.mine));
        VersionInfo info(tree, "P", "");
        EXPECT_EQ(info.isNewerThan(Parts(c.other)), c.newer) << c.mine << " vs " << c.other;
    }
    EXPECT_EQ(Parts("7,0,2"), Parts("7.0.2"));
    EXPECT_EQ(Parts("7..1"), (std::vector<std::string>{"7", "", "1"}));
    pt::ptree tree;
    tree.put_child("P.version", pt::ptree("7.x"));
    EXPECT_THROW(VersionInfo(tree, "P", "").isNewerThan(Parts("7.0")), boost::bad_lexical_cast);
}

TEST(VersionFile, MalformedFilesAreErrors) {
    const std::string cases[] = {"", "{", "not json", std::string(40, '[') + std::string(40, ']'),
                                 std::string(kMaxDataSize + 1, ' ')};
    for (const std::string& text : cases) {
        EXPECT_THROW(ParseVersionsFile(text), FTPException) << text.substr(0, 20);
    }
}

// Braces and brackets inside a string are text, also after an escaped quote or backslash: only
// those outside strings count towards the nesting bound.
TEST(VersionFile, BracesInsideStringsAreNoNesting) {
    const std::string braces(40, '{');
    const std::string brackets(40, '[');
    const struct {
        const char* what;
        std::string link;  // as written in the file, between its quotes
        std::string read;
    } cases[] = {
        {"after an escaped quote", "a\\\"" + braces, "a\"" + braces},
        {"after an escaped backslash", "b\\\\" + brackets, "b\\" + brackets},
        {"between escaped quotes", "\\\"" + braces + "\\\"" + brackets,
         "\"" + braces + "\"" + brackets},
    };
    for (const auto& c : cases) {
        const std::string text =
            R"({"PellixServer": {"version": "7,0,2", "link": ")" + c.link + R"("}})";
        pt::ptree tree;
        ASSERT_NO_THROW(tree = ParseVersionsFile(text)) << c.what;
        EXPECT_EQ(VersionInfo(tree, "PellixServer", "").link, c.read) << c.what;
    }
}

TEST(VersionFile, ChecksHostAndPort) {
    struct Case {
        const char* host;
        const char* port;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"versions.example-1.net", "21", nullptr},
        {"h", "+21", nullptr},
        {"h", "-1", nullptr},
        {"h", "21a", "Port must be a number!"},
        {"h", " 21", "Port must be a number!"},
        {"h", "", "Port must be a number!"},
        {"h", "99999999999", "Port must be a number!"},
        {"under_score", "21", "Hostname is invalid!"},
        {"", "21", "Hostname is invalid!"},
        {"a;b", "21", "Hostname is invalid!"},
    };
    for (const Case& c : cases) {
        try {
            checkHostAndPort(c.host, c.port);
            EXPECT_EQ(c.error, nullptr) << c.host << ":" << c.port;
        } catch (const FTPException& error) {
            ASSERT_NE(c.error, nullptr) << c.host << ":" << c.port;
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(VersionFile, AccountComesFromTheSettings) {
    host::SettingsFile settings;
    VersionServerAccount builtIn = ReadVersionServerAccount(settings);
    EXPECT_EQ(builtIn.user, "orvelnet-version");
    EXPECT_EQ(builtIn.password, "");
    settings.Parse(
        "[SOFTWARE\\Orvel\\PellixServer\\7.0]\nversionserveruser=mirror\n"
        "VersionServerPassword=s3cret\n");
    VersionServerAccount configured = ReadVersionServerAccount(settings);
    EXPECT_EQ(configured.user, "mirror");
    EXPECT_EQ(configured.password, "s3cret");
}

TEST(VersionFile, ParsesPassiveReplies) {
    PassiveAddress address =
        FTPClient::parsePassiveReply("227 Entering Passive Mode (10,0,0,5,4,1)");
    EXPECT_EQ(address.host, "10.0.0.5");
    EXPECT_EQ(address.port, "1025");
    // Each field is read with its sign, as atol reads it: -1 x 256 + 300 is port 44.
    EXPECT_EQ(FTPClient::parsePassiveReply("227 (1,2,3,4,-1,300)").port, "44");
    EXPECT_EQ(FTPClient::parsePassiveReply("227 (1,2,3,4, +4,-1)").port, "1023");
    EXPECT_THROW(FTPClient::parsePassiveReply("227 (1,2,3,4,0,-5)"), FTPException);
    EXPECT_THROW(FTPClient::parsePassiveReply("227 (1,2,3,4,0,0)"), FTPException);
    EXPECT_THROW(FTPClient::parsePassiveReply("227 (1,2,3,4,300,0)"), FTPException);
    EXPECT_THROW(FTPClient::parsePassiveReply("227 (1,2)"), std::out_of_range);
    // Numbers far beyond a byte never wrap into a valid port (2^56 + 1 times 256 would be 256).
    for (const char* reply :
         {"227 (1,2,3,4,72057594037927937,0)", "227 (1,2,3,4,9223372036854775807,255)",
          "227 (1,2,3,4,-9223372036854775808,1)", "227 (1,2,3,4,0,99999999)"}) {
        EXPECT_THROW(FTPClient::parsePassiveReply(reply), FTPException) << reply;
    }
}

// Runs the named test of this program again inside `unshare` (network and mount namespaces of its
// own) with PELLIX_OWN_RESOLVER set; true in the caller when that run passed. Needs root.
void RunWithOwnResolver(const char* test) {
    const std::string command = "timeout 60 unshare -mn env PELLIX_OWN_RESOLVER=1 /proc/" +
                                std::to_string(getpid()) + "/exe --gtest_filter=" + test;
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Inside the namespaces: names are resolved through a name server on 127.0.0.1 only (its
// directory of files in *dir), and lo is up. Returns the server's socket (UDP port 53).
int OwnNameServer(std::string* dir) {
    EXPECT_EQ(std::system("mount --make-rprivate / && ip link set lo up"), 0);
    *dir = std::filesystem::temp_directory_path() / ("pellix-resolver-" + std::to_string(getpid()));
    std::filesystem::create_directories(*dir);
    std::ofstream(*dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:10 attempts:3\n";
    std::ofstream(*dir + "/nsswitch.conf") << "hosts: dns\n";
    EXPECT_EQ(
        std::system(("mount --bind " + *dir + "/resolv.conf /etc/resolv.conf && mount --bind " +
                     *dir + "/nsswitch.conf /etc/nsswitch.conf")
                        .c_str()),
        0);
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return server;
}

// The connect limit bounds the name resolution too: a resolver that never answers (a silent name
// server) fails the connect within the limit, not when the system's resolver gives up.
TEST(VersionFile, ConnectLimitBoundsAResolverThatNeverAnswers) {
    if (std::getenv("PELLIX_OWN_RESOLVER") == nullptr) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        RunWithOwnResolver("VersionFile.ConnectLimitBoundsAResolverThatNeverAnswers");
        return;
    }
    std::string dir;
    int silent = OwnNameServer(&dir);
    TCPLineConnection connection(FTPTimeouts{std::chrono::milliseconds(1000),
                                             std::chrono::milliseconds(1000),
                                             std::chrono::milliseconds(1000)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(connection.connect("versions.pellix.example", "21"), FTPException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    close(silent);
    std::filesystem::remove_all(dir);
}

// One limit for the resolution and the connection together: a name answered late (after 1.6 s of
// a 2 s limit) leaves the connection what remains of the limit, not a limit of its own. The name
// leads to a listener whose queue is full, which never answers a connection.
TEST(VersionFile, ConnectLimitCountsASlowResolution) {
    if (std::getenv("PELLIX_OWN_RESOLVER") == nullptr) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        RunWithOwnResolver("VersionFile.ConnectLimitCountsASlowResolution");
        return;
    }
    std::string dir;
    int server = OwnNameServer(&dir);
    // A listener with a queue of no connection, filled by one that is never accepted.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Each question answered 1.6 s after it came: an A record of 127.0.0.1, no AAAA record.
    std::atomic<bool> stop{false};
    std::thread answers([&] {
        pollfd ready{server, POLLIN, 0};
        while (!stop.load()) {
            if (poll(&ready, 1, 50) != 1) continue;
            uint8_t query[512];
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            ssize_t n = recvfrom(server, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromSize);
            size_t at = 12;
            while (n > 12 && at < static_cast<size_t>(n) && query[at] != 0) at += query[at] + 1u;
            if (n <= 12 || at + 5 > static_cast<size_t>(n)) continue;
            const bool a = query[at + 1] == 0 && query[at + 2] == 1;
            std::vector<uint8_t> reply(query, query + at + 5);
            reply[2] = 0x81, reply[3] = 0x80;  // a response, recursion available, no error
            reply[6] = 0, reply[7] = a ? 1 : 0;
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            if (a) {
                const uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
                reply.insert(reply.end(), record, record + sizeof record);
            }
            std::thread([server, reply, from] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1600));
                sendto(server, reply.data(), reply.size(), 0,
                       reinterpret_cast<const sockaddr*>(&from), sizeof from);
            }).detach();
        }
    });
    TCPLineConnection connection(FTPTimeouts{std::chrono::milliseconds(2000),
                                             std::chrono::milliseconds(2000),
                                             std::chrono::milliseconds(2000)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        connection.connect("versions.pellix.example", std::to_string(ntohs(address.sin_port))),
        FTPException);
    const auto took = std::chrono::steady_clock::now() - start;
    // A limit that began again after the resolution would end at 3.6 s.
    EXPECT_GE(took, std::chrono::milliseconds(1600));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    stop.store(true);
    answers.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));  // the last answers left
    close(queued);
    close(listener);
    close(server);
    std::filesystem::remove_all(dir);
}

// ---- Against FTP server processes ----------------------------------------------------------

// An FTP server process of the tests, on 127.0.0.1, killed when the object goes.
class ServerProcess {
  public:
    ServerProcess(const std::string& mode, const std::string& file) {
        const std::string script = PELLIX_FTP_SERVER_SCRIPT;
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {"/usr/bin/python3", script.c_str(), mode.c_str(), file.c_str(),
                              nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // The port line may come in several writes: read up to its line end. The pipe stays open
        // while the server lives, so that none of its writes can fail.
        output_ = out[0];
        pollfd ready{output_, POLLIN, 0};
        std::string line;
        while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&ready, 1, 15000) == 1) {
            char chunk[32];
            ssize_t n = read(output_, chunk, sizeof chunk);
            if (n <= 0) break;
            line.append(chunk, static_cast<size_t>(n));
        }
        if (line.find('\n') != std::string::npos)
            port_ = line.substr(0, line.find_first_of("\r\n"));
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(output_);
    }
    const std::string& port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string port_;
};

class VersionFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        alarm(120);  // a hung fetch fails the test run instead of blocking it
        file_ = std::filesystem::temp_directory_path() /
                ("pellix-versions-" + std::to_string(getpid()) + ".json");
        std::ofstream(file_) << kVersions;
    }
    void TearDown() override {
        alarm(0);
        std::filesystem::remove(file_);
    }
    std::string Fetch(const std::string& mode) {
        ServerProcess server(mode, file_.string());
        EXPECT_FALSE(server.port().empty()) << "the " << mode << " server did not start";
        VersionServerAccount account{"user", "secret"};
        return downloadVersionsFile("127.0.0.1", server.port(), account, kShort);
    }

    static constexpr FTPTimeouts kShort{std::chrono::milliseconds(2000),
                                        std::chrono::milliseconds(2000),
                                        std::chrono::milliseconds(2000)};
    std::filesystem::path file_;
};

TEST_F(VersionFetch, FetchesTheFileWhole) {
    for (const char* mode : {"real", "ok", "multiline", "otherhost", "segments"}) {
        std::string text = Fetch(mode);
        // The real server sends in ASCII mode, with "\r\n" line ends.
        std::erase(text, '\r');
        EXPECT_EQ(text, kVersions) << mode;
    }
}

TEST_F(VersionFetch, ThePasswordIsNeverTraced) {
    const uint32_t saved = nTraceLevel.exchange(TRACE_FLOW);
    testing::internal::CaptureStderr();
    std::string text = Fetch("ok");
    std::string traced = testing::internal::GetCapturedStderr();
    nTraceLevel.store(saved);
    EXPECT_EQ(text, kVersions);
    EXPECT_NE(traced.find("'PASS ****'"), std::string::npos);
    EXPECT_EQ(traced.find("secret"), std::string::npos);
}

TEST_F(VersionFetch, AnUnavailableFileIsEmpty) {
    EXPECT_EQ(Fetch("550"), "");
}

TEST_F(VersionFetch, FailuresAreFTPExceptions) {
    struct Case {
        const char* mode;
        const char* message;
    } cases[] = {
        {"stall", "Error reading line"},
        {"endless", "Error reading line"},  // a multi-line reply without its last line
        {"dropdata", "Error on data connection"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        try {
            Fetch(c.mode);
            ADD_FAILURE() << c.mode << " did not fail";
        } catch (const FTPException& error) {
            EXPECT_STREQ(error.what(), c.message) << c.mode;
        }
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(std::string("FTPException: ") + c.message), std::string::npos);
    }
}

TEST_F(VersionFetch, ARefusedConnectionIsReported) {
    // Nothing listens on port 1 of the loopback address.
    testing::internal::CaptureStdout();
    try {
        downloadVersionsFile("127.0.0.1", "1", {}, kShort);
        ADD_FAILURE() << "no exception";
    } catch (const FTPException& error) {
        EXPECT_STREQ(error.what(), "Error connecting to host");
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
