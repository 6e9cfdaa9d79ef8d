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

GlobalContext::GlobalContext() : current_(MakeStartupContext()) {}

ContextSnapshot GlobalContext::Load() const {
    std::lock_guard<std::mutex> lock(pointer_);
    return current_;
}

void GlobalContext::Replace(const sContext& context) {
    std::lock_guard<std::mutex> writer(writer_);
    Publish(std::make_shared<const sContext>(context));
}

void GlobalContext::Reset() {
    std::lock_guard<std::mutex> writer(writer_);
    Publish(MakeStartupContext());
}

void GlobalContext::Publish(std::shared_ptr<const sContext> next) {
    std::shared_ptr<const sContext> previous;
    {
        std::lock_guard<std::mutex> lock(pointer_);
        previous = std::exchange(current_, std::move(next));
    }
    // The old snapshot is released here, outside pointer_, unless a reader still holds it.
}
