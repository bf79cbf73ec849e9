// Clang's thread-safety annotations: the mutex that guards a member and the
// functions that take or release one, checked at compile time with
// -Wthread-safety. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TARQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARQ_THREAD_ANNOTATION(x)
#endif

#define TARQ_CAPABILITY(name) TARQ_THREAD_ANNOTATION(capability(name))
#define TARQ_SCOPED_CAPABILITY TARQ_THREAD_ANNOTATION(scoped_lockable)
#define TARQ_GUARDED_BY(m) TARQ_THREAD_ANNOTATION(guarded_by(m))
#define TARQ_ACQUIRE(...) TARQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARQ_RELEASE(...) TARQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TARQ_RETURN_CAPABILITY(m) TARQ_THREAD_ANNOTATION(lock_returned(m))
// For a function whose locking the analysis cannot follow; say why at each use.
#define TARQ_NO_THREAD_SAFETY_ANALYSIS TARQ_THREAD_ANNOTATION(no_thread_safety_analysis)
