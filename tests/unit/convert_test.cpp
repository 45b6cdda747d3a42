// Zone selection through TZ, and conversion to broken-down time, leap seconds included.
#include "tzlib/localtime.h"
#include "tzlib/tzfile.h"

#include "fs_helpers.h"
#include "tzif_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using box::utc;

struct fields {
    int year, mon, mday, hour, min, sec, wday, yday, isdst;
    long gmtoff;
};

fields of(const struct tm& t) {
    return {t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday, t.tm_isdst,
            t.tm_gmtoff};
}

bool operator==(const fields& a, const fields& b) {
    return a.year == b.year && a.mon == b.mon && a.mday == b.mday && a.hour == b.hour && a.min == b.min &&
           a.sec == b.sec && a.wday == b.wday && a.yday == b.yday && a.isdst == b.isdst && a.gmtoff == b.gmtoff;
}

std::ostream& operator<<(std::ostream& os, const fields& f) {
    return os << (f.year + 1900) << '-' << (f.mon + 1) << '-' << f.mday << ' ' << f.hour << ':' << f.min << ':'
              << f.sec << " wday " << f.wday << " yday " << f.yday << " dst " << f.isdst << " gmtoff " << f.gmtoff;
}

struct tm* local(std::int64_t t) { return tzlib::localtime(&t); }
struct tm* utc_tm(std::int64_t t) { return tzlib::gmtime(&t); }

void set_tz(const char* value) {
    if (value == nullptr) {
        unsetenv("TZ");
    } else {
        setenv("TZ", value, 1);
    }
}

// A fixed zone file with one type.
std::string fixed_zone(std::int32_t offset, const char* abbr) {
    tzif::zone z;
    z.types = {{offset, 0, 0}};
    z.abbrs = std::string(abbr) + '\0';
    return tzif::bytes(z);
}

class ConvertTest : public testing::Test {
protected:
    // The platform's gmtime, the tests' reference, applies the leap seconds of the zone it
    // loaded last: each test starts it on a zone without any, whatever ran before.
    void SetUp() override {
        box::own_system_zones();
        setenv("TZ", "UTC0", 1);
        ::tzset();
        unsetenv("TZ");
    }

    void TearDown() override {
        box::remove(box::zoneinfo);
        box::remove("/etc/localtime");
        unsetenv("TZ");
    }
};

// Runs body in a fresh process, which sees the library as nothing has touched it: the
// "threadsafe" style starts the test binary anew to run only this test up to the body,
// whatever ran before it in this process and in whatever order the tests run.
#define IN_FRESH_PROCESS(body)                                                                           \
    do {                                                                                                 \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                  \
        EXPECT_EXIT({ body; std::exit(testing::Test::HasFailure() ? 1 : 0); }, testing::ExitedWithCode(0), ""); \
    } while (0)

TEST_F(ConvertTest, FreshProcess) {
    IN_FRESH_PROCESS({
        EXPECT_STREQ(tzlib::tzname[0], "WILDABBR");
        EXPECT_STREQ(tzlib::tzname[1], "WILDABBR");
        const struct tm* t = utc_tm(0);  // no GMT zone file: the last-resort zone
        EXPECT_EQ(of(*t), (fields{70, 0, 1, 0, 0, 0, 4, 0, 0, 0}));
        EXPECT_STREQ(t->tm_zone, "GMT");
    });
}

TEST_F(ConvertTest, GmtimeAtTheEdges) {
    struct edge {
        std::int32_t t;
        fields f;
    };
    const edge edges[] = {
        {-1, {69, 11, 31, 23, 59, 59, 3, 364, 0, 0}},
        {INT32_MAX, {138, 0, 19, 3, 14, 7, 2, 18, 0, 0}},
        {INT32_MIN, {1, 11, 13, 20, 45, 52, 5, 346, 0, 0}},
        {static_cast<std::int32_t>(utc(2000, 2, 29, 12)), {100, 1, 29, 12, 0, 0, 2, 59, 0, 0}},
    };
    for (const auto& e : edges) EXPECT_EQ(of(*utc_tm(e.t)), e.f) << e.t;

    // The platform's gmtime_r as an independent reference, over the whole 32-bit range.
    std::mt19937 rng(20261211);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t t = i < 2 ? (i ? INT32_MIN : INT32_MAX) : any(rng);
        const time_t tt = t;
        struct tm ref {};
        gmtime_r(&tt, &ref);
        struct tm mine {};
        ASSERT_EQ(of(*tzlib::gmtime_r(&t, &mine)), of(ref)) << t;
    }
}

TEST_F(ConvertTest, OffsetsCarryAcrossMidnightAndYears) {
    tzlib::zone_state none{};
    struct tm t {};
    const std::int64_t late = utc(2026, 12, 31, 23, 30);
    tzlib::timesub(&late, 3600, none, &t);
    EXPECT_EQ(of(t), (fields{127, 0, 1, 0, 30, 0, 5, 0, 0, 3600}));
    const std::int64_t early = utc(2026, 1, 1, 0, 30);
    tzlib::timesub(&early, -3600, none, &t);
    EXPECT_EQ(of(t), (fields{125, 11, 31, 23, 30, 0, 3, 364, 0, -3600}));
    const std::int64_t top = INT32_MAX;
    tzlib::timesub(&top, 604800, none, &t);  // a week past the end of the 32-bit range
    EXPECT_EQ(of(t), (fields{138, 0, 26, 3, 14, 7, 2, 25, 0, 604800}));
}

