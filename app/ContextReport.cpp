#include "app/ContextReport.h"

#include <strings.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/Dimensions.h"
#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/GlobalContext.h"
#include "service/Registration.h"

namespace {

constexpr int kTableSize = 100;

// The family names shown for each law, by category (`eLawCategory`) and law (`eLaw`).
struct FamilyName {
    int category;
    int law;
    const char* name;
};

constexpr FamilyName kFamilyNames[] = {
    {LAW_CATEGORY_LOSS, LAW_CONSTANT, "Loss: Constant Law"},
    {LAW_CATEGORY_LOSS, LAW_UNIFORM, "Loss: Uniform Law"},
    {LAW_CATEGORY_LOSS, LAW_BURST_UNIFORM, "Loss: Burst Uniform Law"},
    {LAW_CATEGORY_LOSS, LAW_FILE, "Loss: File (Loss Values)"},
    {LAW_CATEGORY_LOSS, LAW_PERCENTAGE, "Loss: Percentage"},
    {LAW_CATEGORY_LOSS, LAW_PERCENTAGE_DURATION, "Loss: Percentage & Duration"},
    {LAW_CATEGORY_LOSS, LAW_FILE_PERCENTAGE_DURATION, "Loss: File (Percentage & Duration)"},
    {LAW_CATEGORY_LOSS, LAW_ONE_OUT_OF_N, "Loss: 1 Packet out of N"},
    {LAW_CATEGORY_LOSS, LAW_DUPLICATION_UNIFORM, "Duplication: Uniform Law"},
    {LAW_CATEGORY_LOSS, LAW_DUPLICATION_PERCENTAGE, "Duplication: Percentage"},
    {LAW_CATEGORY_LOSS, LAW_DUPLICATION_ONE_OUT_OF_M, "Duplication:  1 Packet out of M"},
    {LAW_CATEGORY_DELAY, LAW_CONSTANT, "Constant Delay"},
    {LAW_CATEGORY_DELAY, LAW_UNIFORM, "Constant Delay & Uniform Jitter"},
    {LAW_CATEGORY_DELAY, LAW_EXPONENTIAL, "Constant Delay & Exponential Jitter"},
    {LAW_CATEGORY_DELAY, LAW_FILE, "File (Packet Sending Minimum Cadences)"},
    {LAW_CATEGORY_DELAY, LAW_ROUTER_CONSTANT, "Router Simulation & Constant Delay"},
    {LAW_CATEGORY_DELAY, LAW_CONSTANT_FILE, "Constant Delay & File (Jitter)"},
    {LAW_CATEGORY_DELAY, LAW_ROUTER_FILE,
     "Router Simulation & File (Packet Sending Minimum Cadences)"},
    {LAW_CATEGORY_DELAY, LAW_CONSTANT_FILE_THROUGHPUT_DURATION,
     "Constant Delay & File (Throughput & Duration)"},
    {LAW_CATEGORY_DELAY, LAW_JITTER_DURATION, "Jitter & Duration"},
    {LAW_CATEGORY_DELAY, LAW_FILE_THROUGHPUT_DELAY_DURATION, "File (Throughput Delay Duration)"},
    {LAW_CATEGORY_PACKET, LAW_UNIFORM, "Uniform Law"},
    {LAW_CATEGORY_PACKET, LAW_PERCENTAGE, "Percentage"},
    {LAW_CATEGORY_PACKET, LAW_ONE_OUT_OF_N, "1 Packet out of N"},
    {LAW_CATEGORY_PACKET, LAW_NORMAL, "Normal Law (Laplace - Gauss)"},
};

template <size_t N>
std::string Text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

template <size_t N>
std::string Text(const unsigned char (&field)[N]) {
    const char* p = reinterpret_cast<const char*>(field);
    return std::string(p, strnlen(p, N));
}

// (int) of a value, without the undefined conversion of NaN or out-of-range values.
int Whole(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

__attribute__((format(printf, 2, 3))) void Add(std::vector<std::string>& lines, const char* format,
                                               ...) {
    char line[kContextReportLineMax + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    lines.emplace_back(line);
}

bool InTable(int64_t index) {
    return index >= 0 && index < kTableSize;
}

std::string LawName(const sLawList (&list)[kTableSize], int64_t index) {
    return InTable(index) ? Text(list[index].Identification) : std::string();
}

void LossParameters(std::vector<std::string>& lines, const sLawParameters& p) {
    const su& u = p.u;
    switch (p.nLaw) {
        case LAW_CONSTANT:
            Add(lines, "# packets=%d", static_cast<int>(u.tFixe.uNbPaquet));
            break;
        case LAW_UNIFORM:
            Add(lines, "Alpha=%d - Beta=%d - Threshold=%d", Whole(u.tUniform.dAlpha),
                Whole(u.tUniform.dBeta), Whole(u.tUniform.dSeuil));
            break;
        case LAW_BURST_UNIFORM:
            Add(lines, "Alpha=%d - Beta=%d - Threshold(n)=%d - threshold(n+x)=%d - Depth=%d",
                Whole(u.tUniform.dAlpha), Whole(u.tUniform.dBeta), Whole(u.tUniform.dSeuil),
                Whole(u.tUniform.dSeuilComp), static_cast<int>(u.tUniform.uInc));
            break;
        case LAW_FILE:
            Add(lines, "File '%s' - Threshold=%d", Text(u.tFile.acFileName).c_str(),
                Whole(u.tFile.dPartieFixe));
            break;
        case LAW_PERCENTAGE:
            Add(lines, "Percentage=%f%%", u.tPercent.d);
            break;
        case LAW_PERCENTAGE_DURATION:
            Add(lines, "%d values have been defined", u.tPercentDuration.nNumberOfItems);
            break;
        case LAW_FILE_PERCENTAGE_DURATION:
            Add(lines, "File '%s'", Text(u.tPercentDurationFile.acFileName).c_str());
            break;
        case LAW_ONE_OUT_OF_N:
            Add(lines, "1 out of %d (1 out of N)", Whole(u.tPercent.d));
            break;
        case LAW_DUPLICATION_UNIFORM:
            Add(lines, "Duplication Alpha=%d - Beta=%d - Threshold=%d - Range [%d,%d]",
                u.tDupUniform.nAlpha, u.tDupUniform.nBeta, u.tDupUniform.nThreshold,
                u.tDupUniform.nDupMin, u.tDupUniform.nDupMax);
            break;
        case LAW_DUPLICATION_PERCENTAGE:
            Add(lines, "Duplication Percentage=%g%% - Range [%d,%d]", u.tPercent.d,
                u.tPercent.nDupMin, u.tPercent.nDupMax);
            break;
        case LAW_DUPLICATION_ONE_OUT_OF_M:
            Add(lines, "Duplication 1 out of %d - Range [%d,%d]", Whole(u.tPercent.d),
                u.tPercent.nDupMin, u.tPercent.nDupMax);
            break;
        case LAW_LOSS_N_THEN_DUPLICATE_M:
            Add(lines, "Loss 1 out of %d and Duplication 1 out of %d - Range [%d,%d]",
                Whole(u.tPercent.n), Whole(u.tPercent.d), u.tPercent.nDupMin, u.tPercent.nDupMax);
            break;
        default:
            Add(lines, "Unknown law type.");
            break;
    }
}

void DelayParameters(std::vector<std::string>& lines, const sLawParameters& p) {
    const su& u = p.u;
    switch (p.nLaw) {
        case LAW_CONSTANT:
            Add(lines, "Constant Delay=%d", Whole(u.tFixe.dRetardFixe));
            break;
        case LAW_UNIFORM:
            Add(lines, "Alpha=%d - Beta=%d - Contant Delay=%d", Whole(u.tUniform.dAlpha),
                Whole(u.tUniform.dBeta), static_cast<int>(u.tUniform.uInc));
            break;
        case LAW_EXPONENTIAL:
            Add(lines, "Lambda=%d - Maximum from the Law=%d - Constant Delay=%d ",
                Whole(u.tExpo.dLambda), Whole(u.tExpo.dMaximum), Whole(u.tExpo.dRetardFixe));
            break;
        case LAW_FILE:
            Add(lines, "Minimum Cadences File '%s'", Text(u.tFile.acFileName).c_str());
            break;
        case LAW_ROUTER_CONSTANT:
            Add(lines, "IP Throughput=%d - Contant Delay=%d - Maximum memory=%d",
                static_cast<int>(u.tThroughput.unThroughput),
                static_cast<int>(u.tThroughput.unConstantDelay),
                static_cast<int>(u.tThroughput.unMaxMemory));
            break;
        case LAW_CONSTANT_FILE:
        case LAW_CONSTANT_FILE_THROUGHPUT_DURATION:
            Add(lines, "File '%s' - Constant Delay=%d", Text(u.tFile.acFileName).c_str(),
                Whole(u.tFile.dPartieFixe));
            break;
        case LAW_ROUTER_FILE:
            Add(lines, "IP Throughput=%d - Maximum memory=%d",
                static_cast<int>(u.tThroughput.unThroughput),
                static_cast<int>(u.tThroughput.unMaxMemory));
            Add(lines, "Minimum Cadences File '%s'", Text(u.tThroughput.acFileName).c_str());
            break;
        case LAW_JITTER_DURATION:
            Add(lines, "%d values have been defined", u.tPercentDuration.nNumberOfItems);
            break;
        case LAW_FILE_THROUGHPUT_DELAY_DURATION:
            Add(lines, "Throughput + Delay File '%s'", Text(u.tFile.acFileName).c_str());
            break;
        default:
            Add(lines, "Unknown law type.");
            break;
    }
}

void ContentParameters(std::vector<std::string>& lines, const sLawParameters& p) {
    const su& u = p.u;
    switch (p.nLaw) {
        case LAW_UNIFORM:
            Add(lines, "Alpha=%d - Beta=%d - Threshold=%d", Whole(u.tUniform.dAlpha),
                Whole(u.tUniform.dBeta), Whole(u.tUniform.dSeuil));
            break;
        case LAW_PERCENTAGE:
            Add(lines, "Percentage=%f%%", u.tPercent.d);
            break;
        case LAW_ONE_OUT_OF_N:
            Add(lines, "1 out of %d (1 out of N)", Whole(u.tPercent.d));
            break;
        case LAW_NORMAL:
            Add(lines, "Average=%d - Standard Deviation=%d - Threshold=%d", Whole(u.tGauss.Average),
                Whole(u.tGauss.StandardDeviation), Whole(u.tGauss.dSeuil));
            break;
        default:
            Add(lines, "Unknown law type.");
            break;
    }
}

void LawSection(std::vector<std::string>& lines, const sLawList (&list)[kTableSize],
                const char* heading, const char* familyLabel,
                void (*parameters)(std::vector<std::string>&, const sLawParameters&)) {
    if (list[1].Identification[0] == '\0') return;
    lines.emplace_back();
    lines.emplace_back(heading);
    for (int i = 1; i < kTableSize; ++i) {
        if (list[i].Identification[0] == '\0') continue;
        const sLawParameters& p = list[i].sParam;
        lines.emplace_back("----------");
        Add(lines, "Law Name: %s", Text(list[i].Identification).c_str());
        Add(lines, "%s law family '%s'", familyLabel, LawFamilyName(p.nLawType, p.nLaw));
        parameters(lines, p);
    }
}

}  // namespace

const char* LawFamilyName(int category, int law) {
    for (const FamilyName& entry : kFamilyNames) {
        if (entry.category == category && entry.law == law) return entry.name;
    }
    return "Unknown";
}

ContextReport BuildContextReport(const sContext& c, bool clientRegistered, bool driverInitialized,
                                 bool otherFlowActive) {
    ContextReport report;
    std::vector<std::string>& lines = report.lines;
    if (!clientRegistered || !driverInitialized) {
        report.timed = true;
        lines.emplace_back("Show Current Context: there is no Pellix Client connected");
        return report;
    }
    std::string version = Text(c.VersionIdentificator);
    Add(lines, "Context : Version %s", version.size() > 4 ? version.c_str() + 4 : "");
    lines.emplace_back("Important Notes:");
    lines.emplace_back(" - Only Flows that have a filter attached are displayed");
    lines.emplace_back(" - The context can be displayed only when one flow is running");
    for (int f = 0; f < OTHER_FLOW; ++f) {  // the catch-all flow has its own lines below
        for (int s = 0; s < kSideCount; ++s) {
            int64_t mask = c.anMask[f][s];
            if (!InTable(mask)) continue;
            std::string filter = Text(c.sMaskList[mask].sBasic.Identification);
            if (filter.empty() || strcasecmp(filter.c_str(), "(No Filter Selected)") == 0 ||
                strcasecmp(filter.c_str(), "(None)") == 0) {
                continue;
            }
            Add(lines,
                "Flow %2.2d %c Interface - Filter %s - Loss %s - Delay&Jitter %s - Content "
                "Impairment %s",
                f + 1, 'A' + s, filter.c_str(),
                LawName(c.sLawListPerte, c.anLawPerte[f][s]).c_str(),
                LawName(c.sLawListRetard, c.anLawRetard[f][s]).c_str(),
                LawName(c.sLawListPacket, c.anLawPacket[f][s]).c_str());
        }
    }
    if (otherFlowActive) {
        for (int s = 0; s < kSideCount; ++s) {
            Add(lines,
                "Unfiltered (Flows, Frames, Packets) - %c Interface - Loss %s - Delay&Jitter %s - "
                "Content Impairment %s",
                'A' + s, LawName(c.sLawListPerte, c.anLawPerte[OTHER_FLOW][s]).c_str(),
                LawName(c.sLawListRetard, c.anLawRetard[OTHER_FLOW][s]).c_str(),
                LawName(c.sLawListPacket, c.anLawPacket[OTHER_FLOW][s]).c_str());
        }
    }
    LawSection(lines, c.sLawListPerte, "Loss laws:", "Loss", LossParameters);
    LawSection(lines, c.sLawListRetard, "Delay laws:", "Delay", DelayParameters);
    LawSection(lines, c.sLawListPacket, "Content Impairment laws:", "Content Impairment",
               ContentParameters);
    return report;
}

void ShowCurrentContext() {
    ContextSnapshot context = theEngineControl.Configuration();
    ContextReport report = BuildContextReport(*context, nClientConnected.load() != 0,
                                              theEngineControl.IsDriverInitialized(),
                                              theEngineControl.IsFlowRunning(OTHER_FLOW));
    for (const std::string& line : report.lines) {
        if (report.timed) {
            AddTimedLogLine(line.c_str());
        } else {
            AddLogLine(line.c_str());
        }
    }
}
