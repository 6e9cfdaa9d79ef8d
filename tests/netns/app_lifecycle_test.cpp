// The server program as a real process in the topology's ns B: headless start, its trace lines,
// its "Script" directory and daily trace file, the network bindings a crashed run left recorded
// given back at start, the end on a signal with exit status 0, the settings written back, and no
// trace of the bridge left on the interfaces. Started by an unprivileged user it runs on in
// restricted mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/SettingsFile.h"
#include "platform/NICBindingHelper.h"
#include "tests/netns/support/Topology.h"
#include "tests/unit/support/CostlyShapes.h"

namespace pellix::netns {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Output of a command run in the test (not in the server).
std::string CommandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

// One SOAP request to the server's service on 127.0.0.1:port in namespace ns; the whole HTTP
// answer ("" when there is none within 10 s).
std::string Soap(const std::string& ns, int port, const std::string& body) {
    const std::string envelope =
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body>" +
        body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    const std::string request =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    std::string answer;
    RunIn(ns, [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
        }
        close(fd);
    });
    return answer;
}

// An sDefineInterface record for the side and interface name (DriverName: UTF-16LE, 128 bytes,
// one item per byte).
std::string SideRecord(const char* element, const char* side, const std::string& ifname) {
    std::string record =
        std::string("<") + element + "><Interface>" + side + "</Interface><DriverName>";
    for (size_t i = 0; i < 128; ++i) {
        const size_t character = i / 2;
        const int byte = i % 2 == 0 && character < ifname.size() ? ifname[character] : 0;
        record += "<item>" + std::to_string(byte) + "</item>";
    }
    return record + "</DriverName><bWifi>false</bWifi></" + element + ">";
}

// As a client does after connecting: the adapter list, then side A defined on the first bridged
// interface with side B opposite. The answer to the definition.
std::string DefineSideA(const std::string& ns, int port) {
    Soap(ns, port, "<ns-GetDriverInfo/>");
    return Soap(ns, port,
                "<ns-DefineInterface>" +
                    SideRecord("pDefineInterface", "INTERFACE-A", Topology::kBridgeA) +
                    SideRecord("pOppositeInterface", "INTERFACE-B", Topology::kBridgeB) +
                    "</ns-DefineInterface>");
}

// One run of the server program: started in a namespace, its stderr and stdout collected.
class ServerProcess {
  public:
    // Starts the program in `ns` with `directory` as working directory and `settings` as its
    // settings file, as `uid` (0: as the test's user), with `extraEnv` in its environment (by
    // default the debugger output on stderr, which the tests read trace lines from).
    bool Start(const std::string& ns, const std::string& directory, const std::string& settings,
               uid_t uid,
               const std::vector<std::string>& extraEnv = {"PELLIX_DEBUG_OUTPUT=stderr"}) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return false;
        // Everything the child needs is made before fork: the child only makes system calls.
        std::vector<std::string> env = {"PELLIX_SETTINGS=" + settings,
                                        "PELLIX_RUN_DIR=" + directory, "PATH=/usr/bin:/bin"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {PELLIX_SERVER_PATH, nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            if (setns(nsFd, CLONE_NEWNET) != 0 || chdir(directory.c_str()) != 0) _exit(126);
            dup2(pipeFds[1], STDOUT_FILENO);
            dup2(pipeFds[1], STDERR_FILENO);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(125);
            execve(argv[0], const_cast<char**>(argv), envp.data());
            _exit(127);
        }
        close(nsFd);
        close(pipeFds[1]);
        output_ = pipeFds[0];
        return pid_ > 0;
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }

