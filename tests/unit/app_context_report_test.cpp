// The "Show Current Context" report: its texts, which flows and sections it lists, and that no
// number of the configuration indexes a table unchecked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ContextReport.h"
#include "engine/LawDescriptors.h"
#include "engine/Random.h"

namespace {

std::unique_ptr<sContext> NewContext() {
    auto c = std::make_unique<sContext>();
    std::strcpy(c->VersionIdentificator, "TRS_700");
    return c;
}

void Set(sLawParameters& p, int type, int law) {
    p.nLawType = type;
    p.nLaw = law;
}

void Name(char (&field)[40], const char* text) {
    std::strncpy(field, text, sizeof field);
}

std::vector<std::string> Report(const sContext& c, bool flow16 = false) {
    return BuildContextReport(c, true, true, flow16).lines;
}

TEST(ContextReport, NoClientOrRestrictedGivesOnlyTheTimedLine) {
    auto c = NewContext();
    for (auto [client, driver] : {std::pair{false, true}, {true, false}, {false, false}}) {
        ContextReport r = BuildContextReport(*c, client, driver, true);
        EXPECT_TRUE(r.timed);
        EXPECT_EQ(r.lines, std::vector<std::string>{
                               "Show Current Context: there is no Pellix Client connected"});
    }
}

TEST(ContextReport, HeaderAndFlowLines) {
    auto c = NewContext();
    Name(c->sMaskList[3].sBasic.Identification, "Voice");
    Name(c->sMaskList[4].sBasic.Identification, "(none)");
    Name(c->sMaskList[5].sBasic.Identification, "(NO FILTER SELECTED)");
    Name(c->sLawListPerte[2].Identification, "Lossy");
    Name(c->sLawListRetard[7].Identification, "Slow");
    Name(c->sLawListPacket[9].Identification, "Flip");
    c->anMask[0][1] = 3;  // flow 1, side B
    c->anLawPerte[0][1] = 2;
    c->anLawRetard[0][1] = 7;
    c->anLawPacket[0][1] = 9;
    c->anMask[1][0] = 4;  // "(None)" in another case: not listed
    c->anMask[2][0] = 5;
    c->anMask[3][0] = 3;  // flow 4, side A: law numbers outside the tables show empty names
    c->anLawPerte[3][0] = 100;
    c->anLawRetard[3][0] = -1;
    c->anLawPacket[3][0] = 1 << 30;
    c->anMask[4][1] = 250;  // outside the filter table: not listed
    c->anMask[16][0] = 3;   // flow 16 is never listed by its filter
    c->anLawPerte[16][1] = 2;
    std::vector<std::string> expected = {
        "Context : Version 700",
        "Important Notes:",
        " - Only Flows that have a filter attached are displayed",
        " - The context can be displayed only when one flow is running",
        "Flow 01 B Interface - Filter Voice - Loss Lossy - Delay&Jitter Slow - Content Impairment "
        "Flip",
        "Flow 04 A Interface - Filter Voice - Loss  - Delay&Jitter  - Content Impairment ",
    };
    EXPECT_EQ(Report(*c), expected);
    expected.push_back(
        "Unfiltered (Flows, Frames, Packets) - A Interface - Loss  - Delay&Jitter  - Content "
        "Impairment ");
    expected.push_back(
        "Unfiltered (Flows, Frames, Packets) - B Interface - Loss Lossy - Delay&Jitter  - Content "
        "Impairment ");
    EXPECT_EQ(Report(*c, true), expected);
}

TEST(ContextReport, UnterminatedNamesAndShortVersionStayInTheirFields) {
    auto c = NewContext();
    std::memset(c->VersionIdentificator, 'V', sizeof c->VersionIdentificator);
    std::memset(c->sMaskList[1].sBasic.Identification, 'F', 40);
    std::memset(c->sLawListPerte[1].Identification, 'L', 40);
    c->anMask[0][0] = 1;
    c->anLawPerte[0][0] = 1;
    std::vector<std::string> lines = Report(*c);
    EXPECT_EQ(lines[0], "Context : Version VVVV");
    EXPECT_EQ(lines[4], "Flow 01 A Interface - Filter " + std::string(40, 'F') + " - Loss " +
                            std::string(40, 'L') + " - Delay&Jitter  - Content Impairment ");
    EXPECT_EQ(lines[8], "Law Name: " + std::string(40, 'L'));
    std::strcpy(c->VersionIdentificator, "TRS");
    EXPECT_EQ(Report(*c)[0], "Context : Version ");
}

TEST(ContextReport, LawFamilyNames) {
    struct Case {
        int category, law;
        const char* name;
    } cases[] = {
        {1, 0, "Loss: Constant Law"},
        {1, 14, "Duplication:  1 Packet out of M"},
        {1, 15, "Unknown"},
        {1, 18, "Unknown"},
        {2, 7, "Router Simulation & File (Packet Sending Minimum Cadences)"},
        {2, 20, "File (Throughput Delay Duration)"},
        {3, 17, "Normal Law (Laplace - Gauss)"},
        {3, 0, "Unknown"},
        {0, 0, "Unknown"},
        {-1, 1, "Unknown"},
    };
    for (const Case& k : cases) EXPECT_STREQ(LawFamilyName(k.category, k.law), k.name) << k.law;
}

// Each case: one law in entry 1 of its list, and the lines its section adds.
struct LawCase {
    int list;  // 0 loss, 1 delay, 2 content
    void (*fill)(sLawParameters&);
    std::vector<std::string> lines;
};

TEST(ContextReport, LawSectionsAndParameterLines) {
    const LawCase cases[] = {
        {0,
         [](sLawParameters& p) {
             Set(p, 1, 0);
             p.u.tFixe.uNbPaquet = 12;
         },
         {"Loss law family 'Loss: Constant Law'", "# packets=12"}},
        {0,
         [](sLawParameters& p) {
             Set(p, 1, 3);
             p.u.tUniform.dAlpha = 1.9;
             p.u.tUniform.dBeta = 2.5;
             p.u.tUniform.dSeuil = -3.7;
             p.u.tUniform.dSeuilComp = 4.2;
             p.u.tUniform.uInc = 5;
         },
         {"Loss law family 'Loss: Burst Uniform Law'",
          "Alpha=1 - Beta=2 - Threshold(n)=-3 - threshold(n+x)=4 - Depth=5"}},
        {0,
         [](sLawParameters& p) {
             Set(p, 1, 8);
             p.u.tPercent.d = 12.5;
         },
         {"Loss law family 'Loss: Percentage'", "Percentage=12.500000%"}},
        {0,
         [](sLawParameters& p) {
             Set(p, 1, 13);
             p.u.tPercent.d = 2.5;
             p.u.tPercent.nDupMin = 1;
             p.u.tPercent.nDupMax = 3;
         },
         {"Loss law family 'Duplication: Percentage'",
          "Duplication Percentage=2.5% - Range [1,3]"}},
        {0,
         [](sLawParameters& p) {
             Set(p, 1, 15);
             p.u.tPercent.n = 4;
             p.u.tPercent.d = 7;
             p.u.tPercent.nDupMin = 2;
             p.u.tPercent.nDupMax = 2;
         },
         {"Loss law family 'Unknown'", "Loss 1 out of 4 and Duplication 1 out of 7 - Range [2,2]"}},
        {0,
         [](sLawParameters& p) { Set(p, 1, 18); },
         {"Loss law family 'Unknown'", "Unknown law type."}},
        // Values no int holds: held at the int range, NaN shows 0.
        {0,
         [](sLawParameters& p) {
             Set(p, 1, 11);
             p.u.tPercent.d = 1e300;
         },
         {"Loss law family 'Loss: 1 Packet out of N'", "1 out of 2147483647 (1 out of N)"}},
        {0,
         [](sLawParameters& p) {
             Set(p, 1, 1);
             p.u.tUniform.dAlpha = NAN;
             p.u.tUniform.dBeta = -1e20;
             p.u.tUniform.dSeuil = 3;
         },
         {"Loss law family 'Loss: Uniform Law'", "Alpha=0 - Beta=-2147483648 - Threshold=3"}},
        {1,
         [](sLawParameters& p) {
             Set(p, 2, 1);
             p.u.tUniform.dAlpha = 2;
             p.u.tUniform.dBeta = 9;
             p.u.tUniform.uInc = 40;
         },
         {"Delay law family 'Constant Delay & Uniform Jitter'",
          "Alpha=2 - Beta=9 - Contant Delay=40"}},
        {1,
         [](sLawParameters& p) {
             Set(p, 2, 2);
             p.u.tExpo.dLambda = 3;
             p.u.tExpo.dRetardFixe = 10;
             p.u.tExpo.dMaximum = 50;
         },
         {"Delay law family 'Constant Delay & Exponential Jitter'",
          "Lambda=3 - Maximum from the Law=50 - Constant Delay=10 "}},
        {1,
         [](sLawParameters& p) {
             Set(p, 2, 7);
             p.u.tThroughput.unThroughput = 512;
             p.u.tThroughput.unMaxMemory = 64;
             std::strcpy(p.u.tThroughput.acFileName, "cad.txt");
         },
         {"Delay law family 'Router Simulation & File (Packet Sending Minimum Cadences)'",
          "IP Throughput=512 - Maximum memory=64", "Minimum Cadences File 'cad.txt'"}},
        {1,
         [](sLawParameters& p) {
             Set(p, 2, 16);
             std::strcpy(p.u.tFile.acFileName, "j.txt");
             p.u.tFile.dPartieFixe = 20.9;
         },
         {"Delay law family 'Constant Delay & File (Throughput & Duration)'",
          "File 'j.txt' - Constant Delay=20"}},
        {1,
         [](sLawParameters& p) { Set(p, 2, 3); },
         {"Delay law family 'Unknown'", "Unknown law type."}},
        {2,
         [](sLawParameters& p) {
             Set(p, 3, 17);
             p.u.tGauss.Average = 100;
             p.u.tGauss.StandardDeviation = 15.5;
             p.u.tGauss.dSeuil = 80;
         },
         {"Content Impairment law family 'Normal Law (Laplace - Gauss)'",
          "Average=100 - Standard Deviation=15 - Threshold=80"}},
        {2,
         [](sLawParameters& p) { Set(p, 3, 0); },
         {"Content Impairment law family 'Unknown'", "Unknown law type."}},
    };
    const char* headings[] = {"Loss laws:", "Delay laws:", "Content Impairment laws:"};
    for (const LawCase& k : cases) {
        auto c = NewContext();
        sLawList* lists[] = {c->sLawListPerte, c->sLawListRetard, c->sLawListPacket};
        sLawList& law = lists[k.list][1];
        Name(law.Identification, "L1");
        k.fill(law.sParam);
        std::vector<std::string> expected = {"", headings[k.list], "----------", "Law Name: L1"};
        expected.insert(expected.end(), k.lines.begin(), k.lines.end());
        std::vector<std::string> lines = Report(*c);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), expected) << k.lines[0];
    }
}

