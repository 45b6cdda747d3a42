// The clock's rate. Every setting steps the clock (never slews it); between two settings it
// runs at its oscillator's own rate, off by tens to hundreds of ppm, and the step of each
// setting, over the time since the last, measures what the kernel's frequency correction
// lacks. One interval is too short to measure well when broadcasts come seconds apart (half
// a millisecond of stamp noise over 2 s is 250 ppm), so the filter keeps a window of
// settings and measures across all of it:
//
// - Phase. The window's steps, summed, are how far the clock ran off since the window's
//   first setting, as if it had never been stepped. Each interval's share is moved to the
//   correction in force now (what it would have run off under that one), so that the whole
//   window speaks of the present correction, and a change of correction needs no new window.
// - Slope. The run-off's slope over time is the rate error left: the median of the slopes
//   between every two settings at least a quarter of the window's span apart (Theil and
//   Sen's estimator). A delayed broadcast spoils only the slopes through its own setting, a
//   minority the median passes over: up to about a quarter of the settings may be outliers.
// - Gain. The correction moves by that error times span / (span + 64 s), times
//   (n - 1) / (n + 1) for a window of n settings: a little while the window is short and its
//   slope noisy, or holds so few settings that its median could not pass over an outlier;
//   two thirds at its full 64 settings 2 s apart; nearly all of it over long windows.
//   Every point being moved to the correction in force, each measurement is of the whole
//   error left, not of a change: the loop has no lag, and a gain below one approaches the
//   oscillator's error from one side, passing it by no more than the noise of the window's
//   slope. It cannot oscillate.
//
// From 400 ppm off it comes within 5 ppm in about 40 settings 2 s apart (under two minutes;
// on the way it may pass the error by some 20 ppm while the window is short), within a few
// ppm in 10 settings 64 s apart, and within a fraction of one in 8 settings 1024 s apart.
// Half a millisecond of stamp noise leaves a few ppm over a window of two minutes, a
// fraction of a ppm over one of an hour. A window starts afresh, its first setting no
// sample, after a start, at another server, after a step that is no drift (the server's time
// went back, or a step beyond MAX_DRIFT_PPM and MAX_DELAY_MS), after an interval longer than
// MAX_INTERVAL_SECONDS, and after a setting the system refused; the correction stays.

#include "daemon/rate.h"

#include <algorithm>

namespace wendle {

namespace {

constexpr std::int64_t NANOS = 1'000'000'000;
constexpr int MAX_PAIRS = RATE_WINDOW_POINTS * (RATE_WINDOW_POINTS - 1) / 2;

int anchor(rate_filter& f, std::int64_t mono_ns, std::int64_t step_ns, const peer_address& server, int why) {
    f.anchored = true;
    f.server = server;
    f.count = 1;
    f.points[0] = rate_point{mono_ns, step_ns, f.frequency};
    return why;
}

void drop_oldest(rate_filter& f) {
    for (std::int32_t i = 1; i < f.count; ++i) f.points[i - 1] = f.points[i];
    --f.count;
}

// The rate error left under the correction in force, as a fraction (seconds a second): the
// median slope of the window's phase.
double rate_error(const rate_filter& f) {
    std::array<double, RATE_WINDOW_POINTS> x{};  // seconds since the first setting
    std::array<double, RATE_WINDOW_POINTS> y{};  // how far the clock ran off since, in seconds
    for (std::int32_t k = 1; k < f.count; ++k) {
        const double interval = static_cast<double>(f.points[k].mono_ns - f.points[k - 1].mono_ns) / NANOS;
        const double moved = static_cast<double>(f.frequency - f.points[k].frequency) / FREQUENCY_UNIT * 1e-6;
        x[k] = x[k - 1] + interval;
        y[k] = y[k - 1] - static_cast<double>(f.points[k].step_ns) / NANOS + moved * interval;
    }
    const double shortest = x[f.count - 1] / 4;
    std::array<double, MAX_PAIRS> slopes{};
    int n = 0;
    for (std::int32_t i = 0; i < f.count; ++i) {
        for (std::int32_t j = i + 1; j < f.count; ++j) {
            if (x[j] - x[i] >= shortest) slopes[n++] = (y[j] - y[i]) / (x[j] - x[i]);
        }
    }
    std::nth_element(slopes.begin(), slopes.begin() + n / 2, slopes.begin() + n);
    return slopes[n / 2];
}

}  // namespace

void rate_start(rate_filter& f, std::int64_t frequency) {
    f = rate_filter{};
    f.frequency = std::clamp(frequency, -MAX_FREQUENCY, MAX_FREQUENCY);
}

int rate_after_setting(rate_filter& f, std::int64_t mono_ns, std::int64_t step_ns, const peer_address& server,
                       bool set, bool back) {
    if (!set) {
        f.anchored = false;
        f.count = 0;
        return RATE_NOT_SET;
    }
    if (!f.anchored) return anchor(f, mono_ns, step_ns, server, RATE_FIRST);
    if (!(server == f.server)) return anchor(f, mono_ns, step_ns, server, RATE_NEW_SERVER);
    if (back) return anchor(f, mono_ns, step_ns, server, RATE_NOT_DRIFT);
    const std::int64_t interval = mono_ns - f.points[f.count - 1].mono_ns;
    if (interval <= 0 || interval > MAX_INTERVAL_SECONDS * NANOS) return anchor(f, mono_ns, step_ns, server, RATE_LONG_GAP);
    const std::int64_t bound = interval / 1'000'000 * MAX_DRIFT_PPM + MAX_DELAY_MS * 1'000'000;
    if (step_ns > bound || step_ns < -bound) return anchor(f, mono_ns, step_ns, server, RATE_NOT_DRIFT);

    if (f.count == RATE_WINDOW_POINTS) drop_oldest(f);
    f.points[f.count++] = rate_point{mono_ns, step_ns, f.frequency};
    while (f.count > 2 && mono_ns - f.points[0].mono_ns > RATE_WINDOW_SECONDS * NANOS) drop_oldest(f);

    const double span = rate_span_seconds(f);
    const double settings = f.count;
    const double gain = span / (span + static_cast<double>(RATE_TIME_CONSTANT_SECONDS)) * (settings - 1) / (settings + 1);
    // No drift is faster than MAX_DRIFT_PPM: a slope across settings a moment apart, one of
    // them delayed, may be anything, and is held to that.
    const double error_ppm = std::clamp(rate_error(f) * 1e6, -static_cast<double>(MAX_DRIFT_PPM),
                                        static_cast<double>(MAX_DRIFT_PPM));
    const double change = gain * error_ppm * FREQUENCY_UNIT;
    f.frequency = std::clamp(f.frequency - static_cast<std::int64_t>(change), -MAX_FREQUENCY, MAX_FREQUENCY);
    return RATE_SAMPLE;
}

double rate_span_seconds(const rate_filter& f) {
    return f.count < 2 ? 0.0 : static_cast<double>(f.points[f.count - 1].mono_ns - f.points[0].mono_ns) / NANOS;
}

}  // namespace wendle