    // Reads output until it holds `text` or the time is up.
    bool WaitFor(const std::string& text, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text_.find(text) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count());
            if (left <= 0 || !ReadSome(left)) return false;
        }
        return true;
    }
    // Sends the signal (none: 0) and waits for the end: the exit status, or -1 when the process
    // was still there after timeoutMs (it is then killed) or ended by a signal.
    int StopWith(int signal, int timeoutMs) {
        if (signal != 0) kill(pid_, signal);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) return -1;
            ReadSome(20);
        }
        pid_ = -1;
        while (ReadSome(100)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Text() const { return text_; }

  private:
    bool ReadSome(int timeoutMs) {
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[65536];
        ssize_t n = read(output_, buffer, sizeof buffer);
        if (n <= 0) return false;
        text_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string text_;
};

class AppLifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PELLIX_REQUIRE_ROOT();
        std::string error;
        topology_ = Topology::Create(&error);
        ASSERT_NE(topology_, nullptr) << error;
        char pattern[] = "/tmp/pellix-app-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        settings_ = dir_ + "/etc/pellix/PellixServer.ini";
        fs::create_directories(dir_ + "/etc/pellix");
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void WriteSettings(const std::string& lines) {
        std::ofstream(settings_) << "[SOFTWARE\\Orvel\\PellixServer\\7.0]\n" << lines;
    }
    std::string Link(const std::string& ifname) {
        return CommandOutput("ip -n " + topology_->B() + " -d link show dev " + ifname);
    }
    std::string Filters(const std::string& ifname) {
        return CommandOutput("ip netns exec " + topology_->B() + " tc filter show dev " + ifname +
                             " ingress 2>/dev/null") +
               CommandOutput("ip netns exec " + topology_->B() + " tc filter show dev " + ifname +
                             " egress 2>/dev/null");
    }
    std::string Addresses(const std::string& ifname) {
        return CommandOutput("ip -n " + topology_->B() + " -4 addr show dev " + ifname);
    }
    // Takes ifname's IPv4 address away as a server that then died would have, and returns the
    // "NICbinding" entry it recorded.
    std::string UnbindAsACrashedServer(const std::string& ifname, const std::string& address) {
        RunCommand("ip -n " + topology_->B() + " addr add " + address + " dev " + ifname);
        std::string list;
        RunIn(topology_->B(), [&] {
            CNICBindingHelper helper;
            ASSERT_EQ(helper.OpenNetCfg(kNetCfgClientName, true), S_OK);
            ASSERT_TRUE(helper.UnbindTransports(ifname, &list));
        });
        return FormatNicBindingEntry(ifname, list);
    }

    std::unique_ptr<Topology> topology_;
    std::string dir_;
    std::string settings_;
};

