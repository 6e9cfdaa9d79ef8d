// Checks made before the law, filter and context operations change anything: law parameters,
// new-parameter application, upload names, context numbers, laws and filters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/Random.h"
#include "service/OperationChecks.h"
#include "unit/support/ClassifyFrames.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct LawCase {
    const char* what;
    LawList list;
    int nLaw;
    void (*set)(su& u);
    bool accepted;
};

TEST(LawChecks, RangesOfEachLaw) {
    const LawCase cases[] = {
        {"zero loss law", LawList::kLoss, LAW_PERCENTAGE, [](su&) {}, true},
        {"10 %", LawList::kLoss, LAW_PERCENTAGE, [](su& u) { u.tPercent.d = 10; }, true},
        {"100 %", LawList::kLoss, LAW_PERCENTAGE, [](su& u) { u.tPercent.d = 100; }, true},
        {"NaN %", LawList::kLoss, LAW_PERCENTAGE, [](su& u) { u.tPercent.d = kNaN; }, false},
        {"101 %", LawList::kLoss, LAW_PERCENTAGE, [](su& u) { u.tPercent.d = 101; }, false},
        {"-1 %", LawList::kLoss, LAW_DUPLICATION_PERCENTAGE, [](su& u) { u.tPercent.d = -1; },
         false},
        {"content NaN %", LawList::kContent, LAW_PERCENTAGE, [](su& u) { u.tPercent.d = kNaN; },
         false},
        {"fixed 20480", LawList::kLoss, LAW_CONSTANT, [](su& u) { u.tFixe.uNbPaquet = 20480; },
         true},
        {"fixed 20481", LawList::kLoss, LAW_CONSTANT, [](su& u) { u.tFixe.uNbPaquet = 20481; },
         false},
        {"uniform inf", LawList::kLoss, LAW_UNIFORM, [](su& u) { u.tUniform.dBeta = kInf; }, false},
        {"burst level NaN", LawList::kLoss, LAW_BURST_UNIFORM,
         [](su& u) { u.tUniform.dSeuilComp = kNaN; }, false},
        {"1 out of N 3e9", LawList::kLoss, LAW_ONE_OUT_OF_N, [](su& u) { u.tPercent.d = 3e9; },
         false},
        {"N then M NaN", LawList::kLoss, LAW_LOSS_N_THEN_DUPLICATE_M,
         [](su& u) { u.tPercent.n = kNaN; }, false},
        {"MOS 4.2", LawList::kLoss, LAW_MOS, [](su& u) { u.tMOS.dMOS = 4.2; }, true},
        {"MOS 6", LawList::kLoss, LAW_MOS, [](su& u) { u.tMOS.dMOS = 6; }, false},
        {"50 duration items", LawList::kLoss, LAW_PERCENTAGE_DURATION,
         [](su& u) { u.tPercentDuration.nNumberOfItems = 50; }, true},
        {"50 jitter items", LawList::kDelay, LAW_JITTER_DURATION,
         [](su& u) { u.tPercentDuration.nNumberOfItems = 50; }, true},
        {"51 duration items", LawList::kLoss, LAW_PERCENTAGE_DURATION,
         [](su& u) { u.tPercentDuration.nNumberOfItems = 51; }, false},
        {"item 120 %", LawList::kLoss, LAW_PERCENTAGE_DURATION,
         [](su& u) {
             u.tPercentDuration.nNumberOfItems = 2;
             u.tPercentDuration.LossAndDurationTab[1].nPercent = 120;
         },
         false},
        {"item negative duration", LawList::kDelay, LAW_JITTER_DURATION,
         [](su& u) {
             u.tPercentDuration.nNumberOfItems = 1;
             u.tPercentDuration.LossAndDurationTab[0].nDuration = -5;
         },
         false},
        {"item beyond count ignored", LawList::kDelay, LAW_JITTER_DURATION,
         [](su& u) {
             u.tPercentDuration.nNumberOfItems = 1;
             u.tPercentDuration.LossAndDurationTab[3].nPercent = kNaN;
         },
         true},
        {"delay 250 ms", LawList::kDelay, LAW_CONSTANT, [](su& u) { u.tFixe.dRetardFixe = 250; },
         true},
        {"delay -3 ms", LawList::kDelay, LAW_CONSTANT, [](su& u) { u.tFixe.dRetardFixe = -3; },
         false},
        {"delay 3e9 ms", LawList::kDelay, LAW_CONSTANT, [](su& u) { u.tFixe.dRetardFixe = 3e9; },
         false},
        {"expo rate NaN", LawList::kDelay, LAW_EXPONENTIAL, [](su& u) { u.tExpo.dLambda = kNaN; },
         false},
        {"file constant inf", LawList::kDelay, LAW_CONSTANT_FILE,
         [](su& u) { u.tFile.dPartieFixe = kInf; }, false},
        {"normal deviation NaN", LawList::kContent, LAW_NORMAL,
         [](su& u) { u.tGauss.StandardDeviation = kNaN; }, false},
        {"law the list does not build", LawList::kLoss, 99, [](su& u) { u.tPercent.d = kNaN; },
         true},
        // A member another law reads is not this law's business.
        {"other member", LawList::kDelay, LAW_CONSTANT, [](su& u) { u.tPercent.d = kNaN; }, true},
    };
    for (const LawCase& c : cases) {
        sLawParameters law{};
        law.nLaw = c.nLaw;
        c.set(law.u);
        EXPECT_EQ(CheckLaw(c.list, law) == nullptr, c.accepted) << c.what;
    }
}

