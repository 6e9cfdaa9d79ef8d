#include "engine/GlobalContext.h"

#include <utility>

#include "host/Mutex.h"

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
    host::MutexLock lock(pointer_);
    return current_;
}

void GlobalContext::Replace(const sContext& context) {
    host::MutexLock writer(writer_);
    Publish(std::make_shared<const sContext>(context));
}

void GlobalContext::Reset() {
    host::MutexLock writer(writer_);
    Publish(MakeStartupContext());
}

void GlobalContext::Publish(std::shared_ptr<const sContext> next) {
    std::shared_ptr<const sContext> previous;
    {
        host::MutexLock lock(pointer_);
        previous = std::exchange(current_, std::move(next));
    }
    // The old snapshot is released here, outside pointer_, unless a reader still holds it.
}
