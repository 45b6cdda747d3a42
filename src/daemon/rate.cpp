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
//   nearly all of it over long windows. Every point being moved to the correction in force,
//   each measurement is of the whole error left, not of a change: the loop has no lag.
// - Noise. Only a slope beyond RATE_DEADBAND_SIGMAS of its own standard deviation moves the
//   correction: the settings' scatter about the window's line over their spread in time,
//   and never less than the link's noise, which each step measures against the step before
//   (a difference that holds no drift) and which outlives a window. On a wireless link,
//   whose access point holds broadcasts up to 100 ms, a window of two minutes has a slope
//   hundreds of ppm off: a correction that is right stays right.
// - Phase jumps. A setting further from the window's line than the link's noise allows (a
//   server's own step, its slew, a broadcast held up far beyond the usual) starts a new
//   window from where the clock now stands, the correction kept; so does the setting after
//   it, which undoes a held-up broadcast's step.
// - Span. A full window merges every other setting into the next, so that it spans hours of
//   settings seconds apart, and its slope's noise falls as it grows.
//
// From 400 ppm off it comes within a few ppm in about 40 settings 2 s apart, within 5 ppm
// in about two minutes as the window grows, within a ppm in 25 settings 64 s apart, and
// within a fraction of one in 15 settings 1024 s apart. A window starts afresh, its first
// setting no sample, after a start, at another server, after a step that is no drift (the
// server's time went back, a phase jump, or a step beyond MAX_DRIFT_PPM and MAX_DELAY_MS),
// after an interval longer than MAX_INTERVAL_SECONDS, and after a setting the system
// refused; the correction stays.

#include "daemon/rate.h"

#include <algorithm>
#include <cmath>

