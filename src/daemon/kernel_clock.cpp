// The kernel's clock state: after a setting, the kernel is told the clock is synchronized,
// so that systemd and the kernel's own rules (the RTC copied every 11 minutes, the clock
// called unsynchronized again when broadcasts stop) see what wendle did.

#include "daemon/kernel_clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/timex.h>
#include <syslog.h>

namespace wendle {

namespace {

// One line for a refused call: standard error in debug mode, else syslog.
void report_refusal(const settings& s, const char* what, int error) {
    if (s.debug) {
        std::fprintf(stderr, "Couldn't mark the clock %s: %s\n", what, std::strerror(error));
    } else {
        syslog(LOG_WARNING, "Couldn't mark the clock %s: %s", what, std::strerror(error));
    }
}

constexpr std::int32_t LEAP_ALARM = 3;
constexpr std::int32_t STRATUM_UNSYNCHRONIZED = 16;

}  // namespace

void mark_clock_synchronized(const settings& s, std::int64_t root_distance_us, std::int64_t root_dispersion_us) {
    timex tx{};
    // The status word is written whole: read it first, to keep what others set in it.
    if (adjtimex(&tx) == -1) {
        report_refusal(s, "synchronized", errno);
        return;
    }
    const int status = tx.status;
    tx = timex{};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    tx.status = status & ~STA_UNSYNC;
    tx.maxerror = static_cast<long>(std::min(root_distance_us + DELIVERY_MAX_ERROR_US, KERNEL_MAX_ERROR_US));
    tx.esterror = static_cast<long>(std::min(root_dispersion_us + DELIVERY_EST_ERROR_US, KERNEL_MAX_ERROR_US));
    if (adjtimex(&tx) == -1) report_refusal(s, "synchronized", errno);
}

const char* unsynchronized_reason(std::int32_t leap, std::int32_t stratum, std::int64_t root_distance_us, char* buf,
                                  std::size_t size) {
    if (leap == LEAP_ALARM) {
        std::snprintf(buf, size, "the server is not synchronized (leap indicator 3)");
    } else if (stratum == 0) {
        std::snprintf(buf, size, "the server's stratum is 0 (unspecified)");
    } else if (stratum >= STRATUM_UNSYNCHRONIZED) {
        std::snprintf(buf, size, "the server's stratum is %d (not synchronized)", static_cast<int>(stratum));
    } else if (root_distance_us + DELIVERY_MAX_ERROR_US >= KERNEL_MAX_ERROR_US) {
        std::snprintf(buf, size, "the server's root distance is %lld.%03lld s", static_cast<long long>(root_distance_us / 1'000'000),
                      static_cast<long long>(root_distance_us / 1000 % 1000));
    } else {
        return nullptr;
    }
    return buf;
}

void mark_clock_unsynchronized(const settings& s) {
    timex tx{};
    if (adjtimex(&tx) == -1) {
        report_refusal(s, "unsynchronized", errno);
        return;
    }
    if ((tx.status & STA_UNSYNC) != 0) return;
    const int status = tx.status;
    tx = timex{};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status = status | STA_UNSYNC;
    tx.maxerror = static_cast<long>(KERNEL_MAX_ERROR_US);
    if (adjtimex(&tx) == -1) report_refusal(s, "unsynchronized", errno);
}

bool kernel_frequency(std::int64_t& frequency) {
    timex tx{};
    if (adjtimex(&tx) == -1) return false;
    frequency = tx.freq;
    return true;
}

int set_kernel_frequency(std::int64_t frequency) {
    timex tx{};
    // The status word is written whole: read it first, to keep what others set in it.
    if (adjtimex(&tx) == -1) return errno;
    const int status = tx.status;
    tx = timex{};
    tx.modes = ADJ_FREQUENCY | ADJ_STATUS;
    tx.freq = static_cast<long>(std::clamp(frequency, -MAX_FREQUENCY, MAX_FREQUENCY));
    // The kernel's loops would steer the clock too: wendle alone sets its rate.
    tx.status = status & ~(STA_PLL | STA_FLL | STA_PPSFREQ | STA_PPSTIME);
    return adjtimex(&tx) == -1 ? errno : 0;
}

}  // namespace wendle