sNewLawParameters Parameters(int count, double p1, double p2 = 0) {
    sNewLawParameters parameters{};
    parameters.nNumOfParameters = count;
    parameters.lParam1 = p1;
    parameters.lParam2 = p2;
    return parameters;
}

TEST(LawChecks, DelayParametersGoWhereTheLawReadsThem) {
    sLawParameters uniform{};
    uniform.nLaw = LAW_UNIFORM;
    uniform.u.tUniform.dBeta = 40;
    ASSERT_EQ(ApplyDelayParameters(&uniform, Parameters(1, 10, 99)), nullptr);
    EXPECT_EQ(uniform.u.tUniform.dAlpha, 10);
    EXPECT_EQ(uniform.u.tUniform.dBeta, 40) << "a count of 1 sets only the first";

    sLawParameters router{};
    router.nLaw = LAW_ROUTER_CONSTANT;
    ASSERT_EQ(ApplyDelayParameters(&router, Parameters(2, 2048.9, 15.7)), nullptr);
    EXPECT_EQ(router.u.tThroughput.unThroughput, 2048u);
    EXPECT_EQ(router.u.tThroughput.unConstantDelay, 15u);

    sLawParameters file{};
    file.nLaw = LAW_CONSTANT_FILE;
    file.u.tFile.dPartieFixe = 7;
    ASSERT_EQ(ApplyDelayParameters(&file, Parameters(2, 1, 2)), nullptr);
    EXPECT_EQ(file.u.tFile.dPartieFixe, 7) << "other laws ignore new parameters";

    // Refusals leave the law as it was.
    struct Refused {
        int nLaw;
        sNewLawParameters parameters;
    };
    const Refused refused[] = {
        {LAW_CONSTANT, Parameters(1, kNaN)},        {LAW_CONSTANT, Parameters(1, -1)},
        {LAW_UNIFORM, Parameters(2, 1, kInf)},      {LAW_EXPONENTIAL, Parameters(2, 1, 3e9)},
        {LAW_ROUTER_CONSTANT, Parameters(1, 5e9)},  {LAW_ROUTER_CONSTANT, Parameters(2, 100, -1)},
        {LAW_ROUTER_CONSTANT, Parameters(1, kNaN)},
    };
    for (const Refused& r : refused) {
        sLawParameters law{};
        law.nLaw = r.nLaw;
        law.u.tFixe.dRetardFixe = 5;
        law.u.tThroughput.unThroughput = 9;
        const sLawParameters before = law;
        EXPECT_NE(ApplyDelayParameters(&law, r.parameters), nullptr) << r.nLaw;
        EXPECT_EQ(std::memcmp(&law, &before, sizeof law), 0) << r.nLaw;
    }
    // A parameter not given is not checked: only lParam1 counts with a count of 1.
    sLawParameters constant{};
    EXPECT_EQ(ApplyDelayParameters(&constant, Parameters(1, 20, kNaN)), nullptr);
}

