// The time-zone library: compiled zone files (TZif, every version), POSIX TZ strings,
// the zone that TZ names, and conversion of 64-bit seconds to broken-down time.
//
// No heap, no output, no failure that a caller can see: every load that fails
// falls back to GMT. Two static zone records exist, lclmem and gmtmem; loaders
// fill the record they are given in place.

#include "tzlib/localtime.h"
#include "tzlib/tzfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tzlib {

namespace {

constexpr int TZIF_HEADER_SIZE = 44;
// One read takes the whole of any zone file of a 64-bit block within its limits; the
// largest of current tz data has 3,940 bytes.
constexpr int READ_BUFFER_SIZE = 16384;
constexpr int PATH_BUFFER_SIZE = 4096;
constexpr std::int32_t SECS_PER_MIN = 60;
constexpr std::int32_t SECS_PER_HOUR = 3600;
constexpr std::int32_t SECS_PER_DAY = 86400;
constexpr std::int32_t DAYS_PER_WEEK = 7;
constexpr std::int32_t MAX_HOURS = 24 * DAYS_PER_WEEK - 1;  // 167: offsets reach one week
constexpr std::int64_t MAX_RULE_SHIFT = 2 * (MAX_HOURS + 1) * SECS_PER_HOUR;  // a rule time and an offset
constexpr std::int32_t EPOCH_YEAR = 1970;
constexpr std::int32_t EPOCH_WDAY = 4;  // 1 January 1970 was a Thursday
constexpr std::int32_t TM_YEAR_BASE = 1900;
constexpr std::int32_t DEFAULT_RULE_TIME = 2 * SECS_PER_HOUR;
constexpr std::int32_t LAST_TABLE_YEAR = 2037;
constexpr std::size_t TZ_CACHE_SIZE = 256;

constexpr char wildabbr[] = "WILDABBR";
constexpr char gmt[] = "GMT";

// ---- the calendar over 64-bit seconds ----

// a / b rounded down, for b > 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

// a mod b in 0 .. b - 1, for b > 0.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

constexpr std::int64_t LEAP_DAYS_BEFORE_EPOCH = 1969 / 4 - 1969 / 100 + 1969 / 400;

// Days from 1 January 1970 to 1 January of year, for any year of a 64-bit time.
constexpr std::int64_t year_start_days(std::int64_t year) {
    const std::int64_t y = year - 1;
    return 365 * (year - EPOCH_YEAR) + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) -
           LEAP_DAYS_BEFORE_EPOCH;
}

// The years that a broken-down time can hold, and the local times within them.
constexpr std::int64_t YEAR_MIN = std::int64_t{INT_MIN} + TM_YEAR_BASE;
constexpr std::int64_t YEAR_MAX = std::int64_t{INT_MAX} + TM_YEAR_BASE;
constexpr std::int64_t TIME_MIN = year_start_days(YEAR_MIN) * SECS_PER_DAY;
constexpr std::int64_t TIME_MAX = year_start_days(YEAR_MAX + 1) * SECS_PER_DAY - 1;
// Times beyond this are brought to it before an offset is added, which can't then overflow:
// far past TIME_MAX, it changes no result.
constexpr std::int64_t TIME_LIMIT = std::int64_t{1} << 62;

// The date is computed over days counted from 1 March of year 0, so that leap days fall at
// the end of a year, moved BIAS_ERAS 400-year eras (the calendar's cycle, a whole number of
// weeks) earlier, so that every count is positive and every division a plain one.
constexpr std::uint64_t DAYS_PER_ERA = 146097;
constexpr std::uint64_t BIAS_ERAS = std::uint64_t{1} << 23;  // 3.4 billion years
constexpr std::uint64_t BIAS_DAYS = BIAS_ERAS * DAYS_PER_ERA;
constexpr std::int64_t BIAS_SECS = static_cast<std::int64_t>(BIAS_DAYS) * SECS_PER_DAY;
constexpr std::uint64_t DAYS_TO_EPOCH = 719468;  // from 0000-03-01 to 1970-01-01
static_assert(TIME_MIN + BIAS_SECS > 0 && TIME_MAX <= INT64_MAX - BIAS_SECS);
static_assert(BIAS_DAYS % DAYS_PER_WEEK == 0);

// A day's year (moved BIAS_ERAS eras on) and day of that year, counted from 1 March.
struct biased_date {
    std::uint64_t year;
    std::uint32_t doy;  // 0 = 1 March .. 305 = 31 December, 306 = 1 January .. 365
};

// The date of day z, counted from 1 March of year 0 less BIAS_ERAS eras: Neri and Schneider's
// Euclidean affine functions, a handful of multiplications and no branch.
constexpr biased_date date_of(std::uint64_t z) {
    const std::uint64_t n1 = 4 * z + 3;
    const std::uint64_t century = n1 / DAYS_PER_ERA;
    const std::uint64_t p2 = std::uint64_t{2939745} * (n1 % DAYS_PER_ERA | 3);
    const auto year_of_century = static_cast<std::uint32_t>(p2 >> 32);
    const std::uint32_t doy = static_cast<std::uint32_t>(p2) / 2939745 / 4;
    return {100 * century + year_of_century, doy};
}

constexpr std::uint32_t FIRST_OF_JANUARY = 306;  // day of a year counted from 1 March
constexpr std::uint64_t EPOCH_DAY = BIAS_DAYS + DAYS_TO_EPOCH;  // 1970-01-01, counted as date_of counts

// The day, counted as date_of counts, of a time in seconds within TIME_MIN .. TIME_MAX.
constexpr std::uint64_t biased_day(std::int64_t t) {
    return static_cast<std::uint64_t>(t + BIAS_SECS) / SECS_PER_DAY + DAYS_TO_EPOCH;
}

// The weekday (Sunday 0) of a day counted as date_of counts.
constexpr std::uint32_t weekday_of(std::uint64_t z) {
    return static_cast<std::uint32_t>((z + EPOCH_WDAY - DAYS_TO_EPOCH % DAYS_PER_WEEK) % DAYS_PER_WEEK);
}

