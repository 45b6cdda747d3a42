// wendle's own steps of the clock, and what they do to the kernel's receive stamps.
#pragma once

#include <array>
#include <cstdint>

namespace wendle {

// The longest a datagram may have waited in the socket for its kernel stamp to count: the
// postcode program's four runs and their pauses on the first broadcast, with room.
inline constexpr std::int64_t MAX_QUEUED_SECONDS = 120;

// How far a stamp may lie on the wrong side of a step and still be placed by it: the time
// between the clock's reading just before a step and the step itself, with room.
inline constexpr std::int64_t STEP_MARGIN_NS = 10'000'000;

// One step wendle made: the monotonic clock and the clock's own reading just before the
// call, in nanoseconds.
struct own_step {
    std::int64_t mono_ns;
    std::int64_t before_ns;
};

// The last steps, newest first: as many as can lie between a datagram's arrival and its
// reading (a few broadcasts queued behind the first one's postcode program).
inline constexpr int MAX_OWN_STEPS = 8;
struct own_steps {
    std::array<own_step, MAX_OWN_STEPS> newest_first;
    std::int32_t count;
};

extern own_steps steps_made;

// Notes a step just made.
void note_own_step(own_steps& steps, std::int64_t mono_ns, std::int64_t before_ns);

// The kernel's stamp of a datagram's arrival (CLOCK_REALTIME as it was then) on the clock
// as it reads now, from the datagram's reading (read_ns on CLOCK_REALTIME, read_mono_ns on
// CLOCK_MONOTONIC). A stamp taken after wendle's last step is on the clock as it reads: its
// wait, read_ns less the stamp, must place its arrival after that step. A stamp taken
// before one of its steps is on the clock as it was just before that step, whose reading
// then (before_ns) places the arrival on the monotonic clock, between that step and the one
// before it; its wait counts from there. Each placement within STEP_MARGIN_NS, no more than
// MAX_QUEUED_SECONDS before the reading. false when none holds: someone else stepped the
// clock meanwhile, or its readings are faked, and the stamp is not this clock's.
bool stamp_on_clock_now(std::int64_t stamp_ns, std::int64_t read_ns, std::int64_t read_mono_ns,
                        const own_steps& steps, std::int64_t& arrival_ns);

}  // namespace wendle
