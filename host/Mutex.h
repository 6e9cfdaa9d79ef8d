// Mutexes the compiler checks: a Mutex, a SharedMutex, their scoped locks and a condition variable
// that waits on a MutexLock, annotated for clang's thread-safety analysis (-Wthread-safety), and
// the macros that state a contract in a declaration:
//   GUARDED_BY(mu)         on a member or global: read and written only with mu held
//   PT_GUARDED_BY(mu)      on a pointer: what it points to is read and written only with mu held
//   REQUIRES(mu)           on a function: called with mu held (REQUIRES_SHARED: held at least
//   shared) EXCLUDES(mu)           on a function: takes mu itself, so it is never called with mu
//   held ACQUIRED_BEFORE(mu)    on a mutex: when both are taken, this one is taken first
//   (ACQUIRED_AFTER) RETURN_CAPABILITY(mu)  on a function: returns (a reference to) mu
//   NO_THREAD_SAFETY_ANALYSIS  on a function the analysis cannot follow; say why beside it.
// The product is built with gcc, where every macro is empty and the types are thin wrappers over
// the standard ones; scripts/check-thread-safety.sh compiles the tree with clang and the analysis
// on. Only the mutual exclusion is checked: which thread writes what, publication order and atomics
// stay stated in prose where they are used.
//
// Thread safety: a Mutex or SharedMutex is shared by the threads it serialises; a lock object
// belongs to the thread that made it and is never handed to another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define PELLIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELLIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELLIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELLIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELLIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELLIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PELLIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELLIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PELLIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PELLIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PELLIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PELLIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PELLIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PELLIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PELLIX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) PELLIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PELLIX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) PELLIX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PELLIX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace host {

class CondVar;

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex from its construction to its end; unlock() and lock() let it go and take it again
// in between (the analysis follows both).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

  private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

// A condition variable that waits on a MutexLock: the mutex is held when a wait starts and when it
// returns, let go while it sleeps. A predicate that reads guarded members is written
// [&]() REQUIRES(mu) { ... }: it runs with the mutex held.
class CondVar {
  public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    template <class Predicate>
    void wait(MutexLock& lock, Predicate ready) {
        cv_.wait(lock.lock_, ready);
    }
    // False when the time ran out with ready() still false.
    template <class Rep, class Period, class Predicate>
    bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& limit,
                  Predicate ready) {
        return cv_.wait_for(lock.lock_, limit, ready);
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate ready) {
        return cv_.wait_until(lock.lock_, deadline, ready);
    }

  private:
    std::condition_variable cv_;
};

// A std::shared_mutex the analysis knows as a capability: held exclusively by a WriterLock,
// shared by ReaderLocks.
class CAPABILITY("mutex") SharedMutex {
  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

  private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively for its lifetime.
class SCOPED_CAPABILITY WriterLock {
  public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    SharedMutex& mutex_;
};

// Holds a SharedMutex shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    SharedMutex& mutex_;
};

}  // namespace host