TEST_F(AppLifecycleTest, HeadlessStartAndSignalledShutdown) {
    const std::string entry = UnbindAsACrashedServer(Topology::kBridgeA, "10.99.0.1/24");
    ASSERT_EQ(Addresses(Topology::kBridgeA).find("10.99.0.1"), std::string::npos);
    // Both remembered adapters are present; the trace shows general and information lines.
    WriteSettings(
        "TraceLevel=9\nInterfaceA=px-a\nInterfaceB=px-b\nPortNumber=18080\n"
        "Sampling=5\nExchangeTimeout=60000\nNICbinding=" +
        entry + "\n");

    ServerProcess server;
    ASSERT_TRUE(server.Start(topology_->B(), dir_, settings_, 0));
    ASSERT_TRUE(server.WaitFor("the server runs without a window", 15000)) << server.Text();

    // Running: the crashed run's address is back, the operator told so, and its record emptied;
    // no side is bound, so the interfaces are as the host left them. The service says where it
    // listens.
    EXPECT_NE(Addresses(Topology::kBridgeA).find("10.99.0.1/24"), std::string::npos);
    EXPECT_NE(server.Text().find("An earlier run ended without giving back interface px-a: its "
                                 "transports [ipv4 inet=10.99.0.1/24"),
              std::string::npos)
        << server.Text();
    EXPECT_NE(server.Text().find("The service listens on TCP port 18080 of every address"),
              std::string::npos)
        << server.Text();
    host::SettingsFile file;
    std::string error;
    ASSERT_TRUE(file.Load(settings_, &error)) << error;
    EXPECT_EQ(file.Get(host::kServerSettingsKey, "NICbinding"), "");
    for (const char* ifname : {Topology::kBridgeA, Topology::kBridgeB}) {
        EXPECT_NE(Link(ifname).find("promiscuity 0"), std::string::npos) << Link(ifname);
        EXPECT_EQ(Filters(ifname), "") << ifname;
    }

    const auto stopAsked = Clock::now();
    EXPECT_EQ(server.StopWith(SIGTERM, 5000), 0) << server.Text();
    EXPECT_LT(Clock::now() - stopAsked, std::chrono::seconds(5));

    const std::string& text = server.Text();
    // The system line names Linux and the kernel's release.
    struct utsname system {};
    ASSERT_EQ(uname(&system), 0);
    const std::string lines[] = {
        "Starting Pellix Server",
        "Trace Level set to x9 Port 18080",
        std::string("(app) System: Linux ") + system.release,
        "ProductVersion 7.0.",
        "InitServeur - Pellix Server creates the directory " + dir_ + "/Script/",
        "Current PXSr path is '",
        "DriverInit OK",
        "Timer resolution: nothing to set on this platform",
        "Starting User Interface",
        "Signal 15: the server closes",
        "Stopping the bridge",
        "Stopping PellixServer",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(text.find("restricted mode"), std::string::npos);

    // The daily trace file holds one start line.
    char day[32];
    std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "Trace%Y%m%d.txt", std::localtime(&now));
    const std::string daily = ReadFile(dir_ + "/Script/" + day);
    EXPECT_NE(daily.find("* * * * * * * *    Start of Pellix (Server)     * * * * * * * *\r\n"),
              std::string::npos)
        << daily;

    // The settings written back, the others kept; sides that no client defined are not written.
    ASSERT_TRUE(file.Load(settings_, &error)) << error;
    auto value = [&](const char* name) {
        return file.Get(host::kServerSettingsKey, name).value_or("(none)");
    };
    EXPECT_EQ(value("PortNumber"), "18080");
    EXPECT_EQ(value("Sampling"), "5");
    EXPECT_EQ(value("IHMRefresh"), "1");
    EXPECT_EQ(value("CheckNewVersion"), "1");
    EXPECT_EQ(value("ApplicationName"), "");
    EXPECT_EQ(value("ExchangeTimeout"), "60000");
    EXPECT_EQ(value("InterfaceA"), "px-a");
    EXPECT_EQ(value("NICbinding"), "");
    for (const char* ifname : {Topology::kBridgeA, Topology::kBridgeB}) {
        EXPECT_NE(Link(ifname).find("promiscuity 0"), std::string::npos);
        EXPECT_EQ(Filters(ifname), "") << ifname;
    }

    // A second start the same day appends its start line to the same file.
    ServerProcess again;
    ASSERT_TRUE(again.Start(topology_->B(), dir_, settings_, 0));
    ASSERT_TRUE(again.WaitFor("the server runs without a window", 15000)) << again.Text();
    EXPECT_EQ(again.StopWith(SIGINT, 5000), 0) << again.Text();
    // The directory that the first start made is used again without an error line.
    EXPECT_EQ(again.Text().find("unable to create the directory"), std::string::npos)
        << again.Text();
    const std::string twice = ReadFile(dir_ + "/Script/" + day);
    EXPECT_EQ(twice.find("Start of Pellix", twice.find("Start of Pellix") + 1) != std::string::npos,
              true)
        << twice;
}

// The interfaces remembered in the settings by their display text are found at start: the
// stored settings are applied and relaying is marked as running (no side is bound without a
// client), and the one-second timer, headless as well, pulls the statistics while no client is
// registered. The interfaces are remembered again at shutdown.
TEST_F(AppLifecycleTest, RememberedInterfacesAreRestoredAndTheTimerPullsStatisticsHeadless) {
    // A first run remembers nothing it can find: it traces the text of each interface it has.
    WriteSettings("PortNumber=18083\nInterfaceA=\"px-a \"\n");
    std::map<std::string, std::string> texts;
    {
        ServerProcess server;
        ASSERT_TRUE(server.Start(topology_->B(), dir_, settings_, 0));
        ASSERT_TRUE(server.WaitFor("the server runs without a window", 15000)) << server.Text();
        EXPECT_EQ(server.StopWith(SIGTERM, 5000), 0) << server.Text();
        const std::string& text = server.Text();
        const std::string mark = "Previous context: adapter ";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const size_t open = text.find(" is '", at);
            const size_t close = text.find("'\n", open);
            if (open == std::string::npos || close == std::string::npos) continue;
            const std::string shown = text.substr(open + 5, close - open - 5);
            texts[shown.substr(0, shown.find(' '))] = shown;
        }
    }
    const std::string textA = texts[Topology::kBridgeA];
    const std::string textB = texts[Topology::kBridgeB];
    ASSERT_NE(textA, "");
    ASSERT_NE(textB, "");
    EXPECT_EQ(textA.back(), ' ');
    // TraceLevel 5: general and flow lines (the statistics pull traces its first call).
    WriteSettings("TraceLevel=5\nPortNumber=18083\nSampling=7\nInterfaceA=\"" + textA +
                  "\"\nInterfaceB=\"" + textB + "\"\n");

    ServerProcess server;
    ASSERT_TRUE(server.Start(topology_->B(), dir_, settings_, 0));
    ASSERT_TRUE(server.WaitFor("the server runs without a window", 15000)) << server.Text();
    EXPECT_TRUE(server.WaitFor("Previous context: adapter A ", 5000)) << server.Text();
    const std::string& started = server.Text();
    const size_t line = started.find("Previous context: adapter A ");
    EXPECT_NE(started.find(", restored", line), std::string::npos) << started.substr(line, 80);
    EXPECT_TRUE(server.WaitFor("FIRST STAT CALL", 5000)) << server.Text();
    for (const char* ifname : {Topology::kBridgeA, Topology::kBridgeB}) {
        EXPECT_EQ(Filters(ifname), "") << ifname;  // no side was bound
    }
    EXPECT_EQ(server.StopWith(SIGTERM, 5000), 0) << server.Text();
    EXPECT_EQ(server.Text().find("An error has occured when restoring"), std::string::npos);

    host::SettingsFile file;
    std::string error;
    ASSERT_TRUE(file.Load(settings_, &error)) << error;
    EXPECT_EQ(file.Get(host::kServerSettingsKey, "InterfaceA"), textA);
    EXPECT_EQ(file.Get(host::kServerSettingsKey, "InterfaceB"), textB);
    EXPECT_EQ(file.Get(host::kServerSettingsKey, "Sampling"), "7");
}

