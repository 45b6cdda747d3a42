// wendle's own steps of the clock. The kernel stamps a datagram on the clock as it was when
// the datagram arrived; a datagram that waited in the socket across a step that wendle made
// (the first setting after power-on, while a second broadcast queued behind the postcode
// program) carries a stamp on the clock before that step. Moved by the step, it counts the
// time it waited, in either direction of the step.

#include "daemon/own_steps.h"

#include <climits>

namespace wendle {

own_steps steps_made{};

void note_own_step(own_steps& steps, std::int64_t mono_ns, std::int64_t before_ns) {
    for (std::int32_t i = (steps.count < MAX_OWN_STEPS ? steps.count : MAX_OWN_STEPS - 1); i > 0; --i) {
        steps.newest_first[i] = steps.newest_first[i - 1];
    }
    steps.newest_first[0] = own_step{mono_ns, before_ns};
    if (steps.count < MAX_OWN_STEPS) ++steps.count;
}

bool stamp_on_clock_now(std::int64_t stamp_ns, std::int64_t read_ns, std::int64_t read_mono_ns,
                        const own_steps& steps, std::int64_t& arrival_ns) {
    constexpr std::int64_t max_wait_ns = MAX_QUEUED_SECONDS * 1'000'000'000;
    // After the last step: the stamp is on the clock as it reads.
    std::int64_t waited = 0;
    if (!__builtin_sub_overflow(read_ns, stamp_ns, &waited) && waited >= 0 && waited <= max_wait_ns &&
        (steps.count == 0 || read_mono_ns - waited >= steps.newest_first[0].mono_ns - STEP_MARGIN_NS)) {
        arrival_ns = stamp_ns;
        return true;
    }
    // Before step k: on the clock as it was just before it, after step k + 1.
    for (std::int32_t k = 0; k < steps.count; ++k) {
        const own_step& after = steps.newest_first[k];
        std::int64_t ahead = 0;  // how long before the step the datagram arrived
        if (__builtin_sub_overflow(after.before_ns, stamp_ns, &ahead) || ahead < -STEP_MARGIN_NS) continue;
        const std::int64_t arrived_mono = after.mono_ns - ahead;
        waited = read_mono_ns - arrived_mono;
        // Placed before this step by the clock it stands on, it may still lie before an
        // earlier one: a step forward since makes the gap to this one's reading too long.
        if (waited > max_wait_ns) continue;
        const bool after_previous =
            k + 1 == steps.count || arrived_mono >= steps.newest_first[k + 1].mono_ns - STEP_MARGIN_NS;
        if (after_previous && waited >= 0) {
            arrival_ns = read_ns - waited;
            return true;
        }
    }
    return false;
}

}  // namespace wendle