TEST(ContextReport, SectionNeedsEntryOneAndListsEveryNamedEntryButZero) {
    auto c = NewContext();
    Name(c->sLawListPerte[0].Identification, "zero");
    Name(c->sLawListPerte[5].Identification, "five");
    Name(c->sLawListRetard[1].Identification, "d1");
    Name(c->sLawListRetard[99].Identification, "d99");
    std::vector<std::string> lines = Report(*c);
    std::vector<std::string> expected = {"",
                                         "Delay laws:",
                                         "----------",
                                         "Law Name: d1",
                                         "Delay law family 'Unknown'",
                                         "Constant Delay=0",
                                         "----------",
                                         "Law Name: d99",
                                         "Delay law family 'Unknown'",
                                         "Constant Delay=0"};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), expected);
}

// Every value a law of any list reads, each distinct and most with a fraction.
void FillEveryValue(su& u) {
    u.tFixe.uNbPaquet = 12;
    u.tFixe.dRetardFixe = 25.5;
    u.tUniform.dAlpha = 3.2;
    u.tUniform.dBeta = 40.7;
    u.tUniform.dSeuil = -20.9;
    u.tUniform.dSeuilComp = 30.1;
    u.tUniform.uInc = 5;
    u.tGauss.Average = 100.4;
    u.tGauss.StandardDeviation = 15.5;
    u.tGauss.dSeuil = 80.8;
    u.tExpo.dLambda = 0.5;
    u.tExpo.dRetardFixe = 10.2;
    u.tExpo.dMaximum = 50.9;
    std::strcpy(u.tFile.acFileName, "file.txt");
    u.tFile.dPartieFixe = 7.9;
    std::strcpy(u.tPercentDurationFile.acFileName, "pairs.txt");
    u.tPercentDuration.nNumberOfItems = 3;
    u.tThroughput.unThroughput = 512;
    u.tThroughput.unConstantDelay = 20;
    u.tThroughput.unMaxMemory = 64;
    std::strcpy(u.tThroughput.acFileName, "cadences.txt");
    u.tPercent.d = 12.25;
    u.tPercent.n = 4.75;
    u.tPercent.nDupMin = 1;
    u.tPercent.nDupMax = 3;
    u.tDupUniform.nAlpha = 1;
    u.tDupUniform.nBeta = 100;
    u.tDupUniform.nThreshold = 50;
    u.tDupUniform.nDupMin = 2;
    u.tDupUniform.nDupMax = 6;
    u.tMOS.dMOS = 3.5;
}

