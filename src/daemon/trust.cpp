// The rules of trust. A box hears whatever its LAN carries: its own server, a second one
// someone set up, a device that broadcasts by mistake, a server that has lost its source,
// one that steps its clock, copies of each broadcast over two interfaces, and, without keys,
// anyone at all. The box follows one server at a time, and changes only for a better one
// or when that one has gone silent; a time far from the one it follows it takes only once
// the sender's own broadcasts, at their own pace, have confirmed it.

#include "daemon/trust.h"

#include "daemon/kernel_clock.h"
#include "daemon/keys.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include <syslog.h>

namespace wendle {

last_broadcast last{};

namespace {

constexpr std::int64_t NANOS = 1'000'000'000;
constexpr std::int32_t STRATUM_UNSPECIFIED = 16;  // what stratum 0 means where strata are compared
constexpr std::int64_t REPORT_INTERVAL_SECONDS = 60;

// Whether transmit time a (seconds, fraction) is later than b: a replay repeats the whole
// timestamp, while two genuine broadcasts may share the second.
constexpr bool later(std::int64_t a_seconds, std::uint32_t a_fraction, std::int64_t b_seconds,
                     std::uint32_t b_fraction) {
    return a_seconds != b_seconds ? a_seconds > b_seconds : a_fraction > b_fraction;
}

// Nanoseconds from transmit time (seconds b_s, fraction b_f) to (a_s, a_f); both within the
// era's range, so the gap can't overflow.
constexpr std::int64_t transmit_gap_ns(std::int64_t a_s, std::uint32_t a_f, std::int64_t b_s, std::uint32_t b_f) {
    const std::int64_t fraction_ns = ((std::int64_t{a_f} - std::int64_t{b_f}) * NANOS) >> 32;
    return (a_s - b_s) * NANOS + fraction_ns;
}

// Whether a broadcast arriving arrival_gap_ns after another keeps the pace of its transmit
// time, transmit_gap_ns after that one's.
constexpr bool keeps_pace(std::int64_t arrival_gap_ns, std::int64_t transmit_gap_ns) {
    const std::int64_t allowed = PACE_TOLERANCE_MS * 1'000'000 + transmit_gap_ns / 1'000'000 * PACE_TOLERANCE_PPM;
    const std::int64_t off = arrival_gap_ns - transmit_gap_ns;
    return off <= allowed && off >= -allowed;
}

constexpr std::int32_t compared_stratum(std::int32_t stratum) { return stratum == 0 ? STRATUM_UNSPECIFIED : stratum; }

// ---- the pace of the servers ----

// The gaps between the last few arrivals of a kind of broadcast, whose longest is its pace.
constexpr int PACE_GAPS = 4;
struct pace_record {
    std::int64_t last_ns;  // the last arrival, monotonic; 0: none yet
    std::array<std::int64_t, PACE_GAPS> gaps;
    std::int32_t count;
};

void note_arrival(pace_record& p, std::int64_t arrival_ns) {
    if (p.last_ns != 0 && arrival_ns > p.last_ns) {
        p.gaps[static_cast<std::size_t>(p.count % PACE_GAPS)] = arrival_ns - p.last_ns;
        ++p.count;
    }
    p.last_ns = arrival_ns;
}

// The longest recent gap, or 0 before two arrivals.
std::int64_t pace_of(const pace_record& p) {
    std::int64_t longest = 0;
    for (std::int32_t i = 0; i < p.count && i < PACE_GAPS; ++i) longest = std::max(longest, p.gaps[static_cast<std::size_t>(i)]);
    return longest;
}

// The followed server's broadcasts taken.
pace_record followed{};
// With keys: the broadcasts later than the last taken, as they go on arriving. A server set
// back stops sending those; a replay of its old broadcasts does not stop the server.
pace_record forward{};

// Whether the followed server is still heard at arrival_ns.
bool followed_heard(std::int64_t arrival_ns) { return arrival_ns - last.taken_ns <= followed_hold_ns(); }

// How far, to the nearest second, the broadcast's time lies from the followed time: the
// last broadcast taken, moved on by the time since.
std::int64_t seconds_away(const time_broadcast& b, std::int64_t arrival_ns) {
    const std::int64_t since_ns = arrival_ns - last.taken_ns;
    const std::int64_t gap_ns = transmit_gap_ns(b.utc_time, b.fraction, last.set_time, last.fraction) - since_ns;
    return (gap_ns + (gap_ns < 0 ? -NANOS / 2 : NANOS / 2)) / NANOS;
}

constexpr std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// ---- runs: a sender's broadcasts that the box does not follow yet ----

// A sender's broadcasts in a row that go back on the last one taken (with keys) or lie far
// from it, each later than the one before and at the pace of their transmit times.
struct sender_run {
    peer_address server;
    std::int32_t length;  // 0: the slot is free
    std::int64_t latest;  // the time of the last of them
    std::uint32_t latest_fraction;
    std::int64_t latest_arrival_ns;  // and when it arrived, on the monotonic clock
    std::int64_t gap_ns;             // the arrival gap before it; 0 for a run of one
};

// A server set back may reach the box by more than one address (IPv4 and an IPv6 group),
// and its runs must not end each other; replayers from other addresses must not end it.
constexpr int RUN_SENDERS = 8;
std::array<sender_run, RUN_SENDERS> runs{};

// Whether a run has stopped keeping its pace by now: it has not gone on for half as long
// again as its gap (a run of one: the servers' pace).
bool stale(const sender_run& r, std::int64_t now_ns) {
    if (r.length == 0) return true;
    std::int64_t gap = r.gap_ns;
    if (gap == 0) gap = std::max(pace_of(followed), pace_of(forward));
    if (gap == 0) gap = SILENT_SECONDS * NANOS;
    return now_ns - r.latest_arrival_ns > gap + gap / 2 + PACE_TOLERANCE_MS * 1'000'000;
}

// The sender's run, continued by the broadcast or started afresh; null when every slot holds
// a run that is still keeping its pace: a newcomer never takes the place of one.
sender_run* track_run(const time_broadcast& b, std::int64_t arrival_ns) {
    sender_run* run = nullptr;
    for (sender_run& r : runs) {
        if (r.length > 0 && r.server == b.server) run = &r;
    }
    if (run == nullptr) {
        for (sender_run& r : runs) {
            if (stale(r, arrival_ns) && (run == nullptr || r.latest_arrival_ns < run->latest_arrival_ns)) run = &r;
        }
        if (run == nullptr) return nullptr;
        *run = sender_run{b.server, 0, 0, 0, 0, 0};
    }
    const std::int64_t arrival_gap = arrival_ns - run->latest_arrival_ns;
    if (run->length > 0 && later(b.utc_time, b.fraction, run->latest, run->latest_fraction) &&
        keeps_pace(arrival_gap, transmit_gap_ns(b.utc_time, b.fraction, run->latest, run->latest_fraction))) {
        ++run->length;
        run->gap_ns = arrival_gap;
    } else {
        *run = sender_run{b.server, 1, 0, 0, 0, 0};
    }
    run->latest = b.utc_time;
    run->latest_fraction = b.fraction;
    run->latest_arrival_ns = arrival_ns;
    return run;
}

void end_run_of(const peer_address& server) {
    for (sender_run& r : runs) {
        if (r.server == server) r = sender_run{};
    }
}

// ---- what is said ----

std::int64_t monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// A line: standard output in debug mode, else syslog at priority, at most once a minute
// for each kind (when), so that a sender that keeps at it can't flood the log.
void say(const settings& s, int priority, std::int64_t& when, const char* text) {
    if (!s.debug) {
        const std::int64_t now = monotonic_seconds();
        if (when != 0 && now - when < REPORT_INTERVAL_SECONDS) return;
        when = now == 0 ? 1 : now;
    }
    say_line(s, priority, text);
}

constexpr std::size_t LINE_SIZE = 256;

// Two servers that disagree: said once for each pair (of the last few pairs said).
constexpr int PAIRS_SAID = 8;
struct server_pair {
    peer_address other;
    peer_address followed;
};

void report_disagreement(const settings& s, const time_broadcast& b, std::int64_t away, bool switched) {
    static std::array<server_pair, PAIRS_SAID> said{};
    static std::size_t filled = 0;  // pairs in said, up to PAIRS_SAID
    static std::size_t next = 0;    // the slot the next pair takes, the oldest once all are filled
    static std::int64_t when = 0;
    for (std::size_t i = 0; i < filled; ++i) {
        if (said[i].other == b.server && said[i].followed == last.server) return;
    }
    said[next] = server_pair{b.server, last.server};
    next = (next + 1) % PAIRS_SAID;
    if (filled < PAIRS_SAID) ++filled;
    char other[PEER_TEXT_SIZE];
    char followed_text[PEER_TEXT_SIZE];
    peer_text(b.server, other);
    peer_text(last.server, followed_text);
    const auto gap = static_cast<long long>(away);
    char line[LINE_SIZE];
    if (switched) {
        std::snprintf(line, sizeof line, "Servers disagree by %+lld s: following %s, %s, in place of %s", gap, other,
                      compared_stratum(last.stratum) > compared_stratum(b.stratum) ? "nearer the reference" : "later",
                      followed_text);
    } else {
        std::snprintf(line, sizeof line, "Servers disagree by %+lld s: not following %s while %s is heard", gap, other,
                      followed_text);
    }
    say(s, LOG_WARNING, when, line);
}

void report_unconfirmed(const settings& s, const time_broadcast& b, std::int64_t away) {
    static std::int64_t when = 0;
    char sender[PEER_TEXT_SIZE];
    char line[LINE_SIZE];
    std::snprintf(line, sizeof line, "Not following %s yet: its time is %+lld s from the clock's, until its next broadcasts confirm it",
                  peer_text(b.server, sender), static_cast<long long>(away));
    say(s, LOG_WARNING, when, line);
}

void report_confirmed(const settings& s, const time_broadcast& b, std::int64_t away) {
    static std::int64_t when = 0;
    when = 0;  // each change followed is said
    char sender[PEER_TEXT_SIZE];
    char line[LINE_SIZE];
    std::snprintf(line, sizeof line, "Following %s: its time is %+lld s from the clock's, confirmed by broadcasts at its pace",
                  peer_text(b.server, sender), static_cast<long long>(away));
    say(s, LOG_NOTICE, when, line);
}

// Whether the broadcast shows that the servers are still broadcasting forward: one from a
// synchronized server, unless the followed one is not either. Its distance does not matter:
// an authenticated broadcast later than the last taken is no replay, whoever sent it, and a
// box that follows a replay must see the genuine server's broadcasts as still coming.
bool could_follow(const time_broadcast& b) {
    return last.taken_ns == 0 || !last.synchronized || synchronized_server(b);
}

}  // namespace

void say_line(const settings& s, int priority, const char* text) {
    if (s.debug) {
        std::printf("%s\n", text);
    } else {
        syslog(priority, "%s", text);
    }
}

std::int64_t followed_hold_ns() {
    const std::int64_t pace = pace_of(followed);
    const std::int64_t longest = FOLLOWED_PACES * SILENT_SECONDS * NANOS;
    return pace == 0 ? SILENT_SECONDS * NANOS : std::min(longest, FOLLOWED_PACES * pace + PACE_TOLERANCE_MS * 1'000'000);
}

bool synchronized_server(const time_broadcast& b) {
    char why[96];
    return unsynchronized_reason(b.leap, b.stratum, b.root_delay_us / 2 + b.root_dispersion_us, why, sizeof why) == nullptr;
}

bool is_copy(const time_broadcast& b) {
    return last.taken_ns != 0 && b.server == last.server && b.utc_time == last.set_time && b.fraction == last.fraction;
}

bool behind_last(const time_broadcast& b) { return later(last.set_time, last.fraction, b.utc_time, b.fraction); }

bool replayed(time_broadcast& b, std::int64_t arrival_ns) {
    if (later(b.utc_time, b.fraction, last.set_time, last.fraction)) {
        if (could_follow(b)) {
            note_arrival(forward, arrival_ns);
            // Every run back ends; a run far ahead (a time to confirm) goes on.
            for (sender_run& r : runs) {
                if (!later(r.latest, r.latest_fraction, last.set_time, last.fraction)) r = sender_run{};
            }
        }
        return false;
    }
    const sender_run* run = track_run(b, arrival_ns);
    if (run == nullptr || run->length < BROADCASTS_TO_CONFIRM) return true;
    // And only once the broadcasts later than the last taken have stopped, for half as long
    // again as their longest recent gap (before two of them, for SILENT_SECONDS): a server
    // set back sends none, while a replay played at its pace between the server's own
    // broadcasts is cut short by each of them.
    const std::int64_t longest = pace_of(forward);
    const std::int64_t silence_ns = longest == 0 ? SILENT_SECONDS * NANOS : longest + longest / 2;
    if (arrival_ns - forward.last_ns < silence_ns) return true;
    // Its run ends, and every other, only once it is taken (note_taken): refused after all
    // (a server that disagrees), it must not have ended the run of a server set back.
    b.confirmed = true;
    return false;
}

bool accepted(time_broadcast& b, std::int64_t arrival_ns, const settings& s) {
    if (last.taken_ns == 0) return true;
    const std::int64_t away = seconds_away(b, arrival_ns);
    const bool synchronized = synchronized_server(b);
    // A synchronized server's time stands against one that says it has none.
    const bool over_unsynchronized = synchronized && !last.synchronized;
    bool switching = false;  // to a server that disagrees with the followed one: said once taken
    if (!(b.server == last.server) && !over_unsynchronized) {
        if (followed_heard(arrival_ns)) {
            if (last.synchronized && !synchronized) return false;
            const bool nearer = compared_stratum(last.stratum) > compared_stratum(b.stratum);
            // With keys, a broadcast far ahead of the followed time is no replay: a replay
            // can't be later than the genuine broadcasts it copies. The box may be following
            // a replay that was taken (the first after a start): the later server is followed.
            const bool ahead = keys.count > 0 && away > 0;
            if (magnitude(away) > ACCEPT_WINDOW_SECONDS) {
                switching = nearer || ahead;
                if (!switching) {
                    report_disagreement(s, b, away, false);
                    return false;
                }
            } else if (!nearer) {
                return false;
            }
        }
        // A silent server's place is free, for a far server too: a box whose server went
        // wrong and silent is corrected.
    }
    if (magnitude(away) > WILD_SECONDS) {
        if (!b.confirmed) {
            const sender_run* run = track_run(b, arrival_ns);
            if (run == nullptr || run->length < BROADCASTS_TO_CONFIRM) {
                if (run != nullptr && run->length == 1) report_unconfirmed(s, b, away);
                return false;
            }
            b.confirmed = true;
        }
        report_confirmed(s, b, away);
    }
    if (switching) report_disagreement(s, b, away, true);
    return true;
}

void note_taken(const time_broadcast& b, std::int64_t arrival_ns) {
    if (!(b.server == last.server)) followed = pace_record{};
    note_arrival(followed, arrival_ns);
    // A run confirmed and followed: the box's time went back or far, and every other run was
    // measured against the time it left. Otherwise only the sender's own run ends.
    if (b.confirmed) {
        runs = {};
    } else {
        end_run_of(b.server);
    }
    last = last_broadcast{b.stratum, b.server, b.utc_time, b.fraction, synchronized_server(b), arrival_ns};
}

void forget_servers() {
    last = {};
    followed = {};
    forward = {};
    runs = {};
}

}  // namespace wendle
