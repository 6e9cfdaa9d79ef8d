#include "engine/Classifier.h"

namespace {
constexpr int kNoFlow = 17;
}

bool S_ReceiveFrame(int side, uint32_t length, uint8_t* frame, int* flow, uint32_t* frameType,
                    uint32_t* payloadOffset) {
    if (side < 0 || side > 1 || frame == nullptr || length < kMinClassifiedFrame ||
        frameType == nullptr || flow == nullptr) {
        return false;
    }
    *frameType = 0;
    *flow = kNoFlow;
    if (payloadOffset != nullptr) *payloadOffset = 0;
    return true;
}
