// POSIX TZ strings: the grammar, the four zone shapes and the transition table.
#include "tzlib/tzfile.h"

#include "fs_helpers.h"
#include "tzif_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using box::utc;
using tzlib::tzparse;
using tzlib::zone_state;

// Shared by every test below; each check reads it right after the tzparse or tzfooter call that
// filled it, and FailureInTheStandardPartLeavesTheRecordAlone depends on the successful parse just
// before the failing one.
zone_state sp;

class TzparseTest : public testing::Test {
protected:
    // Each test starts with no zone directory, so a posixrules file exists only when the test
    // writes one; the bare "EST5EDT" case in Grammar fails for that reason.
    void SetUp() override {
        box::remove(box::zoneinfo);
        box::own_system_zones();
    }
    // Removing the directory again keeps a rules file written by one test from reaching the next.
    void TearDown() override { box::remove(box::zoneinfo); }
};

// One TZ value with its expected result; the counts, offsets and names are checked only when
// result is 0.
struct parse_case {
    const char* tz;
    int result;
    int type_count = 0;
    int transition_count = 0;
    int std_offset = 0;  // utc_offset of the standard type
    int dst_offset = 0;  // utc_offset of the daylight-saving type, when there is one
    const char* std_name = "";
    const char* dst_name = "";
};

TEST_F(TzparseTest, Grammar) {
    // Offsets are hours west of UT, so "EST5" and "EST+5" give -18000 and "EST-5" gives +18000;
    // the hour may go up to 167 ("EST167" is -601200) and seconds may reach 60. Names need at
    // least three characters, and angle brackets are kept as part of the name. Without an offset
    // after the daylight-saving name, the DST type is one hour east of standard, -14400 for EST5.
    // Each ruled zone has 136 transitions: two a year, ending with 2037 as TransitionTable shows.
    const parse_case cases[] = {
        {"EST5", 0, 1, 0, -18000, 0, "EST"},
        {"EST-5", 0, 1, 0, 18000, 0, "EST"},
        {"EST+5", 0, 1, 0, -18000, 0, "EST"},
        {"EST05:00:00", 0, 1, 0, -18000, 0, "EST"},
        {"EST167", 0, 1, 0, -601200, 0, "EST"},
        {"EST5:59:60", 0, 1, 0, -(5 * 3600 + 59 * 60 + 60), 0, "EST"},
        {"E S T5", 0, 1, 0, -18000, 0, "E S T"},
        {"<EST>5", 0, 1, 0, -18000, 0, "<EST>"},
        {"EST", -1}, {"ES5", -1}, {"EST5ED", -1}, {"5EST", -1}, {"", -1}, {"EST168", -1},
        {"EST5:60", -1}, {"EST5:", -1}, {"EST5:30:", -1}, {"EST-", -1}, {"<+03>-3", -1},
        {"EST5EDT,M4.1.0,M10.5.0", 0, 2, 136, -18000, -14400, "EST", "EDT"},
        {"EST5EDT4;M4.1.0,M10.5.0", 0, 2, 136, -18000, -14400, "EST", "EDT"},
        {"EST5EDT3,M4.1.0,M10.5.0", 0, 2, 136, -18000, -10800, "EST", "EDT"},
        {"EST5EDT;M4.1.0,M10.5.0", -1}, {"EST5EDT,M4.1.0", -1}, {"EST5EDT,M4.1.0,M10.5.0 ", -1},
        {"EST5EDT,M4.1.0;M10.5.0", -1}, {"EST5EDT,X4,M10.5.0", -1},
        {"EST5EDT,J0,M10.5.0", -1}, {"EST5EDT,J366,M10.5.0", -1}, {"EST5EDT,366,M10.5.0", -1},
        {"EST5EDT,M0.1.0,M10.5.0", -1}, {"EST5EDT,M13.1.0,M10.5.0", -1}, {"EST5EDT,M4.0.0,M10.5.0", -1},
        {"EST5EDT,M4.6.0,M10.5.0", -1}, {"EST5EDT,M4.1.7,M10.5.0", -1}, {"EST5EDT,M4.1.0/-1,M10.5.0", -1},
        {"EST5EDT,J1,J365", 0, 2, 136, -18000, -14400, "EST", "EDT"},
        {"EST5EDT,0,365", 0, 2, 136, -18000, -14400, "EST", "EDT"},
        {"EST5EDT,M4.1.0/167:59:60,M10.5.0/0", 0, 2, 136, -18000, -14400, "EST", "EDT"},
        {"EST5EDT", -1},  // no rules and no rules file
    };
    for (const auto& c : cases) {
        // A wrong result stops the test, since the field checks below would read a record the call
        // may not have filled.
        ASSERT_EQ(tzparse(c.tz, sp, 0), c.result) << c.tz;
        if (c.result != 0) continue;
        EXPECT_EQ(sp.type_count, c.type_count) << c.tz;
        EXPECT_EQ(sp.transition_count, c.transition_count) << c.tz;
        EXPECT_EQ(sp.leap_count, 0) << c.tz;
        // With two types, type 0 is daylight saving and type 1 is standard; a fixed zone has only
        // type 0.
        const int std_type = c.type_count == 2 ? 1 : 0;
        EXPECT_EQ(sp.zone_types[std_type].utc_offset, c.std_offset) << c.tz;
        EXPECT_EQ(sp.zone_types[std_type].is_dst, 0) << c.tz;
        EXPECT_STREQ(&sp.abbr_chars[sp.zone_types[std_type].abbr_index], c.std_name) << c.tz;
        if (c.type_count == 2) {
            EXPECT_EQ(sp.zone_types[0].utc_offset, c.dst_offset) << c.tz;
            EXPECT_EQ(sp.zone_types[0].is_dst, 1) << c.tz;
            EXPECT_STREQ(&sp.abbr_chars[sp.zone_types[0].abbr_index], c.dst_name) << c.tz;
        }
        // Each name is stored with its NUL, so "EST" and "EDT" take 4 + 4 = 8 characters.
        const int expected_chars = static_cast<int>(std::strlen(c.std_name) + 1 +
                                                     (c.type_count == 2 ? std::strlen(c.dst_name) + 1 : 0));
        EXPECT_EQ(sp.abbr_char_count, expected_chars) << c.tz;
    }
}

