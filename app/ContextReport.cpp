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
#include "engine/LawDescriptors.h"
#include "service/Registration.h"

namespace {

constexpr int kTableSize = 100;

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

// A value shown by %d: a double as Whole gives it, an unsigned or int as (int).
int ShownWhole(const su& u, LawValue value) {
    const double number = LawNumber(u, value);
    switch (value.type) {
        case LawValueType::kDouble:
            return Whole(number);
        case LawValueType::kUnsigned:
            return static_cast<int>(static_cast<unsigned>(number));
        default:
            return static_cast<int>(number);
    }
}

// One parameter line of a law's row. The format is cut before each conversion after the first,
// so that each piece holds one conversion and is printed with its value; the pieces are joined and
// cut at the line's bound, as one printf of the whole format would give.
std::string ParameterLine(const LawReportLine& line, const su& u) {
    const std::string_view format = line.format;
    std::vector<size_t> conversions;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        conversions.push_back(i);
    }
    std::string text;
    for (size_t k = 0; k < conversions.size() && k < line.values.size(); ++k) {
        const size_t from = k == 0 ? 0 : conversions[k];
        const size_t to = k + 1 < conversions.size() ? conversions[k + 1] : format.size();
        const std::string piece(format.substr(from, to - from));
        const size_t letter = format.find_first_of("dfgs", conversions[k]);
        const LawValue value = line.values[k];
        char shown[kContextReportLineMax + 1];
        if (letter != std::string_view::npos && format[letter] == 's') {
            snprintf(shown, sizeof shown, piece.c_str(), std::string(LawText(u, value)).c_str());
        } else if (letter != std::string_view::npos && format[letter] == 'd') {
            snprintf(shown, sizeof shown, piece.c_str(), ShownWhole(u, value));
        } else {
            snprintf(shown, sizeof shown, piece.c_str(), LawNumber(u, value));
        }
        text += shown;
    }
    if (text.size() > kContextReportLineMax) text.resize(kContextReportLineMax);
    return text;
}

// The parameter lines of law `p` of list `kind`; a law with none is an unknown law.
void Parameters(std::vector<std::string>& lines, eLawKind kind, const sLawParameters& p) {
    const LawDescriptor* row = FindLawDescriptor(kind, p.nLaw);
    if (row == nullptr || row->report[0].format == nullptr) {
        Add(lines, "Unknown law type.");
        return;
    }
    for (const LawReportLine& line : row->report) {
        if (line.format != nullptr) lines.push_back(ParameterLine(line, p.u));
    }
}

void LawSection(std::vector<std::string>& lines, const sLawList (&list)[kTableSize],
                const char* heading, const char* familyLabel, eLawKind kind) {
    if (list[1].Identification[0] == '\0') return;
    lines.emplace_back();
    lines.emplace_back(heading);
    for (int i = 1; i < kTableSize; ++i) {
        if (list[i].Identification[0] == '\0') continue;
        const sLawParameters& p = list[i].sParam;
        lines.emplace_back("----------");
        Add(lines, "Law Name: %s", Text(list[i].Identification).c_str());
        Add(lines, "%s law family '%s'", familyLabel, LawFamilyName(p.nLawType, p.nLaw));
        Parameters(lines, kind, p);
    }
}

}  // namespace

const char* LawFamilyName(int category, int law) {
    const LawDescriptor* row = nullptr;
    switch (category) {
        case LAW_CATEGORY_LOSS:
            row = FindLawDescriptor(LAW_KIND_LOSS, law);
            break;
        case LAW_CATEGORY_DELAY:
            row = FindLawDescriptor(LAW_KIND_DELAY, law);
            break;
        case LAW_CATEGORY_PACKET:
            row = FindLawDescriptor(LAW_KIND_PACKET, law);
            break;
        default:
            break;
    }
    return row != nullptr && row->family != nullptr ? row->family : "Unknown";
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
    LawSection(lines, c.sLawListPerte, "Loss laws:", "Loss", LAW_KIND_LOSS);
    LawSection(lines, c.sLawListRetard, "Delay laws:", "Delay", LAW_KIND_DELAY);
    LawSection(lines, c.sLawListPacket, "Content Impairment laws:", "Content Impairment",
               LAW_KIND_PACKET);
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