// 1 for a leap year, 0 otherwise, of a year moved BIAS_ERAS eras on (which keeps leap years):
// a year divisible by 25 is a leap year when divisible by 16 (so by 400), any other when
// divisible by 4, which is isleap with one division instead of three.
constexpr std::uint32_t leap_of(std::uint64_t year) { return (year & (year % 25 != 0 ? 3 : 15)) == 0 ? 1 : 0; }

// Days before the first of each month, common [0] and leap [1] years.
constexpr std::array<std::array<std::int32_t, 12>, 2> days_before_month = [] {
    std::array<std::array<std::int32_t, 12>, 2> out{};
    for (int leap = 0; leap < 2; ++leap) {
        for (int m = 1; m < 12; ++m) out[leap][m] = out[leap][m - 1] + mon_lengths[leap][m - 1];
    }
    return out;
}();

// Days from 1 January to the day of a rule's change, in a year whose 1 January falls on
// weekday jan1_wday (Sunday 0).
std::int32_t rule_day(const zone_rule& rule, int leapyear, std::uint32_t jan1_wday) {
    switch (rule.kind) {
        case RULE_JULIAN_NO_LEAP:
            return rule.day - 1 + (leapyear && rule.day >= 60 ? 1 : 0);
        case RULE_DAY_OF_YEAR:
            return rule.day;
        default: {
            // The first wanted weekday of the month (day 0 to 6), then week - 1 weeks on. Only
            // the step to a fifth week can leave the month (four weeks on is day 27 at most),
            // and then the last such weekday is a week earlier.
            const std::int32_t first = days_before_month[leapyear][rule.month - 1];
            const auto dow = static_cast<std::int32_t>((jan1_wday + static_cast<std::uint32_t>(first)) % DAYS_PER_WEEK);
            std::int32_t d = rule.day - dow;
            if (d < 0) d += DAYS_PER_WEEK;
            d += DAYS_PER_WEEK * (rule.week - 1);
            if (d >= mon_lengths[leapyear][rule.month - 1]) d -= DAYS_PER_WEEK;
            return first + d;
        }
    }
}

// Works out the days of the rules' changes in every kind of year, for rules just read.
void set_rule_days(zone_rules& r) {
    for (int leap = 0; leap < 2; ++leap) {
        for (std::uint32_t wday = 0; wday < DAYS_PER_WEEK; ++wday) {
            r.start_day[leap][wday] = static_cast<std::int16_t>(rule_day(r.start, leap, wday));
            r.end_day[leap][wday] = static_cast<std::int16_t>(rule_day(r.end, leap, wday));
        }
    }
}

// ---- state ----