namespace wendle {

namespace {

constexpr std::int64_t NANOS = 1'000'000'000;
constexpr int MAX_PAIRS = RATE_WINDOW_POINTS * (RATE_WINDOW_POINTS - 1) / 2;
// The normal distribution's standard deviation, from the median absolute deviation.
constexpr double MAD_TO_SIGMA = 1.4826;
// How quickly the link's noise follows what the settings show: the mean of the first few,
// then a sixteenth of each.
constexpr std::int64_t NOISE_WEIGHT = 16;
constexpr std::int64_t NOISE_KNOWN = 4;
// The settings' own scatter (a standard deviation) from the mean distance between a step and
// the one before it, scaled to its interval: that difference holds three settings' errors,
// once, twice and once (a variance six times one's), and no drift, whatever it is, nor any
// change of correction, which both are moved to: sqrt(6) * sqrt(2 / pi).
constexpr double STEP_DIFFERENCE_TO_SIGMA = 1.9544;

int anchor(rate_filter& f, std::int64_t mono_ns, std::int64_t step_ns, const peer_address& server, int why) {
    // The next step measures the link's noise against this one only when both are drift
    // and a jump between them: not after a start, another server's setting, or a long gap.
    if (why != RATE_PHASE_JUMP) f.last_interval_ns = 0;
    f.anchored = true;
    f.server = server;
    f.count = 1;
    f.points[0] = rate_point{mono_ns, step_ns, f.frequency};
    f.settled = false;
    return why;
}

// A full window keeps its span and halves its settings: every other one is merged into the
// next, its step and interval added to that one's (its step moved to that one's correction),
// so that the window's phase is the same at the settings it keeps. A window of settings 2 s
// apart then grows to hours, and its slope's noise falls as it does.
void thin(rate_filter& f) {
    std::int32_t kept = 1;  // the anchor stays
    for (std::int32_t k = 1; k < f.count; ++k) {
        const bool merged = k % 2 == 1 && k + 1 < f.count;
        if (merged) {
            const rate_point& gone = f.points[k];
            rate_point& next = f.points[k + 1];
            const double moved = static_cast<double>(gone.frequency - next.frequency) / FREQUENCY_UNIT * 1e-6;
            const std::int64_t interval = gone.mono_ns - f.points[k - 1].mono_ns;
            next.step_ns += gone.step_ns + static_cast<std::int64_t>(moved * static_cast<double>(interval));
            continue;
        }
        f.points[kept++] = f.points[k];
    }
    f.count = kept;
}

void drop_oldest(rate_filter& f) {
    for (std::int32_t i = 1; i < f.count; ++i) f.points[i - 1] = f.points[i];
    --f.count;
}

// The window's phase: for each setting, seconds since the first (x) and how far the clock
// ran off since then under the correction in force now (y).
void phase(const rate_filter& f, std::array<double, RATE_WINDOW_POINTS>& x, std::array<double, RATE_WINDOW_POINTS>& y) {
    x[0] = 0;
    y[0] = 0;
    for (std::int32_t k = 1; k < f.count; ++k) {
        const double interval = static_cast<double>(f.points[k].mono_ns - f.points[k - 1].mono_ns) / NANOS;
        const double moved = static_cast<double>(f.frequency - f.points[k].frequency) / FREQUENCY_UNIT * 1e-6;
        x[k] = x[k - 1] + interval;
        y[k] = y[k - 1] - static_cast<double>(f.points[k].step_ns) / NANOS + moved * interval;
    }
}

// The median of the first n values, which it reorders.
template <std::size_t N>
double median(std::array<double, N>& values, int n) {
    std::nth_element(values.begin(), values.begin() + n / 2, values.begin() + n);
    return values[static_cast<std::size_t>(n / 2)];
}

// The link's scatter, in seconds: one standard deviation of a setting's phase.
double link_sigma(const rate_filter& f) { return static_cast<double>(f.noise_ns) / NANOS / STEP_DIFFERENCE_TO_SIGMA; }

// The window's line through its phase: the rate error left under the correction in force
// (seconds a second), where the line stands, and how far its slope may be off by the
// settings' own scatter about it (one standard deviation).
struct window_line {
    double slope;
    double intercept;
    double slope_sigma;
    double x_last;
    double y_last;
};

// The median slope between every two settings at least a quarter of the window's span
// apart; the median intercept under it; the scatter, robustly, from the median distance of
// the settings from the line, over how far the settings spread in time.
window_line fit(const rate_filter& f) {
    std::array<double, RATE_WINDOW_POINTS> x{};
    std::array<double, RATE_WINDOW_POINTS> y{};
    phase(f, x, y);
    const double shortest = x[f.count - 1] / 4;
    std::array<double, MAX_PAIRS> slopes{};
    int n = 0;
    for (std::int32_t i = 0; i < f.count; ++i) {
        for (std::int32_t j = i + 1; j < f.count; ++j) {
            if (x[j] - x[i] >= shortest) slopes[n++] = (y[j] - y[i]) / (x[j] - x[i]);
        }
    }
    window_line line{};
    line.slope = median(slopes, n);
    line.x_last = x[f.count - 1];
    line.y_last = y[f.count - 1];
    std::array<double, RATE_WINDOW_POINTS> around{};
    double mean_x = 0;
    for (std::int32_t k = 0; k < f.count; ++k) {
        around[k] = y[k] - line.slope * x[k];
        mean_x += x[k];
    }
    line.intercept = median(around, f.count);
    mean_x /= f.count;
    double spread = 0;
    for (std::int32_t k = 0; k < f.count; ++k) {
        around[k] = std::abs(y[k] - line.slope * x[k] - line.intercept);
        spread += (x[k] - mean_x) * (x[k] - mean_x);
    }
    // A window of a few settings may show no scatter by chance: the link's noise, learnt
    // across windows, is the least it is taken to have.
    const double sigma = std::max(MAD_TO_SIGMA * median(around, f.count), link_sigma(f));
    line.slope_sigma = spread > 0 ? sigma / std::sqrt(spread) : 0;
    return line;
}

// Learns the link's noise from a step of step_ns, interval_ns after the last setting: how
// far its rate of run-off lies from the last step's, under the correction in force now,
// counted no further than allowed_ns: a link that grew noisier widens the bound in a few
// settings, one jump hardly moves it.
void learn_noise(rate_filter& f, std::int64_t interval_ns, std::int64_t step_ns, std::int64_t allowed_ns) {
    if (f.last_interval_ns > 0) {
        const double interval = static_cast<double>(interval_ns) / NANOS;
        const double moved = static_cast<double>(f.frequency - f.last_frequency) / FREQUENCY_UNIT * 1e-6;
        const double rate_now = -static_cast<double>(step_ns) / NANOS / interval;
        const double rate_before = -static_cast<double>(f.last_step_ns) / static_cast<double>(f.last_interval_ns) + moved;
        const double change_ns = std::min(std::abs(rate_now - rate_before) * interval * NANOS, static_cast<double>(allowed_ns));
        if (f.noise_samples < NOISE_WEIGHT) ++f.noise_samples;
        f.noise_ns += (static_cast<std::int64_t>(change_ns) - f.noise_ns) / f.noise_samples;
    }
    f.last_interval_ns = interval_ns;
    f.last_step_ns = step_ns;
    f.last_frequency = f.frequency;
}

// Whether a step of step_ns, interval_ns after the window's last setting, fits its line: a
// phase further from it than the link's noise allows is a jump.
bool fits_the_line(rate_filter& f, std::int64_t interval_ns, std::int64_t step_ns) {
    const double interval = static_cast<double>(interval_ns) / NANOS;
    std::array<double, RATE_WINDOW_POINTS> x{};
    std::array<double, RATE_WINDOW_POINTS> y{};
    phase(f, x, y);
    const std::int32_t last = f.count - 1;
    const double phase_now = y[last] - static_cast<double>(step_ns) / NANOS;
    double predicted = y[last];
    double slope_margin = static_cast<double>(MAX_DRIFT_PPM) * 1e-6;  // two settings say little of a slope
    if (f.count >= 3) {
        const window_line line = fit(f);
        predicted = line.intercept + line.slope * (line.x_last + interval);
        slope_margin = std::min(slope_margin, RATE_DEADBAND_SIGMAS * line.slope_sigma);
    }
    const double floor_ns =
        std::max(static_cast<double>(PHASE_JUMP_MIN_MS) * 1e6, static_cast<double>(PHASE_JUMP_FACTOR) * link_sigma(f) * NANOS);
    const auto allowed = static_cast<std::int64_t>(floor_ns + slope_margin * interval * NANOS);
    learn_noise(f, interval_ns, step_ns, allowed);
    return std::abs(phase_now - predicted) * NANOS <= static_cast<double>(allowed);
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
        f.settled = false;
        return RATE_NOT_SET;
    }
    if (!f.anchored) return anchor(f, mono_ns, step_ns, server, RATE_FIRST);
    if (!(server == f.server)) return anchor(f, mono_ns, step_ns, server, RATE_NEW_SERVER);
    if (back) return anchor(f, mono_ns, step_ns, server, RATE_NOT_DRIFT);
    const std::int64_t interval = mono_ns - f.points[f.count - 1].mono_ns;
    if (interval <= 0 || interval > MAX_INTERVAL_SECONDS * NANOS) return anchor(f, mono_ns, step_ns, server, RATE_LONG_GAP);
    const std::int64_t bound = interval / 1'000'000 * MAX_DRIFT_PPM + MAX_DELAY_MS * 1'000'000;
    if (step_ns > bound || step_ns < -bound) return anchor(f, mono_ns, step_ns, server, RATE_NOT_DRIFT);