// The family and parameter lines of every law that has a row (its list, its number), as the
// report has always written them; every other number of a list shows the unknown family's lines.
const std::map<std::pair<int, int>, std::string> kLawLines = {
    {{LAW_KIND_LOSS, 0}, "Loss law family 'Loss: Constant Law'\n# packets=12\n"},
    {{LAW_KIND_LOSS, 1},
     "Loss law family 'Loss: Uniform Law'\nAlpha=3 - Beta=40 - Threshold=-20\n"},
    {{LAW_KIND_LOSS, 3},
     "Loss law family 'Loss: Burst Uniform Law'\nAlpha=3 - Beta=40 - Threshold(n)=-20 - "
     "threshold(n+x)=30 - Depth=5\n"},
    {{LAW_KIND_LOSS, 4},
     "Loss law family 'Loss: File (Loss Values)'\nFile 'file.txt' - Threshold=7\n"},
    {{LAW_KIND_LOSS, 8}, "Loss law family 'Loss: Percentage'\nPercentage=12.250000%\n"},
    {{LAW_KIND_LOSS, 9},
     "Loss law family 'Loss: Percentage & Duration'\n3 values have been defined\n"},
    {{LAW_KIND_LOSS, 10},
     "Loss law family 'Loss: File (Percentage & Duration)'\nFile 'pairs.txt'\n"},
    {{LAW_KIND_LOSS, 11}, "Loss law family 'Loss: 1 Packet out of N'\n1 out of 12 (1 out of N)\n"},
    {{LAW_KIND_LOSS, 12},
     "Loss law family 'Duplication: Uniform Law'\nDuplication Alpha=1 - Beta=100 - Threshold=50 - "
     "Range [2,6]\n"},
    {{LAW_KIND_LOSS, 13},
     "Loss law family 'Duplication: Percentage'\nDuplication Percentage=12.25% - Range [1,3]\n"},
    {{LAW_KIND_LOSS, 14},
     "Loss law family 'Duplication:  1 Packet out of M'\nDuplication 1 out of 12 - Range [1,3]\n"},
    {{LAW_KIND_LOSS, 15},
     "Loss law family 'Unknown'\nLoss 1 out of 4 and Duplication 1 out of 12 - Range [1,3]\n"},
    {{LAW_KIND_LOSS, 18}, "Loss law family 'Unknown'\nUnknown law type.\n"},
    {{LAW_KIND_DELAY, 0}, "Delay law family 'Constant Delay'\nConstant Delay=25\n"},
    {{LAW_KIND_DELAY, 1},
     "Delay law family 'Constant Delay & Uniform Jitter'\nAlpha=3 - Beta=40 - Contant Delay=5\n"},
    {{LAW_KIND_DELAY, 2},
     "Delay law family 'Constant Delay & Exponential Jitter'\nLambda=0 - Maximum from the Law=50 - "
     "Constant Delay=10 \n"},
    {{LAW_KIND_DELAY, 4},
     "Delay law family 'File (Packet Sending Minimum Cadences)'\nMinimum Cadences File "
     "'file.txt'\n"},
    {{LAW_KIND_DELAY, 5},
     "Delay law family 'Router Simulation & Constant Delay'\nIP Throughput=512 - Contant Delay=20 "
     "- Maximum memory=64\n"},
    {{LAW_KIND_DELAY, 6},
     "Delay law family 'Constant Delay & File (Jitter)'\nFile 'file.txt' - Constant Delay=7\n"},
    {{LAW_KIND_DELAY, 7},
     "Delay law family 'Router Simulation & File (Packet Sending Minimum Cadences)'\nIP "
     "Throughput=512 - Maximum memory=64\nMinimum Cadences File 'cadences.txt'\n"},
    {{LAW_KIND_DELAY, 16},
     "Delay law family 'Constant Delay & File (Throughput & Duration)'\nFile 'file.txt' - Constant "
     "Delay=7\n"},
    {{LAW_KIND_DELAY, 19}, "Delay law family 'Jitter & Duration'\n3 values have been defined\n"},
    {{LAW_KIND_DELAY, 20},
     "Delay law family 'File (Throughput Delay Duration)'\nThroughput + Delay File 'file.txt'\n"},
    {{LAW_KIND_PACKET, 1},
     "Content Impairment law family 'Uniform Law'\nAlpha=3 - Beta=40 - Threshold=-20\n"},
    {{LAW_KIND_PACKET, 8}, "Content Impairment law family 'Percentage'\nPercentage=12.250000%\n"},
    {{LAW_KIND_PACKET, 11},
     "Content Impairment law family '1 Packet out of N'\n1 out of 12 (1 out of N)\n"},
    {{LAW_KIND_PACKET, 17},
     "Content Impairment law family 'Normal Law (Laplace - Gauss)'\nAverage=100 - Standard "
     "Deviation=15 - Threshold=80\n"},
};