char lcl_TZname[TZ_CACHE_SIZE];
int lcl_from = ORIGIN_GMT;  // where lclmem came from: one of the ORIGIN_ values
int lcl_is_set = 0;  // 1: lcl_TZname cached; -1: default zone loaded; 0: nothing cached
int gmt_is_set = 0;
bool lcl_ascending = false;  // lclmem's transition times never descend: binary search is safe
struct tm tm;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_alnum(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// a + b, held within the 64-bit range; only a hostile rules file can reach its ends.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// A type's offset in seconds west of UT.
std::int64_t west_of_ut(const zone_type& zt) { return -std::int64_t{zt.utc_offset}; }

constexpr bool is_tz_entry(const char* e) { return e[0] == 'T' && e[1] == 'Z' && e[2] == '='; }

// getenv("TZ"), cheaper on the path every localtime takes: while the environment array
// and the entry found last time are where they were, and that entry still says TZ=, it is
// still the first TZ (setenv and putenv replace an entry's pointer, unsetenv shifts the
// entries, and a putenv'd buffer rewritten in place is read afresh). Only a TZ= written
// by hand into an entry ahead of it would go unseen.
const char* tz_value() {
    static char** seen_env = nullptr;
    static std::size_t seen_index = 0;
    static const char* seen_entry = nullptr;
    if (environ != nullptr && environ == seen_env && seen_entry != nullptr && environ[seen_index] == seen_entry &&
        is_tz_entry(seen_entry)) {
        return seen_entry + 3;
    }
    seen_env = environ;
    seen_entry = nullptr;
    for (std::size_t i = 0; environ != nullptr && environ[i] != nullptr; ++i) {
        const char* e = environ[i];
        if (is_tz_entry(e)) {
            seen_index = i;
            seen_entry = e;
            return e + 3;
        }
    }
    return nullptr;
}

// ---- zone files ----

// Whether a zone name is not looked up as a name at all: none, an absolute one, or one that
// holds a dot and so could climb out of the zone directory. The default zone file serves.
bool names_default_file(const char* name) {
    return name == nullptr || name[0] == '/' || (name[0] == ':' && name[1] == '/') ||
           std::strchr(name, '.') != nullptr;
}

// dir "/" name into buf; false when that would not fit.
bool join_path(const char* dir, const char* name, char* buf) {
    const std::size_t dir_len = std::strlen(dir);
    const std::size_t name_len = std::strlen(name);
    if (dir_len + name_len + 2 > PATH_BUFFER_SIZE - 1) return false;
    std::memcpy(buf, dir, dir_len);
    buf[dir_len] = '/';
    std::memcpy(buf + dir_len + 1, name, name_len + 1);
    return true;
}

// Resolves the zone name to a path in buf; false when nothing may be opened. A name is looked
// up under ZONE_DIR, the box's own, and when nothing of that name is there, under the
// system's zone directory: the first directory that has the name decides.
bool zone_path(const char* name, char* buf) {
    if (names_default_file(name)) name = DEFAULT_ZONE_FILE;
    if (name[0] == ':') ++name;
    if (name[0] == '/') {
        if (access(name, R_OK) != 0) return false;
        std::strcpy(buf, name);  // only DEFAULT_ZONE_FILE can get here
        return true;
    }
    if (!join_path(ZONE_DIR, name, buf)) return false;
    if (system_zone_dir[0] == '\0' || access(buf, F_OK) == 0 || (errno != ENOENT && errno != ENOTDIR)) return true;
    char other[PATH_BUFFER_SIZE];
    if (join_path(system_zone_dir, name, other)) std::memcpy(buf, other, sizeof other);
    return true;
}

// Reads at most READ_BUFFER_SIZE bytes of the regular file at path; the byte count, or -1.
ssize_t read_zone_file(const char* path, unsigned char* buf) {
    // O_NONBLOCK: a FIFO or a device must be refused by the fstat test, not waited for.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    const ssize_t nread = read(fd, buf, READ_BUFFER_SIZE);
    if (close(fd) != 0) return -1;
    return nread;
}

// Version '2' to '9': a 64-bit block and a footer follow the version-1 block. Any other
// version byte is read as version 1.
constexpr bool has_64bit_block(unsigned char version) { return version >= '2' && version <= '9'; }

// What one block may hold.
struct block_limits {
    std::int32_t transitions;
    std::int32_t types;
    std::int32_t abbr_chars;
    std::int32_t leaps;
};

constexpr block_limits LIMITS_32{MAX_TRANSITIONS, MAX_TYPES, MAX_ABBR_CHARS, MAX_LEAPS};
constexpr block_limits LIMITS_64{MAX_TRANSITIONS_64, MAX_TYPES, MAX_ABBR_CHARS_64, MAX_LEAPS};

// A transition or leap time of time_size (4 or 8) bytes.
std::int64_t decode_time(const unsigned char* p, int time_size) {
    return time_size == 8 ? detzcode64(p) : std::int64_t{detzcode(p)};
}

// Decodes the data items of a block whose counts are already in sp and checked, each element
// tested as it is stored; the position after them, or null.
const unsigned char* decode_zone_data(const unsigned char* p, zone_state& sp, int time_size,
                                      std::int32_t std_count, std::int32_t ut_count) {
    for (std::int32_t i = 0; i < sp.transition_count; ++i, p += time_size) {
        sp.transition_times[i] = decode_time(p, time_size);
    }
    for (std::int32_t i = 0; i < sp.transition_count; ++i, ++p) {
        if (*p >= sp.type_count) return nullptr;
        sp.transition_types[i] = *p;
    }
    for (std::int32_t i = 0; i < sp.type_count; ++i, p += 6) {
        zone_type& zt = sp.zone_types[i];
        zt.utc_offset = detzcode(p);
        if (p[4] > 1) return nullptr;
        zt.is_dst = p[4];
        if (p[5] > sp.abbr_char_count) return nullptr;
        zt.abbr_index = p[5];
    }
    std::memcpy(sp.abbr_chars.data(), p, static_cast<std::size_t>(sp.abbr_char_count));
    sp.abbr_chars[sp.abbr_char_count] = '\0';
    p += sp.abbr_char_count;
    for (std::int32_t i = 0; i < sp.leap_count; ++i, p += time_size + 4) {
        sp.leaps[i].transition = decode_time(p, time_size);
        sp.leaps[i].correction = detzcode(p + time_size);
    }
    for (std::int32_t i = 0; i < sp.type_count; ++i) {
        if (std_count == 0) {
            sp.zone_types[i].is_std = 0;
        } else {
            if (*p > 1) return nullptr;
            sp.zone_types[i].is_std = *p++;
        }
    }
    for (std::int32_t i = 0; i < sp.type_count; ++i) {
        if (ut_count == 0) {
            sp.zone_types[i].is_ut = 0;
        } else {
            if (*p > 1) return nullptr;
            sp.zone_types[i].is_ut = *p++;
        }
    }
    sp.rules.kind = RULES_NONE;
    return p;
}

// Reads the header at p and its data, times of time_size bytes, into sp: the counts are
// stored, then tested against the limits and against the bytes up to end, before anything
// is decoded. The position after the data, or null.
const unsigned char* load_block(const unsigned char* p, const unsigned char* end, zone_state& sp,
                                int time_size, const block_limits& limits) {
    if (end - p < TZIF_HEADER_SIZE) return nullptr;
    const std::int32_t ut_count = detzcode(p + 20);
    const std::int32_t std_count = detzcode(p + 24);
    sp.leap_count = detzcode(p + 28);
    sp.transition_count = detzcode(p + 32);
    sp.type_count = detzcode(p + 36);
    sp.abbr_char_count = detzcode(p + 40);

    if (sp.leap_count < 0 || sp.leap_count > limits.leaps) return nullptr;
    if (sp.type_count <= 0 || sp.type_count > limits.types) return nullptr;
    if (sp.transition_count < 0 || sp.transition_count > limits.transitions) return nullptr;
    if (sp.abbr_char_count < 0 || sp.abbr_char_count > limits.abbr_chars) return nullptr;
    if (ut_count != 0 && ut_count != sp.type_count) return nullptr;
    if (std_count != 0 && std_count != sp.type_count) return nullptr;
    // Every count is bounded now, so the sum cannot overflow.
    const std::int32_t needed = (time_size + 1) * sp.transition_count + 6 * sp.type_count + sp.abbr_char_count +
                                (time_size + 4) * sp.leap_count + std_count + ut_count;
    if (end - p - TZIF_HEADER_SIZE < needed) return nullptr;
    return decode_zone_data(p + TZIF_HEADER_SIZE, sp, time_size, std_count, ut_count);
}

// Skips the version-1 block of a version-2+ file: its counts need only fit in what was read.
const unsigned char* skip_block(const unsigned char* p, const unsigned char* end) {
    std::int64_t counts[6];
    for (int i = 0; i < 6; ++i) {
        counts[i] = detzcode(p + 20 + 4 * i);
        if (counts[i] < 0) return nullptr;
    }
    const auto [ut_count, std_count, leap_count, transition_count, type_count, abbr_count] = counts;
    const std::int64_t size = TZIF_HEADER_SIZE + 5 * transition_count + 6 * type_count + abbr_count +
                              8 * leap_count + std_count + ut_count;
    if (size > end - p) return nullptr;
    return p + size;
}

// Checks the footer's frame at p, a newline, the TZ string and a newline that ends the file,
// and reads the string into sp's rules. whole: the file ended within what was read. The
// string need not parse (the last type then holds), but nothing may follow it.
int load_footer(unsigned char* p, unsigned char* end, bool whole, zone_state& sp) {
    if (p == end || *p != '\n') return -1;
    unsigned char* const text = p + 1;
    auto* const close = static_cast<unsigned char*>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
    if (close == nullptr || close + 1 != end || !whole) return -1;
    *close = '\0';
    // A NUL would end the string early and hide the rest of it from the parser.
    if (std::memchr(text, '\0', static_cast<std::size_t>(close - text)) != nullptr) return 0;
    (void)tzfooter(reinterpret_cast<const char*>(text), sp);
    return 0;
}

// ---- TZ strings ----

// Advances past one expected character, or gives null.
const char* expect(const char* strp, char c) {
    if (strp == nullptr || *strp != c) return nullptr;
    return strp + 1;
}

// A zone name: a run of name characters, or, where quoted allows, one in angle brackets.
// The position after it (after the '>'), or null for a quoted name without its '>'.
const char* getname(const char* strp, const char** name, std::int32_t* len, bool quoted) {
    if (quoted && *strp == '<') {
        *name = strp + 1;
        strp = getqzname(*name);
        *len = static_cast<std::int32_t>(strp - *name);
        return expect(strp, '>');
    }
    *name = strp;
    strp = getzname(strp);
    *len = static_cast<std::int32_t>(strp - *name);
    return strp;
}

// Fills sp with a zone of two types, the 1970 to 2037 table of the two rules, and the rules
// themselves for the years beyond it.
void build_rule_table(zone_state& sp, const zone_rule& start, const zone_rule& end,
                      std::int32_t stdoffset, std::int32_t dstoffset, std::int32_t stdlen) {
    sp.type_count = 2;
    sp.transition_count = 2 * (LAST_TABLE_YEAR - EPOCH_YEAR + 1);
    sp.zone_types[0].utc_offset = -dstoffset;
    sp.zone_types[0].is_dst = 1;
    sp.zone_types[0].abbr_index = stdlen + 1;
    sp.zone_types[1].utc_offset = -stdoffset;
    sp.zone_types[1].is_dst = 0;
    sp.zone_types[1].abbr_index = 0;
    std::int64_t janfirst = 0;
    int n = 0;
    for (std::int32_t year = EPOCH_YEAR; year <= LAST_TABLE_YEAR; ++year) {
        const std::int64_t starttime = transtime(janfirst, year, start, stdoffset);
        const std::int64_t endtime = transtime(janfirst, year, end, dstoffset);
        if (starttime > endtime) {
            sp.transition_times[n] = endtime;
            sp.transition_types[n++] = 1;
            sp.transition_times[n] = starttime;
            sp.transition_types[n++] = 0;
        } else {
            sp.transition_times[n] = starttime;
            sp.transition_types[n++] = 0;
            sp.transition_times[n] = endtime;
            sp.transition_types[n++] = 1;
        }
        janfirst += std::int64_t{year_lengths[isleap(year)]} * SECS_PER_DAY;
    }
    sp.rules = zone_rules{RULES_DST, sp.zone_types[1], sp.zone_types[0], start, end, {}, {}};
    set_rule_days(sp.rules);
}

// Moves the transitions of the rules file, just loaded into sp, onto the string's offsets.
// Beyond them, the string follows the rules file's own rules, if it has any, on its offsets.
void move_rules_file(zone_state& sp, std::int32_t stdoffset, std::int32_t dstoffset,
                     std::int32_t stdlen) {
    // The offsets the file's own transitions were written against, first of each kind.
    std::int64_t their_std = 0;
    std::int64_t their_dst = 0;
    bool std_seen = false;
    bool dst_seen = false;
    for (std::int32_t i = 0; i < sp.transition_count; ++i) {
        const zone_type& zt = sp.zone_types[sp.transition_types[i]];
        if (zt.is_dst && !dst_seen) {
            their_dst = west_of_ut(zt);
            dst_seen = true;
        } else if (!zt.is_dst && !std_seen) {
            their_std = west_of_ut(zt);
            std_seen = true;
        }
    }
    bool in_dst = false;
    for (std::int32_t i = 0; i < sp.transition_count; ++i) {
        const zone_type& zt = sp.zone_types[sp.transition_types[i]];
        sp.transition_types[i] = static_cast<std::uint8_t>(zt.is_dst);
        if (!zt.is_ut) {
            const std::int64_t shift = (in_dst && !zt.is_std) ? dstoffset - their_dst : stdoffset - their_std;
            sp.transition_times[i] = saturating_add(sp.transition_times[i], shift);
        }
        if (zt.is_dst) {
            their_dst = west_of_ut(zt);
            in_dst = true;
        } else {
            their_std = west_of_ut(zt);
            in_dst = false;
        }
    }
    sp.zone_types[0].utc_offset = -stdoffset;
    sp.zone_types[0].is_dst = 0;
    sp.zone_types[0].abbr_index = 0;
    sp.zone_types[1].utc_offset = -dstoffset;
    sp.zone_types[1].is_dst = 1;
    sp.zone_types[1].abbr_index = stdlen + 1;
    if (sp.rules.kind == RULES_DST) {
        sp.rules.std_type = sp.zone_types[0];
        sp.rules.dst_type = sp.zone_types[1];
    } else {
        sp.rules.kind = RULES_NONE;
    }
}

// ---- the type in force ----

// One year's two changes in the order of a rule table: ascending, start first when equal.
struct year_changes {
    std::int64_t first;
    std::int64_t second;
    bool first_is_dst;
};

// The changes in the year whose 1 January is day jan1 (counted as date_of counts).
year_changes changes_in(const zone_rules& r, std::uint64_t jan1, int leapyear) {
    const std::int64_t janfirst = (static_cast<std::int64_t>(jan1) - static_cast<std::int64_t>(EPOCH_DAY)) * SECS_PER_DAY;
    const std::uint32_t wday = weekday_of(jan1);
    const std::int64_t start = janfirst + std::int64_t{r.start_day[leapyear][wday]} * SECS_PER_DAY + r.start.time +
                               west_of_ut(r.std_type);
    const std::int64_t end = janfirst + std::int64_t{r.end_day[leapyear][wday]} * SECS_PER_DAY + r.end.time +
                             west_of_ut(r.dst_type);
    if (start > end) return {end, start, false};
    return {start, end, true};
}

// The type that the rules give at t: that of the latest change at or before t, as in a table
// of every year's changes, worked out for t's own year and, near its ends, a neighbour's.
const zone_type& rule_type(const zone_rules& r, std::int64_t t) {
    if (r.kind == RULES_FIXED) return r.std_type;
    auto type = [&r](bool dst) -> const zone_type& { return dst ? r.dst_type : r.std_type; };
    // t's UT year, from its day: 1 January is that day less its day of the year.
    const std::uint64_t z = biased_day(std::clamp(t, TIME_MIN, TIME_MAX));
    const biased_date d = date_of(z);
    const bool jan_feb = d.doy >= FIRST_OF_JANUARY;
    const std::uint64_t year = d.year + (jan_feb ? 1 : 0);
    const std::uint32_t leap = leap_of(year);
    const std::uint64_t jan1 = z - (jan_feb ? d.doy - FIRST_OF_JANUARY : d.doy + 59 + leap);
    const year_changes now = changes_in(r, jan1, static_cast<int>(leap));
    if (t < now.first) {
        const std::uint32_t leap_before = leap_of(year - 1);
        const year_changes before = changes_in(r, jan1 - 365 - leap_before, static_cast<int>(leap_before));
        if (t >= before.second) return type(!before.first_is_dst);
        if (t >= before.first) return type(before.first_is_dst);
        return r.std_type;
    }
    if (t < now.second) return type(now.first_is_dst);
    // The next year's changes come at most a rule time and an offset before its first day.
    const std::uint64_t jan1_next = jan1 + 365 + leap;
    if (t >= static_cast<std::int64_t>(jan1_next - EPOCH_DAY) * SECS_PER_DAY - MAX_RULE_SHIFT) {
        const std::uint32_t leap_next = leap_of(year + 1);
        const year_changes next = changes_in(r, jan1_next, static_cast<int>(leap_next));
        if (t >= next.second) return type(!next.first_is_dst);
        if (t >= next.first) return type(next.first_is_dst);
    }
    return type(!now.first_is_dst);
}

// ---- zone selection ----

// Makes sp the GMT zone: its zone file, or the last-resort parse.
void gmtload(zone_state& sp) {
    if (tzload(gmt, sp) != 0) (void)tzparse(gmt, sp, 1);
}

// Makes lclmem UTC without reading any file, for an empty TZ.
void load_empty_tz(zone_state& sp) {
    sp.leap_count = 0;
    sp.transition_count = 0;
    sp.type_count = 1;
    sp.zone_types[0] = zone_type{0, 0, 0, 0, 0};
    std::memcpy(sp.abbr_chars.data(), gmt, sizeof gmt);
    sp.abbr_char_count = sizeof gmt;
    sp.rules.kind = RULES_NONE;
}

// Points tzname at the abbreviations of lclmem: each kind's latest transition last, and
// then the rules' types, which hold from the last transition on.
void settzname() {
    tzname[0] = wildabbr;
    tzname[1] = wildabbr;
    const zone_state& sp = lclmem;
    auto name = [](const zone_type& zt) { tzname[zt.is_dst != 0] = &lclmem.abbr_chars[zt.abbr_index]; };
    for (std::int32_t i = 0; i < sp.type_count; ++i) name(sp.zone_types[i]);
    for (std::int32_t i = 0; i < sp.transition_count; ++i) name(sp.zone_types[sp.transition_types[i]]);
    if (sp.rules.kind != RULES_NONE) name(sp.rules.std_type);
    if (sp.rules.kind == RULES_DST) name(sp.rules.dst_type);
}

// True when no transition time of sp is earlier than the one before it.
bool times_ascend(const zone_state& sp) {
    for (std::int32_t i = 1; i < sp.transition_count; ++i) {
        if (sp.transition_times[i] < sp.transition_times[i - 1]) return false;
    }
    return true;
}

// Brings what is derived from lclmem up to date after every load: tzname, and whether
// its table may be searched by halves.
void lclmem_loaded() {
    settzname();
    lcl_ascending = times_ascend(lclmem);
}

// The local time type of lclmem in force at t.
const zone_type& local_type(std::int64_t t) {
    const zone_state& sp = lclmem;
    const std::int32_t count = sp.transition_count;
    if (count == 0 || t < sp.transition_times[0]) {
        if (count == 0 && sp.rules.kind != RULES_NONE) return rule_type(sp.rules, t);
        for (std::int32_t i = 0; i < sp.type_count; ++i) {
            if (!sp.zone_types[i].is_dst) return sp.zone_types[i];
        }
        return sp.zone_types[0];
    }
    if (sp.rules.kind != RULES_NONE && t >= sp.transition_times[count - 1]) return rule_type(sp.rules, t);
    // The type of the transition before the first one, from index 1 on, that is later than t.
    // The loader takes the order on trust, and moving a rules file onto a string's offsets can
    // itself break it: only a table that ascends may be searched by halves; any other is
    // walked from the start, which is what defines the answer.
    std::int32_t after = 1;
    if (lcl_ascending) {
        const auto* first = sp.transition_times.data();
        after = static_cast<std::int32_t>(std::upper_bound(first + 1, first + count, t) - first);
    } else {
        while (after < count && t >= sp.transition_times[after]) ++after;
    }
    return sp.zone_types[sp.transition_types[after - 1]];
}

// Converts with lclmem into tmp.
void localsub(const std::int64_t* timep, struct tm* tmp) {
    const zone_type& zt = local_type(*timep);
    timesub(timep, zt.utc_offset, lclmem, tmp);
    tmp->tm_isdst = zt.is_dst;
    const char* abbr = &lclmem.abbr_chars[zt.abbr_index];
    tmp->tm_zone = abbr;
    tzname[tmp->tm_isdst != 0] = abbr;
}

// Converts with gmtmem into tmp, loading it on first use.
void gmtsub(const std::int64_t* timep, struct tm* tmp) {
    if (!gmt_is_set) {
        gmt_is_set = 1;
        gmtload(gmtmem);
    }
    timesub(timep, 0, gmtmem, tmp);
    tmp->tm_zone = gmtmem.abbr_chars.data();
}

}  // namespace

