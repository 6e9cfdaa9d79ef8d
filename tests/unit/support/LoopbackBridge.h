// The bridge over the loopback driver, as the engine's unit tests set it up: two adapters "ethA"
// and "ethB", side A defined on the first and side B on the second.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "host/driver/Loopback.h"

namespace loopback_bridge_test {

// Polls pred() every millisecond until it holds (true) or `seconds` pass (false).
template <class Pred>
bool WaitFor(Pred pred, int seconds = 5) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every frame the loopback sent to an adapter's wire, collected until `count` arrived (or
// `seconds` passed).
inline std::vector<host::driver::Frame> CollectSentToWire(host::driver::Loopback& loopback,
                                                          uint32_t handle, size_t count,
                                                          int seconds) {
    std::vector<host::driver::Frame> all;
    WaitFor(
        [&] {
            for (auto& f : loopback.TakeSentToWire(handle)) all.push_back(std::move(f));
            return all.size() >= count;
        },
        seconds);
    return all;
}

// The threads of this process (their ids).
inline std::set<int> ProcessThreads() {
    std::set<int> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (int tid = atoi(entry->d_name); tid > 0) tids.insert(tid);
        }
        closedir(dir);
    }
    return tids;
}

// The define record of one side on the named adapter.
inline sDefineInterface Side(int side, const std::string& name) {
    sDefineInterface record{};
    record.Interface = static_cast<eInterface>(side);
    ConnectionNameToDriverName(name, record.DriverName);
    return record;
}

// Installs the loopback driver with the adapters "ethA" (MAC 02:00:00:00:00:0A) and "ethB"
// (02:00:00:00:00:0B); *handleA and *handleB receive their handles.
inline std::shared_ptr<host::driver::Loopback> InstallLoopbackPair(uint32_t* handleA,
                                                                   uint32_t* handleB) {
    auto loopback = host::driver::Loopback::Install();
    *handleA = loopback->AddAdapter("ethA", {2, 0, 0, 0, 0, 0xA});
    *handleB = loopback->AddAdapter("ethB", {2, 0, 0, 0, 0, 0xB});
    return loopback;
}

// Defines side A on "ethA" and side B on "ethB"; the bridge's adapter list must be built.
inline ::testing::AssertionResult DefineLoopbackSides(EthernetBridge& bridge) {
    auto a = Side(INTERFACE_A, "ethA"), b = Side(INTERFACE_B, "ethB");
    if (!bridge.fDefinedInterface(&a)) return ::testing::AssertionFailure() << "side A not defined";
    if (!bridge.fDefinedInterface(&b)) return ::testing::AssertionFailure() << "side B not defined";
    return ::testing::AssertionSuccess();
}

// A test over the bridge on the loopback pair: the engine's model and flow definitions reset, the
// bridge made with its adapter list and both sides defined (not active); all of it undone after.
class LoopbackBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetEngineModel();
        ResetFlowDefinitions();
        loopback_ = InstallLoopbackPair(&handleA_, &handleB_);
        bridge_ = std::make_unique<EthernetBridge>();
        ASSERT_TRUE(bridge_->IsDeviceOpen());
        bridge_->fBuildAdapterList();
        ASSERT_EQ(bridge_->AdapterCount(), 2u);
        ASSERT_TRUE(DefineLoopbackSides(*bridge_));
    }
    void TearDown() override {
        bridge_.reset();
        host::driver::Loopback::Uninstall();
        ResetEngineModel();
        ResetFlowDefinitions();
    }
    // Activates a side and waits until its thread has put the adapter in tunnel mode.
    void Activate(int side) {
        ASSERT_TRUE(bridge_->fActiveInterface(side));
        uint32_t handle = bridge_->fGetSideAdapter(side)->hAdapter;
        ASSERT_TRUE(WaitFor([&] { return loopback_->Flags(handle) == kAdapterFlagsTunnel; }));
    }
    // Frames collected on an adapter's wire until `count` arrived (or `seconds` passed).
    std::vector<host::driver::Frame> Collect(uint32_t handle, size_t count, int seconds = 20) {
        return CollectSentToWire(*loopback_, handle, count, seconds);
    }

    std::shared_ptr<host::driver::Loopback> loopback_;
    uint32_t handleA_ = 0, handleB_ = 0;
    std::unique_ptr<EthernetBridge> bridge_;
};

}  // namespace loopback_bridge_test