// Every law number (and the first number past them) in every list, each with the category of
// its list: the family and parameter lines of the three sections (the entries' separators and
// names are left out here). The numbers without a row come from the table, so that a new law
// needs only its own lines above; a row without lines there fails.
TEST(ContextReport, EveryLawOfEveryListKeepsItsLines) {
    auto c = NewContext();
    sLawList* lists[] = {c->sLawListPerte, c->sLawListRetard, c->sLawListPacket};
    const eLawKind kinds[] = {LAW_KIND_LOSS, LAW_KIND_DELAY, LAW_KIND_PACKET};
    const char* headings[] = {"Loss laws:", "Delay laws:", "Content Impairment laws:"};
    const char* families[] = {"Loss law family", "Delay law family",
                              "Content Impairment law family"};
    std::string expected;
    for (int list = 0; list < 3; ++list) {
        expected += std::string("\n") + headings[list] + "\n";
        for (int law = 0; law <= kLawCount; ++law) {
            sLawList& entry = lists[list][law + 1];
            std::snprintf(entry.Identification, sizeof entry.Identification, "law %d", law);
            Set(entry.sParam, list + 1, law);
            FillEveryValue(entry.sParam.u);
            const auto known = kLawLines.find({kinds[list], law});
            if (FindLawDescriptor(kinds[list], law) == nullptr) {
                EXPECT_EQ(known, kLawLines.end()) << "lines of a law with no row: " << law;
                expected += std::string(families[list]) + " 'Unknown'\nUnknown law type.\n";
            } else if (known == kLawLines.end()) {
                ADD_FAILURE() << "list " << list << " law " << law << " has no lines here";
            } else {
                expected += known->second;
            }
        }
    }
    std::string shown;
    const std::vector<std::string> lines = Report(*c);
    for (size_t i = 4; i < lines.size(); ++i) {
        if (lines[i] == "----------" || lines[i].rfind("Law Name: ", 0) == 0) continue;
        shown += lines[i] + "\n";
    }
    EXPECT_EQ(shown, expected);
}

}  // namespace
