// wendle-wait-sync: waits until the kernel's clock state says synchronized, which wendle
// makes so at its first setting, for at most the seconds given, then ends with status 0
// either way. Its unit is ordered before time-sync.target: units after that target start
// once the clock has been set, or once the wait is over, and the boot goes on regardless.
//
//   wendle-wait-sync SECONDS

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/timex.h>

namespace {

constexpr long MAX_SECONDS = 86400;
constexpr long POLL_NANOSECONDS = 100'000'000;

// seconds ::= digit+, 0 to MAX_SECONDS; -1 for anything else.
long parse_seconds(const char* text) {
    long value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > MAX_SECONDS) return -1;
    }
    return p == text || *p != '\0' ? -1 : value;
}

bool synchronized() {
    timex tx{};
    return adjtimex(&tx) != -1 && (tx.status & STA_UNSYNC) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long seconds = argc == 2 ? parse_seconds(argv[1]) : -1;
    if (seconds < 0) {
        std::fprintf(stderr, "Usage: wendle-wait-sync SECONDS (0 to %ld)\n", MAX_SECONDS);
        return 2;
    }
    // The monotonic clock: the one being waited for is stepped meanwhile.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    for (;;) {
        if (synchronized()) {
            std::printf("The clock is set\n");
            return 0;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            std::printf("No clock setting within %ld s: time-sync.target goes ahead without one\n", seconds);
            return 0;
        }
        timespec pause{0, POLL_NANOSECONDS};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
        }
    }
}
