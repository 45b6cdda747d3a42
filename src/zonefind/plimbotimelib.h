// Local zone discovery: which zone the box is in, and its current offset from UTC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zonefind {

inline constexpr int MAX_ROWS = 100;
inline constexpr std::size_t POSTCODE_LENGTH = 5;

// 1 in debug mode: diagnostics go to standard error instead of syslog.
extern std::int32_t verbose;

// The postcode zone table, rows in file order; Listsize 0 means not loaded yet.
extern std::array<char*, MAX_ROWS> Postcode;
extern std::array<char*, MAX_ROWS> Timezone;
extern std::int32_t Listsize;

// Path of the table file and command line of the postcode program.
extern const char* PostcodeZones;
extern const char* Get_Postalcode;

// Sets TZ from the row of the box's postcode; on any failure reports and exits with status 1.
void set_tz_variable();

// Seconds east of UTC in force hours_back hours before the clock's (local) reading; -1 without TZ.
std::int32_t get_timezone_offset(std::int32_t hours_back);

// Seconds east of UTC in force at the UTC instant utc_time; -1 without TZ. The zone is chosen
// and the offset reported as by get_timezone_offset(0): the clock update asks for the offset
// of the time it is about to set, which a clock still far off at power-on can't give.
std::int32_t get_timezone_offset_at(std::int64_t utc_time);

// Whether the box's zone can be found at all: TZ is set, or the table can be read and the
// postcode program run. Nothing is read.
bool zone_configured();

// Says, at warning level, what an unconfigured box lacks and how to set its zone.
void report_unconfigured();

// The operator's line when TZ=value gives no zone of its own (origin: tzlib's, for value):
// a name that is neither a zone nor a TZ string gives UTC, a path the default zone file. Into
// buf; null when value gives the zone it names.
inline constexpr std::size_t ORIGIN_LINE_SIZE = 384;
const char* origin_problem(int origin, const char* value, char* buf, std::size_t size);

// Loads the table file into Postcode/Timezone/Listsize; exits with status 1 if it can't be opened.
void read_postcode_zones();

// With TZ set: loads its zone now and, when it gives no zone of its own, says so (once a
// process, as the first broadcast would); whether it did.
bool report_zone_origin_now();

// Reads the table as read_postcode_zones would, keeping nothing: each row whose zone gives no
// zone of its own, rows beyond MAX_ROWS, or a table that can't be opened, said through
// problem in one line each; the number of them.
int check_postcode_table(void (*problem)(const char* line));

// Runs the postcode program until it answers with a postcode; exits with status 1 on failure.
char* get_postcode();

// One run of the postcode program: 0 with its first five bytes in postcode (NUL-terminated),
// a positive errno when fewer than five bytes came or the run overstayed (ETIMEDOUT),
// or a negative errno when it could not be started.
int run_postcode_program(char (&postcode)[POSTCODE_LENGTH + 1]);

}  // namespace zonefind