// A client binds and activates both sides, then asks the server to end; the end gives the host
// everything back:
// no drop filter, no promiscuity, the addresses the sides had, an empty "NICbinding", and the
// interfaces written back as the last used.
TEST_F(AppLifecycleTest, SidesAClientActivatedAreGivenBackAtShutdown) {
    RunCommand("ip -n " + topology_->B() + " addr add 10.98.0.1/24 dev " + Topology::kBridgeA);
    WriteSettings("TraceLevel=9\nPortNumber=18081\n");
    ServerProcess server;
    ASSERT_TRUE(server.Start(topology_->B(), dir_, settings_, 0));
    ASSERT_TRUE(server.WaitFor("the server runs without a window", 15000)) << server.Text();

    const std::string& ns = topology_->B();
    EXPECT_NE(Soap(ns, 18081, "<ns-ConnectToServer/>").find("<bConnectToServer>true"),
              std::string::npos);
    // As a client does: the adapter list first, which the side definitions look names up in.
    EXPECT_NE(Soap(ns, 18081, "<ns-GetDriverInfo/>").find("<NumberOfInterface>2<"),
              std::string::npos);
    for (const auto& [side, name, opposite, other] :
         {std::tuple{"INTERFACE-A", Topology::kBridgeA, "INTERFACE-B", Topology::kBridgeB},
          std::tuple{"INTERFACE-B", Topology::kBridgeB, "INTERFACE-A", Topology::kBridgeA}}) {
        std::string answer =
            Soap(ns, 18081,
                 "<ns-DefineInterface>" + SideRecord("pDefineInterface", side, name) +
                     SideRecord("pOppositeInterface", opposite, other) + "</ns-DefineInterface>");
        EXPECT_NE(answer.find(">true<"), std::string::npos) << side << answer;
        answer = Soap(ns, 18081,
                      std::string("<ns-ActiveInterface><nInterfaceToActivate>") + side +
                          "</nInterfaceToActivate></ns-ActiveInterface>");
        EXPECT_NE(answer.find(">true<"), std::string::npos) << side << answer;
    }
    server.WaitFor("fDefinedInterface 1 result", 3000);
    // Bridged: the host's address is taken and recorded, the drop programs are in place.
    EXPECT_EQ(Addresses(Topology::kBridgeA).find("10.98.0.1"), std::string::npos);
    host::SettingsFile file;
    std::string error;
    ASSERT_TRUE(file.Load(settings_, &error)) << error;
    EXPECT_NE(file.Get(host::kServerSettingsKey, "NICbinding").value_or("").find("10.98.0.1"),
              std::string::npos)
        << ReadFile(settings_);
    EXPECT_EQ(Link(Topology::kBridgeA).find("promiscuity 0"), std::string::npos)
        << Link(Topology::kBridgeA);
    const std::string record = file.Get(host::kServerSettingsKey, "NICbinding").value_or("");

    // A second server with the same settings file and a run directory of its own ends at once,
    // saying why, and leaves the bridged interfaces and the crash record as they are.
    const std::string second = dir_ + "/second";
    fs::create_directories(second);
    {
        ServerProcess twin;
        ASSERT_TRUE(twin.Start(topology_->B(), second, settings_, 0));
        EXPECT_EQ(twin.StopWith(0, 10000), 1) << twin.Text();
        EXPECT_NE(twin.Text().find("another PellixServer uses the settings file " + settings_),
                  std::string::npos)
            << twin.Text();
        EXPECT_EQ(Addresses(Topology::kBridgeA).find("10.98.0.1"), std::string::npos);
        ASSERT_TRUE(file.Load(settings_, &error)) << error;
        EXPECT_EQ(file.Get(host::kServerSettingsKey, "NICbinding").value_or(""), record);
    }
    // One with settings and a run directory of its own starts, but cannot take an interface
    // the first bridges: the definition is refused, naming the first server.
    {
        const std::string otherSettings = second + "/PellixServer.ini";
        std::ofstream(otherSettings) << "[SOFTWARE\\Orvel\\PellixServer\\7.0]\nPortNumber=18082\n";
        ServerProcess other;
        ASSERT_TRUE(other.Start(topology_->B(), second, otherSettings, 0));
        ASSERT_TRUE(other.WaitFor("the server runs without a window", 15000)) << other.Text();
        EXPECT_NE(Soap(ns, 18082, "<ns-ConnectToServer/>").find("<bConnectToServer>true"),
                  std::string::npos);
        const std::string answer = DefineSideA(ns, 18082);
        EXPECT_NE(answer.find(">false<"), std::string::npos) << answer;
        EXPECT_TRUE(other.WaitFor("is bridged by another PellixServer", 3000)) << other.Text();
        EXPECT_EQ(other.StopWith(SIGTERM, 10000), 0) << other.Text();
        EXPECT_EQ(Addresses(Topology::kBridgeA).find("10.98.0.1"), std::string::npos);
    }

    // The client ends the server.
    EXPECT_NE(Soap(ns, 18081,
                   "<ns-DisconnectFromServer><bStartBoth>true</bStartBoth>"
                   "</ns-DisconnectFromServer>")
                  .find(">true<"),
              std::string::npos);
    EXPECT_EQ(server.StopWith(0, 5000), 0) << server.Text();
    EXPECT_NE(server.Text().find("Stopping PellixServer"), std::string::npos);
    EXPECT_EQ(server.Text().find("Signal "), std::string::npos);
    for (const char* ifname : {Topology::kBridgeA, Topology::kBridgeB}) {
        EXPECT_NE(Link(ifname).find("promiscuity 0"), std::string::npos) << Link(ifname);
        EXPECT_EQ(Filters(ifname), "") << ifname;
    }
    EXPECT_NE(Addresses(Topology::kBridgeA).find("10.98.0.1/24"), std::string::npos);
    ASSERT_TRUE(file.Load(settings_, &error)) << error;
    EXPECT_EQ(file.Get(host::kServerSettingsKey, "NICbinding"), "");
}