zone_state lclmem;
zone_state gmtmem;
const char* system_zone_dir = WENDLE_SYSTEM_ZONE_DIR;
const char* tzname[2] = {wildabbr, wildabbr};

std::int32_t detzcode(const unsigned char* p) {
    const std::uint32_t u = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    return static_cast<std::int32_t>(u);
}

std::int64_t detzcode64(const unsigned char* p) {
    const std::uint64_t u = (std::uint64_t{static_cast<std::uint32_t>(detzcode(p))} << 32) |
                            static_cast<std::uint32_t>(detzcode(p + 4));
    return static_cast<std::int64_t>(u);
}

int tzload(const char* name, zone_state& sp) {
    char path[PATH_BUFFER_SIZE];
    if (!zone_path(name, path)) return -1;
    unsigned char buf[READ_BUFFER_SIZE];
    const ssize_t nread = read_zone_file(path, buf);
    if (nread < TZIF_HEADER_SIZE) return -1;
    unsigned char* const end = buf + nread;
    if (!has_64bit_block(buf[4])) return load_block(buf, end, sp, 4, LIMITS_32) == nullptr ? -1 : 0;

    const unsigned char* p = skip_block(buf, end);
    if (p != nullptr) p = load_block(p, end, sp, 8, LIMITS_64);
    if (p == nullptr) return -1;
    return load_footer(buf + (p - buf), end, nread < READ_BUFFER_SIZE, sp);  // p, writable
}

