// Base fixture of the decision tests (loss, delay, content change): one DATAINTERFACE of side
// KSIDE, and an event sink counting the requests for fresh tables of kind KIND, flow KFLOW and
// side KSIDE in requests_ (no delivery thread runs in these tests: the sink hears each request on
// the deciding thread, at once; atomic all the same).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine/DataInterface.h"
#include "engine/EngineEvents.h"
#include "engine/InstalledTable.h"

template <eLawKind KIND, int KFLOW, int KSIDE>
class DecisionFixture : public ::testing::Test {
  protected:
    static constexpr int kFlow = KFLOW;
    static constexpr int kSide = KSIDE;

    void SetUp() override {
        di_ = std::make_unique<DATAINTERFACE>();
        di_->nInterface = kSide;
        requests_ = 0;
        SetEngineEventSink(&counter_);
    }
    void TearDown() override { SetEngineEventSink(nullptr); }

    struct RequestCounter : EngineEventSink {
        void OnTableUsedUp(eLawKind kind, int flow, int side) override {
            if (kind == KIND && flow == kFlow && side == kSide) ++requests_;
        }
    };
    RequestCounter counter_;

    static inline std::atomic<int> requests_{0};
    std::unique_ptr<DATAINTERFACE> di_;
};
