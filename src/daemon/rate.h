// The clock's rate: a frequency correction for the kernel, learnt from the settings, so that
// the clock keeps pace between broadcasts and through a silence.
#pragma once

#include "daemon/kernel_clock.h"
#include "daemon/peer_address.h"

#include <array>
#include <cstdint>

namespace wendle {

// What the filter keeps: at most RATE_WINDOW_POINTS settings, over at most RATE_WINDOW_SECONDS.
inline constexpr int RATE_WINDOW_POINTS = 64;
inline constexpr std::int64_t RATE_WINDOW_SECONDS = 4 * 3600;
// The longest interval between two settings that still measures the clock's own drift.
inline constexpr std::int64_t MAX_INTERVAL_SECONDS = 4096;
// The most a step can be and still be drift: the kernel's range of 500 ppm, either way, for
// the oscillator and for a correction that is wrong, and what a delayed broadcast adds.
inline constexpr std::int64_t MAX_DRIFT_PPM = 1000;
inline constexpr std::int64_t MAX_DELAY_MS = 500;
// The time constant of the gain: the window's span, over span + RATE_TIME_CONSTANT.
inline constexpr std::int64_t RATE_TIME_CONSTANT_SECONDS = 64;
// A phase jump: a setting whose phase lies further from the window's line than
// PHASE_JUMP_FACTOR times the link's noise, and at least PHASE_JUMP_MIN_MS, plus what the
// line's slope may be off by over the interval, is no drift of the box's oscillator (a
// server's own step or slew, a broadcast held up far beyond the link's usual): passed over.
// The floor is what a switched LAN and a busy box may add to one arrival; the steps of a
// server (ntpd's 128 ms and more, chronyd's slew at 83 ms a second) lie beyond it.
inline constexpr std::int64_t PHASE_JUMP_MIN_MS = 20;
inline constexpr std::int64_t PHASE_JUMP_FACTOR = 5;
// How many of the window slope's standard deviations the correction keeps still for: a
// slope within them is the window's noise, not an error of the correction's.
inline constexpr double RATE_DEADBAND_SIGMAS = 4.0;
// The correction has settled when a window of this many settings moves it by less than
// RATE_SETTLED_PPM, and its slope is known to within RATE_SETTLED_DEADBAND_PPM: a window kept
// still only by its noise (a short one on a jittery link) has learnt nothing yet.
inline constexpr std::int32_t RATE_SETTLED_POINTS = 16;
inline constexpr double RATE_SETTLED_PPM = 1.0;
inline constexpr double RATE_SETTLED_DEADBAND_PPM = 5.0;

// One setting in the window: when it was made (monotonic), the step it made, and the
// correction in force in the interval that ended with it.
struct rate_point {
    std::int64_t mono_ns;
    std::int64_t step_ns;
    std::int64_t frequency;
};

// The filter's state: the correction in force, and the settings since the anchor, the
// first of them, whose step is no sample; and the link's noise, which outlives a window.
struct rate_filter {
    std::int64_t frequency;
    bool anchored;
    peer_address server;
    std::int32_t count;
    std::array<rate_point, RATE_WINDOW_POINTS> points;  // oldest first
    std::int64_t noise_ns;  // the mean distance of a setting's phase from the window's line
    std::int64_t noise_samples;  // how many settings it has learnt from, up to its weight
    std::int64_t last_interval_ns;  // the last step that was drift, its interval (0: none)
    std::int64_t last_step_ns;
    std::int64_t last_frequency;    // and the correction then in force
    bool settled;           // the last sample left the correction where it was, in a full enough window
};

// What a setting did to the filter.
inline constexpr int RATE_SAMPLE = 0;      // a sample: the correction may have changed
inline constexpr int RATE_FIRST = 1;       // the first setting: the anchor of a new window
inline constexpr int RATE_NEW_SERVER = 2;  // another server's: a new window
inline constexpr int RATE_NOT_DRIFT = 3;   // a step that is no drift of the clock's: a new window
inline constexpr int RATE_LONG_GAP = 4;    // too long since the last: a new window
inline constexpr int RATE_NOT_SET = 5;     // the clock was not set: no window until it is
inline constexpr int RATE_PHASE_JUMP = 6;  // a step off the window's line: a new window, the correction kept

// Starts the filter from a correction (the record's, or the kernel's).
void rate_start(rate_filter& f, std::int64_t frequency);

// Takes one setting: at mono_ns, a step of step_ns (what the clock moved by), from server;
// set: whether the system took it; back: whether the server's time went back on the last
// broadcast taken. Returns one of the RATE_ values; f.frequency
// is the correction to give the kernel from now on.
int rate_after_setting(rate_filter& f, std::int64_t mono_ns, std::int64_t step_ns, const peer_address& server,
                       bool set, bool back);

// The kernel refused the correction of the last sample: the one before stays in force.
void rate_refused(rate_filter& f, std::int64_t frequency_in_force);

// The window's span, in seconds, for reports.
double rate_span_seconds(const rate_filter& f);

}  // namespace wendle