const char* getzname(const char* strp) {
    char c;
    while ((c = *strp) != '\0' && !is_digit(c) && c != ',' && c != '-' && c != '+') ++strp;
    return strp;
}

const char* getqzname(const char* strp) {
    while (is_alnum(*strp) || *strp == '+' || *strp == '-') ++strp;
    return strp;
}

const char* getnum(const char* strp, std::int32_t* nump, std::int32_t min, std::int32_t max) {
    if (strp == nullptr || !is_digit(*strp)) return nullptr;
    std::int32_t num = 0;
    do {
        num = num * 10 + (*strp - '0');
        if (num > max) return nullptr;  // checked per digit: num * 10 never overflows
        ++strp;
    } while (is_digit(*strp));
    if (num < min) return nullptr;
    *nump = num;
    return strp;
}

const char* getsecs(const char* strp, std::int32_t* secsp) {
    std::int32_t hours = 0;
    strp = getnum(strp, &hours, 0, MAX_HOURS);
    if (strp == nullptr) return nullptr;
    std::int32_t secs = hours * SECS_PER_HOUR;
    if (*strp == ':') {
        std::int32_t mins = 0;
        strp = getnum(strp + 1, &mins, 0, SECS_PER_MIN - 1);
        if (strp == nullptr) return nullptr;
        secs += mins * SECS_PER_MIN;
        if (*strp == ':') {
            std::int32_t s = 0;
            strp = getnum(strp + 1, &s, 0, SECS_PER_MIN);  // 60 allows a leap second
            if (strp == nullptr) return nullptr;
            secs += s;
        }
    }
    *secsp = secs;
    return strp;
}

