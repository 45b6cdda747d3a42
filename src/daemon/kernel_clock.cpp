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
void report_refusal(const settings& s, int error) {
    if (s.debug) {
        std::fprintf(stderr, "Couldn't mark the clock synchronized: %s\n", std::strerror(error));
    } else {
        syslog(LOG_WARNING, "Couldn't mark the clock synchronized: %s", std::strerror(error));
    }
}

}  // namespace

void mark_clock_synchronized(const settings& s, std::int64_t root_distance_us, std::int64_t root_dispersion_us) {
    timex tx{};
    // The status word is written whole: read it first, to keep what others set in it.
    if (adjtimex(&tx) == -1) {
        report_refusal(s, errno);
        return;
    }
    const int status = tx.status;
    tx = timex{};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    tx.status = status & ~STA_UNSYNC;
    tx.maxerror = static_cast<long>(std::min(root_distance_us + DELIVERY_MAX_ERROR_US, KERNEL_MAX_ERROR_US));
    tx.esterror = static_cast<long>(std::min(root_dispersion_us + DELIVERY_EST_ERROR_US, KERNEL_MAX_ERROR_US));
    if (adjtimex(&tx) == -1) report_refusal(s, errno);
}

}  // namespace wendle