TEST(LawChecks, LossParametersGoWhereTheLawReadsThem) {
    sLawParameters law{};
    law.nLaw = LAW_LOSS_N_THEN_DUPLICATE_M;
    ASSERT_EQ(ApplyLossParameters(&law, Parameters(2, 4, 9)), nullptr);
    EXPECT_EQ(law.u.tPercent.d, 4);
    EXPECT_EQ(law.u.tPercent.n, 9);

    law = {};
    law.nLaw = LAW_MOS;
    ASSERT_EQ(ApplyLossParameters(&law, Parameters(1, 3.5)), nullptr);
    EXPECT_EQ(law.u.tMOS.dMOS, 3.5);

    law = {};
    law.nLaw = LAW_DUPLICATION_UNIFORM;
    ASSERT_EQ(ApplyLossParameters(&law, Parameters(2, 1, 3)), nullptr);
    EXPECT_EQ(law.u.tUniform.dBeta, 3);
    EXPECT_NE(ApplyLossParameters(&law, Parameters(2, 1, kNaN)), nullptr);
    EXPECT_EQ(law.u.tUniform.dBeta, 3);

    for (int nLaw : {LAW_PERCENTAGE, LAW_ONE_OUT_OF_N, LAW_DUPLICATION_PERCENTAGE, LAW_MOS}) {
        law = {};
        law.nLaw = nLaw;
        EXPECT_NE(ApplyLossParameters(&law, Parameters(1, kNaN)), nullptr) << nLaw;
        EXPECT_TRUE(law.u.tPercent.d == 0 && law.u.tMOS.dMOS == 0) << nLaw;
    }
    law = {};
    law.nLaw = LAW_PERCENTAGE;
    EXPECT_NE(ApplyLossParameters(&law, Parameters(1, 100.5)), nullptr);
}

TEST(UploadNames, OneSafeComponent) {
    const std::string longest(64, 'x');
    const std::string tooLong(65, 'x');
    for (const std::string& good : {std::string("delay.txt"), std::string("a"),
                                    std::string("Loss_2-b.csv"), std::string("..a"), longest}) {
        EXPECT_TRUE(IsSafeUploadName(good)) << good;
    }
    for (const std::string& bad :
         {std::string(""), std::string("."), std::string(".."), std::string("../x"),
          std::string("a/b"), std::string("/etc/passwd"), std::string("a b"), std::string("a\\b"),
          std::string("\xc3\xa9"), std::string("x\n"), std::string("a\0b", 3), tooLong}) {
        EXPECT_FALSE(IsSafeUploadName(bad)) << bad;
    }
}

TEST(ValuePairs, LawTenFileGivesWholePairs) {
    auto make = [](std::initializer_list<int32_t> list) {
        LawFileValues values;
        values.count = static_cast<int32_t>(list.size());
        values.values = std::make_unique<int32_t[]>(list.size() + 1);
        int i = 0;
        for (int32_t v : list) values.values[i++] = v;
        return values;
    };
    EXPECT_EQ(CheckPercentDurationPairs(make({10, 500, 100, 20})), nullptr);
    EXPECT_NE(CheckPercentDurationPairs(make({})), nullptr);
    EXPECT_NE(CheckPercentDurationPairs(make({10, 500, 5})), nullptr);
    EXPECT_NE(CheckPercentDurationPairs(make({101, 500})), nullptr);
    EXPECT_NE(CheckPercentDurationPairs(make({10, 0})), nullptr);
}

class ContextChecks : public testing::Test {
  protected:
    void SetUp() override { context_ = std::make_unique<sContext>(); }
    std::unique_ptr<sContext> context_;
};

TEST_F(ContextChecks, EveryLawAndFilterNumberInRange) {
    EXPECT_EQ(CheckContextNumbers(*context_), nullptr);
    xsd__long(sContext::*tables[])[NB_FLOW][kSideCount] = {
        &sContext::anLawPerte, &sContext::anLawRetard, &sContext::anLawPacket, &sContext::anMask};
    for (auto table : tables) {
        for (int value : {-1, 100, 1 << 30}) {
            auto context = std::make_unique<sContext>();
            (context.get()->*table)[16][1] = value;
            EXPECT_NE(CheckContextNumbers(*context), nullptr) << value;
        }
        auto context = std::make_unique<sContext>();
        (context.get()->*table)[16][1] = 99;
        EXPECT_EQ(CheckContextNumbers(*context), nullptr);
    }
}

