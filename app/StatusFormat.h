// The status window's counter, percentage and throughput texts, as pure functions.
//
// How a view uses it: on each statistics refresh it copies the display statistics
// (CopyDisplayStats and the four totals, service/DisplayStats.h), calls BuildStatisticsTexts with
// the activity clock's time, the sampling setting and the unit setting, and sets each returned
// text into the control of that id. The activity labels take FormatRelayingStatus.
//
// Every function answers a text for any input: a rate, count or ratio that is NaN or negative
// shows as 0, a ratio whose denominator is not above 0 is 0, sums are made in 64 bits (no
// overflow), a sampling outside 0..60 counts at most the 60 seconds the ring holds, and the
// throughput units stop at tera (a larger rate is printed in Tb/s or Tib/s).
//
// Thread safety: none needed; the functions touch only their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/DisplayStats.h"

// The per-second rate of a ring: with `sampling` S 0, ring[0] over the whole seconds between
// `stamp` and `now` (0 in the same second); otherwise the mean of the S whole seconds before the
// current one (now / 1000 mod 60). `bits`: the counts are bytes, the rate is in bits. Times are
// milliseconds on the activity clock (wrapping).
double ComputeThroughput(uint32_t now, uint32_t stamp, const uint32_t ring[kRingSlots],
                         int sampling, bool bits);
// "999 b/s", "1.00 kb/s", "150 kb/s"; with `kibi` the steps are of 1024 ("0.98 Kib/s").
std::string FormatThroughput(double rate, bool kibi);
// "%4.0f " of the rate.
std::string FormatRate(double rate);
// "(%3.0f %)" of ratio x 100: "(  0 %)".
std::string FormatPercent(double ratio);
// numerator / denominator; 0 when the denominator is not above 0.
double Ratio(double numerator, double denominator);
// "%.0f" of a count, and the same followed by a space (the direction boxes' packet counts).
std::string FormatCount(double count);
std::string FormatCountSpaced(double count);
// Label 1039 (side 0) or 1040 (side 1): "Active relaying process from A to B" while relaying
// runs and the side is active, else "No packet handled from A to B" ("B to A" for side 1).
std::string FormatRelayingStatus(int side, bool relayingActive, bool sideActive);

// The running totals the statistics operation keeps beside the record.
struct DisplayTotals {
    uint32_t desequenced[kSideCount] = {0, 0};  // nTotalDesequencedA, nTotalDesequencedB
    uint32_t fragmented[kSideCount] = {0, 0};   // nTotalFragmentedA, nTotalFragmentedB
};

// The 28 texts of a statistics refresh, each with its control id: the four direction boxes
// (throughput, packets, packets per second) and, per side, the handled, lost and delayed counts
// and the five percentages.
std::vector<std::pair<int, std::string>> BuildStatisticsTexts(const sDisplayStatsRecord& stats,
                                                              const DisplayTotals& totals,
                                                              uint32_t now, int sampling,
                                                              bool kibi);
