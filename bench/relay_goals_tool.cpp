// The relay's speed, latency and cost against the kernel bridge, in one run:
//
//   ns L [senders] --veth-- ns B [px-a  server or br0  px-b] --veth-- ns R [counters, receivers]
//
// usage: relay_goals_tool [--seconds S] [--rounds N] [--lengths L1,L2] [--hog-nice N]
//                         [--only rate,loss,latency,latencyhog,cost,delay,order,tcp,tcpdelay]
//   --seconds  length of one measurement (default 3; the latency runs last twice as long)
//   --rounds   rounds of every measurement (default 2); each round measures the server, the
//              kernel bridge and the bare relay in turn, starting one further on each round
//   --lengths  the frame lengths of the rate floods (default 64,1514)
//   --sender-priority  SCHED_FIFO priority of the loss runs' paced senders (default 5; 0: the
//              ordinary policy); the time-stamped senders keep the ordinary policy
//   --straight-sends  1: the receiving thread sends frames due at once straight out of the other
//              side (the server's old rule, for comparison); 0 (default): the server's own rule
//   --send-lanes  the sender threads (lanes) of each working thread (nRelaySendLanes): 0 none,
//              the working thread sends alone (the server's default); n: n lanes; -1: sized
//              from the CPUs
//   --tcp-connections  the connection counts of the tcp runs (default 1,4)
//   --flood-cpus  the sending CPU counts of the rate floods, of 1 and 4 (default 1,4): e.g. 4
//              alone under a profiler
//   --adapter-priority  SCHED_FIFO priority of the server's adapter threads (default 0: the
//              ordinary policy, the server's default)
//   --backlog-priority  SCHED_FIFO priority an adapter thread takes while it is behind (default
//              the server's; 0: never)
//   --adapter-nice  nice value of the server's adapter threads (default the server's)
//   --adapter-poll-us  how long the server's working threads look for frames before they sleep,
//              after the last ones (default the server's, nRelayPollNs; 0: they sleep at once)
//   --program  the server program (build/app/PellixServer): the latency and latencyhog runs also
//              measure it, started in ns B for its turn with its sides bound and activated
//              through its service (bench/support/program_sides.py, /usr/bin/python3 with
//              python3-zeep), no law; its figures are set beside the engine's (server) and the bare
//              relay's
//   --program-setting NAME=VALUE  a line of the program's settings file (repeatable), e.g.
//              TraceLevel=0 or RelayRealTime=0; the program's defaults otherwise
//   --bridges  the bridges measured, of server, kernel, bare and program (default all; the
//              program when --program names it): e.g. one alone under a profiler
//   --hog-nice the nice value of the CPU hog of the order and latencyhog runs (default 10; 0: not
//              niced)
//   --only     the measurements to make (default all but order, latencyhog, tcpdelay and
//              flowcost):
//     rate     received frames/s at R in the steady part of a flood, 64 and 1514 bytes, from 1
//              sending CPU and from 4 (4 sender threads pinned to 4 CPUs, a packet socket each,
//              each sending IPv4/UDP frames of a source port of its own: 4 connections)
//     loss     a paced 1,000,000 frames/s of 64 bytes (4 paced senders, 250,000 each), and a
//              paced 100,000 frames/s stream (its own ethertype, counted at R apart) beside a
//              1-CPU flood, both L to R
//     latency  10,000 frames/s of 64 bytes, no law: R's kernel receive stamp minus the calendar
//              send time each frame carries; also the floor of one veth hop (B's px-b to R)
//     latencyhog the same beside a CPU hog (one busy thread per CPU, niced by --hog-nice)
//     cost     the server's CPU (every thread of the engine, /proc/self/task) and context
//              switches at 10,000 frames/s and idle with both sides active; the bare relay's
//              at 10,000 frames/s
//     delay    a 10 ms delay law on the catch-all flow at 100,000 frames/s, set through the
//              engine's control surface as a client does; the error is the frame's real added
//              delay minus 10 ms. The kernel column is br0 with a 10 ms netem qdisc on px-b, when
//              the kernel has netem.
//     order    sequence-numbered frames of mixed sizes (60 to 1514 bytes) both ways at once, at
//              50,000 and then 100,000 frames/s each way, while a CPU hog (one busy thread per
//              CPU, niced by --hog-nice) shares the machine: frames lost and frames reordered
//              per direction at the far end; for the server, also what its counters say it lost
//              (alarm block and side totals), which should cover every lost frame. Senders and
//              receivers run at SCHED_FIFO --sender-priority so that the hog does not break them.
//     tcp      one TCP connection, then 4 (--tcp-connections), L to R sending for --seconds
//              through the catch-all flow with
//              no law, over IPv4, IPv6 and (where the kernel makes VLAN devices) IPv4 in VLAN 42;
//              the endpoints keep their default offloads (TSO: frames of up to 64 KB reach B).
//              Gbit/s R read, the segments L's TCP sent again, and what the server counted lost.
//              Not for the bare relay, which takes no frame over 2 KB.
//     tcpdelay the same over IPv4 and IPv6 for twice --seconds with the delay run's 10 ms law
//              (netem on br0's px-b for the kernel bridge), measured over the transfer's last
//              half, once the window has grown. L's and R's TCP buffers may grow to 64 MB for
//              both TCP measurements.
//     flowcost (only when named) the server's CPU while it sorts 10,000 IPv4/UDP frames/s of 64
//     bytes (L to R)
//              into flow 1 by a filter on their destination port, at the trace mask
//              --trace-level gives (default 0). At mask 1 (the server's default) the frame path
//              writes its per-frame trace lines, which reach stderr only with
//              PELLIX_DEBUG_OUTPUT=stderr in the environment: count them on the tool's stderr.
// Example: sudo build/bench/relay_goals_tool --only latency --rounds 1
//
// The server is the engine in this process: started, bound and activated through
// theEngineControl in ns B (both sides active); the kernel bridge joins the same two veth ends
// while the server's sides are inactive, and so does the bare relay (BareRelay below): two
// threads that only copy frames between the ends, the floor of any user-space relay here. Every
// measurement has its own time limit: past it the tool says which one hung, removes its namespaces
// and exits with 3. The loss runs' paced senders run at SCHED_FIFO priority 5 (below the server's
// adapter threads) so that other work on the machine does not break their pace; the floods and the
// time-stamped senders keep the ordinary policy. Needs root; builds and removes its own namespaces,
// and sends only inside them. Figures are taken from a Release build
// (-DCMAKE_BUILD_TYPE=Release); other work on the machine lowers them, so the CPU count and the
// load average at start and end are printed with them.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/TcpBench.h"
#include "bench/support/VethBench.h"
#include "engine/EngineControl.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "engine/NetworkAdapter.h"
#include "engine/SendLanes.h"
#include "host/Clock.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"

namespace {

using namespace pellix::bench;

const Namespaces gNs("pxg");
constexpr uint16_t kFloodType = 0x88B5;  // the flood frames (kHeader's ethertype)
constexpr uint16_t kPacedType = 0x88B6;  // the paced and time-stamped frames
// The SCHED_FIFO priority of the loss runs' paced senders (--sender-priority), so that builds or
// other work on the machine do not break their pace: by default above every ordinary thread,
// below the server's adapter threads (10). 0 keeps the ordinary policy. Set once by main before
// any sender starts.
int gSenderPriority = 5;

// ---- the tool's own threads, left out of the server's cost ----

std::mutex gToolMutex;
std::set<pid_t> gToolTasks;
std::set<pid_t> gBareTasks;  // the bare relay's threads (below), also under gToolMutex

void MarkToolThread() {
    std::lock_guard<std::mutex> lock(gToolMutex);
    gToolTasks.insert(gettid());
}

// Starts fn on a thread of the tool's own (not counted as the server's).
template <typename F>
std::thread ToolThread(F fn) {
    return std::thread([fn]() mutable {
        MarkToolThread();
        fn();
    });
}

// ---- time limits ----

std::atomic<int64_t> gDeadlineMs{0};
std::atomic<const char*> gMeasuring{""};

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Arms the watchdog for one measurement; disarmed when it goes.
struct TimeLimit {
    TimeLimit(const char* what, double seconds) {
        gMeasuring = what;
        gDeadlineMs = SteadyMs() + int64_t(seconds * 1000);
    }
    ~TimeLimit() { gDeadlineMs = 0; }
};

void Watchdog() {
    MarkToolThread();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int64_t deadline = gDeadlineMs.load();
        if (deadline != 0 && SteadyMs() > deadline) {
            fprintf(stderr, "relay_goals_tool: \"%s\" passed its time limit; stopping\n",
                    gMeasuring.load());
            fflush(stdout);
            Destroy(gNs);
            _exit(3);
        }
    }
}