// "EST" has no offset, so the parse fails in the standard part; the byte comparison shows the
// record still holds what "EST5" put there.
TEST_F(TzparseTest, FailureInTheStandardPartLeavesTheRecordAlone) {
    ASSERT_EQ(tzparse("EST5", sp, 0), 0);
    const zone_state before = sp;
    ASSERT_EQ(tzparse("EST", sp, 0), -1);
    EXPECT_EQ(std::memcmp(&before, &sp, sizeof sp), 0);
}

struct pair_case {
    int index;  // into the transition table
    // Seconds since 1970 in UT, as box::utc builds them.
    std::int64_t at;
    int type;
};

TEST_F(TzparseTest, TransitionTable) {
    // Default rule time is 02:00 local: the first Sunday of April 1970 is the 5th, at 02:00 EST =
    // 07:00 UT, entering type 0 (DST); the last Sunday of October is the 25th, at 02:00 EDT =
    // 06:00 UT, entering type 1. Indexes 134 and 135 are the 2037 pair.
    ASSERT_EQ(tzparse("EST5EDT,M4.1.0,M10.5.0", sp, 0), 0);
    const pair_case northern[] = {
        {0, utc(1970, 4, 5, 7), 0}, {1, utc(1970, 10, 25, 6), 1},
        {134, utc(2037, 4, 5, 7), 0}, {135, utc(2037, 10, 25, 6), 1},
    };
    for (const auto& c : northern) {
        EXPECT_EQ(sp.transition_times[c.index], c.at) << c.index;
        EXPECT_EQ(sp.transition_types[c.index], c.type) << c.index;
    }
    // A daylight-saving period across the new year: the end comes first in every year.
    ASSERT_EQ(tzparse("AAA-10BBB,M10.5.0,M3.5.0", sp, 0), 0);
    // AAA is UT+10 and BBB UT+11: 02:00 BBB on Sunday 29 Mar 1970 is 15:00 UT on the 28th, and
    // 02:00 AAA on 25 Oct is 16:00 UT on the 24th.
    const pair_case southern[] = {{0, utc(1970, 3, 28, 15), 1}, {1, utc(1970, 10, 24, 16), 0}};
    for (const auto& c : southern) {
        EXPECT_EQ(sp.transition_times[c.index], c.at) << c.index;
        EXPECT_EQ(sp.transition_types[c.index], c.type) << c.index;
    }
    // The end of daylight saving (type 1) sits at every even index, through all 68 years.
    for (int i = 0; i < 136; i += 2) EXPECT_EQ(sp.transition_types[i], 1) << i;
    // Start and end at the same instant: start first.
    ASSERT_EQ(tzparse("AAA0BBB1,M4.1.0/1,M4.1.0/0", sp, 0), 0);
    EXPECT_EQ(sp.transition_times[0], sp.transition_times[1]);
    EXPECT_EQ(sp.transition_types[0], 0);
    EXPECT_EQ(sp.transition_types[1], 1);
}

