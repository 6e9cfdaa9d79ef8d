// Base fixture of the decision tests (loss, delay, content change): one DATAINTERFACE of side
// KSIDE, and a table-request handler counting the requests for fresh tables of kind KIND, flow
// KFLOW and side KSIDE in requests_ (the handler runs on the deciding thread, hence atomic).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine/DataInterface.h"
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
        SetTableRequestHandler([](eLawKind kind, int flow, int side) {
            if (kind == KIND && flow == kFlow && side == kSide) ++requests_;
        });
    }
    void TearDown() override { SetTableRequestHandler(nullptr); }

    static inline std::atomic<int> requests_{0};
    std::unique_ptr<DATAINTERFACE> di_;
};
