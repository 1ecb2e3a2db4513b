// Clang's thread-safety annotations: which mutex guards a field, which a
// function needs, takes or gives back. Clang checks them with -Wthread-safety;
// under other compilers they are empty. base/mutex.h has the annotated
// mutex. A name another header already defines (Abseil's) is left as it is.
#ifndef ORVENNA_BASE_THREAD_ANNOTATIONS_H_
#define ORVENNA_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define ORVENNA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVENNA_THREAD_ANNOTATION(x)
#endif

// A class whose objects are capabilities (mutexes), e.g. CAPABILITY("mutex").
#ifndef CAPABILITY
#define CAPABILITY(x) ORVENNA_THREAD_ANNOTATION(capability(x))
#endif

// A class whose objects hold a capability for their lifetime (scoped locks).
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY ORVENNA_THREAD_ANNOTATION(scoped_lockable)
#endif

// A field read and written only with the mutex held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) ORVENNA_THREAD_ANNOTATION(guarded_by(x))
#endif

// A function called with the mutexes held, which it still holds on return.
#ifndef REQUIRES
#define REQUIRES(...) ORVENNA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

// A function that takes the mutexes and returns holding them.
#ifndef ACQUIRE
#define ACQUIRE(...) ORVENNA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

// A function called with the mutexes held, which it gives back.
#ifndef RELEASE
#define RELEASE(...) ORVENNA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

// A function called without the mutexes (it takes them itself).
#ifndef EXCLUDES
#define EXCLUDES(...) ORVENNA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// A function the analysis does not look into; say why where it is used.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS ORVENNA_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

#endif  // ORVENNA_BASE_THREAD_ANNOTATIONS_H_
