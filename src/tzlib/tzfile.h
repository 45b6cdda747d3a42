// Inside the time-zone library: the zone record and the loaders that fill it.
// Only the library and its tests include this.
#pragma once

#include "tzlib/localtime.h"

#include <array>
#include <cstdint>
#include <ctime>

namespace tzlib {

// Limits of a zone file's version-1 block (4-byte times).
inline constexpr int MAX_TRANSITIONS = 370;
inline constexpr int MAX_TYPES = 256;
inline constexpr int MAX_ABBR_CHARS = 50;
inline constexpr int MAX_LEAPS = 50;
// Limits of a 64-bit block (version 2 and later): current tz data needs at most 310
// transitions, 18 types, 40 abbreviation characters and 27 leap records.
inline constexpr int MAX_TRANSITIONS_64 = 1000;
inline constexpr int MAX_ABBR_CHARS_64 = 256;
// A 64-bit block's abbreviations, the footer's two names and their NULs fit here, as do
// the two names of a TZ string.
inline constexpr int ABBR_AREA_SIZE = 512;

inline constexpr const char* RULES_FILE = "posixrules";

// One local time type of a zone.
struct zone_type {
    std::int32_t utc_offset;  // seconds east of UT
    std::int32_t is_dst;
    std::int32_t abbr_index;  // into zone_state::abbr_chars
    std::int32_t is_std;      // transitions into this type are given in standard time
    std::int32_t is_ut;       // transitions into this type are given in UT
};

// One leap-second correction, in force from `transition` on.
struct leap_record {
    std::int64_t transition;
    std::int32_t correction;
};

inline constexpr int RULE_JULIAN_NO_LEAP = 0;
inline constexpr int RULE_DAY_OF_YEAR = 1;
inline constexpr int RULE_MONTH_WEEK_DAY = 2;

// One start or end rule of a TZ string.
struct zone_rule {
    std::int32_t kind;
    std::int32_t day;
    std::int32_t week;
    std::int32_t month;
    std::int32_t time;  // seconds after local midnight (negative only in a zone file's footer)
};

inline constexpr int RULES_NONE = 0;   // the type of the last transition holds for ever
inline constexpr int RULES_FIXED = 1;  // std_type holds
inline constexpr int RULES_DST = 2;    // std_type and dst_type, as the two rules change them

// What a zone's TZ rules say for the instants at and after its last transition (and for
// every instant of a zone file without transitions): a zone file's footer, or the rules
// of a TZ string beyond its 1970 to 2037 table.
struct zone_rules {
    std::int32_t kind;
    zone_type std_type;
    zone_type dst_type;
    zone_rule start;  // daylight-saving time begins, read on the standard-time clock
    zone_rule end;    // and ends, read on the daylight-saving clock
    // Each rule's day of the year in the fourteen kinds of year: [leap][weekday of 1 January].
    std::array<std::array<std::int16_t, 7>, 2> start_day;
    std::array<std::array<std::int16_t, 7>, 2> end_day;
};

// Everything the library knows of one time zone; fixed size, filled in place.
struct zone_state {
    std::int32_t leap_count;
    std::int32_t transition_count;
    std::int32_t type_count;
    std::int32_t abbr_char_count;
    zone_rules rules;
    std::array<std::int64_t, MAX_TRANSITIONS_64> transition_times;
    std::array<std::uint8_t, MAX_TRANSITIONS_64> transition_types;
    std::array<zone_type, MAX_TYPES> zone_types;
    std::array<char, ABBR_AREA_SIZE> abbr_chars;
    std::array<leap_record, MAX_LEAPS> leaps;
};

// Days per month, common [0] and leap [1] years; days per year.
inline constexpr std::array<std::array<std::int32_t, 12>, 2> mon_lengths{{
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
}};
inline constexpr std::array<std::int32_t, 2> year_lengths{365, 366};

// 1 when the Gregorian year has 366 days.
constexpr int isleap(std::int64_t y) { return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 1 : 0; }

extern zone_state lclmem;
extern zone_state gmtmem;

// Four bytes, big-endian two's complement.
std::int32_t detzcode(const unsigned char* p);

// Eight bytes, big-endian two's complement.
std::int64_t detzcode64(const unsigned char* p);

// Fills sp from the zone file that name designates; 0 or -1.
int tzload(const char* name, zone_state& sp);

// Fills sp from a POSIX TZ string; 0 or -1. last_resort: the whole string names a zone at UT.
int tzparse(const char* name, zone_state& sp, int last_resort);

// Reads a zone file's footer into sp.rules, its names after sp's abbreviations; 0, or -1 when
// it does not parse, which leaves sp.rules RULES_NONE. Quoted names and signed rule times
// are allowed here; a daylight-saving name needs rules.
int tzfooter(const char* footer, zone_state& sp);

// The scanners of tzparse: each returns the position after what it read, or null.
const char* getzname(const char* strp);
const char* getnum(const char* strp, std::int32_t* nump, std::int32_t min, std::int32_t max);
const char* getsecs(const char* strp, std::int32_t* secsp);
const char* getoffset(const char* strp, std::int32_t* offsetp);
const char* getqzname(const char* strp);
const char* getrule(const char* strp, zone_rule* rulep, bool signed_time = false);

// The UT instant at which rule takes effect in year, read on a clock offset seconds west of UT.
std::int64_t transtime(std::int64_t janfirst, std::int64_t year, const zone_rule& rule, std::int64_t offset);

// Breaks t + offset into tmp, applying sp's leap seconds; tm_zone is left to the caller.
// Exact for every local time whose year fits tm_year; any other is held at the nearest that does.
void timesub(const std::int64_t* timep, std::int32_t offset, const zone_state& sp, struct tm* tmp);

}  // namespace tzlib
