// wendle's own time-zone library: local time and UTC from 64-bit seconds since the epoch.
#pragma once

#include <cstdint>
#include <ctime>

namespace tzlib {

// Where zone names are looked up: the box's own directory, then the system's, chosen at
// build time (tzdata's on Debian; empty: none), a variable for the tests; and the default
// zone file, for a name that is a path.
inline constexpr const char* ZONE_DIR = "/var/hack/zoneinfo";
extern const char* system_zone_dir;
inline constexpr const char* DEFAULT_ZONE_FILE = "/etc/localtime";

// Brings the local zone and tzname in line with the current TZ; reloads only when TZ changed.
void tzset();

// Makes the default zone file (/etc/localtime) the local zone.
void tzsetwall();

// Converts *timep to local time in the one shared record; never fails. Exact for every
// instant whose year fits tm_year; one beyond is held at the nearest second that fits.
struct tm* localtime(const std::int64_t* timep);

// Converts *timep to UTC in the one shared record; never fails (held as localtime is).
struct tm* gmtime(const std::int64_t* timep);

// Converts *timep to UTC in the caller's record and returns it.
struct tm* gmtime_r(const std::int64_t* timep, struct tm* result);

// Standard-time [0] and daylight-saving [1] abbreviations of the local zone.
extern const char* tzname[2];

// Where the local zone came from when it was last loaded: the library never prints, so its
// callers tell the operator when TZ did not give the zone it names.
inline constexpr int ORIGIN_ZONE_FILE = 0;     // the zone file TZ names
inline constexpr int ORIGIN_DEFAULT_FILE = 1;  // the default zone file, TZ being unset or a path
inline constexpr int ORIGIN_TZ_STRING = 2;     // TZ read as a POSIX TZ string
inline constexpr int ORIGIN_EMPTY = 3;         // an empty TZ: UTC, by choice
inline constexpr int ORIGIN_GMT = 4;           // nothing TZ names loaded: GMT in its place
int lcl_origin();

// Where TZ=name would take the zone from (a null name: the default zone file), without
// touching the local zone.
int origin_of(const char* name);

// Whether the default zone file gives UTC and nothing else (no file gives UTC too).
bool default_zone_is_utc();

}  // namespace tzlib
