// The box's set-up, checked before it matters: what wendle would read at start and at the
// first broadcast, and the box's own clock settings that a local-time clock depends on.
#pragma once

#include "daemon/settings.h"

namespace wendle {

// At start: each problem of the set-up that would mislead the box (a local-time trap, a zone
// name that gives no zone, rows past the table's limit, a key file or state directory that
// can't be used) said once, at warning level (debug mode: standard error); the number of
// them. Runs nothing and reads no more than the files named.
int warn_at_start(const settings& s);

// wendle --check: every finding, good or bad, one line each on standard output (the zone
// discovery's own lines on standard error, as in debug mode), the postcode program run as the
// first broadcast would run it; never binds a socket or touches the clock. The exit status:
// 0, or 1 when anything would stop or mislead the box.
[[noreturn]] void run_check(const settings& s);

}  // namespace wendle
