// Built into ThreadSanitizer builds only (VARNEL_TSAN). GCC 12's TSan runtime does not intercept
// pthread_mutex_clocklock, which libstdc++ uses for the timed mutexes' try_lock_for. Such a lock
// is invisible to it: the later unlock is reported as an unlock of an unlocked mutex and the
// lock orders nothing, so every access it guards would look like a race. Going through
// pthread_mutex_timedlock, which the runtime does intercept, keeps the locking the same.
#include <errno.h>
#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* abstime) noexcept {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, abstime);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  constexpr long kNano = 1000000000L;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  long long left = (static_cast<long long>(abstime->tv_sec) - now.tv_sec) * kNano +
                   (abstime->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  long long nsec = deadline.tv_nsec + left % kNano;
  deadline.tv_sec += static_cast<time_t>(left / kNano + nsec / kNano);
  deadline.tv_nsec = static_cast<long>(nsec % kNano);
  return pthread_mutex_timedlock(mutex, &deadline);
}
