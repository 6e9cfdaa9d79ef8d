// The whole server in the middle namespace of a real-traffic topology, for the client-library
// tests of the law, filter, flow and context operations: the engine over the packet driver with
// the two bridge interfaces, the remote-control service on 127.0.0.1 of that namespace, an upload
// directory and a capture (working) directory of its own. Prints, one per line:
//   port N / left NS / bridge NS / right NS / upload DIR / capture DIR
// then serves until its standard input closes, shuts everything down and removes what it made.
// Needs root.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/EngineControl.h"
#include "engine/EthernetBridge.h"
#include "engine/LawValueFiles.h"
#include "netns/support/Topology.h"
#include "platform/Trace.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"

int main() {
    // PELLIX_TRACE_LEVEL (a number) widens the trace, for investigating a failure.
    if (const char* level = getenv("PELLIX_TRACE_LEVEL")) {
        nTraceLevel.store(static_cast<uint32_t>(strtoul(level, nullptr, 0)));
    }
    using pellix::netns::Topology;
    std::string error;
    Topology::Options options;
    options.ipv4 = true;
    auto topology = Topology::Create(options, &error);
    if (!topology) {
        std::fprintf(stderr, "topology: %s\n", error.c_str());
        return 1;
    }
    // Every thread the server starts from here on lives in the bridge namespace.
    if (!pellix::netns::EnterNamespace(topology->B())) return 1;
    char pattern[] = "/tmp/pellix-svc-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "upload");
    std::filesystem::create_directories(root / "capture");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(root / "capture");
    if (!SetLawFileDirectory((root / "upload").c_str())) return 1;

    const EngineStart started = theEngineControl.Start();
    theEngineControl.MarkDriverInitialized(started.deviceOpen && !started.restricted);
    ServiceSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    int status = 0;
    // The two sides are bound and started here, as the command line's --side-a / --side-b do, so
    // that the client only drives flows, filters, laws and contexts.
    bool sides = started.deviceOpen;
    for (int side = 0; sides && side < kSideCount; ++side) {
        sDefineInterface record{};
        record.Interface = static_cast<eInterface>(side);
        ConnectionNameToDriverName(side == 0 ? Topology::kBridgeA : Topology::kBridgeB,
                                   record.DriverName);
        sides = theEngineControl.DefineSide(record) && theEngineControl.ActivateSide(side);
    }
    if (!sides || !started.generatorsRunning || !StartHTTPServer(settings)) {
        std::fprintf(stderr, "the server did not start\n");
        status = 1;
    } else {
        std::printf("port %d\nleft %s\nbridge %s\nright %s\nupload %s\ncapture %s\n",
                    HTTPServerPort(), topology->L().c_str(), topology->B().c_str(),
                    topology->R().c_str(), (root / "upload").c_str(), (root / "capture").c_str());
        std::fflush(stdout);
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        }
        StopHTTPServer();
    }
    theEngineControl.Shutdown();
    SetLawFileDirectory("");
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(root);
    return status;
}
