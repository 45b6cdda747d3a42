// The rate filter against a simulated box: an oscillator off by some ppm, settings that
// step the clock to the truth give or take the stamps' noise, and the filter's correction
// applied to the clock's rate between them.
#include "daemon/rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using wendle::rate_after_setting;

constexpr double U = wendle::FREQUENCY_UNIT;

// A box whose clock runs off at its oscillator's error plus the filter's correction.
struct box {
    double oscillator_ppm;
    double noise_s;       // the stamps' noise: a normal deviate of this size in each setting
    std::mt19937 random{7};
    wendle::rate_filter filter{};
    double now = 1000;    // true seconds (the monotonic clock)
    double error = 0;     // the clock less the truth, seconds
    double jitter_s = 0;  // each broadcast held up on the way by up to this, evenly (a wireless link)
    double server_s = 0;  // the server's own clock less the truth
    wendle::peer_address server = wendle::peer_from_ipv4(0x7f000002);
    std::uniform_real_distribution<double> late{0.0, 1.0};

    double correction_ppm() const { return static_cast<double>(filter.frequency) / U; }

    // Runs seconds on, then a setting, delayed on the way by delay seconds; what the filter said.
    int setting(double seconds, double delay = 0, bool back = false) {
        error += (oscillator_ppm + correction_ppm()) * 1e-6 * seconds;
        now += seconds;
        std::normal_distribution<double> noise(0.0, noise_s);
        const double after = server_s - delay - jitter_s * late(random) + noise(random);
        const double step = after - error;
        error = after;
        return rate_after_setting(filter, static_cast<std::int64_t>(now * 1e9), static_cast<std::int64_t>(step * 1e9),
                                  server, true, back);
    }
};

struct convergence_case {
    const char* what;
    double oscillator_ppm;
    double interval_s;
    double noise_s;
    int settings;          // within this many settings
    double within_ppm;     // the correction offsets the oscillator to within this
    double overshoot_ppm;  // and on the way never passes it by more than this: the noise of
                           // a short window
};

TEST(RateFilter, ConvergesWithoutOscillating) {
    const convergence_case cases[] = {
        // Half a millisecond of noise over a window of a minute is a slope of some ppm: the
        // correction comes within them at once, within 5 ppm as the window grows.
        {"a fast crystal, broadcasts 2 s apart", 400, 2, 0.0005, 130, 5, 25},
        {"a slow crystal, 2 s apart", -250, 2, 0.0005, 130, 5, 25},
        {"64 s apart, a millisecond of noise", 300, 64, 0.001, 25, 3, 3},
        {"1024 s apart", -100, 1024, 0.001, 15, 0.3, 0.3},
        {"no noise at all", 123, 16, 0, 15, 0.1, 0},
    };
    for (const auto& c : cases) {
        box b{c.oscillator_ppm, c.noise_s};
        wendle::rate_start(b.filter, 0);
        EXPECT_EQ(b.setting(c.interval_s), wendle::RATE_FIRST) << c.what;
        double worst_overshoot = 0;
        std::vector<double> after;
        for (int k = 1; k < c.settings + 40; ++k) {
            EXPECT_EQ(b.setting(c.interval_s), wendle::RATE_SAMPLE) << c.what;
            const double left = b.oscillator_ppm + b.correction_ppm();  // the rate error left
            // From one side: the correction passes the oscillator's error by no more than
            // the noise of its window.
            if (left * c.oscillator_ppm < 0) worst_overshoot = std::max(worst_overshoot, std::abs(left));
            if (k >= c.settings) after.push_back(left);
        }
        EXPECT_LE(worst_overshoot, c.overshoot_ppm) << c.what;
        for (double left : after) EXPECT_LE(std::abs(left), c.within_ppm) << c.what;
    }
}

// The server's phase and the link's jitter are not the box's drift: the correction stays
// where it was learnt (or, from afar, comes no closer than the link's noise allows).
struct phase_case {
    const char* what;
    double oscillator_ppm;
    double off_ppm;     // how far the correction is from offsetting it at the start
    double interval_s;
    double jitter_s;
    double step_s;      // the server steps by this at the 30th setting
    double slew_ppm;    // or slews by step_s at this rate from then
    int settings;
    double worst_ppm;   // the correction is never further off than this
    double end_ppm;     // nor at the end
};

