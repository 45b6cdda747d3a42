// The clock record: the time of a setting, kept in the service's state directory, the floor
// the clock is raised to at the next boot (wendle-floor), and the clock's frequency
// correction, applied at the next start.
#pragma once

#include "daemon/settings.h"

#include <cstddef>
#include <cstdint>

namespace wendle {

inline constexpr const char* CLOCK_RECORD_NAME = "clock";
inline constexpr std::size_t BOOT_ID_SIZE = 36;  // a UUID: 8-4-4-4-12 hexadecimal digits

// The record's writes are bounded, whatever arrives, so that a box on flash memory (an SD
// card, eMMC) is not worn by a write every broadcast, nor by someone who sends broadcasts
// to make it write. The first setting after a start writes it; then at most one setting an
// hour. A floor up to an hour behind still keeps a clock out of the past. Besides those,
// once each: when the frequency correction first settles, so that a box whose power is cut
// within the hour keeps the rate it learnt; at a clean stop, for the same; and, at most once
// an hour, a setting behind the record (the clock's hour back in autumn, a server set back),
// so that the record is not ahead of the clock. Within an hour of that one, a setting
// behind waits for the hourly write: the record may then be ahead of the clock until it
// comes, which costs a box restarted meanwhile no more than that hour, while a sender of
// ever earlier broadcasts gets no write from each.
inline constexpr std::int64_t RECORD_INTERVAL_SECONDS = 3600;

// What the record holds.
struct clock_record {
    std::int64_t local_seconds;            // a setting's local time, whole seconds, never later than it
    char boot_id[BOOT_ID_SIZE + 1];        // the boot it was made in; empty when not known
    bool has_frequency;
    std::int64_t frequency;                // the kernel's frequency correction then (ppm, 16-bit fraction)
};

inline constexpr int RECORD_NONE = 0;     // no record
inline constexpr int RECORD_READ = 1;     // read into the record
inline constexpr int RECORD_DAMAGED = -1; // something else: ignored

// The record's path in $STATE_DIRECTORY (its first entry), or null without one.
const char* clock_record_path();

// Reads the record at path.
//   record ::= seconds "\n" ["boot " boot_id "\n"] ["frequency " frequency "\n"]
// seconds: 1 to 18 digits; boot_id: the kernel's boot id; frequency: a signed decimal within
// the kernel's range. A record of 1.3.1, the seconds alone, reads as one.
int read_clock_record(const char* path, clock_record& record);

// The record's text, as written.
std::size_t format_clock_record(const clock_record& record, char* buf, std::size_t size);

// The kernel's id of this boot (/proc/sys/kernel/random/boot_id) into buf; false without one.
bool current_boot_id(char (&buf)[BOOT_ID_SIZE + 1]);

// Records a setting's local time (whole seconds, truncated: never later than the setting),
// this boot's id and the frequency correction, when the write bound allows, or settled says
// the correction has just settled: atomically, a new file synced and renamed over the old,
// so that a power cut leaves the old record or the new one. A failure is reported once, and
// tried again at the next setting; a success after failures says so.
void record_setting(const settings& s, std::int64_t local_seconds, std::int64_t frequency, bool settled);

// At a clean stop: records the last setting's time with the frequency correction now in
// force, if either changed since the record was written in this run.
void record_stop(const settings& s, std::int64_t frequency);

}  // namespace wendle