const char* getoffset(const char* strp, std::int32_t* offsetp) {
    bool neg = false;
    if (*strp == '-') {
        neg = true;
        ++strp;
    } else if (*strp == '+') {
        ++strp;
    }
    strp = getsecs(strp, offsetp);
    if (strp == nullptr) return nullptr;
    if (neg) *offsetp = -*offsetp;
    return strp;
}

const char* getrule(const char* strp, zone_rule* rulep, bool signed_time) {
    if (*strp == 'J') {
        rulep->kind = RULE_JULIAN_NO_LEAP;
        strp = getnum(strp + 1, &rulep->day, 1, 365);
    } else if (*strp == 'M') {
        rulep->kind = RULE_MONTH_WEEK_DAY;
        strp = getnum(strp + 1, &rulep->month, 1, 12);
        strp = getnum(expect(strp, '.'), &rulep->week, 1, 5);
        strp = getnum(expect(strp, '.'), &rulep->day, 0, DAYS_PER_WEEK - 1);
    } else if (is_digit(*strp)) {
        rulep->kind = RULE_DAY_OF_YEAR;
        strp = getnum(strp, &rulep->day, 0, 365);
    } else {
        return nullptr;
    }
    if (strp == nullptr) return nullptr;
    if (*strp == '/') return signed_time ? getoffset(strp + 1, &rulep->time) : getsecs(strp + 1, &rulep->time);
    rulep->time = DEFAULT_RULE_TIME;
    return strp;
}

