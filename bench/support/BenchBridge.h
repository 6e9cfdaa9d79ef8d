// The server's bridge inside a measuring tool: an EthernetBridge made in the middle namespace of
// a veth topology (VethBench.h) with px-a bound to side A and px-b to side B. Start and Stop
// activate and inactivate both sides. Used from the tool's main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/VethBench.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"

namespace pellix::bench {

struct BenchBridge {
    explicit BenchBridge(std::string ns) : ns_(std::move(ns)) {}

    // A fresh engine model and the bridge with both sides bound; false when the device or the
    // two veth ends are missing.
    bool Open() {
        ResetEngineModel();
        RunIn(ns_, [&] {
            bridge = std::make_unique<EthernetBridge>();
            bridge->fBuildAdapterList();
        });
        if (!bridge->IsDeviceOpen() || bridge->AdapterCount() != 2) return false;
        for (int side = 0; side < kSideCount; ++side) {
            sDefineInterface record{};
            record.Interface = static_cast<eInterface>(side);
            ConnectionNameToDriverName(side == 0 ? "px-a" : "px-b", record.DriverName);
            if (!bridge->fDefinedInterface(&record)) return false;
        }
        return true;
    }
    // Both sides relaying, their threads given time to start.
    void Start() {
        RunIn(ns_, [&] {
            bridge->fActiveInterface(INTERFACE_A);
            bridge->fActiveInterface(INTERFACE_B);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    void Stop() {
        RunIn(ns_, [&] {
            bridge->fInactiveInterface(INTERFACE_A);
            bridge->fInactiveInterface(INTERFACE_B);
        });
    }
    void Close() {
        RunIn(ns_, [&] { bridge.reset(); });
    }
    std::unique_ptr<EthernetBridge> bridge;

  private:
    const std::string ns_;
};

}  // namespace pellix::bench