struct day_case {
    const char* rule;
    std::int64_t year;
    // "365" in a non-leap year is the day after 31 December, that is 1 January of the next year.
    std::int64_t on_year;  // the date meant, which may lie in the next year
    unsigned month;
    unsigned day;
};

TEST_F(TzparseTest, DayNumbering) {
    // Jn counts 1 to 365 and never counts 29 February, so J59 is 28 Feb and J60 is 1 Mar in every
    // year; plain n counts from 0 and does count it, so 59 is 1 Mar in 1999 but 29 Feb in 2000.
    // Week 5 means the last such weekday: February 2004 has five Sundays, the last on the 29th,
    // other years give the 22nd.
    const day_case cases[] = {
        {"J59", 1999, 1999, 2, 28}, {"J59", 2000, 2000, 2, 28}, {"J60", 1999, 1999, 3, 1}, {"J60", 2000, 2000, 3, 1},
        {"J1", 2001, 2001, 1, 1}, {"J365", 2000, 2000, 12, 31},
        {"59", 1999, 1999, 3, 1}, {"59", 2000, 2000, 2, 29}, {"0", 2000, 2000, 1, 1},
        {"365", 2000, 2000, 12, 31}, {"365", 1999, 2000, 1, 1},
        {"M2.5.0", 1970, 1970, 2, 22}, {"M2.5.0", 2015, 2015, 2, 22}, {"M2.5.0", 2004, 2004, 2, 29},  // four and five Sundays
        {"M3.2.0", 2026, 2026, 3, 8}, {"M11.1.0", 2026, 2026, 11, 1}, {"M10.5.0", 2026, 2026, 10, 25}, {"M3.5.0", 2000, 2000, 3, 26},
        {"M1.1.1", 2024, 2024, 1, 1}, {"M1.1.0", 2023, 2023, 1, 1}, {"M12.5.6", 2037, 2037, 12, 26},
    };
    for (const auto& c : cases) {
        tzlib::zone_rule rule{};
        // getrule returns where parsing stopped, or null; every case must consume the whole
        // string.
        const char* end = tzlib::getrule(c.rule, &rule);
        ASSERT_NE(end, nullptr) << c.rule;
        ASSERT_EQ(*end, '\0') << c.rule;
        // No "/time" part, so the rule time is the 7200-second default.
        EXPECT_EQ(rule.time, 7200) << c.rule;
        const std::int64_t expected = utc(c.on_year, c.month, c.day);
        // With offset 0, transtime gives the date's midnight in UT plus the rule time, which is
        // why 7200 is added.
        EXPECT_EQ(tzlib::transtime(utc(c.year, 1, 1), c.year, rule, 0), expected + 7200)
            << c.rule << " in " << c.year;
    }
}

// The limit is on the whole abbreviation store: 511 characters plus NUL fill 512, and 512 are
// rejected. With two names, 300 + 1 + 210 + 1 = 512 still fits, while 211 makes 513.
TEST_F(TzparseTest, NameLengthLimit) {
    const std::string name511(511, 'N');
    EXPECT_EQ(tzparse((name511 + "5").c_str(), sp, 0), 0);
    EXPECT_EQ(sp.abbr_char_count, 512);
    EXPECT_EQ(tzparse((std::string(512, 'N') + "5").c_str(), sp, 0), -1);
    const std::string both = std::string(300, 'S') + "5" + std::string(210, 'D') + ",M4.1.0,M10.5.0";
    EXPECT_EQ(tzparse(both.c_str(), sp, 0), 0);
    const std::string too_long = std::string(300, 'S') + "5" + std::string(211, 'D') + ",M4.1.0,M10.5.0";
    EXPECT_EQ(tzparse(too_long.c_str(), sp, 0), -1);
}

TEST_F(TzparseTest, LastResort) {
    // With the last-resort flag, a value that would fail as TZ ("GMT" has no offset) gives one UT
    // type named by the string itself.
    ASSERT_EQ(tzparse("GMT", sp, 1), 0);
    EXPECT_EQ(sp.type_count, 1);
    EXPECT_EQ(sp.transition_count, 0);
    EXPECT_EQ(sp.zone_types[0].utc_offset, 0);
    EXPECT_STREQ(sp.abbr_chars.data(), "GMT");
    // Digits, signs and a comma do not end a last-resort name; only the first 511 of its 600
    // characters are kept.
    const std::string long_name = "12+-," + std::string(595, 'x');
    ASSERT_EQ(tzparse(long_name.c_str(), sp, 1), 0);
    EXPECT_EQ(std::string(sp.abbr_chars.data()), long_name.substr(0, 511));
}