std::int64_t transtime(std::int64_t janfirst, std::int64_t year, const zone_rule& rule, std::int64_t offset) {
    // The weekday of 1 January from its day number: the same as Zeller's congruence, and
    // right for every year.
    const auto jan1_wday = static_cast<std::uint32_t>(floor_mod(floor_div(janfirst, SECS_PER_DAY) + EPOCH_WDAY, DAYS_PER_WEEK));
    return janfirst + std::int64_t{rule_day(rule, isleap(year), jan1_wday)} * SECS_PER_DAY + rule.time + offset;
}

int tzparse(const char* name, zone_state& sp, int last_resort) {
    const char* stdname = name;
    std::int32_t stdlen = 0;
    std::int32_t stdoffset = 0;
    if (last_resort) {
        const std::size_t len = std::strlen(name);
        stdlen = len >= ABBR_AREA_SIZE ? ABBR_AREA_SIZE - 1 : static_cast<std::int32_t>(len);
        name += len;
    } else {
        name = getname(name, &stdname, &stdlen, false);
        if (stdlen < 3 || *name == '\0') return -1;
        name = getoffset(name, &stdoffset);
        if (name == nullptr) return -1;
    }

    const bool rules_loaded = tzload(RULES_FILE, sp) == 0;
    if (!rules_loaded) sp.leap_count = 0;

    const char* dstname = nullptr;
    std::int32_t dstlen = 0;
    if (*name == '\0') {
        sp.type_count = 1;
        sp.transition_count = 0;
        sp.zone_types[0].utc_offset = -stdoffset;
        sp.zone_types[0].is_dst = 0;
        sp.zone_types[0].abbr_index = 0;
        sp.rules.kind = RULES_NONE;
    } else {
        name = getname(name, &dstname, &dstlen, false);
        if (dstlen < 3) return -1;
        std::int32_t dstoffset = stdoffset - SECS_PER_HOUR;
        if (*name != '\0' && *name != ',') {
            name = getoffset(name, &dstoffset);
            if (name == nullptr) return -1;
        }
        if (*name == ',' || *name == ';') {
            zone_rule start{};
            zone_rule end{};
            name = getrule(name + 1, &start);
            if (name == nullptr) return -1;
            name = expect(name, ',');
            if (name == nullptr) return -1;
            name = getrule(name, &end);
            if (name == nullptr || *name != '\0') return -1;
            build_rule_table(sp, start, end, stdoffset, dstoffset, stdlen);
        } else {
            if (*name != '\0' || !rules_loaded) return -1;
            move_rules_file(sp, stdoffset, dstoffset, stdlen);
        }
    }

    std::int32_t count = stdlen + 1;
    if (dstname != nullptr) count += dstlen + 1;
    if (count > ABBR_AREA_SIZE) return -1;
    sp.abbr_char_count = count;
    char* cp = sp.abbr_chars.data();
    std::memcpy(cp, stdname, static_cast<std::size_t>(stdlen));
    cp[stdlen] = '\0';
    if (dstname != nullptr) {
        std::memcpy(cp + stdlen + 1, dstname, static_cast<std::size_t>(dstlen));
        cp[stdlen + 1 + dstlen] = '\0';
    }
    return 0;
}

int tzfooter(const char* footer, zone_state& sp) {
    sp.rules.kind = RULES_NONE;
    zone_rules r{};
    const char* stdname = nullptr;
    std::int32_t stdlen = 0;
    std::int32_t stdoffset = 0;
    const char* p = getname(footer, &stdname, &stdlen, true);
    if (p == nullptr || stdlen < 3 || *p == '\0') return -1;
    p = getoffset(p, &stdoffset);
    if (p == nullptr) return -1;

    const char* dstname = nullptr;
    std::int32_t dstlen = 0;
    std::int32_t dstoffset = stdoffset - SECS_PER_HOUR;
    if (*p == '\0') {
        r.kind = RULES_FIXED;
    } else {
        p = getname(p, &dstname, &dstlen, true);
        if (p == nullptr || dstlen < 3) return -1;
        if (*p != '\0' && *p != ',') {
            p = getoffset(p, &dstoffset);
            if (p == nullptr) return -1;
        }
        // Without rules of its own a footer would need a rules file: it does not parse.
        if (*p != ',' && *p != ';') return -1;
        p = getrule(p + 1, &r.start, true);
        if (p == nullptr) return -1;
        p = expect(p, ',');
        if (p == nullptr) return -1;
        p = getrule(p, &r.end, true);
        if (p == nullptr || *p != '\0') return -1;
        r.kind = RULES_DST;
        set_rule_days(r);
    }

    // The names go after the file's abbreviations and the NUL that ends them.
    const std::int32_t std_index = sp.abbr_char_count + 1;
    const std::int32_t dst_index = std_index + stdlen + 1;
    const std::int32_t last = r.kind == RULES_DST ? dst_index + dstlen : std_index + stdlen;  // its NUL
    if (last >= ABBR_AREA_SIZE) return -1;
    char* cp = sp.abbr_chars.data();
    std::memcpy(cp + std_index, stdname, static_cast<std::size_t>(stdlen));
    cp[std_index + stdlen] = '\0';
    r.std_type = zone_type{-stdoffset, 0, std_index, 0, 0};
    if (r.kind == RULES_DST) {
        std::memcpy(cp + dst_index, dstname, static_cast<std::size_t>(dstlen));
        cp[dst_index + dstlen] = '\0';
        r.dst_type = zone_type{-dstoffset, 1, dst_index, 0, 0};
    }
    sp.abbr_char_count = last;
    sp.rules = r;
    return 0;
}

