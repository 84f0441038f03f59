// Clang's thread-safety attributes, spelled as macros: what a lock guards,
// and which locks a function needs, takes or lets go of. clang checks them
// at compile time with -Wthread-safety (scripts/check-threads); under any
// other compiler they expand to nothing.
//
//   GUARDED_BY(mu)      the member is read and written only with mu held
//   PT_GUARDED_BY(mu)   what the pointer points to is, the pointer is not
//   REQUIRES(mu...)     callers hold mu
//   EXCLUDES(mu...)     callers do not hold mu (the function takes it)
//   ACQUIRE / RELEASE   the function takes / lets go of the lock
//   CAPABILITY          the class is a lock
//   SCOPED_CAPABILITY   the class holds a lock for its lifetime
//   ASSERT_CAPABILITY   the function returns only when the lock is held
//   NO_THREAD_SAFETY_ANALYSIS  the function is not checked
#pragma once

#if defined(__clang__)
#define TODO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TODO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TODO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TODO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TODO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TODO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TODO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TODO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TODO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TODO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TODO_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS TODO_THREAD_ANNOTATION(no_thread_safety_analysis)