// The rules file's leap seconds reach the record for a fixed zone, a ruled zone, a daylight-saving
// name without rules and the last-resort case alike.
TEST_F(TzparseTest, RulesFileLeapSecondsAreCarried) {
    tzif::zone rules;
    rules.leaps = {{78796800, 1}, {94694401, 2}};
    box::write_zone("posixrules", tzif::bytes(rules));
    for (const char* tz : {"EST5", "EST5EDT,M4.1.0,M10.5.0", "EST5EDT"}) {
        ASSERT_EQ(tzparse(tz, sp, 0), 0) << tz;
        EXPECT_EQ(sp.leap_count, 2) << tz;
        EXPECT_EQ(sp.leaps[1].correction, 2) << tz;
    }
    ASSERT_EQ(tzparse("GMT", sp, 1), 0);
    EXPECT_EQ(sp.leap_count, 2);
}

TEST_F(TzparseTest, DstNameWithoutRulesMovesTheRulesFile) {
    // The rules file: standard time 5 hours west, daylight-saving time 4 hours west.
    tzif::zone rules;
    // Each type is {utc_offset, is_dst, abbr_index}; types 0 to 4 share the two names in abbrs.
    rules.types = {{-18000, 0, 0}, {-14400, 1, 4}, {-18000, 0, 0}, {-14400, 1, 4}, {-18000, 0, 0}};
    rules.abbrs = std::string("EST\0EDT\0", 8);
    //                     type:  0 wall  1 wall  2 std   3 std   4 UT
    rules.std_indicators = {0, 0, 1, 1, 0};
    rules.ut_indicators = {0, 0, 0, 0, 1};
    // Each transition is {time, type}: into EDT, into EST, and so on, the last one under a
    // UT-indicated type.
    rules.transitions = {{1000000, 1}, {2000000, 0}, {3000000, 3}, {4000000, 2}, {5000000, 4}};
    box::write_zone("posixrules", tzif::bytes(rules));

    // Each moved time keeps the reading its indicator names. Wall clock: before transition 0 the
    // old zone was on EST (-5 h) and the new one on CET (+1 h), so the UT time moves by -5 - 1 =
    // -6 h; before transition 1, EDT -4 h against CEST +2 h is again -6 h. Standard time: -5 h
    // against +1 h. UT: no move.
    ASSERT_EQ(tzparse("CET-1CEST", sp, 0), 0);
    EXPECT_EQ(sp.type_count, 5);
    EXPECT_EQ(sp.transition_count, 5);
    constexpr int six_hours = 6 * 3600;
    const pair_case moved[] = {
        {0, 1000000 - six_hours, 1}, {1, 2000000 - six_hours, 0},  // wall clock: same reading
        {2, 3000000 - six_hours, 1}, {3, 4000000 - six_hours, 0},  // standard time: same reading
        {4, 5000000, 0},                                           // UT: same instant
    };
    for (const auto& c : moved) {
        EXPECT_EQ(sp.transition_times[c.index], c.at) << c.index;
        EXPECT_EQ(sp.transition_types[c.index], c.type) << c.index;
    }
    // The new zone's types take the is_dst of the types they replace, with CET's offsets: +1 h
    // standard, +2 h CEST.
    EXPECT_EQ(sp.zone_types[0].utc_offset, 3600);
    EXPECT_EQ(sp.zone_types[0].is_dst, 0);
    EXPECT_EQ(sp.zone_types[1].utc_offset, 7200);
    EXPECT_EQ(sp.zone_types[1].is_dst, 1);
    EXPECT_STREQ(&sp.abbr_chars[sp.zone_types[1].abbr_index], "CEST");

    EXPECT_EQ(tzparse("CET-1CEST-2x", sp, 0), -1);  // nothing may follow the offset without rules
    // A rules file with no transitions leaves the zone with none, though it still parses.
    tzif::zone flat;
    box::write_zone("posixrules", tzif::bytes(flat));
    ASSERT_EQ(tzparse("CET-1CEST", sp, 0), 0);
    EXPECT_EQ(sp.transition_count, 0);
}

}  // namespace

