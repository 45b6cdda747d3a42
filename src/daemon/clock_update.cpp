// The clock update: takes or skips each broadcast and steps the clock, which
// holds local time, to the broadcast's UTC time plus the local offset.

#include "daemon/clock_update.h"

#include "daemon/clock_record.h"
#include "daemon/kernel_clock.h"
#include "daemon/own_steps.h"
#include "daemon/rate.h"
#include "daemon/service_status.h"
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

last_broadcast last{};

namespace {

rate_filter rate{};

constexpr std::int32_t ACCEPT_WINDOW_SECONDS = 600;
constexpr std::int64_t MICROS = 1'000'000;

// The same server, a server nearer the reference, or a time far from the last one taken.
bool accepted(const time_broadcast& b) {
    if (b.server == last.server) return true;
    if (last.stratum > b.stratum) return true;
    const std::int64_t diff = b.utc_time - last.set_time;  // both within 0 .. 2^32
    return diff > ACCEPT_WINDOW_SECONDS || diff < -ACCEPT_WINDOW_SECONDS;
}

constexpr std::int32_t BACKWARD_RUN_TO_FOLLOW = 3;

// Whether transmit time a (seconds, fraction) is later than b: a replay repeats the whole
// timestamp, while two genuine broadcasts may share the second.
constexpr bool later(std::int64_t a_seconds, std::uint32_t a_fraction, std::int64_t b_seconds,
                     std::uint32_t b_fraction) {
    return a_seconds != b_seconds ? a_seconds > b_seconds : a_fraction > b_fraction;
}

// The broadcasts going back on the last one taken, in a row from one sender.
struct backward_run {
    peer_address server;
    std::int32_t length;  // 0: the slot is free
    std::int64_t latest;  // the time of the last of them
    std::uint32_t latest_fraction;
    std::int64_t latest_arrival_ns;  // and when it arrived, on the monotonic clock
};

// One run for each of a few senders: a server set back may reach the box by more than one
// address (IPv4 and an IPv6 group), and its runs must not end each other.
constexpr int RUN_SENDERS = 4;
std::array<backward_run, RUN_SENDERS> runs{};

// The broadcasts later than the last one taken, as they go on arriving: when the last came
// (monotonic), and the gaps between the last few, whose longest is the servers' pace. A
// server set back stops sending those; a replay of its old broadcasts does not stop the
// server.
constexpr int FORWARD_GAPS = 4;
std::int64_t forward_arrival_ns = 0;
std::array<std::int64_t, FORWARD_GAPS> forward_gaps{};
std::int32_t forward_gap_count = 0;

constexpr std::int64_t NANOS = 1'000'000'000;
constexpr std::int64_t MOVE_MARGIN_NS = 1'000'000;  // the readings' own error, with room

// Nanoseconds from transmit time (seconds b_s, fraction b_f) to (a_s, a_f).
constexpr std::int64_t transmit_gap_ns(std::int64_t a_s, std::uint32_t a_f, std::int64_t b_s, std::uint32_t b_f) {
    const std::int64_t fraction_ns = ((std::int64_t{a_f} - std::int64_t{b_f}) * NANOS) >> 32;
    return (a_s - b_s) * NANOS + fraction_ns;
}

// Whether a broadcast arriving arrival_gap_ns after the run's last one keeps the pace of its
// transmit time, transmit_gap_ns after that one's.
constexpr bool keeps_pace(std::int64_t arrival_gap_ns, std::int64_t transmit_gap_ns) {
    const std::int64_t allowed = PACE_TOLERANCE_MS * 1'000'000 + transmit_gap_ns / 1'000'000 * PACE_TOLERANCE_PPM;
    const std::int64_t off = arrival_gap_ns - transmit_gap_ns;
    return off <= allowed && off >= -allowed;
}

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
        report_frequency_refusal(s, error);
        return;
    }
    if (s.debug) {
        std::printf("Clock frequency correction %+.3f ppm, from %d settings over %.0f s\n", ppm_of(rate.frequency),
                    static_cast<int>(rate.count), rate_span_seconds(rate));
    }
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