void timesub(const std::int64_t* timep, std::int32_t offset, const zone_state& sp, struct tm* tmp) {
    const std::int64_t t = *timep;
    std::int32_t corr = 0;
    int hit = 0;
    for (std::int32_t i = sp.leap_count - 1; i >= 0; --i) {
        const leap_record& lp = sp.leaps[i];
        if (t < lp.transition) continue;
        corr = lp.correction;
        if (t == lp.transition) {
            hit = (i == 0) ? (lp.correction > 0) : (lp.correction > sp.leaps[i - 1].correction);
            if (hit) {
                // A run of leap seconds inserted back to back shows as 60, 61, ...
                for (std::int32_t j = i; j > 0; --j) {
                    const leap_record& cur = sp.leaps[j];
                    const leap_record& prev = sp.leaps[j - 1];
                    if (prev.transition == INT64_MAX || cur.transition != prev.transition + 1 ||
                        std::int64_t{cur.correction} != std::int64_t{prev.correction} + 1) {
                        break;
                    }
                    ++hit;
                }
            }
        }
        break;
    }

    // The local time, held within the years that tm_year holds.
    const std::int64_t local =
        std::clamp(std::clamp(t, -TIME_LIMIT, TIME_LIMIT) + offset - corr, TIME_MIN, TIME_MAX);
    // Whole days and the second of the day by one division of a biased, always positive sum:
    // times of both signs, in any order, cost the same.
    const auto biased = static_cast<std::uint64_t>(local + BIAS_SECS);
    const auto secs = static_cast<std::uint32_t>(biased % SECS_PER_DAY);
    tmp->tm_hour = static_cast<int>(secs / SECS_PER_HOUR);
    tmp->tm_min = static_cast<int>(secs % SECS_PER_HOUR / SECS_PER_MIN);
    tmp->tm_sec = static_cast<int>(secs % SECS_PER_MIN) + hit;

    const std::uint64_t z = biased / SECS_PER_DAY + DAYS_TO_EPOCH;
    tmp->tm_wday = static_cast<int>(weekday_of(z));
    const biased_date d = date_of(z);
    const bool jan_feb = d.doy >= FIRST_OF_JANUARY;
    const std::uint64_t year = d.year + (jan_feb ? 1 : 0);  // still BIAS_ERAS eras on
    const std::uint32_t n3 = 2141 * d.doy + 197913;
    const std::uint32_t month = n3 >> 16;  // 3 = March .. 14 = February
    tmp->tm_year = static_cast<int>(static_cast<std::int64_t>(year - 400 * BIAS_ERAS) - TM_YEAR_BASE);
    tmp->tm_mon = static_cast<int>(jan_feb ? month - 13 : month - 1);
    tmp->tm_mday = static_cast<int>((n3 & 0xFFFF) / 2141 + 1);
    const std::uint32_t leap = leap_of(year);
    tmp->tm_yday = static_cast<int>(jan_feb ? d.doy - FIRST_OF_JANUARY : d.doy + 59 + leap);
    tmp->tm_isdst = 0;
    tmp->tm_gmtoff = offset;
}

namespace {

// Loads the zone that TZ=name gives into sp; where it came from.
int load_tz(const char* name, zone_state& sp) {
    // A TZ string with month.week.day rules holds dots (,M3.5.0), which would make it a name
    // of the default zone file: it is read as the TZ string it is. Any other dotted value (a
    // name that climbs out) still gets the default zone file, never the file it names.
    const bool dotted_string = name[0] != ':' && name[0] != '/' && names_default_file(name) &&
                               std::strchr(name, ',') != nullptr;
    if (name[0] == '\0') {
        load_empty_tz(sp);
        return ORIGIN_EMPTY;
    }
    if (dotted_string && tzparse(name, sp, 0) == 0) return ORIGIN_TZ_STRING;
    if (tzload(name, sp) == 0) return names_default_file(name) ? ORIGIN_DEFAULT_FILE : ORIGIN_ZONE_FILE;
    if (name[0] != ':' && tzparse(name, sp, 0) == 0) return ORIGIN_TZ_STRING;
    gmtload(sp);
    return ORIGIN_GMT;
}

}  // namespace

// A zone looked at, not used, is loaded where the local zone is (no second record of that
// size), and the local zone is then loaded afresh at its next use.
int origin_of(const char* name) {
    if (name == nullptr) return ORIGIN_DEFAULT_FILE;
    const int origin = load_tz(name, lclmem);
    lcl_is_set = 0;
    return origin;
}

bool default_zone_is_utc() {
    const bool loaded = tzload(nullptr, lclmem) == 0;
    lcl_is_set = 0;
    if (!loaded) return true;  // none, or unreadable: the system takes UTC
    for (std::int32_t i = 0; i < lclmem.type_count && i < MAX_TYPES; ++i) {
        if (lclmem.zone_types[static_cast<std::size_t>(i)].utc_offset != 0) return false;
    }
    return lclmem.rules.kind == RULES_NONE ||
           (lclmem.rules.std_type.utc_offset == 0 &&
            (lclmem.rules.kind != RULES_DST || lclmem.rules.dst_type.utc_offset == 0));
}

void tzsetwall() {
    if (lcl_is_set == -1) return;
    lcl_is_set = -1;
    lcl_from = ORIGIN_DEFAULT_FILE;
    if (tzload(nullptr, lclmem) != 0) {
        gmtload(lclmem);
        lcl_from = ORIGIN_GMT;
    }
    lclmem_loaded();
}

void tzset() {
    const char* name = tz_value();
    if (name == nullptr) {
        tzsetwall();
        return;
    }
    if (lcl_is_set == 1 && std::strcmp(lcl_TZname, name) == 0) return;
    const std::size_t len = std::strlen(name);
    if (len < TZ_CACHE_SIZE) {
        std::memcpy(lcl_TZname, name, len + 1);
        lcl_is_set = 1;
    } else {
        lcl_is_set = 0;  // too long to remember: load again on every call
    }
    lcl_from = load_tz(name, lclmem);
    lclmem_loaded();
}

int lcl_origin() { return lcl_from; }

struct tm* localtime(const std::int64_t* timep) {
    tzset();
    localsub(timep, &tm);
    return &tm;
}

struct tm* gmtime(const std::int64_t* timep) {
    gmtsub(timep, &tm);
    return &tm;
}

struct tm* gmtime_r(const std::int64_t* timep, struct tm* result) {
    gmtsub(timep, result);
    return result;
}

}  // namespace tzlib
