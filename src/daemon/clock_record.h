// The clock record: the time of each setting, kept in the service's state directory, and
// the floor it gives the clock at the next start.
#pragma once

#include "daemon/settings.h"

#include <cstdint>

namespace wendle {

inline constexpr const char* CLOCK_RECORD_NAME = "clock";

// What the floor did at start, for the report that follows once the log is open.
struct clock_floor {
    std::int32_t outcome;   // one of the FLOOR_ values
    std::int64_t recorded;  // the record's local time, seconds
    std::int32_t error;     // errno of a refused step
};

inline constexpr int FLOOR_NONE = 0;       // no state directory, no record, or the clock is not behind it
inline constexpr int FLOOR_STEPPED = 1;    // the clock was behind the record and stepped forward to it
inline constexpr int FLOOR_REFUSED = 2;    // it was behind, and the system refused the step
inline constexpr int FLOOR_DAMAGED = 3;    // the record is damaged and was ignored

// The record's path in $STATE_DIRECTORY (its first entry), or null without one.
const char* clock_record_path();

// At start, before anything else: a clock reading earlier than the last record is stepped
// forward to it. Only ever forward; nothing at all without a state directory.
clock_floor apply_clock_floor();

// Reports what apply_clock_floor did: standard output or error in debug mode, else syslog.
void report_clock_floor(const settings& s, const clock_floor& floor);

// Records the local time of a setting (whole seconds, not earlier than it) atomically: a new
// file, synced and renamed over the old, so that a power cut leaves the old record or the new
// one, never half of either. A directory that can't be written is reported once.
void record_setting(const settings& s, std::int64_t local_seconds);

}  // namespace wendle