TEST_F(ConvertTest, AnyOffsetAgreesWithThePlatformCalendar) {
    tzlib::zone_state none{};
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t t = any(rng);
        const std::int32_t offset = i % 2 ? any(rng) : any(rng) % 700000;
        struct tm mine {};
        tzlib::timesub(&t, offset, none, &mine);
        const time_t shifted = time_t{t} + offset;
        struct tm ref {};
        gmtime_r(&shifted, &ref);
        ref.tm_gmtoff = offset;
        ASSERT_EQ(of(mine), of(ref)) << t << " + " << offset;
    }
}

TEST_F(ConvertTest, LeapSeconds) {
    const auto day = static_cast<std::int32_t>(utc(1972, 7, 1));
    tzlib::zone_state sp{};
    sp.leap_count = 1;
    sp.leaps[0] = {day, 1};
    struct tm t {};
    auto at = [&](std::int64_t s) {
        tzlib::timesub(&s, 0, sp, &t);
        return fields{t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0, 0, 0, 0};
    };
    EXPECT_EQ(at(day - 1), (fields{72, 5, 30, 23, 59, 59, 0, 0, 0, 0}));
    EXPECT_EQ(at(day), (fields{72, 5, 30, 23, 59, 60, 0, 0, 0, 0}));
    EXPECT_EQ(at(day + 1), (fields{72, 6, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(at(day + 3601), (fields{72, 6, 1, 1, 0, 0, 0, 0, 0, 0}));

    sp.leap_count = 2;
    sp.leaps[1] = {day + 1, 2};
    EXPECT_EQ(at(day), (fields{72, 5, 30, 23, 59, 60, 0, 0, 0, 0}));
    EXPECT_EQ(at(day + 1), (fields{72, 5, 30, 23, 59, 61, 0, 0, 0, 0}));
    EXPECT_EQ(at(day + 2), (fields{72, 6, 1, 0, 0, 0, 0, 0, 0, 0}));

    sp.leap_count = 1;
    sp.leaps[0] = {day, -1};  // a removed second is no hit
    EXPECT_EQ(at(day), (fields{72, 7 - 1, 1, 0, 0, 1, 0, 0, 0, 0}));
}

TEST_F(ConvertTest, LocalTypeChoice) {
    tzif::zone z;
    z.types = {{7200, 1, 0}, {3600, 0, 5}, {10800, 1, 0}};
    z.abbrs = std::string("CEST\0CET\0", 9);
    z.transitions = {{1000, 2}, {2000, 1}, {3000, 0}};
    box::write_zone("Choice", tzif::bytes(z));
    set_tz("Choice");
    struct probe {
        std::int64_t t;
        long gmtoff;
        int isdst;
        const char* zone;
    };
    const probe probes[] = {
        {INT32_MIN, 3600, 0, "CET"},  // before the first transition: the first standard type
        {999, 3600, 0, "CET"},      {1000, 10800, 1, "CEST"}, {1999, 10800, 1, "CEST"},
        {2000, 3600, 0, "CET"},     {3000, 7200, 1, "CEST"},  {INT32_MAX, 7200, 1, "CEST"},
    };
    for (const auto& p : probes) {
        const struct tm* t = local(p.t);
        EXPECT_EQ(t->tm_gmtoff, p.gmtoff) << p.t;
        EXPECT_EQ(t->tm_isdst, p.isdst) << p.t;
        EXPECT_STREQ(t->tm_zone, p.zone) << p.t;
    }
    z.transitions.clear();
    z.types = {{7200, 1, 0}, {10800, 1, 0}};
    box::write_zone("AllDst", tzif::bytes(z));
    set_tz("AllDst");
    EXPECT_EQ(local(0)->tm_gmtoff, 7200);  // every type daylight-saving: type 0
}

TEST_F(ConvertTest, TablesThatDoNotAscendAreWalked) {
    struct probe {
        std::int64_t t;
        long gmtoff;
        const char* zone;
    };
    auto check = [](const char* tz, std::initializer_list<probe> probes) {
        set_tz(tz);
        for (const auto& p : probes) {
            const struct tm* t = local(p.t);
            EXPECT_EQ(t->tm_gmtoff, p.gmtoff) << tz << " at " << p.t;
            EXPECT_STREQ(t->tm_zone, p.zone) << tz << " at " << p.t;
        }
    };

    // A zone file whose order the loader takes on trust: the first later transition ends the walk.
    tzif::zone z;
    z.types = {{0, 0, 0}, {3600, 0, 4}, {7200, 0, 8}, {10800, 0, 12}};
    z.abbrs = std::string("AAA\0BBB\0CCC\0DDD\0", 16);
    z.transitions = {{0, 0}, {300, 1}, {100, 2}, {400, 3}};
    box::write_zone("Unordered", tzif::bytes(z));
    check("Unordered", {{-1, 0, "AAA"}, {200, 0, "AAA"}, {350, 7200, "CCC"}, {400, 10800, "DDD"}});

    // A rules file whose table, moved onto the string's offsets, no longer ascends: the
    // transition out of the first daylight-saving type moves back by 15 minutes.
    tzif::zone rules;
    rules.types = {{0, 0, 0}, {3600, 1, 4}, {7200, 1, 8}};
    rules.abbrs = std::string("SSS\0DDD\0EEE\0", 12);
    rules.transitions = {{0, 0}, {300, 1}, {1000, 2}, {1300, 0}};
    box::write_zone("posixrules", tzif::bytes(rules));
    const char* tz = "SSS0DDD-1:15";
    tzlib::zone_state moved{};
    ASSERT_EQ(tzlib::tzparse(tz, moved, 0), 0);
    ASSERT_EQ(moved.transition_count, 4);
    ASSERT_GT(moved.transition_times[1], moved.transition_times[2]) << "the moved table ascends after all";
    check(tz, {{200, 0, "SSS"}, {350, 4500, "DDD"}, {moved.transition_times[3], 0, "SSS"}});
}

TEST_F(ConvertTest, TzIsWhatGetenvFinds) {
    box::write("/etc/localtime", fixed_zone(-1800, "DEF"));
    static char entry[16];  // a putenv'd buffer belongs to the program, which may rewrite it
    std::memcpy(entry, "TZ=EST5", 8);
    struct step {
        const char* what;
        void (*change)();
        long gmtoff;
    };
    const step steps[] = {
        {"putenv", [] { putenv(entry); }, -18000},
        {"buffer rewritten to another TZ", [] { std::memcpy(entry, "TZ=JST-9", 9); }, 32400},
        {"buffer rewritten to no TZ", [] { std::memcpy(entry, "ABCJST-9", 9); }, -1800},
        {"setenv", [] { setenv("TZ", "AAA-1", 1); }, 3600},
        {"setenv of others, moving the array", [] {
             for (int i = 0; i < 64; ++i) setenv(("WENDLE_FILL_" + std::to_string(i)).c_str(), "x", 1);
         }, 3600},
        {"unsetenv of the entry ahead of TZ", [] { unsetenv("ABCJST"); }, 3600},
        {"setenv, replacing", [] { setenv("TZ", "BBB-2", 1); }, 7200},
        {"unsetenv", [] { unsetenv("TZ"); }, -1800},
        {"putenv again", [] {
             std::memcpy(entry, "TZ=CCC-3", 9);
             putenv(entry);
         }, 10800},
    };
    for (const auto& st : steps) {
        st.change();
        const char* value = std::getenv("TZ");
        EXPECT_EQ(local(0)->tm_gmtoff, st.gmtoff) << st.what << ": getenv says " << (value ? value : "(none)");
    }
    unsetenv("TZ");
    for (int i = 0; i < 64; ++i) unsetenv(("WENDLE_FILL_" + std::to_string(i)).c_str());
}

TEST_F(ConvertTest, TzCacheReloadsOnlyOnChange) {
    box::write_zone("Cache/A", fixed_zone(3600, "AAA"));
    box::write_zone("Cache/B", fixed_zone(7200, "BBB"));
    box::write("/etc/localtime", fixed_zone(-3600, "DEF"));
    set_tz("Cache/A");
    EXPECT_EQ(local(0)->tm_gmtoff, 3600);
    box::write_zone("Cache/A", fixed_zone(1800, "AAA"));
    EXPECT_EQ(local(0)->tm_gmtoff, 3600) << "unchanged TZ: not reloaded";
    set_tz("Cache/B");
    EXPECT_EQ(local(0)->tm_gmtoff, 7200);
    set_tz(nullptr);
    EXPECT_EQ(local(0)->tm_gmtoff, -3600) << "TZ removed: the default zone";
    box::write("/etc/localtime", fixed_zone(-7200, "DEF"));
    EXPECT_EQ(local(0)->tm_gmtoff, -3600) << "still absent: not reloaded";
    set_tz("Cache/A");
    EXPECT_EQ(local(0)->tm_gmtoff, 1800) << "back again: reloaded";

    // A value of 256 characters or more can't be cached and is loaded on every call.
    for (std::size_t len : {std::size_t{255}, std::size_t{256}}) {
        const std::string name = "Cache/" + std::string(200, 'x') + "/" + std::string(len - 207, 'y');
        ASSERT_EQ(name.size(), len);
        box::write_zone(name, fixed_zone(100, "LLL"));
        set_tz(name.c_str());
        EXPECT_EQ(local(0)->tm_gmtoff, 100);
        box::write_zone(name, fixed_zone(200, "LLL"));
        EXPECT_EQ(local(0)->tm_gmtoff, len == 256 ? 200 : 100) << len;
    }
}

TEST_F(ConvertTest, WhichZoneTzNames) {
    struct choice {
        const char* tz;
        bool default_valid;
        long gmtoff;
        const char* zone;
    };
    box::write_zone("Etc/Plus3", fixed_zone(10800, "P3"));
    const choice choices[] = {
        {"", true, 0, "GMT"},
        {"Etc/Plus3", true, 10800, "P3"},
        {":Etc/Plus3", true, 10800, "P3"},
        {"EST5", true, -18000, "EST"},
        {":EST5", true, 0, "GMT"},         // a colon never falls back to the rule parser
        {":Missing", false, 0, "GMT"},
        // A TZ string with rules holds dots, like a name that climbs out: read as the string.
        {"EST5EDT,M4.1.0,M10.5.0", true, -18000, "EST"},
        {"EST5EDT,M4.1.0,M10.5.0", false, -18000, "EST"},
        {"../Etc/Plus3", true, -1800, "DEF"},  // no rules: the default zone file, never the named one
        {"../Etc/Plus3", false, -10800, "../Etc/Plus"},  // and failing that, a TZ string after all
        {"/usr/share/zone", true, -1800, "DEF"},
        {"/usr/share/zone", false, 0, "GMT"},  // no digit, sign or comma: no rule string either
        {"Missing", false, 0, "GMT"},
    };
    for (const auto& c : choices) {
        if (c.default_valid) {
            box::write("/etc/localtime", fixed_zone(-1800, "DEF"));
        } else {
            box::remove("/etc/localtime");
        }
        set_tz("Reset");  // a different value in between, so that the cache never answers
        local(0);
        set_tz(c.tz);
        const struct tm* t = local(0);
        EXPECT_EQ(t->tm_gmtoff, c.gmtoff) << c.tz << (c.default_valid ? " with" : " without") << " default";
        EXPECT_STREQ(t->tm_zone, c.zone) << c.tz;
    }
    set_tz("");
    local(0);
    EXPECT_STREQ(tzlib::tzname[0], "GMT");
    EXPECT_STREQ(tzlib::tzname[1], "WILDABBR");
    EXPECT_EQ(local(0)->tm_isdst, 0);
}

TEST_F(ConvertTest, TznameFollowsTheLatestTransitionOfEachKind) {
    tzif::zone z;
    z.types = {{0, 0, 0}, {3600, 1, 4}, {0, 0, 8}, {7200, 1, 12}};
    z.abbrs = std::string("AAA\0BBB\0CCC\0DDD\0", 16);
    z.transitions = {{10, 3}, {20, 2}, {30, 1}, {40, 0}};
    box::write_zone("Names", tzif::bytes(z));
    set_tz("Names");
    tzlib::tzset();
    EXPECT_STREQ(tzlib::tzname[0], "AAA");
    EXPECT_STREQ(tzlib::tzname[1], "BBB");
    local(15);  // a conversion points its kind's entry at the type it used
    EXPECT_STREQ(tzlib::tzname[1], "DDD");
    z.transitions.clear();
    box::write_zone("Names2", tzif::bytes(z));
    set_tz("Names2");
    tzlib::tzset();
    EXPECT_STREQ(tzlib::tzname[0], "CCC");  // no transitions: the highest type of each kind
    EXPECT_STREQ(tzlib::tzname[1], "DDD");
}

TEST_F(ConvertTest, OneSharedRecord) {
    set_tz("EST5");
    struct tm* l = local(0);
    EXPECT_EQ(l->tm_hour, 19);
    struct tm* g = utc_tm(0);
    EXPECT_EQ(l, g);
    EXPECT_EQ(l->tm_hour, 0);
    local(0);
    EXPECT_EQ(g->tm_hour, 19);
}

// ---- agreement with the platform's C library reading the same bytes ----

// Transitions of a zone with daylight saving from rule dates, computed without the library.
std::vector<std::pair<std::int64_t, std::uint8_t>> rule_transitions(bool southern) {
    std::vector<std::pair<std::int64_t, std::uint8_t>> out;
    auto last_sunday = [](std::int64_t y, unsigned m) {
        const unsigned days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        unsigned d = days_in[m - 1] + (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)));
        while ((box::days_from_civil(y, m, d) + 4) % 7 != 0) --d;
        return d;
    };
    for (std::int64_t y = 1970; y <= 2037; ++y) {
        const std::int64_t march = utc(y, 3, last_sunday(y, 3), 1);
        const std::int64_t october = utc(y, 10, last_sunday(y, 10), 1);
        if (southern) {
            out.push_back({static_cast<std::int32_t>(march), 0});
            out.push_back({static_cast<std::int32_t>(october), 1});
        } else {
            out.push_back({static_cast<std::int32_t>(march), 1});
            out.push_back({static_cast<std::int32_t>(october), 0});
        }
    }
    return out;
}

struct reference_zone {
    const char* name;
    tzif::zone z;
};

std::vector<reference_zone> reference_zones() {
    std::vector<reference_zone> zones;
    tzif::zone north;
    north.types = {{3600, 0, 0}, {7200, 1, 4}};
    north.abbrs = std::string("CET\0CEST\0", 9);
    north.transitions = rule_transitions(false);
    north.transitions.resize(120);
    zones.push_back({"Ref/North", north});

    tzif::zone south;
    south.types = {{36000, 0, 0}, {39600, 1, 5}};
    south.abbrs = std::string("AEST\0AEDT\0", 10);
    south.transitions = rule_transitions(true);
    south.transitions.resize(100);
    zones.push_back({"Ref/South", south});

    tzif::zone leaps;
    leaps.types = {{-18000, 0, 0}};
    leaps.abbrs = std::string("EST\0", 4);
    std::int32_t corr = 0;
    for (std::int64_t y : {1972L, 1973L, 1974L, 1975L, 1976L, 1977L, 1978L, 1979L, 1981L, 1990L, 2005L, 2016L}) {
        ++corr;
        leaps.leaps.push_back({static_cast<std::int32_t>(utc(y, 7, 1) + corr - 1), corr});
    }
    zones.push_back({"Ref/Leaps", leaps});
    return zones;
}

TEST_F(ConvertTest, AgreesWithThePlatform) {
    for (const auto& rz : reference_zones()) {
        box::write_zone(rz.name, tzif::bytes(rz.z));
        const std::string absolute = std::string(box::zoneinfo) + "/" + rz.name;
        std::vector<std::int64_t> instants;
        for (const auto& [t, _] : rz.z.transitions) instants.insert(instants.end(), {t - 1, t, t + 1});
        for (const auto& l : rz.z.leaps) instants.insert(instants.end(), {l.transition - 1, l.transition, l.transition + 1});
        instants.insert(instants.end(), {INT32_MIN + 86400, 0, static_cast<std::int32_t>(utc(2026, 12, 11))});
        for (const std::int64_t t : instants) {
            setenv("TZ", absolute.c_str(), 1);
            ::tzset();
            const time_t tt = t;
            struct tm ref {};
            ::localtime_r(&tt, &ref);
            setenv("TZ", rz.name, 1);
            const struct tm* mine = local(t);
            ASSERT_EQ(of(*mine), of(ref)) << rz.name << " at " << t;
            ASSERT_STREQ(mine->tm_zone, ref.tm_zone) << rz.name << " at " << t;
        }
    }
}

// ---- 64-bit times ----

// The first and last seconds whose year fits tm_year, from the tests' own calendar.
constexpr std::int64_t YEAR_MIN = std::int64_t{INT_MIN} + 1900;
constexpr std::int64_t YEAR_MAX = std::int64_t{INT_MAX} + 1900;
const std::int64_t TIME_MIN = box::days_from_civil(YEAR_MIN, 1, 1) * 86400;
const std::int64_t TIME_MAX = box::days_from_civil(YEAR_MAX + 1, 1, 1) * 86400 - 1;

struct tm platform_gmtime(std::int64_t t) {
    const time_t tt = t;
    struct tm ref {};
    EXPECT_NE(gmtime_r(&tt, &ref), nullptr) << t;
    return ref;
}

TEST_F(ConvertTest, GmtimeOverEveryYearThatFits) {
    std::vector<std::int64_t> instants = {
        TIME_MIN, TIME_MAX, std::int64_t{INT32_MIN} - 1, std::int64_t{INT32_MAX} + 1,
        utc(2038, 1, 19, 3, 14, 8), utc(2106, 2, 7, 6, 28, 15), utc(1800, 1, 1), utc(0, 2, 29, 12), utc(-1, 12, 31, 23, 59, 59),
    };
    std::mt19937_64 rng(20261212);
    std::uniform_int_distribution<std::int64_t> any(TIME_MIN, TIME_MAX);
    std::uniform_int_distribution<std::int64_t> centuries(utc(1600, 1, 1), utc(2500, 1, 1));
    for (int i = 0; i < 20000; ++i) instants.push_back(i % 2 ? any(rng) : centuries(rng));
    for (const std::int64_t t : instants) {
        struct tm mine {};
        ASSERT_EQ(of(*tzlib::gmtime_r(&t, &mine)), of(platform_gmtime(t))) << t;
    }
    // Beyond them the platform gives up; the library holds the time at the nearest that fits.
    for (const auto& [t, held] : {std::pair{TIME_MAX + 1, TIME_MAX}, std::pair{INT64_MAX, TIME_MAX},
                                  std::pair{TIME_MIN - 1, TIME_MIN}, std::pair{INT64_MIN, TIME_MIN}}) {
        EXPECT_EQ(of(*utc_tm(t)), of(platform_gmtime(held))) << t;
    }
    // Any offset, over times of any year.
    tzlib::zone_state none{};
    std::uniform_int_distribution<std::int64_t> inner(TIME_MIN - INT32_MIN, TIME_MAX - INT32_MAX);
    std::uniform_int_distribution<std::int32_t> offsets(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t t = i % 2 ? inner(rng) : centuries(rng);
        const std::int32_t offset = offsets(rng);
        struct tm mine {};
        tzlib::timesub(&t, offset, none, &mine);
        struct tm ref = platform_gmtime(t + offset);
        ref.tm_gmtoff = offset;
        ASSERT_EQ(of(mine), of(ref)) << t << " + " << offset;
    }
}

// ---- version-2+ zone files and TZ rules, beside the platform ----

using change_list = std::vector<std::pair<std::int64_t, std::uint8_t>>;
using date_rule = std::int64_t (*)(std::int64_t year);

// Each year's two changes from the given rules, in time order.
change_list yearly(std::int64_t from, std::int64_t to, date_rule on, std::uint8_t on_type, date_rule off, std::uint8_t off_type) {
    change_list out;
    for (std::int64_t y = from; y <= to; ++y) {
        std::pair<std::int64_t, std::uint8_t> a{on(y), on_type}, b{off(y), off_type};
        if (b.first < a.first) std::swap(a, b);
        out.push_back(a);
        out.push_back(b);
    }
    return out;
}

change_list operator+(change_list a, const change_list& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::int64_t last_sunday_utc(std::int64_t y, unsigned m, std::int64_t hour_ut) { return utc(y, m, box::nth_weekday(y, m, 5, 0), hour_ut); }

// Zones shaped like those of current tz data: local mean time, history, then a footer's rules.
// to: the last year of the table (slim files stop where the footer takes over).
tzif::zone berlin(std::int64_t to) {
    tzif::zone z;
    z.types = {{3208, 0, 0}, {7200, 1, 4}, {3600, 0, 9}};
    z.abbrs = std::string("LMT\0CEST\0CET\0", 13);
    z.transitions = change_list{{-2422051208, 2}, {utc(1916, 4, 30, 22), 1}, {utc(1916, 10, 1, 0), 2}} +
                    yearly(1980, to, [](std::int64_t y) { return last_sunday_utc(y, 3, 1); }, 1,
                           [](std::int64_t y) { return last_sunday_utc(y, 10, 1); }, 2);
    return z;
}

tzif::zone sydney(std::int64_t to) {
    tzif::zone z;
    z.types = {{36292, 0, 0}, {39600, 1, 4}, {36000, 0, 9}};
    z.abbrs = std::string("LMT\0AEDT\0AEST\0", 14);
    z.transitions = change_list{{utc(1895, 1, 31, 13, 55, 8), 2}} +
                    yearly(2008, to, [](std::int64_t y) { return utc(y, 10, box::nth_weekday(y, 10, 1, 0), 2) - 36000; }, 1,
                           [](std::int64_t y) { return utc(y, 4, box::nth_weekday(y, 4, 1, 0), 3) - 39600; }, 2);
    return z;
}

tzif::zone nuuk(std::int64_t to) {  // changes at -1:00 on the standard clock
    tzif::zone z;
    z.types = {{-12416, 0, 0}, {-7200, 0, 4}, {-3600, 1, 8}};
    z.abbrs = std::string("LMT\0-02\0-01\0", 12);
    z.transitions = change_list{{utc(1916, 7, 28, 3, 26, 56), 1}} +
                    yearly(2023, to, [](std::int64_t y) { return last_sunday_utc(y, 3, 1); }, 2,
                           [](std::int64_t y) { return last_sunday_utc(y, 10, 1); }, 1);
    return z;
}

tzif::zone santiago(std::int64_t to) {  // changes at 24:00 on a Saturday
    tzif::zone z;
    z.types = {{-16965, 0, 0}, {-14400, 0, 4}, {-10800, 1, 8}};
    z.abbrs = std::string("LMT\0-04\0-03\0", 12);
    z.transitions = change_list{{utc(1910, 1, 10, 4, 42, 45), 1}} +
                    yearly(2019, to, [](std::int64_t y) { return utc(y, 9, box::nth_weekday(y, 9, 1, 6), 24) + 14400; }, 2,
                           [](std::int64_t y) { return utc(y, 4, box::nth_weekday(y, 4, 1, 6), 24) + 10800; }, 1);
    return z;
}

tzif::zone jerusalem(std::int64_t to) {  // begins at 26:00 on the fourth Thursday of March
    tzif::zone z;
    z.types = {{8454, 0, 0}, {10800, 1, 4}, {7200, 0, 8}};
    z.abbrs = std::string("LMT\0IDT\0IST\0", 12);
    z.transitions = change_list{{utc(1917, 12, 31, 21, 39, 6), 2}} +
                    yearly(2013, to, [](std::int64_t y) { return utc(y, 3, box::nth_weekday(y, 3, 4, 4), 26) - 7200; }, 1,
                           [](std::int64_t y) { return last_sunday_utc(y, 10, 2) - 10800; }, 2);
    return z;
}

// Transitions computed far past 2038 in the 64-bit block, then a fixed footer.
tzif::zone casablanca() {
    tzif::zone z;
    z.types = {{-1820, 0, 0}, {3600, 0, 4}, {0, 1, 8}};
    z.abbrs = std::string("LMT\0+01\0+00\0", 12);
    z.transitions = change_list{{utc(1913, 10, 26, 0, 30, 20), 1}} +
                    yearly(2019, 2087, [](std::int64_t y) { return utc(y, 4, 1 + y % 20, 2); }, 2,
                           [](std::int64_t y) { return utc(y, 5, 10 + y % 20, 2); }, 1);
    return z;
}

// Leap seconds in 64-bit records, the last one the table's expiry (version 4).
tzif::zone leap_utc() {
    tzif::zone z;
    z.abbrs = std::string("UTC\0", 4);
    std::int32_t corr = 0;
    for (std::int64_t y : {1972L, 1973L, 1974L, 1975L, 1976L, 1977L, 1978L, 1979L, 1981L, 1990L, 2005L, 2016L}) {
        ++corr;
        z.leaps.push_back({utc(y, 7, 1) + corr - 1, corr});
    }
    z.leaps.push_back({utc(2027, 6, 28), corr});
    return z;
}

// The instants between from and to at which the platform's local time type changes, for the
// TZ it has now: sampled every five days and narrowed to the second.
std::vector<std::int64_t> platform_changes(std::int64_t from, std::int64_t to) {
    auto type_at = [](std::int64_t t) {
        const time_t tt = t;
        struct tm r {};
        localtime_r(&tt, &r);
        return std::tuple(r.tm_gmtoff, r.tm_isdst, std::string(r.tm_zone));
    };
    constexpr std::int64_t step = 5 * 86400;
    std::vector<std::int64_t> out;
    auto before = type_at(from);
    for (std::int64_t t = from + step; t <= to; t += step) {
        const auto now = type_at(t);
        if (now == before) continue;
        std::int64_t lo = t - step, hi = t;
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (type_at(mid) == before ? lo : hi) = mid;
        }
        out.push_back(hi);
        before = now;
    }
    return out;
}

// Compares the library under TZ=ours with the platform under TZ=theirs at the instants, the
// changes the platform makes between from and to (and a second either side of each), and
// random instants between them.
void expect_platform_agrees(const std::string& ours, const std::string& theirs, std::vector<std::int64_t> instants,
                            std::int64_t from, std::int64_t to) {
    setenv("TZ", theirs.c_str(), 1);
    ::tzset();
    for (const std::int64_t t : platform_changes(from, to)) instants.insert(instants.end(), {t - 1, t, t + 1});
    std::mt19937_64 rng(static_cast<unsigned>(ours.size()));
    std::uniform_int_distribution<std::int64_t> between(from, to);
    for (int i = 0; i < 2000; ++i) instants.push_back(between(rng));
    std::vector<std::pair<fields, std::string>> refs;
    for (const std::int64_t t : instants) {
        const time_t tt = t;
        struct tm ref {};
        ASSERT_NE(localtime_r(&tt, &ref), nullptr) << theirs << " at " << t;
        refs.emplace_back(of(ref), ref.tm_zone);
    }
    setenv("TZ", ours.c_str(), 1);
    for (std::size_t i = 0; i < instants.size(); ++i) {
        const struct tm* mine = local(instants[i]);
        ASSERT_EQ(of(*mine), refs[i].first) << ours << " at " << instants[i];
        ASSERT_EQ(std::string(mine->tm_zone), refs[i].second) << ours << " at " << instants[i];
    }
}

struct file_case {
    const char* name;
    tzif::file file;
};

TEST_F(ConvertTest, Version2FilesAgreeWithThePlatform) {
    const file_case files[] = {
        {"V2/Berlin-fat", tzif::fat(berlin(2037), "CET-1CEST,M3.5.0,M10.5.0/3")},
        {"V2/Berlin-slim", tzif::slim(berlin(1996), "CET-1CEST,M3.5.0,M10.5.0/3")},
        {"V2/Sydney-slim", tzif::slim(sydney(2008), "AEST-10AEDT,M10.1.0,M4.1.0/3", '3')},
        {"V2/Nuuk-slim", tzif::slim(nuuk(2023), "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", '3')},
        {"V2/Santiago-fat", tzif::fat(santiago(2037), "<-04>4<-03>,M9.1.6/24,M4.1.6/24", '3')},
        {"V2/Jerusalem-slim", tzif::slim(jerusalem(2013), "IST-2IDT,M3.4.4/26,M10.5.0", '4')},
        {"V2/Casablanca-fat", tzif::fat(casablanca(), "<+01>-1")},
        {"V2/Leaps-fat", tzif::fat(leap_utc(), "UTC0", '4')},
    };
    for (const auto& f : files) {
        box::write_zone(f.name, tzif::bytes(f.file));
        std::vector<std::int64_t> instants{utc(1800, 1, 1), utc(2200, 12, 31, 23, 59, 59)};
        for (const auto& [t, _] : f.file.v2.transitions) instants.insert(instants.end(), {t - 1, t, t + 1});
        for (const auto& l : f.file.v2.leaps) instants.insert(instants.end(), {l.transition - 1, l.transition, l.transition + 1});
        expect_platform_agrees(f.name, std::string(box::zoneinfo) + "/" + f.name, instants, utc(1800, 1, 1),
                               utc(2200, 12, 31));
    }
}

TEST_F(ConvertTest, RuleStringsHoldBeyond2037) {
    // From each table's first change (before it, the standard type holds) to 2200.
    for (const char* tz : {"EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "AAA-10BBB,M10.5.0,M3.5.0",
                           "NZST-12NZDT,M9.5.0,M4.1.0/3", "XXX3YYY,J5/1,J300"}) {
        tzlib::zone_state table{};
        ASSERT_EQ(tzlib::tzparse(tz, table, 0), 0) << tz;
        expect_platform_agrees(tz, tz, {}, table.transition_times[0], utc(2200, 12, 31));
    }
    // Within 32 bits only January 2038 changes: the table ends with 2037, the rules go on.
    set_tz("XXX3YYY,J5/1,J300");
    EXPECT_EQ(local(utc(2038, 1, 5, 3, 59, 59))->tm_isdst, 0);
    EXPECT_EQ(local(utc(2038, 1, 5, 4))->tm_isdst, 1);
    EXPECT_EQ(local(INT32_MAX)->tm_isdst, 1);
}

TEST_F(ConvertTest, RulesAgreeWithTheTableTheyExtend) {
    // The same rules as a footer that rules every instant, and as a TZ string's 1970 to 2037
    // table: the same type throughout the table's years, for changes that cross into the year
    // before or after in UT too (where the platform and the table differ).
    for (const char* tz : {"EST5EDT,M3.2.0,M11.1.0", "AAA-10BBB,M10.5.0,M3.5.0", "AAA-14BBB,0/0,364/23",
                           "AAA12BBB,J1/0,J365/24", "AAA-12BBB-13,365/167,59/0", "XXX3YYY,J5/1,J300",
                           "AAA0BBB1,M4.1.0/1,M4.1.0/0"}) {
        tzif::zone none;
        box::write_zone("V2/Rules", tzif::bytes(tzif::slim(none, tz)));
        tzlib::zone_state table{};
        ASSERT_EQ(tzlib::tzparse(tz, table, 0), 0) << tz;
        std::vector<std::int64_t> instants;
        for (int i = 0; i < table.transition_count; ++i) {
            const std::int64_t t = table.transition_times[i];
            instants.insert(instants.end(), {t + 1, t, i > 0 ? t - 1 : t});  // before the first, the table differs
        }
        for (std::int64_t t = table.transition_times[0]; t < utc(2038, 1, 1); t += 86400 * 7 + 3607) instants.push_back(t);
        for (const std::int64_t t : instants) {
            set_tz("V2/Rules");
            const fields from_rules = of(*local(t));
            const std::string rules_zone = local(t)->tm_zone;
            set_tz(tz);
            ASSERT_EQ(of(*local(t)), from_rules) << tz << " at " << t;
            ASSERT_EQ(local(t)->tm_zone, rules_zone) << tz << " at " << t;
        }
    }
}

TEST_F(ConvertTest, StringWithoutRulesFollowsTheRulesFileBeyondItsTable) {
    // New York's rules file, slim: a table to 2006, then its footer. Past the moved table a
    // string without rules keeps the footer's rules on its own offsets and names.
    tzif::zone ny;
    ny.types = {{-17762, 0, 0}, {-14400, 1, 4}, {-18000, 0, 8}};
    ny.abbrs = std::string("LMT\0EDT\0EST\0", 12);
    ny.transitions = change_list{{utc(1883, 11, 18, 17), 2}} +
                     yearly(1967, 2006, [](std::int64_t y) { return utc(y, 4, box::nth_weekday(y, 4, 1, 0), 7); }, 1,
                            [](std::int64_t y) { return last_sunday_utc(y, 10, 6); }, 2);
    for (const auto& rules : {tzif::slim(ny, "EST5EDT,M3.2.0,M11.1.0"), tzif::fat(ny, "EST5EDT,M3.2.0,M11.1.0")}) {
        box::write_zone("posixrules", tzif::bytes(rules));
        tzlib::zone_state moved{};
        ASSERT_EQ(tzlib::tzparse("CET-1CEST", moved, 0), 0);
        const std::int64_t table_end = moved.transition_times[moved.transition_count - 1];
        expect_platform_agrees("CET-1CEST", "CET-1CEST,M3.2.0,M11.1.0", {table_end, table_end + 1}, table_end,
                               utc(2200, 12, 31));
    }
    tzif::zone ny_v1 = ny;  // version 1: no footer, and past the table the last type holds
    ny_v1.transitions.erase(ny_v1.transitions.begin());
    box::write_zone("posixrules", tzif::bytes(ny_v1));
    set_tz("Reset");  // a different value in between, so that the cache never answers
    local(0);
    set_tz("CET-1CEST");
    EXPECT_EQ(local(utc(2050, 7, 1))->tm_gmtoff, 3600);
}

TEST_F(ConvertTest, FooterRulesEveryInstantOfAFileWithoutTransitions) {
    // The platform reads such a file as its one type; the format gives the footer every instant.
    tzif::zone none;
    none.types = {{3600, 0, 0}};
    none.abbrs = std::string("CET\0", 4);
    box::write_zone("V2/NoTransitions", tzif::bytes(tzif::slim(none, "CET-1CEST,M3.5.0,M10.5.0/3")));
    set_tz("V2/NoTransitions");
    struct probe {
        std::int64_t t;
        long gmtoff;
        const char* zone;
    };
    const probe probes[] = {
        {utc(1960, 7, 5), 7200, "CEST"}, {utc(1960, 1, 5), 3600, "CET"}, {utc(2026, 3, 29, 0, 59, 59), 3600, "CET"},
        {utc(2026, 3, 29, 1), 7200, "CEST"}, {utc(2100, 10, 31, 0, 59, 59), 7200, "CEST"}, {utc(2100, 10, 31, 1), 3600, "CET"},
    };
    for (const auto& p : probes) {
        EXPECT_EQ(local(p.t)->tm_gmtoff, p.gmtoff) << p.t;
        EXPECT_STREQ(local(p.t)->tm_zone, p.zone) << p.t;
    }
    EXPECT_STREQ(tzlib::tzname[0], "CET");
    EXPECT_STREQ(tzlib::tzname[1], "CEST");
    // A version-1 file without transitions, or a footer that does not parse: the first
    // standard type, or after the last transition its type, as before.
    box::write_zone("V1/NoTransitions", tzif::bytes(none));
    set_tz("V1/NoTransitions");
    EXPECT_EQ(local(utc(2026, 7, 1))->tm_gmtoff, 3600);
    tzif::zone one = berlin(1996);
    box::write_zone("V2/Unparsable", tzif::bytes(tzif::slim(one, "Europe/Berlin")));
    set_tz("V2/Unparsable");
    EXPECT_EQ(local(utc(2026, 7, 1))->tm_gmtoff, 3600);
    EXPECT_EQ(local(utc(1800, 7, 1))->tm_gmtoff, 3208);
}

TEST_F(ConvertTest, ExtremeTimesInAZoneWithRules) {
    box::write_zone("V2/Berlin", tzif::bytes(tzif::slim(berlin(1996), "CET-1CEST,M3.5.0,M10.5.0/3")));
    for (const char* tz : {"V2/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        set_tz(tz);
        for (const std::int64_t t : {INT64_MIN, TIME_MIN - 1, TIME_MIN, TIME_MAX, TIME_MAX + 1, INT64_MAX}) {
            const struct tm* mine = local(t);
            EXPECT_GE(mine->tm_mday, 1) << tz << " at " << t;
            EXPECT_TRUE(mine->tm_year == INT_MIN || mine->tm_year == INT_MAX) << tz << " at " << t;
        }
        // Summer and winter of the last year that fits follow the rules too.
        EXPECT_EQ(local(TIME_MAX - 180 * 86400)->tm_gmtoff, 7200) << tz;
        EXPECT_EQ(local(TIME_MAX - 86400)->tm_gmtoff, 3600) << tz;
    }
}

}  // namespace
