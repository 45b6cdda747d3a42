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

// One setting in the window: when it was made (monotonic), the step it made, and the
// correction in force in the interval that ended with it.
struct rate_point {
    std::int64_t mono_ns;
    std::int64_t step_ns;
    std::int64_t frequency;
};

// The filter's state: the correction in force, and the settings since the anchor, the
// first of them, whose step is no sample.
struct rate_filter {
    std::int64_t frequency;
    bool anchored;
    peer_address server;
    std::int32_t count;
    std::array<rate_point, RATE_WINDOW_POINTS> points;  // oldest first
};

// What a setting did to the filter.
inline constexpr int RATE_SAMPLE = 0;      // a sample: the correction may have changed
inline constexpr int RATE_FIRST = 1;       // the first setting: the anchor of a new window
inline constexpr int RATE_NEW_SERVER = 2;  // another server's: a new window
inline constexpr int RATE_NOT_DRIFT = 3;   // a step that is no drift of the clock's: a new window
inline constexpr int RATE_LONG_GAP = 4;    // too long since the last: a new window
inline constexpr int RATE_NOT_SET = 5;     // the clock was not set: no window until it is

// Starts the filter from a correction (the record's, or the kernel's).
void rate_start(rate_filter& f, std::int64_t frequency);

// Takes one setting: at mono_ns, a step of step_ns (what the clock moved by), from server;
// set: whether the system took it; back: whether the server's time went back on the last
// broadcast taken. Returns one of the RATE_ values; f.frequency
// is the correction to give the kernel from now on.
int rate_after_setting(rate_filter& f, std::int64_t mono_ns, std::int64_t step_ns, const peer_address& server,
                       bool set, bool back);

// The window's span, in seconds, for reports.
double rate_span_seconds(const rate_filter& f);

}  // namespace wendle