TEST_F(ContextChecks, LawsInUseAreChecked) {
    int flow = -1;
    int side = -1;
    // An unused bad entry is not a refusal; once a flow uses it, it is.
    context_->sLawListPerte[7].sParam.nLaw = LAW_PERCENTAGE;
    context_->sLawListPerte[7].sParam.u.tPercent.d = kNaN;
    EXPECT_EQ(CheckContextLaws(*context_, &flow, &side), nullptr);
    context_->anLawPerte[5][1] = 7;
    EXPECT_NE(CheckContextLaws(*context_, &flow, &side), nullptr);
    EXPECT_EQ(flow, 5);
    EXPECT_EQ(side, 1);

    // Delay entry 0 is no law, whatever it holds.
    auto delay = std::make_unique<sContext>();
    delay->sLawListRetard[0].sParam.u.tFixe.dRetardFixe = kNaN;
    EXPECT_EQ(CheckContextLaws(*delay, &flow, &side), nullptr);
    delay->sLawListRetard[3].sParam.u.tFixe.dRetardFixe = -1;
    delay->anLawRetard[0][0] = 3;
    EXPECT_NE(CheckContextLaws(*delay, &flow, &side), nullptr);
}

TEST_F(ContextChecks, FiltersToInstallMustBuild) {
    using namespace classify_test;
    auto scratch = MakeFilterScratch();
    int flow = -1;
    int side = -1;
    SetText(Slot(context_->sMaskList[4], 0, kSlotDestinationPort), "80;http");
    EXPECT_EQ(CheckContextFilters(*context_, scratch.get(), &flow, &side), "")
        << "filter 4 is not installed by any flow";
    context_->anMask[2][0] = 4;
    EXPECT_NE(CheckContextFilters(*context_, scratch.get(), &flow, &side), "");
    EXPECT_EQ(flow, 2);

    auto pattern = std::make_unique<sContext>();
    pattern->anMask[1][1] = 9;
    pattern->sMaskList[9].sBasic.sPattern.bDefined = true;
    pattern->sMaskList[9].sBasic.sPattern.lPatternLength = 50;
    EXPECT_EQ(CheckContextFilters(*pattern, scratch.get(), &flow, &side), "");
    pattern->sMaskList[9].sBasic.sPattern.lPatternLength = 51;
    EXPECT_NE(CheckContextFilters(*pattern, scratch.get(), &flow, &side), "");
    pattern->sMaskList[9].sBasic.sPattern.lPatternLength = -2;
    EXPECT_NE(CheckContextFilters(*pattern, scratch.get(), &flow, &side), "");

    // The catch-all flow installs filter 0 too, and keeps no criteria of it.
    auto other = std::make_unique<sContext>();
    SetText(Slot(other->sMaskList[0], 0, kSlotDestinationPort), "80;http");
    EXPECT_EQ(CheckContextFilters(*other, scratch.get(), &flow, &side), "");
}

// A criterion no frame can meet is refused with its reason, the values at the edge of the field
// are not; a set of an exclusion ("!=") is read like the others.
TEST_F(ContextChecks, CriteriaNoFrameCanMeetAreRefused) {
    using namespace classify_test;
    struct Row {
        int slot;
        const char* text;
        const char* reason;  // a part of the refusal's text, or null when accepted
    };
    const Row rows[] = {
        {kSlotDestinationPort, "70000", "destination port of set 0: 70000 is above 65535"},
        {kSlotDestinationPort, "65536", "65536 is above 65535"},
        {kSlotSourcePort, "5000-4000", "source port of set 0: the range 5000-4000 is reversed"},
        {kSlotDestinationPort, "80;!=1-70000", "70000 is above 65535"},
        {kSlotVlanId, "4096", "VLAN ID of set 0: 4096 is above 4095"},
        {kSlotDestinationPort, "65535", nullptr},
        {kSlotSourcePort, "4000-5000", nullptr},
        {kSlotVlanId, "4095", nullptr},
        {kSlotDestinationPort, "7-7", nullptr},
    };
    auto scratch = MakeFilterScratch();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto context = std::make_unique<sContext>();
        context->anMask[3][1] = 5;
        Slot(context->sMaskList[5], 0, kSlotIpFrameVersion).bDefined = true;
        Slot(context->sMaskList[5], 0, kSlotIpFrameVersion).anValues[0] = 1;
        SetText(Slot(context->sMaskList[5], 0, row.slot), row.text);
        int flow = -1;
        int side = -1;
        const std::string reason = CheckContextFilters(*context, scratch.get(), &flow, &side);
        if (row.reason == nullptr) {
            EXPECT_EQ(reason, "");
            continue;
        }
        EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
        EXPECT_EQ(reason.find("no frame can meet"), 0u) << reason;
        EXPECT_EQ(flow, 3);
        EXPECT_EQ(side, 1);
    }
}

}  // namespace
