// Lock annotations that clang's -Wthread-safety checks at compile time; on
// other compilers they expand to nothing. They only bite on a capability
// type, so guard members with util::Mutex (pkg/util/mutex.h), not a bare
// std::mutex.
//
//   class Queue {
//    public:
//     void Push(int v) EXCLUDES(mu_);
//    private:
//     void GrowLocked() REQUIRES(mu_);
//     util::Mutex mu_ ACQUIRED_AFTER(Registry::mu_);
//     std::vector<int> items_ GUARDED_BY(mu_);
//   };
//
// `make test` runs the check (scripts/check-thread-safety.sh).
#pragma once

// Abseil's legacy header (pulled in by gRPC's) defines the same names: ours
// replace them, and once ours are in, it is not read.
#define ABSL_BASE_INTERNAL_THREAD_ANNOTATIONS_H_
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef ACQUIRED_BEFORE
#undef ACQUIRED_AFTER
#undef LOCK_RETURNED
#undef NO_THREAD_SAFETY_ANALYSIS

#if defined(__clang__)
#define KELVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVANE_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock ("mutex") or a scoped holder of one.
#define CAPABILITY(x) KELVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELVANE_THREAD_ANNOTATION(scoped_lockable)

// On a data member: read or written only with the lock held. PT_: the
// pointed-to data, not the pointer.
#define GUARDED_BY(x) KELVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KELVANE_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock member: the order locks are taken in.
#define ACQUIRED_BEFORE(...) KELVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KELVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller must hold (or must not hold) the lock.
#define REQUIRES(...) KELVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KELVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or lets go of the lock.
#define ACQUIRE(...) KELVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KELVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KELVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KELVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KELVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KELVANE_THREAD_ANNOTATION(assert_capability(x))

// On a function: it returns a reference to the given lock.
#define LOCK_RETURNED(x) KELVANE_THREAD_ANNOTATION(lock_returned(x))

// On a function the analysis cannot follow; say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS KELVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
