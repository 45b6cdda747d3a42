// The kernel's receive stamps across wendle's own steps of the clock.
#include "daemon/own_steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t S = 1'000'000'000;

// A clock on a true timeline (the monotonic clock reads true time here): it starts at
// start_offset from true and is stepped by each step, in order, at its true time.
struct timeline {
    std::int64_t start_offset;
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;  // (true time, step)

    std::int64_t offset_at(std::int64_t t) const {
        std::int64_t offset = start_offset;
        for (const auto& [at, by] : steps) {
            if (at <= t) offset += by;
        }
        return offset;
    }
    std::int64_t clock_at(std::int64_t t) const { return t + offset_at(t); }
    wendle::own_steps made() const {
        wendle::own_steps s{};
        for (const auto& [at, by] : steps) wendle::note_own_step(s, at, clock_at(at - 1));
        return s;
    }
};

TEST(OwnSteps, StampsAreMovedByTheStepsMadeAfterThem) {
    constexpr std::int64_t T = 1000 * S;  // true time of the first step
    struct stamp_case {
        const char* what;
        timeline clock;
        std::int64_t arrived;  // true times
        std::int64_t read;
        bool trusted;
    };
    const stamp_case cases[] = {
        {"no step: the stamp as it is", {0, {}}, T, T + 2 * S, true},
        {"a step forward after arrival", {-60 * S, {{T, 60 * S}}}, T - S, T + S / 2, true},
        {"a step back after arrival", {30 * S, {{T, -30 * S}}}, T - S, T + S / 2, true},
        {"arrived after the step: as it is", {-60 * S, {{T, 60 * S}}}, T + S, T + 2 * S, true},
        {"arrived just before a small step", {0, {{T, 500'000}}}, T - 1'000, T + 1'000, true},
        {"queued across two steps", {-60 * S, {{T, 60 * S}, {T + S, -S / 4}}}, T - S, T + 2 * S, true},
        {"between two steps", {-60 * S, {{T, 60 * S}, {T + 2 * S, 3 * S}}}, T + S, T + 3 * S, true},
        // The first setting after power-on steps an hour forward, the next ones a little:
        // a datagram queued before the first still counts its wait.
        {"queued across an hour's step and two small ones",
         {-3600 * S, {{T, 3600 * S}, {T + S, S / 1000}, {T + 2 * S, -S / 1000}}}, T - 2 * S, T + 3 * S, true},
        {"queued across a step back of an hour and a small one",
         {3600 * S, {{T, -3600 * S}, {T + S, S / 1000}}}, T - 2 * S, T + 2 * S, true},
        {"waited the longest a datagram may", {0, {}}, T, T + 120 * S, true},
        {"waited longer", {0, {}}, T, T + 121 * S, false},
        {"a step long before arrival counts for nothing", {-60 * S, {{T - 200 * S, 60 * S}}}, T, T + S, true},
        {"a stamp from before a step, the wait too long", {-60 * S, {{T, 60 * S}}}, T - 119 * S, T + 2 * S, false},
    };
    for (const auto& c : cases) {
        std::int64_t arrival = 0;
        const bool trusted = wendle::stamp_on_clock_now(c.clock.clock_at(c.arrived), c.clock.clock_at(c.read), c.read,
                                                        c.clock.made(), arrival);
        EXPECT_EQ(trusted, c.trusted) << c.what;
        if (!trusted) continue;
        // Where it arrived, on the clock as it reads at the reading: within a small step of it.
        const std::int64_t expected = c.arrived + c.clock.offset_at(c.read);
        EXPECT_LE(std::abs(arrival - expected), 500'000) << c.what;
        EXPECT_LE(arrival, c.clock.clock_at(c.read)) << c.what;
    }
}

TEST(OwnSteps, AStepThatIsNotWendlesOwnLeavesTheStampUntrusted) {
    // Another program stepped the clock: the stamp lies ahead of the reading, or too far back.
    std::int64_t arrival = 0;
    const wendle::own_steps none{};
    EXPECT_FALSE(wendle::stamp_on_clock_now(1060 * S, 1001 * S, 1001 * S, none, arrival));  // stepped back 60 s
    EXPECT_FALSE(wendle::stamp_on_clock_now(800 * S, 1001 * S, 1001 * S, none, arrival));   // forward 200 s
    // wendle's own step of +60 s at 1000, the clock reading 940 then: a stamp of 999 is on
    // neither side of it, the clock having been set forward by someone else before.
    wendle::own_steps one{};
    wendle::note_own_step(one, 1000 * S, 940 * S);
    EXPECT_FALSE(wendle::stamp_on_clock_now(999 * S, 1122 * S, 1002 * S, one, arrival));
}

TEST(OwnSteps, OnlyTheNewestAreKept) {
    wendle::own_steps s{};
    for (int i = 0; i < wendle::MAX_OWN_STEPS + 3; ++i) wendle::note_own_step(s, i * S, i);
    ASSERT_EQ(s.count, wendle::MAX_OWN_STEPS);
    EXPECT_EQ(s.newest_first[0].before_ns, wendle::MAX_OWN_STEPS + 2);
    EXPECT_EQ(s.newest_first[wendle::MAX_OWN_STEPS - 1].before_ns, 3);
}

}  // namespace
