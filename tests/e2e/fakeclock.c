/* A box's clock for the end-to-end tests, preloaded into wendle alone: its readings, the
   kernel's receive stamps and its steps and rate behave as a kernel's clock would, without
   the kernel's clock moving. strace still answers every setting and adjustment underneath
   (and records it): this library makes what it answered true for the program's readings.

   - Readings of CLOCK_REALTIME (clock_gettime, gettimeofday, time) are the real clock
     plus FAKECLOCK_OFFSET seconds, running FAKECLOCK_PPM fast: a box whose clock is off,
     and whose oscillator is mistuned.
   - A setting that succeeds (settimeofday, clock_settime) steps that clock, as the kernel's.
   - A frequency correction that succeeds (adjtimex, clock_adjtime with ADJ_FREQUENCY)
     changes its rate from then on; reads of the kernel's state get the frequency in force.
   - A datagram's kernel stamp (SIOCGSTAMPNS) reads as the clock read when the datagram
     arrived: a stamp from before a step stays on the clock before it.
   CLOCK_MONOTONIC stays real: the true time that a test measures with. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <asm/sockios.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

#define NS 1000000000LL
#define MAX_SEGMENTS 512

/* From real time `real_ns` on, the clock read `fake_ns` there and ran at 1 + `rate`. */
struct segment {
    int64_t real_ns;
    int64_t fake_ns;
    double rate;
};

static struct segment segments[MAX_SEGMENTS];
static int segment_count;
static double oscillator_ppm;
static long frequency; /* the correction in force, in the kernel's unit */

static int (*real_clock_gettime)(clockid_t, struct timespec*);
static int (*real_settimeofday)(const struct timeval*, const struct timezone*);
static int (*real_clock_settime)(clockid_t, const struct timespec*);
static int (*real_adjtimex)(struct timex*);
static int (*real_clock_adjtime)(clockid_t, struct timex*);
static int (*real_ioctl)(int, unsigned long, ...);

/* A 32-bit target built with 64-bit time_t calls the C library's 64-bit entry points, which
   the definitions below become through its headers: the next ones are found by those names. */
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define NEXT(var, name, name64) (*(void**)(&(var)) = dlsym(RTLD_NEXT, name64))
#else
#define NEXT(var, name, name64) (*(void**)(&(var)) = dlsym(RTLD_NEXT, name))
#endif

static int64_t real_now(void) {
    struct timespec ts;
    real_clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * NS + ts.tv_nsec;
}

static double rate_now(void) { return (oscillator_ppm + (double)frequency / 65536.0) * 1e-6; }

static void start(void) {
    if (segment_count > 0) return;
    NEXT(real_clock_gettime, "clock_gettime", "__clock_gettime64");
    NEXT(real_settimeofday, "settimeofday", "__settimeofday64");
    NEXT(real_clock_settime, "clock_settime", "__clock_settime64");
    NEXT(real_adjtimex, "adjtimex", "___adjtimex64");
    NEXT(real_clock_adjtime, "clock_adjtime", "__clock_adjtime64");
    NEXT(real_ioctl, "ioctl", "__ioctl_time64");
    const char* offset = getenv("FAKECLOCK_OFFSET");
    const char* ppm = getenv("FAKECLOCK_PPM");
    oscillator_ppm = ppm != NULL ? strtod(ppm, NULL) : 0.0;
    const int64_t now = real_now();
    segments[0].real_ns = now;
    segments[0].fake_ns = now + (int64_t)((offset != NULL ? strtod(offset, NULL) : 0.0) * 1e9);
    segments[0].rate = rate_now();
    segment_count = 1;
}

/* The fake clock's reading at real time t: the segment in force then (before the first,
   the first's, run back). */
static int64_t fake_at(int64_t t) {
    int i = segment_count - 1;
    while (i > 0 && segments[i].real_ns > t) --i;
    const int64_t delta = t - segments[i].real_ns;
    return segments[i].fake_ns + delta + (int64_t)((double)delta * segments[i].rate);
}

/* A new segment from real time at on: the clock reads fake_ns there and runs at the rate in
   force. The time is taken before the call that changes the clock, which strace holds up: a
   kernel's clock changes at the call. */
static void change(int64_t at, int64_t fake_ns) {
    if (segment_count == MAX_SEGMENTS) {
        for (int i = 1; i < MAX_SEGMENTS; ++i) segments[i - 1] = segments[i];
        --segment_count;
    }
    segments[segment_count].real_ns = at;
    segments[segment_count].fake_ns = fake_ns;
    segments[segment_count].rate = rate_now();
    ++segment_count;
}

static struct timespec to_timespec(int64_t ns) {
    struct timespec ts = {(time_t)(ns / NS), (long)(ns % NS)};
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += NS;
        --ts.tv_sec;
    }
    return ts;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    start();
    if (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) return real_clock_gettime(id, ts);
    *ts = to_timespec(fake_at(real_now()));
    return 0;
}

int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* t) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (t != NULL) *t = ts.tv_sec;
    return ts.tv_sec;
}

int settimeofday(const struct timeval* tv, const struct timezone* tz) {
    start();
    const int64_t at = real_now();
    const int result = real_settimeofday(tv, tz);
    if (result == 0 && tv != NULL) change(at, (int64_t)tv->tv_sec * NS + (int64_t)tv->tv_usec * 1000);
    return result;
}

int clock_settime(clockid_t id, const struct timespec* ts) {
    start();
    const int64_t at = real_now();
    const int result = real_clock_settime(id, ts);
    if (result == 0 && id == CLOCK_REALTIME) change(at, (int64_t)ts->tv_sec * NS + ts->tv_nsec);
    return result;
}

/* After the real call (answered by strace), made at real time at: a frequency set takes
   effect from then; any call reads the frequency in force. */
static int adjusted(int result, struct timex* tx, int modes, int64_t at) {
    if (result == -1) return result;
    if ((modes & ADJ_FREQUENCY) != 0) {
        const int64_t then = fake_at(at);
        frequency = tx->freq;
        change(at, then);
    } else {
        tx->freq = frequency;
    }
    return result;
}

int adjtimex(struct timex* tx) {
    start();
    const int modes = (int)tx->modes;
    const int64_t at = real_now();
    return adjusted(real_adjtimex(tx), tx, modes, at);
}

int clock_adjtime(clockid_t id, struct timex* tx) {
    start();
    const int modes = (int)tx->modes;
    const int64_t at = real_now();
    const int result = real_clock_adjtime(id, tx);
    return id == CLOCK_REALTIME ? adjusted(result, tx, modes, at) : result;
}

/* SIOCGSTAMPNS, in either of its forms: a 32-bit target with 64-bit time_t asks with the
   number for a 64-bit stamp, which its kernel header works out in a way C can't take as
   a constant; both end in the same type and number. */
static int is_stamp_request(unsigned long request) { return (request & 0xffff) == (SIOCGSTAMPNS_OLD & 0xffff); }

int ioctl(int fd, unsigned long request, ...) {
    start();
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int result = real_ioctl(fd, request, arg);
    if (result == 0 && is_stamp_request(request) && arg != NULL) {
        struct timespec* stamp = arg;
        if (stamp->tv_sec != 0 || stamp->tv_nsec != 0) {
            *stamp = to_timespec(fake_at((int64_t)stamp->tv_sec * NS + stamp->tv_nsec));
        }
    }
    return result;
}