namespace footer {

// Expected outcome of tzfooter; kind stays RULES_NONE for a failure, and the other fields matter
// only on success.
struct footer_case {
    const char* footer;
    int result;
    int kind = tzlib::RULES_NONE;
    int std_offset = 0;
    const char* std_name = "";
    int dst_offset = 0;
    const char* dst_name = "";
    int start_time = 0;
    int end_time = 0;
};

// A zone file's footer: the TZ grammar, with names in angle brackets and signed rule times.
TEST_F(TzparseTest, FooterGrammar) {
    // In a footer a bracketed name keeps only what is inside, needs at least three characters and
    // allows no space; "<+3>" and "<>" fail. Rule times may be negative and reach ±167:59:60:
    // "/24" is 86400, "/26" is 93600, "/-167" is -601200 and "+167:59:60" is 604800. A
    // daylight-saving name needs rules here, since "EST5EDT" and "EST5EDT4" both fail.
    const footer_case cases[] = {
        {"JST-9", 0, tzlib::RULES_FIXED, 32400, "JST"},
        {"<+03>-3", 0, tzlib::RULES_FIXED, 10800, "+03"},
        {"<-0330>3:30", 0, tzlib::RULES_FIXED, -12600, "-0330"},
        {"EST5EDT,M3.2.0,M11.1.0", 0, tzlib::RULES_DST, -18000, "EST", -14400, "EDT", 7200, 7200},
        {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 0, tzlib::RULES_DST, -14400, "-04", -10800, "-03", 86400, 86400},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 0, tzlib::RULES_DST, -7200, "-02", -3600, "-01", -3600, 0},
        {"IST-2IDT,M3.4.4/26,M10.5.0", 0, tzlib::RULES_DST, 7200, "IST", 10800, "IDT", 93600, 7200},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 0, tzlib::RULES_DST, 37800, "+1030", 39600, "+11", 7200, 7200},
        {"AAA3BBB,M3.5.0/-167,M10.5.0/+167:59:60", 0, tzlib::RULES_DST, -10800, "AAA", -7200, "BBB", -601200, 604800},
        {"", -1}, {"EST", -1}, {"EST5EDT", -1}, {"EST5EDT4", -1}, {"<EST>", -1}, {"<+03", -1}, {"<+3>-3", -1},
        {"<+0 3>-3", -1}, {"<>5", -1}, {"<+03>-3<+0", -1}, {"EST5EDT,M3.2.0", -1}, {"EST5EDT,M3.2.0,M11.1.0 ", -1},
        {"AAA3BBB,M3.5.0/168,M10.5.0", -1}, {"AAA3BBB,M3.5.0/-168,M10.5.0", -1}, {"AAA3BBB,M3.5.0/-,M10.5.0", -1},
    };
    for (const auto& c : cases) {
        // Emptying the abbreviation store makes each case's names start at index 0.
        sp.abbr_char_count = 0;
        sp.abbr_chars[0] = '\0';
        // Setting DST first shows that a failing footer resets kind to RULES_NONE rather than
        // leaving the earlier value.
        sp.rules.kind = tzlib::RULES_DST;  // whatever was there before
        ASSERT_EQ(tzlib::tzfooter(c.footer, sp), c.result) << c.footer;
        EXPECT_EQ(sp.rules.kind, c.kind) << c.footer;
        if (c.result != 0) continue;
        const tzlib::zone_rules& r = sp.rules;
        EXPECT_EQ(r.std_type.utc_offset, c.std_offset) << c.footer;
        EXPECT_EQ(r.std_type.is_dst, 0) << c.footer;
        EXPECT_STREQ(&sp.abbr_chars[r.std_type.abbr_index], c.std_name) << c.footer;
        if (c.kind == tzlib::RULES_DST) {
            EXPECT_EQ(r.dst_type.utc_offset, c.dst_offset) << c.footer;
            EXPECT_EQ(r.dst_type.is_dst, 1) << c.footer;
            EXPECT_STREQ(&sp.abbr_chars[r.dst_type.abbr_index], c.dst_name) << c.footer;
            EXPECT_EQ(r.start.time, c.start_time) << c.footer;
            EXPECT_EQ(r.end.time, c.end_time) << c.footer;
        }
        // The store must stay NUL-terminated right after its last used character.
        EXPECT_EQ(sp.abbr_chars[sp.abbr_char_count], '\0') << c.footer;
    }
}

TEST_F(TzparseTest, TzValuesKeepTheirOwnGrammar) {
    // What a footer may hold and a TZ value may not: quoted names and signed rule times.
    for (const char* tz : {"<+03>-3", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "AAA3BBB,M3.5.0/-1,M10.5.0"}) {
        // The same strings are rejected as TZ values and accepted as footers, so the two parsers
        // must stay separate.
        EXPECT_EQ(tzparse(tz, sp, 0), -1) << tz;
        EXPECT_EQ(tzlib::tzfooter(tz, sp), 0) << tz;
    }
}

}  // namespace footer
