#include "service/DisplayStats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/Dimensions.h"
#include "host/Mutex.h"

host::Mutex mtxDisplayStats;
sDisplayStatsRecord sDisplayStats{};
uint32_t nTotalDesequencedA = 0;
uint32_t nTotalDesequencedB = 0;
uint32_t nTotalFragmentedA = 0;
uint32_t nTotalFragmentedB = 0;
std::atomic<uint8_t> bUseKibiUnit{0};

namespace {

// Above this sum of the two end shares there is no whole second between the two updates.
constexpr double kNoMiddleThreshold = 0.7;

}  // namespace

RingSplit ComputeRingSplit(uint32_t lastStamp, uint32_t now) {
    RingSplit split;
    const uint32_t second = now / 1000;
    split.lastSecond = lastStamp / 1000;
    split.currentSlot = second % kRingSlots;
    // The same second, or a clock that went back (or wrapped): nothing to spread.
    if (split.lastSecond == second || now <= lastStamp) {
        split.sameSlot = true;
        return split;
    }
    const double elapsed = static_cast<double>(now - lastStamp);
    split.first = (static_cast<double>(split.lastSecond + 1) * 1000 - lastStamp) / elapsed;
    split.current = (now - static_cast<double>(second) * 1000) / elapsed;
    if (split.first + split.current > kNoMiddleThreshold) {
        split.middleCount = 0;
        split.middle = 0;
    } else {
        split.middleCount = second - split.lastSecond - 1;
        split.middle = (1 - split.first - split.current) / split.middleCount;
    }
    return split;
}

void DistributeOverRing(uint32_t ring[kRingSlots], uint32_t value, const RingSplit& split) {
    if (split.sameSlot) {
        ring[split.currentSlot] += value;
        return;
    }
    const auto share = [value](double part) {
        return static_cast<uint64_t>(std::clamp(value * part, 0.0, static_cast<double>(value)));
    };
    const uint64_t firstPart = share(split.first);
    ring[split.lastSecond % kRingSlots] += static_cast<uint32_t>(firstPart);
    int64_t rest = static_cast<int64_t>(value) - static_cast<int64_t>(firstPart);
    if (split.middleCount >= 1) {
        const uint64_t middlePart = share(split.middle);
        // Slots written more than 60 times over end with the same value: write the last lap.
        const uint32_t start = split.middleCount > kRingSlots ? split.middleCount - kRingSlots : 0;
        for (uint32_t j = start; j < split.middleCount; ++j)
            ring[(split.lastSecond + 1 + j) % kRingSlots] = static_cast<uint32_t>(middlePart);
        rest -= static_cast<int64_t>(middlePart) * split.middleCount;
    }
    ring[split.currentSlot] = static_cast<uint32_t>(std::max<int64_t>(rest, 0));
}

bool UpdateDisplayStats(sDisplayStatsRecord* record, const sGetStats& stats, bool ok, uint32_t now,
                        int sampling) {
    if (ok) {
        for (int row = 0; row <= kTotalRow; ++row) {
            nTotalDesequencedA += stats.StatInterface[row][0].PacketDesequenced;
            nTotalDesequencedB += stats.StatInterface[row][1].PacketDesequenced;
            nTotalFragmentedA += stats.StatInterface[row][0].PacketFragmented;
            nTotalFragmentedB += stats.StatInterface[row][1].PacketFragmented;
        }
    }
    const uint32_t currentSlot = (now / 1000) % kRingSlots;
    const uint32_t lastStamp = record->side[0].dwSentStamp;
    if (lastStamp / 1000 == 0) {
        for (int side = 0; side < kSideCount; ++side) {
            sDisplayStatsSide& block = record->side[side];
            const sStatInterface& totals = stats.StatInterface[kTotalRow][side];
            block.dwSentStamp = block.dwReceivedStamp = now;
            block.anByteSentRing[currentSlot] = totals.ByteSent;
            block.anPacketSentRing[currentSlot] = totals.PacketSent;
            block.anByteReceivedRing[currentSlot] = totals.ByteReceived;
            block.anPacketReceivedRing[currentSlot] = totals.PacketReceived;
        }
        return true;
    }
    RingSplit split = ComputeRingSplit(lastStamp, now);
    if (!ok) return false;
    for (int side = 0; side < kSideCount; ++side) {
        sDisplayStatsSide& block = record->side[side];
        const sStatInterface& totals = stats.StatInterface[kTotalRow][side];
        const std::pair<uint32_t*, uint32_t> feeds[] = {
            {block.anByteSentRing, totals.ByteSent},
            {block.anPacketSentRing, totals.PacketSent},
            {block.anByteReceivedRing, totals.ByteReceived},
            {block.anPacketReceivedRing, totals.PacketReceived},
        };
        for (const auto& [ring, value] : feeds) {
            if (sampling <= 0)
                ring[0] += value;
            else
                DistributeOverRing(ring, value, split);
        }
        block.dwSentStamp = block.dwReceivedStamp = now;
        block.dTotalPacketSent += totals.PacketSent;
        block.dTotalPacketReceived += totals.PacketReceived;
        block.dTotalPacketLost += totals.PacketLost;
        block.dTotalPacketDelayed += totals.PacketDelayed;
        block.dTotalPacketFiltered += totals.PacketFiltered;
    }
    return false;
}

void ClearDisplayStats(int sampling, uint32_t now) {
    host::MutexLock hold(mtxDisplayStats);
    sDisplayStats = {};
    nTotalDesequencedA = nTotalDesequencedB = 0;
    nTotalFragmentedA = nTotalFragmentedB = 0;
    if (sampling <= 0) {
        for (sDisplayStatsSide& block : sDisplayStats.side)
            block.dwSentStamp = block.dwReceivedStamp = now;
    }
}

sDisplayStatsRecord CopyDisplayStats() {
    host::MutexLock hold(mtxDisplayStats);
    return sDisplayStats;
}