    // A step off the line starts a new window from where the clock now stands, the
    // correction kept: a server's step moves the clock, not the window's slope. So does the
    // setting after a broadcast held up far beyond the link's usual, which steps the clock
    // back by as much: both are passed over alike, and the windows on either side measure.
    if (!fits_the_line(f, interval, step_ns)) return anchor(f, mono_ns, step_ns, server, RATE_PHASE_JUMP);
    if (f.count == RATE_WINDOW_POINTS) thin(f);
    f.points[f.count++] = rate_point{mono_ns, step_ns, f.frequency};
    while (f.count > 2 && mono_ns - f.points[0].mono_ns > RATE_WINDOW_SECONDS * NANOS) drop_oldest(f);

    // Until the link's noise is known, a slope says nothing that can be weighed.
    if (f.noise_samples < NOISE_KNOWN) return RATE_SAMPLE;
    const window_line line = fit(f);
    const double span = rate_span_seconds(f);
    const double settings = f.count;
    const double gain = span / (span + static_cast<double>(RATE_TIME_CONSTANT_SECONDS)) * (settings - 1) / (settings + 1);
    // Only what the slope shows beyond its own noise moves the correction: jitter of a
    // wireless link, tens of ms each way, makes a slope over a short window that is hundreds
    // of ppm off, and a correction that is right must not follow it.
    const double deadband = RATE_DEADBAND_SIGMAS * line.slope_sigma * 1e6;
    const double error_ppm = std::clamp(line.slope * 1e6, -static_cast<double>(MAX_DRIFT_PPM),
                                        static_cast<double>(MAX_DRIFT_PPM));
    const double beyond = std::abs(error_ppm) > deadband ? error_ppm : 0;
    const double change = gain * beyond * FREQUENCY_UNIT;
    f.frequency = std::clamp(f.frequency - static_cast<std::int64_t>(change), -MAX_FREQUENCY, MAX_FREQUENCY);
    f.settled = f.count >= RATE_SETTLED_POINTS && std::abs(change) < RATE_SETTLED_PPM * FREQUENCY_UNIT &&
                deadband <= RATE_SETTLED_DEADBAND_PPM;
    return RATE_SAMPLE;
}

void rate_refused(rate_filter& f, std::int64_t frequency_in_force) {
    f.frequency = frequency_in_force;
    f.settled = false;
}

double rate_span_seconds(const rate_filter& f) {
    return f.count < 2 ? 0.0 : static_cast<double>(f.points[f.count - 1].mono_ns - f.points[0].mono_ns) / NANOS;
}

}  // namespace wendle
