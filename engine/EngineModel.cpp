#include "engine/EngineModel.h"

#include <cstring>

#include "engine/DataInterface.h"
#include "engine/FlowTrace.h"
#include "host/Mutex.h"

DelayedPacketQueue asDelayedPacketQueue[kSideCount];
INTERFACEMAP asInterfaceMap[kSideCount];
std::atomic<bool> abFlowActive[NB_FLOW];
std::atomic<int32_t> anInterfaceActive[kSideCount];
std::atomic<bool> abInterfaceDefined[kSideCount];
std::atomic<int32_t> bRelayingActive{0};
std::atomic<bool> bDriverInitialized{false};
std::atomic<int32_t> bStopThreads{0};
std::atomic<uint8_t> bModeInternet{1};
std::string astrEtherealName[NB_FLOW];
host::Mutex mtxEtherealName;
sGetStats sDriverStats;
sAlarmData sAlarm;
sGetFlowsLogs sDriverFlowsLogs;

namespace {

// The start-up step that the per-side records cannot do themselves: their side number.
struct SideNumbering {
    SideNumbering() {
        for (int side = 0; side < kSideCount; ++side) asDataInterface[side].nInterface = side;
    }
};

}  // namespace

// Defined in this order in one translation unit, so the records are built before their numbering.
DATAINTERFACE asDataInterface[kSideCount];
static SideNumbering theSideNumbering;

sStatInterface TakeStatCell(sStatInterface& cell) {
    sStatInterface out{};
    out.PacketLost = CounterTake(cell.PacketLost);
    out.PacketDelayed = CounterTake(cell.PacketDelayed);
    out.PacketDesequenced = CounterTake(cell.PacketDesequenced);
    out.ByteLost = CounterTake(cell.ByteLost);
    out.PacketReceived = CounterTake(cell.PacketReceived);
    out.ByteReceived = CounterTake(cell.ByteReceived);
    out.PacketSent = CounterTake(cell.PacketSent);
    out.ByteSent = CounterTake(cell.ByteSent);
    out.PacketFiltered = CounterTake(cell.PacketFiltered);
    out.ByteFiltered = CounterTake(cell.ByteFiltered);
    out.PacketFragmented = CounterTake(cell.PacketFragmented);
    out.TriggerState = CounterTake(cell.TriggerState);
    out.PacketImpaired = CounterTake(cell.PacketImpaired);
    return out;
}

void ResetEngineModel() {
    for (int side = 0; side < kSideCount; ++side) {
        asDelayedPacketQueue[side].Clear([](const DelayedPacket& frame) {
            SettleHeldLine(frame.nFlow, frame.nTraceLine, FrameFate::kDroppedAtStop);
        });
        asInterfaceMap[side].nAdapter.store(-1);
        anInterfaceActive[side].store(0);
        abInterfaceDefined[side].store(false);
        asDataInterface[side].nInterface = side;
    }
    for (int flow = 0; flow < NB_FLOW; ++flow) abFlowActive[flow].store(false);
    ClearTrackedSessions(-1, -1);
    bRelayingActive.store(0);
    bStopThreads.store(0);
    bModeInternet.store(1);
    {
        host::MutexLock lock(mtxEtherealName);
        for (auto& name : astrEtherealName) name.clear();
    }
    // Through the atomic operations, so that a stray adapter thread would race with nothing.
    for (auto& row : sDriverStats.StatInterface) {
        for (auto& cell : row) TakeStatCell(cell);
    }
    for (auto& tx : sAlarm.sAlarmTx) {
        CounterTake(tx.NbPacketLost);
        CounterTake(tx.NbByteLost);
    }
}
