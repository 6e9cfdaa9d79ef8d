// PellixServer: builds the bridge over the packet driver, lists the adapters and runs until
// SIGINT or SIGTERM.
//
// Until the remote-control service exists, the two sides can be bound and activated at start:
//   PellixServer [--side-a IFNAME --side-b IFNAME] [--trace-level MASK]
// or through the environment variables PELLIX_SIDE_A and PELLIX_SIDE_B (the options win).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/EngineControl.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "platform/Trace.h"

namespace {

struct Options {
    std::string sides[kSideCount];
    bool help = false;
    bool valid = true;
};

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    options.sides[INTERFACE_A] = Env("PELLIX_SIDE_A");
    options.sides[INTERFACE_B] = Env("PELLIX_SIDE_B");
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--side-a" && hasValue) {
            options.sides[INTERFACE_A] = argv[++i];
        } else if (arg == "--side-b" && hasValue) {
            options.sides[INTERFACE_B] = argv[++i];
        } else if (arg == "--trace-level" && hasValue) {
            char* end = nullptr;
            unsigned long mask = std::strtoul(argv[++i], &end, 0);
            if (end == argv[i] || *end != '\0' || mask > 0xFFFFFFFFul) {
                options.valid = false;
            } else {
                nTraceLevel.store(static_cast<uint32_t>(mask));
            }
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else {
            options.valid = false;
        }
    }
    if (options.sides[INTERFACE_A].empty() != options.sides[INTERFACE_B].empty()) {
        options.valid = false;
    }
    return options;
}

void TraceAdapters(EthernetBridge& bridge) {
    WriteTrace(TRACE_GENERAL, "%d adapter(s)", static_cast<int>(bridge.AdapterCount()));
    for (size_t i = 0; i < bridge.AdapterCount(); ++i) {
        auto adapter = bridge.Adapter(static_cast<int>(i));
        const uint8_t* m = adapter->abMac;
        WriteTrace(TRACE_GENERAL, "#%d adapter is '%s' (%s) %02x:%02x:%02x:%02x:%02x:%02x %lld b/s",
                   static_cast<int>(i), adapter->strFriendlyName.c_str(),
                   adapter->strInternalName.c_str(), m[0], m[1], m[2], m[3], m[4], m[5],
                   static_cast<long long>(bridge.fGetLinkSpeed(static_cast<int>(i))));
    }
}

// Binds and activates both sides; false (with a message) when either cannot be.
bool StartSides(EngineControl& engine, const Options& options) {
    for (int side = 0; side < kSideCount; ++side) {
        sDefineInterface record{};
        record.Interface = static_cast<eInterface>(side);
        ConnectionNameToDriverName(options.sides[side], record.DriverName);
        if (!engine.DefineSide(record)) {
            std::fprintf(stderr, "PellixServer: no adapter '%s' for side %c\n",
                         options.sides[side].c_str(), 'A' + side);
            return false;
        }
    }
    for (int side = 0; side < kSideCount; ++side) {
        if (!engine.ActivateSide(side)) return false;
    }
    engine.MarkRelaying(true);
    WriteTrace(TRACE_GENERAL, "Relaying '%s' <-> '%s'", options.sides[INTERFACE_A].c_str(),
               options.sides[INTERFACE_B].c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread inherits the mask and only the
    // sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Options options = ParseOptions(argc, argv);
    if (options.help || !options.valid) {
        std::fprintf(options.help ? stdout : stderr,
                     "usage: PellixServer [--side-a IFNAME --side-b IFNAME] [--trace-level MASK]\n"
                     "       (or PELLIX_SIDE_A and PELLIX_SIDE_B in the environment)\n");
        return options.help ? 0 : 2;
    }

    WriteTrace(TRACE_GENERAL, "PellixServer starting");
    EngineControl& engine = theEngineControl;
    const EngineStart started = engine.Start();
    TraceAdapters(*theBridge);
    if (started.restricted) WriteTrace(TRACE_GENERAL, "Server is running in restricted mode.");
    if (!started.generatorsRunning) {
        WriteTrace(TRACE_GENERAL, "The law generator threads cannot be started.");
    }

    int status = 0;
    if (!options.sides[INTERFACE_A].empty()) {
        if (started.restricted || !started.deviceOpen || !StartSides(engine, options)) {
            std::fprintf(stderr, "PellixServer: the sides cannot be bridged\n");
            status = 1;
        }
    }
    if (status == 0) {
        int received = 0;
        sigwait(&signals, &received);
        WriteTrace(TRACE_GENERAL, "PellixServer stopping (signal %d)", received);
    }

    engine.Shutdown();
    WriteTrace(TRACE_GENERAL, "PellixServer stopped");
    return status;
}