// SIGTERM, SIGINT and SIGHUP while requests in each rewritten costly form are arriving from
// several connections (and refused ones are being drained): the server ends within 5 s, its
// sides given back (the host's address is back) and its settings written.
TEST_F(AppLifecycleTest, SignalsDuringCostlyRequestsEndTheServerWithinSeconds) {
    RunCommand("ip -n " + topology_->B() + " addr add 10.98.0.1/24 dev " + Topology::kBridgeA);
    const std::string& ns = topology_->B();
    const auto forms = service_test::RewrittenForms();
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        WriteSettings("TraceLevel=1\nPortNumber=18082\n");
        ServerProcess server;
        ASSERT_TRUE(server.Start(ns, dir_, settings_, 0));
        ASSERT_TRUE(server.WaitFor("the server runs without a window", 15000)) << server.Text();
        ASSERT_NE(Soap(ns, 18082, "<ns-ConnectToServer/>").find("<bConnectToServer>true"),
                  std::string::npos);
        const std::string answer = DefineSideA(ns, 18082);
        EXPECT_NE(answer.find(">true<"), std::string::npos) << answer;
        Soap(ns, 18082,
             "<ns-ActiveInterface><nInterfaceToActivate>INTERFACE-A</nInterfaceToActivate>"
             "</ns-ActiveInterface>");
        server.WaitFor("fDefinedInterface 1 result", 3000);
        EXPECT_EQ(Addresses(Topology::kBridgeA).find("10.98.0.1"), std::string::npos);
        // Every form, large, half sent: the rest never comes while the server stops.
        std::vector<int> sockets;
        RunIn(ns, [&] {
            for (const service_test::RewrittenForm& form : forms) {
                const std::string request = form.make(48000);
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(18082);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                timeval limit{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    send(fd, request.data(), request.size() / 2, MSG_NOSIGNAL);
                sockets.push_back(fd);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        EXPECT_EQ(server.StopWith(signal, 5000), 0) << signal << server.Text();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << signal;
        for (int fd : sockets) close(fd);
        EXPECT_NE(Addresses(Topology::kBridgeA).find("10.98.0.1/24"), std::string::npos) << signal;
        host::SettingsFile file;
        std::string error;
        ASSERT_TRUE(file.Load(settings_, &error)) << error;
        EXPECT_EQ(file.Get(host::kServerSettingsKey, "NICbinding"), "") << signal;
    }
}

// A display that cannot be opened (a stale DISPLAY) and a closed terminal (SIGHUP): the server runs
// headless and stops in order, its settings written back. The first run has the default output:
// the operator's lines on stderr (milestones, log list lines), no other trace line.
TEST_F(AppLifecycleTest, UnusableDisplayAndHangUpStopInOrder) {
    // A display number with no server behind it (no socket in the shared X directory).
    int number = 99;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    const struct {
        std::vector<std::string> env;
        int signal;
        bool quiet;
    } cases[] = {
        {{"DISPLAY=:" + std::to_string(number)}, SIGTERM, true},
        {{"PELLIX_DEBUG_OUTPUT=stderr"}, SIGHUP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env[0]);
        WriteSettings("PortNumber=18084\n");
        ServerProcess server;
        ASSERT_TRUE(server.Start(topology_->B(), dir_, settings_, 0, c.env));
        ASSERT_TRUE(server.WaitFor("the server runs without a window", 15000)) << server.Text();
        EXPECT_EQ(server.StopWith(c.signal, 5000), 0) << server.Text();
        const std::string& text = server.Text();
        for (const char* line : {"Starting Pellix Server", "Current PXSr path is '",
                                 "the server closes", "Stopping PellixServer"}) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
        // Trace lines that are not the operator's reach stderr only with the debugger output.
        EXPECT_EQ(text.find("Trace Level set to x1 Port 18084") == std::string::npos, c.quiet)
            << text;
        host::SettingsFile file;
        std::string error;
        ASSERT_TRUE(file.Load(settings_, &error)) << error;
        EXPECT_EQ(file.Get(host::kServerSettingsKey, "IHMRefresh"), "1") << ReadFile(settings_);
    }
}

TEST_F(AppLifecycleTest, UnprivilegedUserRunsInRestrictedMode) {
    constexpr uid_t kNobody = 65534;
    WriteSettings("TraceLevel=9\n");
    for (const std::string& path : {dir_, dir_ + "/etc", dir_ + "/etc/pellix", settings_}) {
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
    }
    chmod(dir_.c_str(), 0755);

    ServerProcess server;
    ASSERT_TRUE(server.Start(topology_->B(), dir_, settings_, kNobody));
    ASSERT_TRUE(server.WaitFor("the server runs without a window", 15000)) << server.Text();
    EXPECT_EQ(server.StopWith(SIGTERM, 5000), 0) << server.Text();
    const std::string& text = server.Text();
    EXPECT_NE(text.find("The driver is not installed on this system or has failed to load."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Pellix Server: The Pellix Server can't dialog with the Driver 'Pellix'"),
              std::string::npos);
    EXPECT_NE(text.find("answered Yes"), std::string::npos);
    EXPECT_NE(text.find("DriverInit OK"), std::string::npos);
    EXPECT_NE(text.find("Server is running in restricted mode."), std::string::npos);
    EXPECT_NE(text.find("Stopping PellixServer"), std::string::npos);
    host::SettingsFile file;
    std::string error;
    ASSERT_TRUE(file.Load(settings_, &error));
    EXPECT_EQ(file.Get(host::kServerSettingsKey, "PortNumber"), "8080");
}

}  // namespace
}  // namespace pellix::netns