bool replayed(const time_broadcast& b, const timespec& arrived) {
    const std::int64_t arrival_ns = std::int64_t{arrived.tv_sec} * NANOS + arrived.tv_nsec;
    if (later(b.utc_time, b.fraction, last.set_time, last.fraction)) {
        if (forward_arrival_ns != 0) {
            forward_gaps[forward_gap_count % FORWARD_GAPS] = arrival_ns - forward_arrival_ns;
            ++forward_gap_count;
        }
        forward_arrival_ns = arrival_ns;
        runs = {};
        return false;
    }
    // The sender's run, or a free slot, or the one that went longest without a broadcast.
    backward_run* run = &runs[0];
    for (backward_run& r : runs) {
        if (r.length > 0 && r.server == b.server) {
            run = &r;
            break;
        }
        if (run->length > 0 && (r.length == 0 || r.latest_arrival_ns < run->latest_arrival_ns)) run = &r;
    }
    // Transmit times within the era's range: the gap can't overflow.
    if (run->length > 0 && run->server == b.server && later(b.utc_time, b.fraction, run->latest, run->latest_fraction) &&
        keeps_pace(arrival_ns - run->latest_arrival_ns,
                   transmit_gap_ns(b.utc_time, b.fraction, run->latest, run->latest_fraction))) {
        ++run->length;
    } else {
        *run = backward_run{b.server, 1, 0, 0, 0};
    }
    run->latest = b.utc_time;
    run->latest_fraction = b.fraction;
    run->latest_arrival_ns = arrival_ns;
    if (run->length < BACKWARD_RUN_TO_FOLLOW) return true;
    // And only once the broadcasts later than the last taken have stopped, for half as long
    // again as their longest recent gap (before two of them, for SILENT_SECONDS): a server
    // set back sends none, while a replay played at its pace between the server's own
    // broadcasts is cut short by each of them.
    std::int64_t silence_ns = SILENT_SECONDS * NANOS;
    if (forward_gap_count > 0) {
        std::int64_t longest = 0;
        for (std::int32_t i = 0; i < forward_gap_count && i < FORWARD_GAPS; ++i) {
            longest = std::max(longest, forward_gaps[i]);
        }
        silence_ns = longest + longest / 2;
    }
    if (arrival_ns - forward_arrival_ns < silence_ns) return true;
    runs = {};
    return false;
}

void update_clock(const time_broadcast& b, const settings& s, const reading& read) {
    if (s.debug) std::printf("UTC Time is %s", std::asctime(tzlib::gmtime(&b.utc_time)));
    if (!accepted(b)) return;
    reading received = read;
    if (received.mono.tv_sec == 0 && received.mono.tv_nsec == 0) clock_gettime(CLOCK_MONOTONIC, &received.mono);

    // The offset in force at the broadcast's own instant: the clock's reading may be years
    // off (at power-on) or on the far side of a change of offset.
    const std::int32_t offset = zonefind::get_timezone_offset_at(b.utc_time);
    if (offset == -1) {
        if (s.debug) std::printf("PANIC: couldn't find Plimbo's time zone\n");
        return;
    }
    if (s.debug) std::printf("UTC to local time offset is %ld\n", static_cast<long>(offset));
    setting_report report{};
    zone_name_at(b.utc_time, report.zone);
    const timespec arrived = arrival(received);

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
    const int verdict = rate_after_setting(rate, before_mono_ns, moved_ns, b.server, moved_as_set,
                                           later(last.set_time, last.fraction, b.utc_time, b.fraction));

    report_setting(s, std::asctime(tzlib::gmtime(&local_time)));
    if (!set) {
        std::fprintf(stderr, "Couldn't set the time: %s\n", std::strerror(error));
        // Detached, standard error is the null device: without this line the log would show
        // a setting that never happened.
        if (!s.debug) syslog(LOG_ERR, "Couldn't set the time: %s", std::strerror(error));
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
        // The correction settles when its window first fills: recorded then, not an hour on.
        static bool settled_recorded = false;
        const bool settled = !settled_recorded && rate.count == RATE_WINDOW_POINTS;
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

    last = last_broadcast{b.stratum, b.server, b.utc_time, b.fraction};
    if (s.bell) {
        constexpr char bel = '\a';
        (void)!write(STDOUT_FILENO, &bel, 1);
    }
    // A boot script that calls -o must be able to tell a refused setting.
    if (s.once) std::exit(set ? 0 : 1);
}

}  // namespace wendle
