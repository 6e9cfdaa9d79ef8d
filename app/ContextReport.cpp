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
constexpr int kListedFlows = 16;
constexpr int kOtherFlow = 16;

struct FamilyName {
    int category;
    int law;
    const char* name;
};

constexpr FamilyName kFamilyNames[] = {
    {1, 0, "Loss: Constant Law"},
    {1, 1, "Loss: Uniform Law"},
    {1, 3, "Loss: Burst Uniform Law"},
    {1, 4, "Loss: File (Loss Values)"},
    {1, 8, "Loss: Percentage"},
    {1, 9, "Loss: Percentage & Duration"},
    {1, 10, "Loss: File (Percentage & Duration)"},
    {1, 11, "Loss: 1 Packet out of N"},
    {1, 12, "Duplication: Uniform Law"},
    {1, 13, "Duplication: Percentage"},
    {1, 14, "Duplication:  1 Packet out of M"},
    {2, 0, "Constant Delay"},
    {2, 1, "Constant Delay & Uniform Jitter"},
    {2, 2, "Constant Delay & Exponential Jitter"},
    {2, 4, "File (Packet Sending Minimum Cadences)"},
    {2, 5, "Router Simulation & Constant Delay"},
    {2, 6, "Constant Delay & File (Jitter)"},
    {2, 7, "Router Simulation & File (Packet Sending Minimum Cadences)"},
    {2, 16, "Constant Delay & File (Throughput & Duration)"},
    {2, 19, "Jitter & Duration"},
    {2, 20, "File (Throughput Delay Duration)"},
    {3, 1, "Uniform Law"},
    {3, 8, "Percentage"},
    {3, 11, "1 Packet out of N"},
    {3, 17, "Normal Law (Laplace - Gauss)"},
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
        case 0:
            Add(lines, "# packets=%d", static_cast<int>(u.tFixe.uNbPaquet));
            break;
        case 1:
            Add(lines, "Alpha=%d - Beta=%d - Threshold=%d", Whole(u.tUniform.dAlpha),
                Whole(u.tUniform.dBeta), Whole(u.tUniform.dSeuil));
            break;
        case 3:
            Add(lines, "Alpha=%d - Beta=%d - Threshold(n)=%d - threshold(n+x)=%d - Depth=%d",
                Whole(u.tUniform.dAlpha), Whole(u.tUniform.dBeta), Whole(u.tUniform.dSeuil),
                Whole(u.tUniform.dSeuilComp), static_cast<int>(u.tUniform.uInc));
            break;
        case 4:
            Add(lines, "File '%s' - Threshold=%d", Text(u.tFile.acFileName).c_str(),
                Whole(u.tFile.dPartieFixe));
            break;
        case 8:
            Add(lines, "Percentage=%f%%", u.tPercent.d);
            break;
        case 9:
            Add(lines, "%d values have been defined", u.tPercentDuration.nNumberOfItems);
            break;
        case 10:
            Add(lines, "File '%s'", Text(u.tPercentDurationFile.acFileName).c_str());
            break;
        case 11:
            Add(lines, "1 out of %d (1 out of N)", Whole(u.tPercent.d));
            break;
        case 12:
            Add(lines, "Duplication Alpha=%d - Beta=%d - Threshold=%d - Range [%d,%d]",
                u.tDupUniform.nAlpha, u.tDupUniform.nBeta, u.tDupUniform.nThreshold,
                u.tDupUniform.nDupMin, u.tDupUniform.nDupMax);
            break;
        case 13:
            Add(lines, "Duplication Percentage=%g%% - Range [%d,%d]", u.tPercent.d,
                u.tPercent.nDupMin, u.tPercent.nDupMax);
            break;
        case 14:
            Add(lines, "Duplication 1 out of %d - Range [%d,%d]", Whole(u.tPercent.d),
                u.tPercent.nDupMin, u.tPercent.nDupMax);
            break;
        case 15:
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
        case 0:
            Add(lines, "Constant Delay=%d", Whole(u.tFixe.dRetardFixe));
            break;
        case 1:
            Add(lines, "Alpha=%d - Beta=%d - Contant Delay=%d", Whole(u.tUniform.dAlpha),
                Whole(u.tUniform.dBeta), static_cast<int>(u.tUniform.uInc));
            break;
        case 2:
            Add(lines, "Lambda=%d - Maximum from the Law=%d - Constant Delay=%d ",
                Whole(u.tExpo.dLambda), Whole(u.tExpo.dMaximum), Whole(u.tExpo.dRetardFixe));
            break;
        case 4:
            Add(lines, "Minimum Cadences File '%s'", Text(u.tFile.acFileName).c_str());
            break;
        case 5:
            Add(lines, "IP Throughput=%d - Contant Delay=%d - Maximum memory=%d",
                static_cast<int>(u.tThroughput.unThroughput),
                static_cast<int>(u.tThroughput.unConstantDelay),
                static_cast<int>(u.tThroughput.unMaxMemory));
            break;
        case 6:
        case 16:
            Add(lines, "File '%s' - Constant Delay=%d", Text(u.tFile.acFileName).c_str(),
                Whole(u.tFile.dPartieFixe));
            break;
        case 7:
            Add(lines, "IP Throughput=%d - Maximum memory=%d",
                static_cast<int>(u.tThroughput.unThroughput),
                static_cast<int>(u.tThroughput.unMaxMemory));
            Add(lines, "Minimum Cadences File '%s'", Text(u.tThroughput.acFileName).c_str());
            break;
        case 19:
            Add(lines, "%d values have been defined", u.tPercentDuration.nNumberOfItems);
            break;
        case 20:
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
        case 1:
            Add(lines, "Alpha=%d - Beta=%d - Threshold=%d", Whole(u.tUniform.dAlpha),
                Whole(u.tUniform.dBeta), Whole(u.tUniform.dSeuil));
            break;
        case 8:
            Add(lines, "Percentage=%f%%", u.tPercent.d);
            break;
        case 11:
            Add(lines, "1 out of %d (1 out of N)", Whole(u.tPercent.d));
            break;
        case 17:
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
    for (int f = 0; f < kListedFlows; ++f) {
        for (int s = 0; s < 2; ++s) {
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
        for (int s = 0; s < 2; ++s) {
            Add(lines,
                "Unfiltered (Flows, Frames, Packets) - %c Interface - Loss %s - Delay&Jitter %s - "
                "Content Impairment %s",
                'A' + s, LawName(c.sLawListPerte, c.anLawPerte[kOtherFlow][s]).c_str(),
                LawName(c.sLawListRetard, c.anLawRetard[kOtherFlow][s]).c_str(),
                LawName(c.sLawListPacket, c.anLawPacket[kOtherFlow][s]).c_str());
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
    ContextReport report =
        BuildContextReport(*context, nClientConnected.load() != 0, bDriverInitialized.load(),
                           theEngineControl.IsFlowRunning(kOtherFlow));
    for (const std::string& line : report.lines) {
        if (report.timed) {
            AddTimedLogLine(line.c_str());
        } else {
            AddLogLine(line.c_str());
        }
    }
}
