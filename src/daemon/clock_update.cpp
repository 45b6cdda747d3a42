// The clock update: takes or skips each broadcast and steps the clock, which
// holds local time, to the broadcast's UTC time plus the local offset.

#include "daemon/clock_update.h"

#include "daemon/clock_record.h"
#include "daemon/kernel_clock.h"
#include "daemon/own_steps.h"
#include "daemon/rate.h"
#include "daemon/service_status.h"
#include "daemon/trust.h"
#include "daemon/watch.h"
#include "tzlib/localtime.h"
#include "zonefind/plimbotimelib.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

// The clock is set in time_t: a box whose time_t has 32 bits could hold no time past 2038.
static_assert(sizeof(time_t) >= 8, "time_t must have 64 bits: build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

namespace wendle {

namespace {

rate_filter rate{};

constexpr std::int64_t MICROS = 1'000'000;
constexpr std::int64_t NANOS = 1'000'000'000;
constexpr std::int64_t MOVE_MARGIN_NS = 1'000'000;  // the readings' own error, with room

// Microseconds of a timespec.
constexpr std::int64_t micros_of(const timespec& t) { return std::int64_t{t.tv_sec} * MICROS + t.tv_nsec / 1000; }

// The zone abbreviation in force at a UTC instant, copied for the status line.
void zone_name_at(std::int64_t utc_time, char (&name)[16]) {
    const char* zone = tzlib::localtime(&utc_time)->tm_zone;
    std::snprintf(name, sizeof name, "%s", zone != nullptr ? zone : "");
}

constexpr std::int64_t STATE_REPORT_INTERVAL_SECONDS = 60;

// Says when the server's broadcasts stop or start making the clock synchronized: a line
// each time that changes, not each setting (debug mode: standard output; else syslog, at
// most once a minute).
void report_server_state(const settings& s, const time_broadcast& b, const setting_report& r) {
    static bool unsynchronized = false;
    static bool said = false;
    static std::int64_t last_line = 0;  // monotonic seconds
    if (r.unsynchronized == unsynchronized) return;
    unsynchronized = r.unsynchronized;
    // At most a line a minute in the log: servers that take turns, or one made to, must not
    // flood it; the status line says it at every setting.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!s.debug && said && now.tv_sec - last_line < STATE_REPORT_INTERVAL_SECONDS) return;
    said = true;
    last_line = now.tv_sec;
    char server[PEER_TEXT_SIZE];
    peer_text(b.server, server);
    if (r.unsynchronized) {
        if (s.debug) {
            std::printf("Not marking the clock synchronized: %s, %s\n", server, r.why);
        } else {
            syslog(LOG_WARNING, "Not marking the clock synchronized: %s, %s", server, r.why);
        }
    } else if (s.debug) {
        std::printf("Marking the clock synchronized again: %s is synchronized\n", server);
    } else {
        syslog(LOG_NOTICE, "Marking the clock synchronized again: %s is synchronized", server);
    }
}

constexpr double ppm_of(std::int64_t frequency) { return static_cast<double>(frequency) / FREQUENCY_UNIT; }

// Says that the kernel refused a frequency correction: once a run, whether at start or after
// a setting.
void report_frequency_refusal(const settings& s, int error) {
    static bool reported = false;
    if (reported) return;
    reported = true;
    if (s.debug) {
        std::fprintf(stderr, "Couldn't set the clock's frequency correction: %s\n", std::strerror(error));
    } else {
        syslog(LOG_WARNING, "Couldn't set the clock's frequency correction: %s", std::strerror(error));
    }
}

// Gives the kernel the rate filter's correction after a setting, if it changed.
void apply_rate(const settings& s, std::int64_t before, int verdict) {
    if (verdict != RATE_SAMPLE || rate.frequency == before) return;
    const int error = set_kernel_frequency(rate.frequency);
    if (error != 0) {
        // The kernel keeps the correction it had: the filter measures under that one, and
        // the record never holds one that was not in force.
        rate_refused(rate, before);
        report_frequency_refusal(s, error);
        return;
    }
    if (s.debug) {
        std::printf("Clock frequency correction %+.3f ppm, from %d settings over %.0f s\n", ppm_of(rate.frequency),
                    static_cast<int>(rate.count), rate_span_seconds(rate));
    }
}

// Says a refused setting in the log: the first at once, then at most a line a minute with
// the count since, as drops are: a box without the right to set the clock, fed a broadcast
// a second, must not fill its log.
void report_refusal(int error) {
    static unsigned long refused = 0;
    static bool reported = false;
    static std::int64_t last_report = 0;
    ++refused;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (reported && now.tv_sec - last_report < STATE_REPORT_INTERVAL_SECONDS) return;
    if (refused == 1) {
        syslog(LOG_ERR, "Couldn't set the time: %s", std::strerror(error));
    } else {
        syslog(LOG_ERR, "Couldn't set the time %lu times since the last such line: %s", refused, std::strerror(error));
    }
    refused = 0;
    reported = true;
    last_report = now.tv_sec;
}

// Writes one progress line: standard output in debug mode, else syslog at LOG_INFO.
void report_setting(const settings& s, const char* text) {
    if (s.debug) {
        std::printf("Setting the local time to %s", text);
    } else {
        syslog(LOG_INFO, "Setting the local time to %s", text);
    }
}

}  // namespace

void start_clock_rate(const settings& s) {
    std::int64_t frequency = 0;
    const bool known = kernel_frequency(frequency);
    clock_record record{};
    const char* path = clock_record_path();
    const int found = path != nullptr ? read_clock_record(path, record) : RECORD_NONE;
    char boot[BOOT_ID_SIZE + 1];
    const bool this_boot = current_boot_id(boot) && std::strcmp(boot, record.boot_id) == 0;
    if (found == RECORD_DAMAGED) {
        if (s.debug) {
            std::fprintf(stderr, "Ignoring the damaged clock record %s\n", path);
        } else {
            syslog(LOG_WARNING, "Ignoring the damaged clock record %s", path);
        }
    } else if (found == RECORD_READ && record.has_frequency && !this_boot) {
        // A boot since: the kernel starts from nothing, and the record knows the oscillator.
        // Refused, the kernel keeps its own, and the filter starts from that.
        const int error = set_kernel_frequency(record.frequency);
        if (error == 0) {
            if (s.debug) {
                std::printf("Clock frequency correction from the record: %+.3f ppm\n", ppm_of(record.frequency));
            } else {
                syslog(LOG_INFO, "Clock frequency correction from the record: %+.3f ppm", ppm_of(record.frequency));
            }
            rate_start(rate, record.frequency);
            return;
        }
        report_frequency_refusal(s, error);
    }
    rate_start(rate, known ? frequency : 0);
}

void update_clock(time_broadcast& b, const settings& s, const reading& read) {
    if (s.debug) std::printf("UTC Time is %s", std::asctime(tzlib::gmtime(&b.utc_time)));
    if (!accepted(b, std::int64_t{read.mono.tv_sec} * NANOS + read.mono.tv_nsec, s)) return;
    // The reading of both clocks, together, for the stamp and the pace: a skipped broadcast
    // costs neither. The microseconds since the receive change nothing.
    reading received = read;
    clock_gettime(CLOCK_REALTIME, &received.real);
    clock_gettime(CLOCK_MONOTONIC, &received.mono);
    const std::int64_t read_mono_ns = std::int64_t{received.mono.tv_sec} * NANOS + received.mono.tv_nsec;

    // The offset in force at the broadcast's own instant: the clock's reading may be years
    // off (at power-on) or on the far side of a change of offset.
    const bool discovering = std::getenv("TZ") == nullptr;
    if (discovering) stop_at_once(true);
    const std::int32_t offset = zonefind::get_timezone_offset_at(b.utc_time);
    if (discovering) stop_at_once(false);
    if (offset == -1) {
        if (s.debug) std::printf("PANIC: couldn't find Plimbo's time zone\n");
        return;
    }
    if (s.debug) std::printf("UTC to local time offset is %ld\n", static_cast<long>(offset));
    setting_report report{};
    zone_name_at(b.utc_time, report.zone);
    timespec arrived{};
    const int stamp = arrival(received, arrived);
    if (stamp == ARRIVAL_LOST) {
        // It waited across a step of wendle's own that its stamp can't be placed against:
        // its reading would count its wait on the clock before the step, not its wait.
        if (s.debug) std::printf("Dropped broadcast: it waited across a step of the clock, for how long is not known\n");
        return;
    }
    if (stamp == ARRIVAL_READ && s.debug) std::printf("No receive stamp: the time counts from the broadcast's reading\n");

    // The broadcast's time, plus the offset, plus the time since it arrived (on the first
    // broadcast that includes the postcode program and its pauses), measured up to just
    // before the clock call: the line that reports the setting comes after it.
    timespec before{};
    timespec before_mono{};
    clock_gettime(CLOCK_MONOTONIC, &before_mono);
    clock_gettime(CLOCK_REALTIME, &before);
    const std::int64_t micros = (std::int64_t{b.utc_time} + offset) * MICROS + fraction_to_micros(b.fraction) +
                                (micros_of(before) - micros_of(arrived));
    std::int64_t seconds = micros / MICROS;
    std::int64_t fraction = micros % MICROS;
    if (fraction < 0) {
        fraction += MICROS;
        --seconds;
    }
    if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) {
        // A platform whose clock can't hold the time must not be set to one wrapped round.
        if (s.debug) {
            std::printf("Local time out of range, clock not set\n");
        } else {
            syslog(LOG_INFO, "Local time out of range, clock not set");
        }
        return;
    }
    const std::int64_t local_time = seconds;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(local_time);
    tv.tv_usec = static_cast<suseconds_t>(fraction);
    const bool set = settimeofday(&tv, nullptr) == 0;
    const int error = set ? 0 : errno;
    timespec after{};
    timespec after_mono{};
    clock_gettime(CLOCK_REALTIME, &after);
    clock_gettime(CLOCK_MONOTONIC, &after_mono);
    const std::int64_t step_us = micros - micros_of(before);
    const std::int64_t before_mono_ns = std::int64_t{before_mono.tv_sec} * NANOS + before_mono.tv_nsec;
    // What the clock moved by, for its rate: the two clocks' readings around the call, whose
    // difference only the step makes. The value set is the one for the reading before the
    // call, which comes a little later (tens of microseconds on a slow box): each step would
    // be short by that, and a constant shortfall at every setting looks to the filter like
    // a rate, 20 ppm for 40 us every 2 s.
    const std::int64_t moved_ns = (std::int64_t{after.tv_sec} - before.tv_sec) * NANOS + (after.tv_nsec - before.tv_nsec) -
                                  ((std::int64_t{after_mono.tv_sec} - before_mono.tv_sec) * NANOS +
                                   (after_mono.tv_nsec - before_mono.tv_nsec));
    // A clock that did not move as it was set (another program stepped it meanwhile, or the
    // call was answered without the kernel) measures nothing: the filter counts it as a
    // setting that was not made.
    const std::int64_t call_ns = (std::int64_t{after_mono.tv_sec} - before_mono.tv_sec) * NANOS +
                                 (after_mono.tv_nsec - before_mono.tv_nsec);
    const bool moved_as_set = set && moved_ns <= step_us * 1000 + MOVE_MARGIN_NS &&
                              moved_ns >= step_us * 1000 - call_ns - MOVE_MARGIN_NS;
    const std::int64_t frequency_before = rate.frequency;
    const int verdict = rate_after_setting(rate, before_mono_ns, moved_ns, b.server, moved_as_set, behind_last(b));

    report_setting(s, std::asctime(tzlib::gmtime(&local_time)));
    if (!set) {
        std::fprintf(stderr, "Couldn't set the time: %s\n", std::strerror(error));
        // Detached, standard error is the null device: without this line the log would show
        // a setting that never happened.
        if (!s.debug) report_refusal(error);
    } else {
        // A datagram that waits in the socket meanwhile carries a stamp on the clock before.
        note_own_step(steps_made, before_mono_ns, std::int64_t{before.tv_sec} * NANOS + before.tv_nsec);
        const std::int64_t root_distance_us = b.root_delay_us / 2 + b.root_dispersion_us;
        report.unsynchronized = unsynchronized_reason(b.leap, b.stratum, root_distance_us, report.why,
                                                      sizeof report.why) != nullptr;
        report_server_state(s, b, report);
        if (report.unsynchronized) {
            mark_clock_unsynchronized(s);
        } else {
            mark_clock_synchronized(s, root_distance_us, b.root_dispersion_us);
        }
        apply_rate(s, frequency_before, verdict);
        // The correction is recorded as soon as it first settles, not an hour on: a box
        // restarted (or its power cut) meanwhile keeps the rate it learnt.
        static bool settled_recorded = false;
        const bool settled = !settled_recorded && rate.settled;
        settled_recorded = settled_recorded || settled;
        record_setting(s, local_time, rate.frequency, settled);
    }
    report.local_seconds = local_time;
    report.micros = static_cast<std::int32_t>(fraction);
    report.offset = offset;
    report.server = b.server;
    report.stratum = b.stratum;
    report.step_us = step_us;
    report.frequency = rate.frequency;
    report.error = error;
    status_after_setting(report);

    note_taken(b, read_mono_ns);
    watch_taken(s, read_mono_ns);
    if (s.bell) {
        constexpr char bel = '\a';
        (void)!write(STDOUT_FILENO, &bel, 1);
    }
    // A boot script that calls -o must be able to tell a refused setting.
    if (s.once) std::exit(set ? 0 : 1);
}

void record_at_stop(const settings& s) { record_stop(s, rate.frequency); }

}  // namespace wendle
