#include "engine/GlobalContext.h"

#include <utility>

GlobalContext sGlobalContext;

namespace {

std::shared_ptr<const sContext> MakeStartupContext() {
    auto context = std::make_shared<sContext>();
    SetStartupContext(context.get());
    return context;
}

}  // namespace

GlobalContext::GlobalContext() : mCurrent(MakeStartupContext()) {}

ContextSnapshot GlobalContext::Load() const {
    std::lock_guard<std::mutex> lock(mPointer);
    return mCurrent;
}

void GlobalContext::Replace(const sContext& context) {
    std::lock_guard<std::mutex> writer(mWriter);
    Publish(std::make_shared<const sContext>(context));
}

void GlobalContext::Reset() {
    std::lock_guard<std::mutex> writer(mWriter);
    Publish(MakeStartupContext());
}

void GlobalContext::Publish(std::shared_ptr<const sContext> next) {
    std::shared_ptr<const sContext> previous;
    {
        std::lock_guard<std::mutex> lock(mPointer);
        previous = std::exchange(mCurrent, std::move(next));
    }
    // The old snapshot is released here, outside mPointer, unless a reader still holds it.
}
