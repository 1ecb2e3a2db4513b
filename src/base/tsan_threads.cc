// C11 threads, mutexes and condition variables made through pthreads, for
// ThreadSanitizer builds. The sanitizer knows only what goes through the
// pthread calls it intercepts: it crashes in the C11 threads of librdkafka,
// and the C library's mtx_lock reaches the mutex inside libc, where the
// sanitizer does not see it, so a message the client's thread made and handed
// over under its queue's lock looks unordered to the thread that reads it.
// The build compiles this file into every executable that links librdkafka
// when ORVENNA_SANITIZE is "thread"; these definitions then take the place of
// the C library's for the whole program (the client library calls them
// through the executable). The C library defines mtx_t and cnd_t with the
// size and alignment of pthread_mutex_t and pthread_cond_t.
#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>

namespace {

struct ThreadStart {
  thrd_start_t func;
  void* arg;
};

void* RunThreadStart(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  return reinterpret_cast<void*>(static_cast<intptr_t>(start.func(start.arg)));
}

}  // namespace

extern "C" int thrd_create(thrd_t* thread, thrd_start_t func, void* arg) {
  auto* start = new ThreadStart{func, arg};
  if (pthread_create(thread, nullptr, RunThreadStart, start) != 0) {
    delete start;
    return thrd_error;
  }
  return thrd_success;
}

extern "C" int thrd_join(thrd_t thread, int* result) {
  void* returned = nullptr;
  if (pthread_join(thread, &returned) != 0) return thrd_error;
  if (result) *result = static_cast<int>(reinterpret_cast<intptr_t>(returned));
  return thrd_success;
}

namespace {

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t) && alignof(mtx_t) == alignof(pthread_mutex_t));
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t) && alignof(cnd_t) == alignof(pthread_cond_t));

pthread_mutex_t* Native(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* Native(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

int Result(int pthread_result) {
  if (pthread_result == 0) return thrd_success;
  if (pthread_result == ETIMEDOUT) return thrd_timedout;
  if (pthread_result == EBUSY) return thrd_busy;
  if (pthread_result == ENOMEM) return thrd_nomem;
  return thrd_error;
}

}  // namespace

extern "C" int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int result = pthread_mutex_init(Native(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return Result(result);
}

extern "C" int mtx_lock(mtx_t* m) { return Result(pthread_mutex_lock(Native(m))); }
extern "C" int mtx_trylock(mtx_t* m) { return Result(pthread_mutex_trylock(Native(m))); }
extern "C" int mtx_unlock(mtx_t* m) { return Result(pthread_mutex_unlock(Native(m))); }
extern "C" void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(Native(m)); }

extern "C" int mtx_timedlock(mtx_t* m, const struct timespec* until) {
  return Result(pthread_mutex_timedlock(Native(m), until));
}

extern "C" int cnd_init(cnd_t* c) { return Result(pthread_cond_init(Native(c), nullptr)); }
extern "C" int cnd_signal(cnd_t* c) { return Result(pthread_cond_signal(Native(c))); }
extern "C" int cnd_broadcast(cnd_t* c) { return Result(pthread_cond_broadcast(Native(c))); }
extern "C" void cnd_destroy(cnd_t* c) { pthread_cond_destroy(Native(c)); }

extern "C" int cnd_wait(cnd_t* c, mtx_t* m) { return Result(pthread_cond_wait(Native(c), Native(m))); }

extern "C" int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* until) {
  return Result(pthread_cond_timedwait(Native(c), Native(m), until));
}
