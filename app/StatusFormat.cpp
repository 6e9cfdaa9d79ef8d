#include "app/StatusFormat.h"

#include <cmath>
#include <cstdio>

namespace {

// The value shown: NaN, infinite or negative values show 0.
double Shown(double value) {
    return std::isfinite(value) && value > 0 ? value : 0.0;
}

std::string Print(const char* format, double value) {
    char text[400];  // the widest double printed "%.0f" takes 309 digits
    std::snprintf(text, sizeof text, format, value);
    return text;
}

constexpr int kTopLevel = 5;
constexpr const char* kDecimalUnits[] = {"b/s", "kb/s", "Mb/s", "Gb/s", "Tb/s"};
constexpr const char* kBinaryUnits[] = {"b/s", "Kib/s", "Mib/s", "Gib/s", "Tib/s"};

}  // namespace

double ComputeThroughput(uint32_t now, uint32_t stamp, const uint32_t ring[kRingSlots],
                         int sampling, bool bits) {
    const uint32_t c = now / 1000;
    const uint32_t a = stamp / 1000;
    const double factor = bits ? 8.0 : 1.0;
    if (sampling <= 0) {
        if (c == a) return 0.0;
        return static_cast<double>(ring[0]) * factor / static_cast<double>(c - a);
    }
    const uint32_t s = sampling > kRingSlots ? kRingSlots : static_cast<uint32_t>(sampling);
    const uint32_t cur = c % kRingSlots;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < s; ++k) sum += ring[(cur + kRingSlots - s + k) % kRingSlots];
    return static_cast<double>(sum) * factor / static_cast<double>(s);
}

std::string FormatThroughput(double rate, bool kibi) {
    rate = Shown(rate);
    int level = 1;
    while (rate > 1000 && level < kTopLevel) {
        rate = kibi ? rate * (1.0 / 1024) : rate / 1000;
        ++level;
    }
    const char* format = rate < 10 ? "%1.2f " : rate < 100 ? "%2.1f " : "%3.0f ";
    return Print(format, rate) + (kibi ? kBinaryUnits : kDecimalUnits)[level - 1];
}

std::string FormatRate(double rate) {
    return Print("%4.0f ", Shown(rate));
}

std::string FormatPercent(double ratio) {
    return Print("(%3.0f %%)", Shown(ratio) * 100);
}

double Ratio(double numerator, double denominator) {
    if (!(denominator > 0)) return 0.0;
    return Shown(numerator) / denominator;
}

std::string FormatCount(double count) {
    return Print("%.0f", Shown(count));
}

std::string FormatCountSpaced(double count) {
    return Print("%.0f ", Shown(count));
}

std::string FormatRelayingStatus(int side, bool relayingActive, bool sideActive) {
    const char* direction = side == 0 ? "A to B" : "B to A";
    return std::string(relayingActive && sideActive ? "Active relaying process from "
                                                    : "No packet handled from ") +
           direction;
}

std::vector<std::pair<int, std::string>> BuildStatisticsTexts(const sDisplayStatsRecord& stats,
                                                              const DisplayTotals& totals,
                                                              uint32_t now, int sampling,
                                                              bool kibi) {
    struct Direction {
        int side;
        bool sent;  // the side's sent rings, else its received rings
        int throughputId, packetsId, rateId;
    };
    static constexpr Direction kDirections[] = {
        {1, true, 1053, 1055, 1054},   // Outgoing on B
        {0, false, 1042, 1044, 1043},  // Incoming on A
        {0, true, 1045, 1047, 1046},   // Outgoing on A
        {1, false, 1050, 1052, 1051},  // Incoming on B
    };
    std::vector<std::pair<int, std::string>> fields;
    fields.reserve(28);
    for (const Direction& d : kDirections) {
        const sDisplayStatsSide& s = stats.side[d.side];
        const uint32_t stamp = d.sent ? s.dwSentStamp : s.dwReceivedStamp;
        const uint32_t* bytes = d.sent ? s.anByteSentRing : s.anByteReceivedRing;
        const uint32_t* packets = d.sent ? s.anPacketSentRing : s.anPacketReceivedRing;
        const double total = d.sent ? s.dTotalPacketSent : s.dTotalPacketReceived;
        fields.emplace_back(
            d.throughputId,
            FormatThroughput(ComputeThroughput(now, stamp, bytes, sampling, true), kibi));
        fields.emplace_back(d.packetsId, FormatCountSpaced(total));
        fields.emplace_back(d.rateId,
                            FormatRate(ComputeThroughput(now, stamp, packets, sampling, false)));
    }
    struct SideIds {
        int handledPct, handled, lostPct, lost, delayedPct, delayed, desequencedPct, fragmentedPct;
    };
    static constexpr SideIds kSides[] = {
        {1063, 1056, 1064, 1058, 1065, 1059, 1069, 1075},
        {1066, 1060, 1067, 1061, 1068, 1062, 1070, 1077},
    };
    for (int side = 0; side < kSideCount; ++side) {
        const sDisplayStatsSide& s = stats.side[side];
        const SideIds& id = kSides[side];
        const double handled = s.dTotalPacketFiltered;
        fields.emplace_back(id.handledPct, FormatPercent(Ratio(handled, s.dTotalPacketReceived)));
        fields.emplace_back(id.handled, FormatCount(handled));
        fields.emplace_back(id.lostPct, FormatPercent(Ratio(s.dTotalPacketLost, handled)));
        fields.emplace_back(id.lost, FormatCount(s.dTotalPacketLost));
        fields.emplace_back(id.delayedPct, FormatPercent(Ratio(s.dTotalPacketDelayed, handled)));
        fields.emplace_back(id.delayed, FormatCount(s.dTotalPacketDelayed));
        fields.emplace_back(id.desequencedPct,
                            FormatPercent(Ratio(totals.desequenced[side], handled)));
        fields.emplace_back(id.fragmentedPct,
                            FormatPercent(Ratio(totals.fragmented[side], handled)));
    }
    return fields;
}