TEST(RateFilter, FollowsTheOscillatorNotTheServersPhase) {
    const phase_case cases[] = {
        {"a server's step of 0.3 s, 2 s apart", 100, 20, 2, 0, 0.3, 0, 100, 20, 15},
        {"a server's slew of 0.4 s at 83333 ppm, 2 s apart", 100, 20, 2, 0, 0.4, 83333, 100, 20, 15},
        {"a server's step of 0.2 s, 64 s apart", 100, 20, 64, 0, 0.2, 0, 60, 20, 5},
        {"a server's step back of 0.3 s, 16 s apart", -200, 20, 16, 0, -0.3, 0, 60, 20, 5},
        {"a wireless link, 2 s apart", 150, 0, 2, 0.1, 0, 0, 100, 20, 20},
        {"a wireless link, 16 s apart", 150, 0, 16, 0.1, 0, 0, 100, 20, 20},
        {"a wireless link, 64 s apart", 150, 0, 64, 0.1, 0, 0, 100, 20, 20},
        {"a wireless link, 400 ppm to learn, 16 s apart", 400, 400, 16, 0.1, 0, 0, 100, 400, 50},
        {"a wireless link, a server's step of 0.3 s, 16 s apart", 100, 0, 16, 0.1, 0.3, 0, 100, 20, 20},
    };
    for (const auto& c : cases) {
        box b{c.oscillator_ppm, 0.0005};
        b.jitter_s = c.jitter_s;
        wendle::rate_start(b.filter, static_cast<std::int64_t>((c.off_ppm - c.oscillator_ppm) * U));
        double worst = 0;
        double slewed = 0;
        for (int k = 0; k < c.settings; ++k) {
            if (k >= 30 && slewed < std::abs(c.step_s)) {
                const double by = c.slew_ppm > 0 ? std::min(std::abs(c.step_s) - slewed, c.slew_ppm * 1e-6 * c.interval_s)
                                                 : std::abs(c.step_s);
                slewed += by;
                b.server_s += c.step_s < 0 ? -by : by;
            }
            b.setting(c.interval_s);
            worst = std::max(worst, std::abs(b.oscillator_ppm + b.correction_ppm()));
        }
        EXPECT_LE(worst, c.worst_ppm) << c.what;
        EXPECT_LE(std::abs(b.oscillator_ppm + b.correction_ppm()), c.end_ppm) << c.what;
    }
}

TEST(RateFilter, ADelayedBroadcastHardlyMovesIt) {
    box b{400, 0.0005};
    wendle::rate_start(b.filter, 0);
    for (int k = 0; k < 100; ++k) b.setting(2);
    const double before = b.correction_ppm();
    // A broadcast held up 100 ms on the way, and the next as usual: two steps of 100 ms, far
    // beyond this link's noise, so both are passed over.
    EXPECT_EQ(b.setting(2, 0.1), wendle::RATE_PHASE_JUMP);
    EXPECT_EQ(b.setting(2), wendle::RATE_PHASE_JUMP);
    EXPECT_EQ(b.setting(2), wendle::RATE_SAMPLE);
    EXPECT_LE(std::abs(b.correction_ppm() - before), 5);
    // Three in a row, a tenth of the window: still.
    for (int k = 0; k < 3; ++k) b.setting(2, 0.05 * (k + 1));
    b.setting(2);
    EXPECT_LE(std::abs(b.correction_ppm() - before), 10);
}

TEST(RateFilter, WhatIsNoSample) {
    struct refusal {
        const char* what;
        double interval_s;
        double extra_step_s;  // a step the clock's drift did not make
        bool other_server;
        bool back;
        int verdict;
    };
    const refusal refusals[] = {
        {"another server", 2, 0, true, false, wendle::RATE_NEW_SERVER},
        {"the server's time went back", 2, 0, false, true, wendle::RATE_NOT_DRIFT},
        {"a step of a minute", 2, 60, false, false, wendle::RATE_NOT_DRIFT},
        {"a step back of a second", 2, -1, false, false, wendle::RATE_NOT_DRIFT},
        {"an interval too long to trust", 5000, 0, false, false, wendle::RATE_LONG_GAP},
        {"beyond the kernel's range and a delay", 600, 1.3, false, false, wendle::RATE_NOT_DRIFT},
    };
    for (const auto& r : refusals) {
        box b{200, 0.0001};
        wendle::rate_start(b.filter, 0);
        for (int k = 0; k < 10; ++k) b.setting(2);
        const std::int64_t before = b.filter.frequency;
        if (r.other_server) b.server = wendle::peer_from_ipv4(0x7f000003);
        b.error -= r.extra_step_s;  // stepped by someone else, or the server jumped
        EXPECT_EQ(b.setting(r.interval_s, 0, r.back), r.verdict) << r.what;
        EXPECT_EQ(b.filter.frequency, before) << r.what;  // the correction stays
        EXPECT_EQ(b.filter.count, 1) << r.what;            // a new window, this its first setting
        EXPECT_EQ(b.setting(2), wendle::RATE_SAMPLE) << r.what;
    }
}

TEST(RateFilter, ARefusedSettingStartsAfresh) {
    box b{100, 0.0001};
    wendle::rate_start(b.filter, 5 * U);
    EXPECT_EQ(b.setting(2), wendle::RATE_FIRST);  // the first after a start is no sample
    EXPECT_EQ(b.filter.frequency, 5 * U);
    b.setting(2);
    const std::int64_t before = b.filter.frequency;
    EXPECT_EQ(rate_after_setting(b.filter, 2'000'000'000'000, 0, b.server, false, false), wendle::RATE_NOT_SET);
    EXPECT_EQ(b.filter.frequency, before);
    EXPECT_EQ(b.setting(2), wendle::RATE_FIRST);
}

TEST(RateFilter, NeverBeyondTheKernelsRange) {
    box b{700, 0.0001};  // a crystal further off than the kernel can correct
    wendle::rate_start(b.filter, 0);
    for (int k = 0; k < 200; ++k) {
        b.setting(2);
        ASSERT_GE(b.filter.frequency, -500 * wendle::FREQUENCY_UNIT);
    }
    EXPECT_EQ(b.filter.frequency, -500 * wendle::FREQUENCY_UNIT);
    wendle::rate_start(b.filter, 900 * wendle::FREQUENCY_UNIT);
    EXPECT_EQ(b.filter.frequency, 500 * wendle::FREQUENCY_UNIT);
}

}  // namespace
