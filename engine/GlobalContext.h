// The running configuration: the flows' laws, filters and content changes that the engine
// applies (an sContext of some 3.8 MB).
//
// It is published as an immutable snapshot. Readers take a shared pointer to the current one and
// read it at leisure: what they hold never changes under them, and stays alive while they hold it.
// A writer never touches a published snapshot; it builds a whole new sContext and swaps the
// pointer, so a reader sees either the old configuration or the new one, never a half-written one.
//
// Thread safety (the locks are annotated: the compiler checks them):
//   - Load() may be called from any thread. The pointer swap and the copy of the pointer are
//     guarded by pointer_, held only for that (no copy of the record under it).
//   - Replace() and Update() may be called from any thread; they serialise on writer_, so that a
//     patch is applied on top of the latest configuration and no concurrent patch is lost.
//     Update() copies the current snapshot (3.8 MB) under writer_, applies the patch to the copy
//     and publishes it.
//   - A writer that changes a law publishes first and then asks the generators for new tables
//     (LawThreads.h): a table built from the older snapshot is then discarded.
#pragma once

#include <memory>

#include "host/Mutex.h"
#include "schema/Records.h"

using ContextSnapshot = std::shared_ptr<const sContext>;

// The ranges of the running settings that the settings file keeps: the settings reader and
// "ns-ChangeConfiguration" hold the same, so that what shutdown writes back is read again at the
// next start. An interface name holds at most sizeof DriverNameA - 1 characters, no line break.
inline constexpr int32_t kMinRefreshIHM = 1;
inline constexpr int32_t kMaxRefreshIHM = 3600;
inline constexpr int32_t kMinSampling = 0;
inline constexpr int32_t kMaxSampling = 60;

class GlobalContext {
  public:
    // Starts with the start-up configuration (SetStartupContext).
    GlobalContext();
    GlobalContext(const GlobalContext&) = delete;
    GlobalContext& operator=(const GlobalContext&) = delete;

    // The configuration in force; never null.
    ContextSnapshot Load() const EXCLUDES(pointer_);
    // Replaces the whole configuration by a copy of `context`.
    void Replace(const sContext& context) EXCLUDES(writer_);
    // Copy-modify-publish: calls patch(copy) on a copy of the configuration in force and publishes
    // the copy when the patch returns true; returns the patch's result. The patch must not call
    // Replace() or Update() (it runs under the writer lock).
    template <class PATCH>
    bool Update(PATCH patch) EXCLUDES(writer_) {
        host::MutexLock writer(writer_);
        auto copy = std::make_shared<sContext>(*Load());
        if (!patch(*copy)) return false;
        Publish(std::move(copy));
        return true;
    }
    // Back to the start-up configuration (start-up and tests).
    void Reset() EXCLUDES(writer_);

  private:
    void Publish(std::shared_ptr<const sContext> next) REQUIRES(writer_) EXCLUDES(pointer_);

    host::Mutex writer_ ACQUIRED_BEFORE(pointer_);  // serialises Replace / Update / Reset
    mutable host::Mutex pointer_;                   // held for the pointer copy and swap only
    std::shared_ptr<const sContext> current_ GUARDED_BY(pointer_);
};

// The engine's running configuration. Written by EngineControl (ChangeLaw, InstallContext,
// ChangeConfiguration: service threads) and, at start-up, by the settings reader and the status
// window's restore of the previous context (the adapter indices); Reset only by tests. Read by the
// generator threads, the filter installation, the service and the status window.
extern GlobalContext sGlobalContext;
