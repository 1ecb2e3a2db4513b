// C11 thrd_create and thrd_join made through pthreads, for ThreadSanitizer
// builds: the sanitizer knows only threads made by pthread_create and crashes
// in the C11 threads of librdkafka. The build compiles this file into every
// executable that links librdkafka when ORVENNA_SANITIZE is "thread"; these
// definitions then take the place of the C library's for the whole program
// (the client library calls them through the executable).
#include <pthread.h>
#include <threads.h>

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