// ---- the machine ----

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return int(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

// The CPUs of the 4-CPU floods and paced senders: 1..4 (core 0 and the rest left to the server
// and the receivers), fewer on a smaller machine.
std::vector<int> SenderCpus() {
    const int cpus = UsableCpus();
    std::vector<int> list;
    for (int cpu = 1; cpu <= 4 && cpu < cpus; ++cpu) list.push_back(cpu);
    if (list.empty()) list.push_back(0);
    return list;
}

// ---- the relays' cost: the bare relay's threads, or every other task but the tool's own ----

// The tasks of the bare relay when `bare`, else the server's (neither the tool's nor the bare
// relay's).
std::map<pid_t, TaskUse> RelayTasks(bool bare) {
    std::map<pid_t, TaskUse> tasks;
    std::set<pid_t> tool, bareTasks;
    {
        std::lock_guard<std::mutex> lock(gToolMutex);
        tool = gToolTasks;
        bareTasks = gBareTasks;
    }
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return tasks;
    while (dirent* entry = readdir(dir)) {
        pid_t tid = atoi(entry->d_name);
        if (tid <= 0 || tool.count(tid) != 0 || bareTasks.count(tid) != (bare ? 1 : 0)) continue;
        TaskUse use;
        if (!ReadTaskUse(tid, &use)) continue;
        tasks[tid] = use;
    }
    closedir(dir);
    return tasks;
}

// The server program's threads (its process `pid`), read from /proc/PID/task.
std::map<pid_t, TaskUse> ProgramTasks(pid_t pid) {
    std::map<pid_t, TaskUse> tasks;
    if (pid <= 0) return tasks;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return tasks;
    while (dirent* entry = readdir(dir)) {
        const pid_t tid = atoi(entry->d_name);
        TaskUse use;
        if (tid > 0 && ReadTaskUse(tid, &use, pid)) tasks[tid] = use;
    }
    closedir(dir);
    return tasks;
}

struct Cost {
    double cores = 0, switchesPerSecond = 0;
};

// What the tasks alive at both readings used between them.
Cost CostBetween(const std::map<pid_t, TaskUse>& before, const std::map<pid_t, TaskUse>& after,
                 double seconds) {
    uint64_t cpu = 0, switches = 0;
    for (const auto& [tid, end] : after) {
        auto start = before.find(tid);
        if (start == before.end()) continue;
        cpu += end.cpuNs - start->second.cpuNs;
        switches += end.switches - start->second.switches;
    }
    return {cpu / 1e9 / seconds, switches / seconds};
}

// ---- the bridges ----

// kProgram: the server program itself (--program), for the latency measurements only.
enum Bridge { kServer = 0, kKernel = 1, kBare = 2, kProgram = 3 };
constexpr int kBridgeCount = 4;
const char* const kBridgeNames[] = {"server", "kernel bridge", "bare relay", "program"};
const char* const kBridgeOptions[] = {"server", "kernel", "bare", "program"};  // --bridges
pid_t gProgramPid = -1;  // the running server program, while it takes its turn

// The tasks whose use is the relay's cost: the bare relay's threads, the program's, or the
// engine's (every task of the tool but its own and the bare relay's). None for the kernel bridge.
std::map<pid_t, TaskUse> TasksOf(Bridge bridge) {
    if (bridge == kKernel) return {};
    if (bridge == kProgram) return ProgramTasks(gProgramPid);
    return RelayTasks(bridge == kBare);
}

// ---- the bare relay: the floor of any relay in user space on this machine ----
//
// One thread per direction in ns B, nothing else: a blocking recvmmsg of up to 64 frames on a
// packet socket bound to one end, a sendmmsg of them out of the other end. No classification, no
// law, no queue, no counting, no second thread, tags not put back: what a user-space relay costs
// here in copies, system calls and wake-ups alone. Its threads are counted apart from the
// server's.
class BareRelay {
  public:
    void Start() {
        stop_ = false;
        for (int direction = 0; direction < 2; ++direction) {
            const char* from = direction == 0 ? "px-a" : "px-b";
            const char* to = direction == 0 ? "px-b" : "px-a";
            threads_.emplace_back([this, from, to] { Forward(from, to); });
        }
    }
    void Stop() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        std::lock_guard<std::mutex> lock(gToolMutex);
        gBareTasks.clear();
    }

  private:
    void Forward(const char* from, const char* to) {
        {
            std::lock_guard<std::mutex> lock(gToolMutex);
            gBareTasks.insert(gettid());
        }
        if (!Enter(gNs.B)) return;
        // In: bound to `from`, a receive buffer as large as the server's ring, host-sent frames
        // left out, promiscuous. Out: bound with protocol 0, so that it is handed no frame.
        const int in = PacketSocket(from);
        const int out = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (in < 0 || out < 0) {
            fprintf(stderr, "bare relay: no packet socket (%s)\n", strerror(errno));
            if (in >= 0) close(in);
            if (out >= 0) close(out);
            return;
        }
        int one = 1;
        setsockopt(in, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        setsockopt(out, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
        timeval timeout{0, 100000};  // to see stop_
        setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        packet_mreq promiscuous{};
        promiscuous.mr_ifindex = static_cast<int>(if_nametoindex(from));
        promiscuous.mr_type = PACKET_MR_PROMISC;
        setsockopt(in, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_ifindex = static_cast<int>(if_nametoindex(to));
        bind(out, reinterpret_cast<sockaddr*>(&address), sizeof address);
        constexpr int kBatch = 64;
        std::vector<std::array<uint8_t, 2048>> frames(kBatch);
        std::vector<iovec> vectors(kBatch);
        std::vector<mmsghdr> received(kBatch), sent(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            vectors[i] = {frames[i].data(), frames[i].size()};
            received[i] = {};
            received[i].msg_hdr.msg_iov = &vectors[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
        std::vector<iovec> lengths(kBatch);
        while (!stop_.load(std::memory_order_relaxed)) {
            const int n = recvmmsg(in, received.data(), kBatch, MSG_WAITFORONE, nullptr);
            if (n <= 0) continue;
            for (int i = 0; i < n; ++i) {
                lengths[i] = {frames[i].data(), received[i].msg_len};
                sent[i] = {};
                sent[i].msg_hdr.msg_iov = &lengths[i];
                sent[i].msg_hdr.msg_iovlen = 1;
            }
            for (int done = 0; done < n;) {
                const int m = sendmmsg(out, sent.data() + done, unsigned(n - done), 0);
                if (m <= 0) break;  // a refused frame is dropped, as a full queue would
                done += m;
            }
        }
        close(in);
        close(out);
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The server program (PellixServer) in ns B, started for its turn with a settings file of its own
// (its port, and TraceLevel when given) in a temporary folder, its sides bound and activated
// through its service by bench/support/program_sides.py (python3-zeep), as a client does; stopped
// with SIGTERM at the end of its turn, so that it holds the interfaces only then.
struct Program {
    std::string path;                   // empty: not measured
    std::vector<std::string> settings;  // settings file lines (--program-setting)
    pid_t pid = -1;
    std::string folder;

    bool Start() {
        char name[] = "/tmp/pellix-goals-XXXXXX";
        if (mkdtemp(name) == nullptr) return false;
        folder = name;
        {
            std::ofstream file(folder + "/PellixServer.ini");
            file << "[SOFTWARE\\Orvel\\PellixServer\\7.0]\nPortNumber=" << kPort << "\n";
            for (const std::string& line : settings) file << line << "\n";
        }
        // The service listens on 127.0.0.1 of ns B.
        const std::string loopback = "ip -n " + gNs.B + " link set lo up";
        if (system(loopback.c_str()) != 0) return false;
        pid = fork();
        if (pid == 0) {
            setenv("PELLIX_SETTINGS", (folder + "/PellixServer.ini").c_str(), 1);
            setenv("PELLIX_RUN_DIR", (folder + "/run").c_str(), 1);
            if (chdir(folder.c_str()) != 0) _exit(126);
            const int null = open("/dev/null", O_RDONLY);
            const int log = open("program.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            execlp("ip", "ip", "netns", "exec", gNs.B.c_str(), path.c_str(), (char*)nullptr);
            _exit(127);
        }
        if (pid < 0) return false;
        gProgramPid = pid;  // ip netns exec runs the program in its own process
        const std::string command = "ip netns exec " + gNs.B +
                                    " /usr/bin/python3 " PELLIX_SOURCE_DIR
                                    "/bench/support/program_sides.py " PELLIX_SOURCE_DIR
                                    "/service/pellix.wsdl " +
                                    std::to_string(kPort) + " px-a px-b";
        if (system(command.c_str()) != 0) {
            fprintf(stderr, "the program's sides could not be activated; its output:\n");
            const std::string show = "tail -20 " + folder + "/program.log >&2";
            if (system(show.c_str()) != 0) fprintf(stderr, "(none)\n");
            Stop();
            return false;
        }
        return true;
    }
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
            gProgramPid = -1;
        }
        if (!folder.empty()) {
            const std::string command = "rm -rf " + folder;
            if (system(command.c_str()) != 0) fprintf(stderr, "%s stays\n", folder.c_str());
            folder.clear();
        }
    }
    static constexpr int kPort = 18087;  // in ns B only
};

struct Relay {
    bool started = false;
    int active = -1;  // the bridge in use, or -1
    BareRelay bare;
    Program program;

    bool Open() {
        bool ok = false;
        RunIn(gNs.B, [&] {
            const EngineStart start = theEngineControl.Start();
            started = true;
            ok = start.deviceOpen && start.generatorsRunning;
            for (int side = 0; ok && side < kSideCount; ++side) {
                sDefineInterface record{};
                record.Interface = static_cast<eInterface>(side);
                ConnectionNameToDriverName(side == 0 ? "px-a" : "px-b", record.DriverName);
                ok = theEngineControl.DefineSide(record);
            }
        });
        if (!ok) return false;
        // No law anywhere: the configuration a client installs before it sets one.
        auto next = std::make_unique<sContext>(*theEngineControl.Configuration());
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            for (int side = 0; side < kSideCount; ++side) {
                next->anLawPerte[flow][side] = -1;
                next->anLawRetard[flow][side] = -1;
                next->anLawPacket[flow][side] = -1;
            }
        }
        return theEngineControl.InstallContext(*next, nullptr);
    }
    // False when the bridge could not be put in place (the program did not start).
    bool Use(Bridge bridge) {
        if (active == bridge) return true;
        if (active == kServer) {
            RunIn(gNs.B, [] {
                theEngineControl.InactivateSide(INTERFACE_A);
                theEngineControl.InactivateSide(INTERFACE_B);
            });
        } else if (active == kKernel) {
            RemoveKernelBridge(gNs);
        } else if (active == kBare) {
            bare.Stop();
        } else if (active == kProgram) {
            program.Stop();
        }
        if (bridge == kServer) {
            RunIn(gNs.B, [] {
                theEngineControl.ActivateSide(INTERFACE_A);
                theEngineControl.ActivateSide(INTERFACE_B);
            });
        } else if (bridge == kKernel) {
            AddKernelBridge(gNs);
        } else if (bridge == kProgram) {
            if (!program.Start()) {
                active = -1;
                return false;
            }
        } else {
            bare.Start();
        }
        active = bridge;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }
    void Close() {
        if (active == kKernel) RemoveKernelBridge(gNs);
        if (active == kBare) bare.Stop();
        if (active == kProgram) program.Stop();
        if (started) RunIn(gNs.B, [] { theEngineControl.Shutdown(); });
    }
};

// ---- the figures ----

enum Format { kRate, kMicros, kPercent, kCount, kCores, kGbps };

struct Figure {
    std::string name;
    Format format;
    std::vector<double> values[kBridgeCount];
};

std::vector<Figure> gFigures;
std::vector<std::string> gNotes;
std::vector<Percentiles> gFloor;  // one veth hop, one entry per round

void AddNote(const std::string& note) {
    if (std::find(gNotes.begin(), gNotes.end(), note) == gNotes.end()) gNotes.push_back(note);
}

void Record(const std::string& name, Format format, Bridge bridge, double value) {
    auto it = std::find_if(gFigures.begin(), gFigures.end(),
                           [&](const Figure& f) { return f.name == name; });
    if (it == gFigures.end()) {
        gFigures.push_back({name, format, {}});
        it = gFigures.end() - 1;
    }
    it->values[bridge].push_back(value);
}

std::string Format1(Format format, double v) {
    char text[64];
    switch (format) {
        case kRate:
            if (v >= 1e6) {
                snprintf(text, sizeof text, "%.2fM", v / 1e6);
            } else if (v >= 1e3) {
                snprintf(text, sizeof text, "%.0fk", v / 1e3);
            } else {
                snprintf(text, sizeof text, "%.0f", v);
            }
            break;
        case kMicros:
            snprintf(text, sizeof text, v < 100 ? "%.1f" : "%.0f", v);
            break;
        case kPercent:
            snprintf(text, sizeof text, v < 0.01 && v > 0 ? "%.4f %%" : "%.2f %%", v);
            break;
        case kCount:
            snprintf(text, sizeof text, "%.0f", v);
            break;
        case kCores:
            snprintf(text, sizeof text, "%.3f", v);
            break;
        case kGbps:
            snprintf(text, sizeof text, "%.2f", v);
            break;
    }
    return text;
}

// The rounds' values as "low-high" (one value when they agree), "-" when none.
std::string Range(const Figure& f, int bridge) {
    const auto& v = f.values[bridge];
    if (v.empty()) return "-";
    auto [low, high] = std::minmax_element(v.begin(), v.end());
    std::string a = Format1(f.format, *low), b = Format1(f.format, *high);
    return a == b ? a : a + "-" + b;
}

// The ratio of `bridge`'s figure to `base`'s.
std::string Ratio(const Figure& f, Bridge bridge, Bridge base) {
    const auto& s = f.values[bridge];
    const auto& k = f.values[base];
    if (s.empty() || k.empty() || f.format == kPercent || f.format == kCount) return "";
    auto [sLow, sHigh] = std::minmax_element(s.begin(), s.end());
    auto [kLow, kHigh] = std::minmax_element(k.begin(), k.end());
    if (*kLow <= 0 || *kHigh <= 0) return "";
    // Paired by round would need equal counts; low/high and high/low bound the ratio.
    double a = *sLow / *kHigh, b = *sHigh / *kLow;
    char text[64];
    const char* one = b >= 10 ? "%.0f" : "%.2f";
    const char* two = b >= 10 ? "%.0f-%.0f" : "%.2f-%.2f";
    if (std::abs(a - b) < 0.01 * std::max(1.0, b)) {
        snprintf(text, sizeof text, one, (a + b) / 2);
    } else {
        snprintf(text, sizeof text, two, a, b);
    }
    return text;
}

// The program's latency goals, round by round (the values of a round were measured minutes
// apart at most): its median within kMedianGoal of the engine's (server) and its p99 within
// kP99Goal of the bare relay's.
void PrintProgramGoals() {
    constexpr double kMedianGoal = 1.5, kP99Goal = 2.0;
    auto ends = [](const std::string& name, const std::string& tail) {
        return name.size() > tail.size() &&
               name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const auto& f : gFigures) {
        Bridge base;
        double goal;
        if (ends(f.name, ": median us")) {
            base = kServer;
            goal = kMedianGoal;
        } else if (ends(f.name, ": p99 us")) {
            base = kBare;
            goal = kP99Goal;
        } else {
            continue;
        }
        const auto& program = f.values[kProgram];
        const auto& other = f.values[base];
        // Paired by round only when every round measured both.
        if (program.empty() || program.size() != other.size()) continue;
        std::string ratios;
        int met = 0;
        for (size_t i = 0; i < program.size(); ++i) {
            const double ratio = other[i] > 0 ? program[i] / other[i] : 1e9;
            char text[32];
            snprintf(text, sizeof text, "%s%.2f", i == 0 ? "" : ", ", ratio);
            ratios += text;
            met += ratio <= goal ? 1 : 0;
        }
        printf("goal: program / %s, %s: %s by round (at most %.1f: met in %d of %zu)\n",
               kBridgeNames[base], f.name.c_str(), ratios.c_str(), goal, met, program.size());
    }
}

void PrintTable() {
    size_t width = 6;
    for (const auto& f : gFigures) width = std::max(width, f.name.size());
    printf("\n| %-*s | %-18s | %-18s | %-10s | %-18s | %-10s |\n", int(width), "figure", "server",
           "kernel bridge", "ratio", "bare relay", "ratio");
    printf(
        "|%s|--------------------|--------------------|------------|--------------------|"
        "------------|\n",
        std::string(width + 2, '-').c_str());
    for (const auto& f : gFigures) {
        printf("| %-*s | %-18s | %-18s | %-10s | %-18s | %-10s |\n", int(width), f.name.c_str(),
               Range(f, kServer).c_str(), Range(f, kKernel).c_str(),
               Ratio(f, kServer, kKernel).c_str(), Range(f, kBare).c_str(),
               Ratio(f, kBare, kKernel).c_str());
    }
    if (!gFloor.empty()) {
        auto range = [](double Percentiles::*field) {
            double low = 1e300, high = 0;
            for (const auto& p : gFloor) {
                low = std::min(low, p.*field);
                high = std::max(high, p.*field);
            }
            std::string a = Format1(kMicros, low), b = Format1(kMicros, high);
            return a == b ? a : a + "-" + b;
        };
        printf(
            "Floor, one veth hop (px-b to R, no bridge) at 10k frames/s: median %s, p99 %s, p99.9 "
            "%s us\n",
            range(&Percentiles::median).c_str(), range(&Percentiles::p99).c_str(),
            range(&Percentiles::p999).c_str());
    }
    // The program's figures, beside the engine's (server) and the bare relay's of the same rounds.
    bool program = false;
    for (const auto& f : gFigures) program = program || !f.values[kProgram].empty();
    if (program) {
        printf("\n| %-*s | %-18s | %-10s | %-14s | %-14s |\n", int(width), "figure", "program",
               "ratio", "/ server", "/ bare relay");
        printf("|%s|--------------------|------------|----------------|----------------|\n",
               std::string(width + 2, '-').c_str());
        for (const auto& f : gFigures) {
            if (f.values[kProgram].empty()) continue;
            printf("| %-*s | %-18s | %-10s | %-14s | %-14s |\n", int(width), f.name.c_str(),
                   Range(f, kProgram).c_str(), Ratio(f, kProgram, kKernel).c_str(),
                   Ratio(f, kProgram, kServer).c_str(), Ratio(f, kProgram, kBare).c_str());
        }
        PrintProgramGoals();
    }
    for (const auto& note : gNotes) printf("%s\n", note.c_str());
}

// ---- measurements ----

// rx_packets of R's px-right.
uint64_t ReceivedAtR() {
    return RxPackets(gNs.R, "px-right");
}

// Floods L to R from the given CPUs; received frames/s at R in the steady part. From more than
// one CPU, each sends IPv4/UDP frames of a source port of its own (a connection per CPU).
double FloodRate(size_t length, const std::vector<int>& cpus, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    const bool many = cpus.size() > 1;
    for (int cpu : cpus) {
        const uint16_t port = many ? uint16_t(40000 + cpu) : 0;
        senders.push_back(
            ToolThread([&, cpu, port] { FloodFrom(gNs, length, stop, cpu, nullptr, 0, port); }));
    }
    double rate = SteadyRateAtR(gNs, seconds);
    stop = true;
    for (auto& sender : senders) sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return rate;
}

// The rate floods' sending CPU counts (--flood-cpus): from 1 CPU, from 4.
bool gFloodFromOne = true;
bool gFloodFromFour = true;

void MeasureRate(Bridge bridge, double seconds, const std::vector<size_t>& lengths) {
    const std::vector<int> four = SenderCpus();
    for (size_t length : lengths) {
        for (bool many : {false, true}) {
            if (!(many ? gFloodFromFour : gFloodFromOne)) continue;
            TimeLimit limit("rate", seconds + 20);
            std::vector<int> cpus = many ? four : std::vector<int>{1};
            double rate = FloodRate(length, cpus, seconds);
            char name[96];
            snprintf(name, sizeof name, "%zu-byte flood from %zu sending CPU%s, received/s", length,
                     cpus.size(), cpus.size() > 1 ? "s" : "");
            Record(name, kRate, bridge, rate);
            printf("  %-14s %s: %.0f\n", kBridgeNames[bridge], name, rate);
        }
    }
}

// Counts the frames of one ethertype that R's px-right receives, until stop and then 300 ms of
// quiet; *drops receives what the counting socket itself dropped.
void CountAtR(uint16_t ethertype, std::atomic<bool>& stop, std::atomic<bool>& ready,
              uint64_t* count, uint64_t* drops) {
    MarkToolThread();
    if (!Enter(gNs.R)) {
        ready = true;
        return;
    }
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ethertype));
    int size = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ethertype);
    address.sll_ifindex = static_cast<int>(if_nametoindex("px-right"));
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ready = true;
    constexpr int kBatch = 64;
    std::vector<std::array<uint8_t, 128>> frames(kBatch);
    std::vector<iovec> vectors(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        vectors[i] = {frames[i].data(), frames[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int quiet = 0;
    while (quiet < 3) {
        int n = recvmmsg(fd, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (n > 0) {
            *count += uint64_t(n);
        } else if (stop.load()) {
            ++quiet;
        }
    }
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
        *drops = stats.tp_drops;
    close(fd);
}

void MeasureLoss(Bridge bridge, double seconds) {
    {
        TimeLimit limit("paced 1M", seconds + 20);
        const std::vector<int> cpus = SenderCpus();
        const double total = 1000000;
        const uint64_t each = uint64_t(total / cpus.size() * seconds);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> sent{0};
        uint64_t before = ReceivedAtR();
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> senders;
        for (int cpu : cpus) {
            PacedStream stream;
            stream.rate = total / cpus.size();
            stream.batch = 32;
            stream.cpu = cpu;
            stream.fifoPriority = gSenderPriority;
            senders.push_back(ToolThread(
                [&, stream] { sent += SendPaced(gNs.L, "px-left", stream, each, stop); }));
        }
        for (auto& sender : senders) sender.join();
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        uint64_t received = ReceivedAtR() - before;
        double lost =
            sent.load() > received ? 100.0 * double(sent.load() - received) / sent.load() : 0;
        Record("paced 1,000,000 frames/s of 64 bytes: sent/s", kRate, bridge,
               sent.load() / elapsed);
        Record("paced 1,000,000 frames/s of 64 bytes: lost", kPercent, bridge, lost);
        printf(
            "  %-14s paced 1M: %zu senders, sent %.0f/s, %llu sent, %llu received, lost %.3f %%\n",
            kBridgeNames[bridge], cpus.size(), sent.load() / elapsed,
            (unsigned long long)sent.load(), (unsigned long long)received, lost);
    }
    {
        TimeLimit limit("paced 100k beside a flood", seconds + 20);
        std::atomic<bool> stopFlood{false}, stopCount{false}, ready{false}, never{false};
        std::atomic<uint64_t> floodSent{0};
        uint64_t counted = 0, countDrops = 0;
        std::thread counter =
            ToolThread([&] { CountAtR(kPacedType, stopCount, ready, &counted, &countDrops); });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread flood =
            ToolThread([&] { FloodFrom(gNs, 64, stopFlood, 1, &floodSent, kFloodType); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        PacedStream stream;
        stream.rate = 100000;
        stream.batch = 8;
        stream.cpu = 2;
        stream.fifoPriority = gSenderPriority;
        uint64_t pacedSent = 0;
        // R's counter over the paced stream's time, less the paced frames, gives the flood's rate.
        const uint64_t before = ReceivedAtR();
        auto t0 = std::chrono::steady_clock::now();
        std::thread paced = ToolThread([&] {
            pacedSent = SendPaced(gNs.L, "px-left", stream, uint64_t(stream.rate * seconds), never);
        });
        paced.join();
        const uint64_t received = ReceivedAtR() - before;
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stopFlood = true;
        flood.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopCount = true;
        counter.join();
        double lost =
            pacedSent > counted ? 100.0 * double(pacedSent - counted) / double(pacedSent) : 0;
        Record("paced 100,000 frames/s beside a 1-CPU flood: lost", kPercent, bridge, lost);
        Record("the 1-CPU flood beside it, received/s", kRate, bridge,
               double(received - std::min(received, counted)) / elapsed);
        printf(
            "  %-14s paced 100k beside a flood: %llu sent, %llu received, lost %.3f %% "
            "(counting socket dropped %llu)\n",
            kBridgeNames[bridge], (unsigned long long)pacedSent, (unsigned long long)counted, lost,
            (unsigned long long)countDrops);
        if (countDrops != 0) {
            AddNote(
                "Note: R's counting socket itself dropped frames in a paced-stream "
                "run; that run's loss is overstated.");
        }
    }
}

// One busy thread per CPU at nice `nice` until stop: the work that shares the machine.
class CpuHog {
  public:
    CpuHog(int nice) {
        const int cpus = UsableCpus();
        for (int i = 0; i < cpus; ++i) {
            threads_.push_back(ToolThread([this, nice] {
                setpriority(PRIO_PROCESS, 0, nice);
                uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    ++spin;
                    asm volatile("" : "+r"(spin));  // kept: the loop is the work
                }
            }));
        }
    }
    ~CpuHog() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Sends `rate` stamped frames/s for `seconds` from (ns, ifname) and collects R's kernel receive
// stamp minus the send time minus `lawNs`, leaving out the first 10 % (warm-up). `during`
// receives the cost of `bridge`'s tasks (TasksOf) over the sending time when not null.
std::vector<int64_t> StampedRun(const std::string& ns, const char* ifname, double rate,
                                double seconds, int64_t lawNs, Cost* during,
                                Bridge bridge = kServer) {
    const uint64_t frames = uint64_t(rate * seconds);
    const uint32_t skip = uint32_t(frames / 10);
    std::vector<int64_t> values;
    values.reserve(frames - skip);
    std::atomic<bool> ready{false}, never{false};
    std::thread receiver = ToolThread([&] {
        ReceiveStamped(gNs, &values, frames - skip, ready, [skip](const uint8_t* frame, ssize_t n) {
            return StampedSendTime(frame, n, kPacedType, kPacedMagic, skip);
        });
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PacedStream stream;
    stream.rate = rate;
    stream.batch = rate > 50000 ? 10 : 1;
    stream.cpu = 1;
    // The stamped sender keeps the ordinary policy, as an outside generator would: a real-time
    // sender on the core that takes the frame's receive work changes where and how soon the
    // server's woken thread runs, and measured a 45 us median where the ordinary one gives 13.
    stream.stamped = true;
    auto before = TasksOf(bridge);
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender = ToolThread([&] { SendPaced(ns, ifname, stream, frames, never); });
    sender.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (during != nullptr) *during = CostBetween(before, TasksOf(bridge), elapsed);
    receiver.join();
    for (auto& v : values) v -= lawNs;
    return values;
}

void RecordLatency(const char* prefix, Bridge bridge, const std::vector<int64_t>& values,
                   uint64_t expected) {
    if (values.empty()) {
        printf("  %-14s %s: no frame received\n", kBridgeNames[bridge], prefix);
        return;
    }
    Percentiles p = Summarise(values);
    size_t over =
        size_t(std::count_if(values.begin(), values.end(), [](int64_t v) { return v > 1000000; }));
    std::string base = prefix;
    Record(base + ": median us", kMicros, bridge, p.median);
    Record(base + ": p99 us", kMicros, bridge, p.p99);
    Record(base + ": p99.9 us", kMicros, bridge, p.p999);
    Record(base + ": frames over 1 ms", kCount, bridge, double(over));
    printf(
        "  %-14s %s: %zu of %llu frames, median %.1f p99 %.1f p99.9 %.1f max %.0f us, %zu "
        "over 1 ms\n",
        kBridgeNames[bridge], prefix, values.size(), (unsigned long long)expected, p.median, p.p99,
        p.p999, p.max, over);
}

void MeasureLatency(Bridge bridge, double seconds, bool latency, bool cost) {
    TimeLimit limit("latency at 10k frames/s", seconds + 20);
    Cost during;
    std::vector<int64_t> values = StampedRun(gNs.L, "px-left", 10000, seconds, 0,
                                             bridge == kKernel ? nullptr : &during, bridge);
    if (latency) {
        RecordLatency("added latency at 10k frames/s, no law", bridge, values,
                      uint64_t(10000 * seconds * 0.9));
    }
    // The program is measured in the latency runs only: its cost (every thread of its process)
    // comes with them.
    if ((cost || bridge == kProgram) && bridge != kKernel) {
        Record("relay CPU at 10k frames/s, cores", kCores, bridge, during.cores);
        Record("relay context switches/s at 10k frames/s", kCount, bridge,
               during.switchesPerSecond);
        Record("relay context switches per relayed frame at 10k", kCores, bridge,
               during.switchesPerSecond / 10000);
        printf("  %-14s at 10k frames/s: %.3f cores, %.0f context switches/s\n",
               kBridgeNames[bridge], during.cores, during.switchesPerSecond);
    }
}

// The added latency at 10,000 frames/s while a CPU hog (one busy thread per CPU at nice
// `hogNice`) shares the machine; the stamped sender keeps the ordinary policy, as in the quiet run.
void MeasureLatencyBesideHog(Bridge bridge, double seconds, int hogNice) {
    TimeLimit limit("latency at 10k frames/s beside a CPU hog", seconds + 20);
    std::vector<int64_t> values;
    {
        CpuHog hog(hogNice);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        values = StampedRun(gNs.L, "px-left", 10000, seconds, 0, nullptr);
    }
    char prefix[96];
    snprintf(prefix, sizeof prefix, "added latency at 10k frames/s beside a nice-%d hog", hogNice);
    RecordLatency(prefix, bridge, values, uint64_t(10000 * seconds * 0.9));
}

// The floor: one veth hop, sent from B's px-b straight to R, no bridge at all.
void MeasureFloor(double seconds) {
    TimeLimit limit("one veth hop", seconds + 20);
    auto values = StampedRun(gNs.B, "px-b", 10000, seconds, 0, nullptr);
    if (values.empty()) return;
    Percentiles p = Summarise(values);
    gFloor.push_back(p);
    printf("  floor, one veth hop: median %.1f, p99 %.1f, p99.9 %.1f us\n", p.median, p.p99,
           p.p999);
}

void MeasureIdle(double seconds) {
    TimeLimit limit("idle cost", seconds + 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto before = RelayTasks(false);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Cost idle = CostBetween(before, RelayTasks(false), elapsed);
    Record("server CPU idle, both sides active, cores", kCores, kServer, idle.cores);
    Record("server context switches/s idle", kCount, kServer, idle.switchesPerSecond);
    printf("  %-14s idle: %.4f cores, %.0f context switches/s (%zu threads)\n", "server",
           idle.cores, idle.switchesPerSecond, before.size());
}

// Waits until `count` more law tables are installed, at most 10 s.
bool WaitForTables(uint64_t from, uint64_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LawTablesInstalled() < from + count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A constant 10 ms delay on the L to R direction: for the server, a delay law on the catch-all
// flow's side A set through the engine's control surface as a client does (the flow started);
// for the kernel bridge, a netem qdisc on px-b. False when it could not be set (for the kernel
// bridge: the kernel has no netem).
constexpr int64_t kDelayLawNs = 10000000;
bool StartDelayLaw(Bridge bridge) {
    constexpr int kLaw = 1;
    if (bridge == kServer) {
        const uint64_t installed = LawTablesInstalled();
        LawChange change;
        change.kind = LAW_KIND_DELAY;
        change.flow = OTHER_FLOW;
        change.side = INTERFACE_A;
        change.law = kLaw;
        change.parameters = [](sContext& next) {
            sLawList& delay = next.sLawListRetard[kLaw];
            snprintf(delay.Identification, sizeof delay.Identification, "ten ms");
            delay.sParam.nLaw = LAW_CONSTANT;
            delay.sParam.u.tFixe.dRetardFixe = double(kDelayLawNs) / 1e6;
        };
        sStartFlow start{};
        start.nFlowId = OTHER_FLOW;
        return theEngineControl.ChangeLaw(change) == LawChangeResult::kChanged &&
               theEngineControl.StartFlow(start) && WaitForTables(installed, 1);
    }
    return Run("ip netns exec " + gNs.B +
               " tc qdisc add dev px-b root netem delay 10ms limit 1000000");
}

// Takes StartDelayLaw's delay away again.
void StopDelayLaw(Bridge bridge) {
    if (bridge == kServer) {
        theEngineControl.StopFlow(OTHER_FLOW);
        LawChange none;
        none.kind = LAW_KIND_DELAY;
        none.flow = OTHER_FLOW;
        none.side = INTERFACE_A;
        none.law = 0;
        theEngineControl.ChangeLaw(none);
    } else {
        Run("ip netns exec " + gNs.B + " tc qdisc del dev px-b root");
    }
}

void MeasureDelay(Bridge bridge, double seconds) {
    TimeLimit limit("10 ms delay law", seconds + 30);
    if (StartDelayLaw(bridge)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto values = StampedRun(gNs.L, "px-left", 100000, seconds, kDelayLawNs, nullptr);
        if (!values.empty()) {
            Percentiles p = Summarise(values);
            Record("10 ms delay law at 100k frames/s: median error us", kMicros, bridge, p.median);
            Record("10 ms delay law at 100k frames/s: p99 error us", kMicros, bridge, p.p99);
            printf(
                "  %-14s 10 ms at 100k frames/s: %zu frames, error median %.1f p99 %.1f max "
                "%.0f min %.1f us\n",
                kBridgeNames[bridge], values.size(), p.median, p.p99, p.max, p.min);
        } else {
            printf("  %-14s 10 ms at 100k frames/s: no frame received\n", kBridgeNames[bridge]);
        }
    } else if (bridge == kServer) {
        printf("  server         10 ms delay: the law could not be set\n");
    } else {
        AddNote("The kernel has no netem qdisc: no kernel figures for the delay law.");
    }
    StopDelayLaw(bridge);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// ---- frame order and loss both ways under a CPU hog ----

constexpr uint16_t kRightwardType = 0x88B7;  // L to R
constexpr uint16_t kLeftwardType = 0x88B8;   // R to L
// Length of the order runs' frame with this sequence number: 60 to 1514 bytes, mixed.
size_t OrderFrameLength(uint32_t sequence) {
    return 60 + (size_t(sequence) * 97) % (1514 - 60 + 1);
}

void UseFifo(int priority) {
    if (priority <= 0) return;
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Sends `frames` sequence-numbered frames of `ethertype` (sequence at 14, lengths mixed) out of
// `ifname` in `ns`, `rate` per second in batches of 16 on the monotonic clock; returns the frames
// the kernel took. A frame the kernel did not take keeps its number (it is not sent again): the
// receiver counts it lost.
uint64_t SendSequenced(const std::string& ns, const char* ifname, uint16_t ethertype, double rate,
                       uint64_t frames, int cpu) {
    MarkToolThread();
    if (!Enter(ns)) return 0;
    Pin(cpu);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    UseFifo(gSenderPriority);
    int fd = PacketSocket(ifname);
    constexpr int kBatch = 16;
    std::vector<std::array<uint8_t, 1514>> buffers(kBatch);
    std::vector<iovec> vectors(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        buffers[i].fill(0x5A);
        memcpy(buffers[i].data(), kHeader, sizeof kHeader);
        buffers[i][12] = uint8_t(ethertype >> 8);
        buffers[i][13] = uint8_t(ethertype);
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int64_t period = int64_t(1e9 * kBatch / rate);
    int64_t due = int64_t(host::MonotonicNs());
    uint64_t sequence = 0, taken = 0;
    while (sequence < frames) {
        timespec next{time_t(due / 1000000000LL), long(due % 1000000000LL)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const int count = int(std::min<uint64_t>(kBatch, frames - sequence));
        for (int i = 0; i < count; ++i) {
            const uint32_t number = uint32_t(sequence + uint64_t(i));
            memcpy(buffers[i].data() + 14, &number, sizeof number);
            vectors[i] = {buffers[i].data(), OrderFrameLength(number)};
        }
        int done = 0;
        while (done < count) {
            int n = sendmmsg(fd, messages.data() + done, unsigned(count - done), 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                ++done;  // refused by the sender's own kernel: skipped, counted lost
                continue;
            }
            done += n;
            taken += uint64_t(n);
        }
        sequence += uint64_t(count);
        due += period;
        const int64_t now = int64_t(host::MonotonicNs());
        if (now - due > 10 * period) due = now;  // far behind: no burst to catch up
    }
    close(fd);
    return taken;
}

// Flow 1, side A: a filter on UDP destination port 5000, started: what a client does to have a
// flow's frames compared with its filter on the frame path.
constexpr uint16_t kFilteredPort = 5000;
bool StartFilteredFlow() {
    constexpr int kMask = 7;
    constexpr int kFlow = 1;
    sGlobalContext.Update([](sContext& next) {
        sMaskList& filter = next.sMaskList[kMask];
        filter = sMaskList{};
        snprintf(filter.sBasic.Identification, sizeof filter.sBasic.Identification, "udp 5000");
        sMaskParameter& port = filter.sBasic.sParam[kSlotDestinationPort];
        port.bDefined = true;
        port.bOpenValues = 1;
        snprintf(reinterpret_cast<char*>(port.anOpenValues), sizeof port.anOpenValues, "%u",
                 unsigned(kFilteredPort));
        return true;
    });
    sStartFlow start{};
    start.nFlowId = kFlow;
    return theEngineControl.ChangeMask(kMask, kFlow, INTERFACE_A) &&
           theEngineControl.StartFlow(start);
}

// Sends `rate` IPv4/UDP frames/s of 64 bytes to port kFilteredPort from (ns, ifname) for
// `seconds`, paced on the monotonic clock. Call on a thread of its own: it enters ns.
uint64_t SendUdpPaced(const std::string& ns, const char* ifname, double rate, double seconds) {
    if (!Enter(ns)) return 0;
    int fd = PacketSocket(ifname);
    uint8_t frame[64] = {};
    memcpy(frame, kHeader, sizeof kHeader);
    frame[12] = 0x08;
    frame[13] = 0x00;
    const uint8_t ip[20] = {0x45, 0, 0, 50, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(frame + 14, ip, sizeof ip);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(frame[14 + i] << 8 | frame[15 + i]);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    frame[24] = uint8_t(~sum >> 8);
    frame[25] = uint8_t(~sum);
    const uint8_t udp[8] = {0x03, 0xE8, uint8_t(kFilteredPort >> 8), uint8_t(kFilteredPort), 0, 30,
                            0,    0};
    memcpy(frame + 34, udp, sizeof udp);
    const uint64_t frames = uint64_t(rate * seconds);
    const int64_t period = int64_t(1e9 / rate);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint64_t taken = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (send(fd, frame, sizeof frame, 0) > 0) ++taken;
        const int64_t due = int64_t(next.tv_sec) * 1000000000LL + next.tv_nsec + period;
        next.tv_sec = time_t(due / 1000000000LL);
        next.tv_nsec = long(due % 1000000000LL);
    }
    close(fd);
    return taken;
}

// What one direction's receiver saw.
struct OrderTally {
    uint64_t received = 0;     // frames of the direction's ethertype, duplicates included
    uint64_t distinct = 0;     // distinct sequence numbers
    uint64_t reordered = 0;    // frames whose number is below one received before them
    uint64_t corrupted = 0;    // frames whose length does not match their number
    uint64_t socketDrops = 0;  // what the receiving socket itself dropped
};

// Receives `ethertype` on `ifname` in `ns` until stop and then 300 ms of quiet; numbers up to
// `frames`.
void ReceiveSequenced(const std::string& ns, const char* ifname, uint16_t ethertype,
                      uint64_t frames, int cpu, std::atomic<bool>& stop, std::atomic<bool>& ready,
                      OrderTally* tally) {
    MarkToolThread();
    if (!Enter(ns)) {
        ready = true;
        return;
    }
    Pin(cpu);
    UseFifo(gSenderPriority);
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ethertype));
    int size = 128 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ethertype);
    address.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ready = true;
    constexpr int kBatch = 64;
    std::vector<std::array<uint8_t, 2048>> buffers(kBatch);
    std::vector<iovec> vectors(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        vectors[i] = {buffers[i].data(), buffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::vector<bool> seen(frames, false);
    int64_t highest = -1;
    int quiet = 0;
    while (quiet < 3) {
        int n = recvmmsg(fd, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            if (stop.load()) ++quiet;
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const size_t length = messages[i].msg_len;
            if (length < 18) continue;
            uint32_t number = 0;
            memcpy(&number, buffers[i].data() + 14, sizeof number);
            ++tally->received;
            if (number >= frames || length != OrderFrameLength(number)) {
                ++tally->corrupted;
                continue;
            }
            if (!seen[number]) {
                seen[number] = true;
                ++tally->distinct;
            }
            if (int64_t(number) < highest) {
                ++tally->reordered;
            } else {
                highest = number;
            }
        }
    }
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
        tally->socketDrops = stats.tp_drops;
    close(fd);
}

// The server's own count of the frames it failed to relay: both sides' alarm counts (refused,
// unsent, and dropped by the kernel before they were read); *ringDrops (when not null) receives
// the side totals' lost frames since the last read, which with no law are the kernel's drops.
uint64_t ServerAlarmLost(uint64_t* ringDrops = nullptr) {
    uint64_t lost = 0;
    RunIn(gNs.B, [&] {
        sAlarmData alarm{};
        if (theBridge && theBridge->fAlarm(&alarm)) {
            lost = uint64_t(alarm.sAlarmTx[INTERFACE_A].NbPacketLost) +
                   alarm.sAlarmTx[INTERFACE_B].NbPacketLost;
        }
        auto stats = std::make_unique<sGetStats>();
        if (theBridge && theBridge->fGetStats(stats.get()) && ringDrops != nullptr) {
            *ringDrops = uint64_t(stats->StatInterface[kTotalRow][INTERFACE_A].PacketLost) +
                         stats->StatInterface[kTotalRow][INTERFACE_B].PacketLost;
        }
    });
    return lost;
}

void MeasureOrder(Bridge bridge, double seconds, int hogNice) {
    for (double rate : {50000.0, 100000.0}) {
        TimeLimit limit("order under a CPU hog", seconds + 30);
        const uint64_t frames = uint64_t(rate * seconds);
        const int cpus = UsableCpus();
        OrderTally toRight, toLeft;
        std::atomic<bool> stop{false}, readyRight{false}, readyLeft{false};
        std::thread receiveRight([&] {
            ReceiveSequenced(gNs.R, "px-right", kRightwardType, frames, 3 % cpus, stop, readyRight,
                             &toRight);
        });
        std::thread receiveLeft([&] {
            ReceiveSequenced(gNs.L, "px-left", kLeftwardType, frames, 4 % cpus, stop, readyLeft,
                             &toLeft);
        });
        while (!readyRight || !readyLeft) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t alarmBefore = bridge == kServer ? ServerAlarmLost() : 0;
        uint64_t sentRight = 0, sentLeft = 0;
        {
            CpuHog hog(hogNice);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::thread sendRight([&] {
                sentRight = SendSequenced(gNs.L, "px-left", kRightwardType, rate, frames, 1 % cpus);
            });
            std::thread sendLeft([&] {
                sentLeft = SendSequenced(gNs.R, "px-right", kLeftwardType, rate, frames, 2 % cpus);
            });
            sendRight.join();
            sendLeft.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        stop = true;
        receiveRight.join();
        receiveLeft.join();
        uint64_t ringDrops = 0;
        const uint64_t counted = bridge == kServer ? ServerAlarmLost(&ringDrops) - alarmBefore : 0;
        const uint64_t sent = sentRight + sentLeft;
        const uint64_t lostRight = sentRight - std::min(sentRight, toRight.distinct);
        const uint64_t lostLeft = sentLeft - std::min(sentLeft, toLeft.distinct);
        const uint64_t reordered = toRight.reordered + toLeft.reordered;
        const uint64_t socketDrops = toRight.socketDrops + toLeft.socketDrops;
        char name[128];
        snprintf(name, sizeof name, "%.0fk frames/s each way under a CPU hog: lost", rate / 1000);
        Record(name, kPercent, bridge,
               sent != 0 ? 100.0 * double(lostRight + lostLeft) / double(sent) : 0);
        snprintf(name, sizeof name, "%.0fk frames/s each way under a CPU hog: reordered",
                 rate / 1000);
        Record(name, kCount, bridge, double(reordered));
        printf(
            "  %-14s %.0fk/s each way, hog nice %d: to R %llu sent, %llu lost, %llu reordered; "
            "to L %llu sent, %llu lost, %llu reordered; corrupted %llu; receivers dropped %llu",
            kBridgeNames[bridge], rate / 1000, hogNice, (unsigned long long)sentRight,
            (unsigned long long)lostRight, (unsigned long long)toRight.reordered,
            (unsigned long long)sentLeft, (unsigned long long)lostLeft,
            (unsigned long long)toLeft.reordered,
            (unsigned long long)(toRight.corrupted + toLeft.corrupted),
            (unsigned long long)socketDrops);
        if (bridge == kServer) {
            printf("; the server counted %llu lost, %llu of them dropped from its receive rings",
                   (unsigned long long)counted, (unsigned long long)ringDrops);
            if (counted < lostRight + lostLeft) {
                snprintf(name, sizeof name,
                         "Note: at %.0fk/s the server counted fewer frames lost than were.",
                         rate / 1000);
                AddNote(name);
            }
        }
        printf("\n");
        if (socketDrops != 0) {
            AddNote(
                "Note: a receiving socket of an order run dropped frames itself; that run's "
                "loss is overstated.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// ---- TCP bulk, L to R ----

constexpr uint16_t kTcpPort = 5201;
struct TcpPath {
    const char* name;
    const char* far;  // R's address on this path
    bool tagged;      // through the VLAN 42 devices
};
// The paths of the TCP runs; the runs with a delay take the first two.
const TcpPath kTcpPaths[] = {
    {"IPv4", "10.77.0.2", false},
    {"IPv6", "fd77::2", false},
    {"IPv4 in VLAN 42", "10.77.42.2", true},
};

// Addresses for the TCP runs on px-left and px-right (IPv4 and IPv6) and, where the kernel makes
// VLAN devices, on a VLAN 42 device over each (IPv4 only; gTcpVlan says whether it is there). The
// TCP buffers of L and R may grow to 64 MB, so that the window, not the buffers, bounds a transfer
// over a 10 ms path (10 Gbit/s take 12.5 MB in flight).
bool gTcpVlan = false;
bool AddTcpEndpoints() {
    std::vector<std::string> steps = Ipv4AddressSteps(gNs);
    for (auto& step : Ipv6AddressSteps(gNs)) steps.push_back(step);
    std::vector<std::string> vlanSteps;
    const std::pair<const std::string*, const char*> ends[] = {{&gNs.L, "px-left"},
                                                               {&gNs.R, "px-right"}};
    int host = 1;
    for (const auto& [ns, ifname] : ends) {
        steps.push_back("ip netns exec " + *ns +
                        " sysctl -qw 'net.ipv4.tcp_rmem=4096 131072 67108864'");
        steps.push_back("ip netns exec " + *ns +
                        " sysctl -qw 'net.ipv4.tcp_wmem=4096 16384 67108864'");
        const std::string vlan = host == 1 ? "px-lv42" : "px-rv42";
        vlanSteps.push_back("ip -n " + *ns + " link add link " + ifname + " name " + vlan +
                            " type vlan id 42");
        vlanSteps.push_back("ip netns exec " + *ns + " sysctl -qw net.ipv6.conf." + vlan +
                            ".disable_ipv6=1");
        vlanSteps.push_back("ip -n " + *ns + " link set " + vlan + " up");
        vlanSteps.push_back("ip -n " + *ns + " addr add 10.77.42." + std::to_string(host++) +
                            "/24 dev " + vlan);
    }
    if (!RunSteps(steps)) return false;
    gTcpVlan = Run(vlanSteps.front());
    if (gTcpVlan) {
        gTcpVlan = RunSteps({vlanSteps.begin() + 1, vlanSteps.end()});
    } else {
        AddNote("The kernel makes no VLAN device: no TCP figures inside VLAN 42.");
    }
    return true;
}

// The connection counts of the TCP runs (--tcp-connections).
std::vector<int> gTcpConnections{1, 4};

// TCP L to R per path and per connection count for `seconds` through a flow with no law.
void MeasureTcp(Bridge bridge, double seconds) {
    for (const TcpPath& path : kTcpPaths) {
        if (path.tagged && !gTcpVlan) continue;
        for (int connections : gTcpConnections) {
            TimeLimit limit("TCP bulk", seconds + 60);
            if (!PathUp(gNs, path.far)) {
                printf("  %-14s TCP %s: no path to %s\n", kBridgeNames[bridge], path.name,
                       path.far);
                continue;
            }
            const uint64_t alarmBefore = bridge == kServer ? ServerAlarmLost() : 0;
            const TcpTransfer transfer =
                TcpSend(gNs, path.far, kTcpPort, seconds, 0.5, connections);
            std::string name = std::string("TCP bulk, ") + path.name;
            if (connections > 1) name += ", " + std::to_string(connections) + " connections";
            name += ", no law";
            Record(name + ": Gbit/s", kGbps, bridge, transfer.gbps);
            Record(name + ": retransmitted segments", kCount, bridge, transfer.retransmits);
            printf(
                "  %-14s TCP %s, %d connection%s: %.3f Gbit/s, %llu bytes, %u segments sent "
                "again",
                kBridgeNames[bridge], path.name, connections, connections > 1 ? "s" : "",
                transfer.gbps, (unsigned long long)transfer.bytes, transfer.retransmits);
            if (bridge == kServer) {
                printf("; the server counted %llu lost",
                       (unsigned long long)(ServerAlarmLost() - alarmBefore));
            }
            printf(" (load %s)\n", LoadAverage1().c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

// One TCP connection L to R per path for twice `seconds` with a constant 10 ms delay L to R
// (StartDelayLaw); the figure is the rate over the transfer's last half, once the window has
// grown.
void MeasureTcpDelay(Bridge bridge, double seconds) {
    if (!StartDelayLaw(bridge)) {
        if (bridge == kServer) {
            printf("  server         TCP with 10 ms delay: the law could not be set\n");
        } else {
            AddNote("The kernel has no netem qdisc: no kernel figures for TCP with a delay.");
        }
        StopDelayLaw(bridge);
        return;
    }
    for (size_t p = 0; p < 2; ++p) {
        const TcpPath& path = kTcpPaths[p];
        TimeLimit limit("TCP bulk with a 10 ms delay", 2 * seconds + 60);
        if (!PathUp(gNs, path.far)) {
            printf("  %-14s TCP %s with 10 ms delay: no path to %s\n", kBridgeNames[bridge],
                   path.name, path.far);
            continue;
        }
        const uint64_t alarmBefore = bridge == kServer ? ServerAlarmLost() : 0;
        const TcpTransfer transfer = TcpSend(gNs, path.far, kTcpPort, 2 * seconds, 0.5);
        const std::string name = std::string("TCP bulk, ") + path.name + ", 10 ms delay";
        Record(name + ": Gbit/s in the last half", kGbps, bridge, transfer.tailGbps);
        Record(name + ": retransmitted segments", kCount, bridge, transfer.retransmits);
        printf(
            "  %-14s TCP %s with 10 ms delay: last half %.3f Gbit/s (whole %.3f), %llu bytes, %u "
            "segments sent again",
            kBridgeNames[bridge], path.name, transfer.tailGbps, transfer.gbps,
            (unsigned long long)transfer.bytes, transfer.retransmits);
        if (bridge == kServer) {
            printf("; the server counted %llu lost",
                   (unsigned long long)(ServerAlarmLost() - alarmBefore));
        }
        printf(" (load %s)\n", LoadAverage1().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    StopDelayLaw(bridge);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void MeasureFilteredFlowCost(double seconds) {
    TimeLimit limit("10k frames/s in a filtered flow", seconds + 20);
    auto before = RelayTasks(false);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    std::thread sender = ToolThread([&] { sent = SendUdpPaced(gNs.L, "px-left", 10000, seconds); });
    sender.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Cost during = CostBetween(before, RelayTasks(false), elapsed);
    Record("server CPU at 10k frames/s in a filtered flow, cores", kCores, kServer, during.cores);
    printf(
        "  %-14s at 10k frames/s in filtered flow 1 (trace mask 0x%x): %llu frames, %.3f cores, "
        "%.0f context switches/s\n",
        "server", nTraceLevel.load(), (unsigned long long)sent, during.cores,
        during.switchesPerSecond);
}

struct Options {
    uint32_t traceLevel = 0;
    double seconds = 3;
    int rounds = 2;
    std::set<std::string> only;
    std::vector<size_t> lengths{64, 1514};     // the flood lengths of the rate measurement
    int hogNice = 10;                          // the order runs' CPU hog
    std::string program;                       // the server program measured beside (--program)
    std::vector<std::string> programSettings;  // its settings file lines
    std::set<Bridge> bridges;                  // the bridges measured (--bridges); empty: all
    // Every measurement but order and latencyhog (which load the whole machine), flowcost
    // (which sets a flow up) and tcpdelay (long transfers) when none is named.
    bool Wants(const char* what) const {
        if (!only.empty()) return only.count(what) != 0;
        static const std::set<std::string> named = {"order", "latencyhog", "flowcost", "tcpdelay"};
        return named.count(what) == 0;
    }
};

bool Parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (arg == "--seconds") {
            options->seconds = atof(value.c_str());
            if (!(options->seconds >= 0.5 && options->seconds <= 60)) return false;
        } else if (arg == "--trace-level") {
            options->traceLevel = uint32_t(strtoul(value.c_str(), nullptr, 0));
        } else if (arg == "--program") {
            // Absolute: the program starts in a folder of its own.
            char* path = realpath(value.c_str(), nullptr);
            if (path == nullptr || access(path, X_OK) != 0) {
                free(path);
                return false;
            }
            options->program = path;
            free(path);
        } else if (arg == "--bridges") {
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                const auto name =
                    std::find(std::begin(kBridgeOptions), std::end(kBridgeOptions), item);
                if (name == std::end(kBridgeOptions)) return false;
                options->bridges.insert(Bridge(name - std::begin(kBridgeOptions)));
            }
        } else if (arg == "--program-setting") {
            const size_t equals = value.find('=');
            if (equals == 0 || equals == std::string::npos ||
                value.find_first_of("\n[]") != std::string::npos)
                return false;
            options->programSettings.push_back(value);
        } else if (arg == "--rounds") {
            options->rounds = atoi(value.c_str());
            if (options->rounds < 1 || options->rounds > 10) return false;
        } else if (arg == "--sender-priority") {
            gSenderPriority = atoi(value.c_str());
            if (gSenderPriority < 0 || gSenderPriority > 99) return false;
        } else if (arg == "--straight-sends") {
            if (value != "0" && value != "1") return false;
            bSendDueFramesStraight.store(value == "1");
        } else if (arg == "--adapter-priority") {
            const int priority = atoi(value.c_str());
            if (priority < 0 || priority > 99) return false;
            nAdapterThreadPriority.store(priority);
        } else if (arg == "--backlog-priority") {
            const int priority = atoi(value.c_str());
            if (priority < 0 || priority > 99) return false;
            nBacklogThreadPriority.store(priority);
        } else if (arg == "--adapter-poll-us") {
            const long us = atol(value.c_str());
            if (us < 0 || us > 10000) return false;
            nRelayPollNs.store(uint64_t(us) * 1000);
        } else if (arg == "--adapter-nice") {
            const int nice = atoi(value.c_str());
            if (nice < -20 || nice > 19) return false;
            nAdapterThreadNice.store(nice);
        } else if (arg == "--send-lanes") {
            const int lanes = atoi(value.c_str());
            if (lanes < -1 || lanes > SendLanes::kMaxLanes) return false;
            nRelaySendLanes.store(lanes);
        } else if (arg == "--tcp-connections") {
            gTcpConnections.clear();
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                const int connections = atoi(item.c_str());
                if (connections < 1 || connections > 16) return false;
                gTcpConnections.push_back(connections);
            }
            if (gTcpConnections.empty()) return false;
        } else if (arg == "--flood-cpus") {
            gFloodFromOne = gFloodFromFour = false;
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                if (item == "1") {
                    gFloodFromOne = true;
                } else if (item == "4") {
                    gFloodFromFour = true;
                } else {
                    return false;
                }
            }
            if (!gFloodFromOne && !gFloodFromFour) return false;
        } else if (arg == "--hog-nice") {
            options->hogNice = atoi(value.c_str());
            if (options->hogNice < 0 || options->hogNice > 19) return false;
        } else if (arg == "--lengths") {
            options->lengths.clear();
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                const long length = atol(item.c_str());
                if (length < 60 || length > 1514) return false;
                options->lengths.push_back(size_t(length));
            }
            if (options->lengths.empty()) return false;
        } else if (arg == "--only") {
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                static const std::set<std::string> known = {
                    "rate",  "loss",  "latency",  "latencyhog", "cost",
                    "delay", "order", "flowcost", "tcp",        "tcpdelay"};
                if (known.count(item) == 0) return false;
                options->only.insert(item);
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        fprintf(stderr,
                "usage: relay_goals_tool [--seconds 0.5..60] [--rounds 1..10] "
                "[--only rate,loss,latency,latencyhog,cost,delay,order,flowcost,tcp,tcpdelay] "
                "[--lengths 64,1514] "
                "[--sender-priority 0..99] [--hog-nice 0..19] [--straight-sends 0|1] "
                "[--send-lanes -1..8] [--tcp-connections 1,4] [--flood-cpus 1,4] "
                "[--adapter-priority 0..99] [--adapter-nice -20..19] [--adapter-poll-us 0..10000] "
                "[--backlog-priority 0..99] [--trace-level MASK] [--program PATH "
                "[--program-setting NAME=VALUE]...] [--bridges server,kernel,bare,program]\n");
        return 2;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "relay_goals_tool needs root (network namespaces)\n");
        return 2;
    }
    MarkToolThread();
    nTraceLevel.store(0);
    host::driver::Loopback::Uninstall();
    RemoveLeftovers(gNs);
    const std::string loadAtStart = LoadAverage();
    const std::vector<int> senderCpus = SenderCpus();
    std::thread(Watchdog).detach();
    {
        TimeLimit limit("building the namespaces and starting the server", 60);
        if (!Build(gNs) ||
            ((options.Wants("tcp") || options.Wants("tcpdelay")) && !AddTcpEndpoints())) {
            Destroy(gNs);
            return 1;
        }
    }
    Relay relay;
    relay.program.path = options.program;
    relay.program.settings = options.programSettings;
    {
        TimeLimit limit("starting the server", 60);
        if (!relay.Open()) {
            fprintf(stderr, "the server did not start in %s\n", gNs.B.c_str());
            relay.Close();
            Destroy(gNs);
            return 1;
        }
    }
    printf(
        "%d CPUs; 4-CPU senders on %zu CPU%s; load average at start %s; straight sends %s; "
        "sending lanes per direction %d; "
        "adapter threads' real-time priority %d, nice %d, when behind %d, poll %llu us\n",
        UsableCpus(), senderCpus.size(), senderCpus.size() > 1 ? "s" : "", loadAtStart.c_str(),
        bSendDueFramesStraight.load() ? "on" : "off", RelaySendLanes(),
        nAdapterThreadPriority.load(), nAdapterThreadNice.load(), nBacklogThreadPriority.load(),
        (unsigned long long)(nRelayPollNs.load() / 1000));
    if (senderCpus.size() < 4) {
        printf("fewer than 5 CPUs: the \"4 sending CPUs\" runs use %zu\n", senderCpus.size());
    }
    const double s = options.seconds;
    for (int round = 0; round < options.rounds; ++round) {
        printf("round %d (load average %s)\n", round + 1, LoadAverage().c_str());
        // The first bridge of a round moves on by one each round.
        Bridge order[kBridgeCount];
        for (int i = 0; i < kBridgeCount; ++i) order[i] = Bridge((round + i) % kBridgeCount);
        // The program takes its turn in the latency measurements only, when named.
        auto eachOf = [&](auto measure, bool withProgram) {
            for (Bridge bridge : order) {
                if (bridge == kProgram && !withProgram) continue;
                if (!options.bridges.empty() && options.bridges.count(bridge) == 0) continue;
                if (!relay.Use(bridge)) continue;
                measure(bridge);
            }
        };
        auto each = [&](auto measure) { eachOf(measure, false); };
        const bool program = !relay.program.path.empty();
        if (options.Wants("rate")) each([&](Bridge b) { MeasureRate(b, s, options.lengths); });
        if (options.Wants("loss")) each([&](Bridge b) { MeasureLoss(b, s); });
        if (options.Wants("latency") || options.Wants("cost")) {
            eachOf(
                [&](Bridge b) {
                    MeasureLatency(b, 2 * s, options.Wants("latency"), options.Wants("cost"));
                },
                program && options.Wants("latency"));
        }
        if (options.Wants("latency")) {
            relay.Use(kKernel);
            MeasureFloor(2 * s);
        }
        if (options.Wants("cost")) {
            relay.Use(kServer);
            MeasureIdle(std::min(s, 5.0));
        }
        if (options.Wants("flowcost")) {
            relay.Use(kServer);
            static const bool started = StartFilteredFlow();
            if (started) {
                nTraceLevel.store(options.traceLevel);
                MeasureFilteredFlowCost(2 * s);
                nTraceLevel.store(0);
            } else {
                printf("  server         the filtered flow could not be started\n");
            }
        }
        if (options.Wants("delay")) {
            each([&](Bridge b) {
                if (b != kBare) MeasureDelay(b, s);  // the bare relay has no law
            });
        }
        if (options.Wants("latencyhog")) {
            eachOf([&](Bridge b) { MeasureLatencyBesideHog(b, 2 * s, options.hogNice); }, program);
        }
        if (options.Wants("tcp")) {
            each([&](Bridge b) {
                if (b != kBare) MeasureTcp(b, s);  // the bare relay takes no frame over 2 KB
            });
        }
        if (options.Wants("tcpdelay")) {
            each([&](Bridge b) {
                if (b != kBare) MeasureTcpDelay(b, s);
            });
        }
        if (options.Wants("order")) each([&](Bridge b) { MeasureOrder(b, s, options.hogNice); });
    }
    {
        TimeLimit limit("stopping the server", 60);
        relay.Close();
        Destroy(gNs);
    }
    const std::string loadAtEnd = LoadAverage();
    printf("\n%d CPUs; load average at start %s, at end %s%s\n", UsableCpus(), loadAtStart.c_str(),
           loadAtEnd.c_str(),
           " (other work on the machine, such as builds, may have lowered the figures)");
    printf(
        "ratio = server or bare relay / kernel bridge; ranges are the lowest and highest of %d "
        "round%s\n",
        options.rounds, options.rounds > 1 ? "s" : "");
    PrintTable();
    return 0;
}
