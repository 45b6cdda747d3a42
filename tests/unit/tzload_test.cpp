// Loading compiled zone files: name rules, limits and every validity check.
#include "tzlib/tzfile.h"

#include "fs_helpers.h"
#include "tzif_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using tzlib::tzload;
using tzlib::zone_state;

zone_state sp;

// A small valid zone: two types, two transitions, one leap record.
tzif::zone sample() {
    tzif::zone z;
    z.types = {{-18000, 0, 0}, {-14400, 1, 4}};
    z.abbrs = std::string("EST\0EDT\0", 8);
    z.transitions = {{100, 1}, {200, 0}};
    z.leaps = {{78796800, 1}};
    return z;
}

class TzloadTest : public testing::Test {
protected:
    void SetUp() override { box::own_system_zones(); }
    void TearDown() override {
        box::remove(box::zoneinfo);
        box::remove("/etc/localtime");
    }
};

TEST_F(TzloadTest, LoadsEveryItemOfTheFile) {
    tzif::zone z = sample();
    z.std_indicators = {1, 0};
    z.ut_indicators = {0, 1};
    box::write_zone("America/Test", tzif::bytes(z));
    ASSERT_EQ(tzload("America/Test", sp), 0);
    EXPECT_EQ(sp.transition_count, 2);
    EXPECT_EQ(sp.type_count, 2);
    EXPECT_EQ(sp.leap_count, 1);
    EXPECT_EQ(sp.abbr_char_count, 8);
    EXPECT_EQ(sp.transition_times[0], 100);
    EXPECT_EQ(sp.transition_times[1], 200);
    EXPECT_EQ(sp.transition_types[0], 1);
    EXPECT_EQ(sp.transition_types[1], 0);
    EXPECT_EQ(sp.zone_types[1].utc_offset, -14400);
    EXPECT_EQ(sp.zone_types[1].is_dst, 1);
    EXPECT_STREQ(&sp.abbr_chars[sp.zone_types[1].abbr_index], "EDT");
    EXPECT_EQ(sp.leaps[0].transition, 78796800);
    EXPECT_EQ(sp.leaps[0].correction, 1);
    EXPECT_EQ(sp.zone_types[0].is_std, 1);
    EXPECT_EQ(sp.zone_types[1].is_std, 0);
    EXPECT_EQ(sp.zone_types[0].is_ut, 0);
    EXPECT_EQ(sp.zone_types[1].is_ut, 1);
    EXPECT_EQ(sp.abbr_chars[sp.abbr_char_count], '\0');
    EXPECT_EQ(tzload(":America/Test", sp), 0);
}

struct file_case {
    const char* what;
    std::function<void(tzif::zone&)> change;
    int result;
};

TEST_F(TzloadTest, LimitsAndValidity) {
    const file_case cases[] = {
        {"sample", [](tzif::zone&) {}, 0},
        {"370 transitions", [](tzif::zone& z) { z.transitions.assign(370, {5, 0}); }, 0},
        {"371 transitions", [](tzif::zone& z) { z.transitions.assign(371, {5, 0}); }, -1},
        {"256 types", [](tzif::zone& z) { z.types.assign(256, {0, 0, 0}); }, 0},
        {"257 types", [](tzif::zone& z) { z.types.assign(257, {0, 0, 0}); }, -1},
        {"no types", [](tzif::zone& z) { z.types.clear(); z.transitions.clear(); z.tail.assign(6, '\0'); }, -1},
        {"50 abbreviation chars", [](tzif::zone& z) { z.abbrs.assign(50, 'A'); }, 0},
        {"51 abbreviation chars", [](tzif::zone& z) { z.abbrs.assign(51, 'A'); }, -1},
        {"50 leaps", [](tzif::zone& z) { z.leaps.assign(50, {0, 0}); }, 0},
        {"51 leaps", [](tzif::zone& z) { z.leaps.assign(51, {0, 0}); }, -1},
        {"negative leap count", [](tzif::zone& z) { z.leap_count = -1; }, -1},
        {"negative transition count", [](tzif::zone& z) { z.transition_count = -1; }, -1},
        {"negative type count", [](tzif::zone& z) { z.type_count = -2; }, -1},
        {"negative abbreviation count", [](tzif::zone& z) { z.abbr_count = -1; }, -1},
        {"UT count neither 0 nor types", [](tzif::zone& z) { z.ut_indicators = {0}; }, -1},
        {"std count neither 0 nor types", [](tzif::zone& z) { z.std_indicators = {0, 0, 0}; }, -1},
        {"std indicators only", [](tzif::zone& z) { z.std_indicators = {1, 1}; }, 0},
        {"UT indicators only", [](tzif::zone& z) { z.ut_indicators = {1, 0}; }, 0},
        {"abbreviation index at the count", [](tzif::zone& z) { z.types[1].abbr_index = 8; }, 0},
        {"abbreviation index past the count", [](tzif::zone& z) { z.types[1].abbr_index = 9; }, -1},
        {"daylight-saving flag 2", [](tzif::zone& z) { z.types[0].is_dst = 2; }, -1},
        {"std indicator 2", [](tzif::zone& z) { z.std_indicators = {0, 2}; }, -1},
        {"UT indicator 2", [](tzif::zone& z) { z.ut_indicators = {2, 0}; }, -1},
        {"transition type at the type count", [](tzif::zone& z) { z.transitions[1].second = 2; }, -1},
        {"data after the version-1 block", [](tzif::zone& z) { z.tail = "TZif2" + std::string(100, 'x'); }, 0},
        {"longer than one read", [](tzif::zone& z) { z.tail.assign(20000, '\xff'); }, 0},
        {"counts promise more than the file holds", [](tzif::zone& z) { z.leap_count = 2; }, -1},
    };
    for (const auto& c : cases) {
        tzif::zone z = sample();
        c.change(z);
        box::write_zone("Limits", tzif::bytes(z));
        EXPECT_EQ(tzload("Limits", sp), c.result) << c.what;
    }
}

TEST_F(TzloadTest, ShortAndTruncatedFiles) {
    const std::string whole = tzif::bytes(sample());
    for (std::size_t len : {std::size_t{0}, std::size_t{43}, std::size_t{44}, std::size_t{49}, whole.size() - 1}) {
        box::write_zone("Short", whole.substr(0, len));
        EXPECT_EQ(tzload("Short", sp), -1) << len;
    }
    tzif::zone one;  // the smallest valid file: a header and one type, no abbreviation
    one.abbrs.clear();
    const std::string smallest = tzif::bytes(one);
    ASSERT_EQ(smallest.size(), 50u);
    box::write_zone("Smallest", smallest);
    EXPECT_EQ(tzload("Smallest", sp), 0);
    std::string no_magic = whole;
    no_magic.replace(0, 20, std::string(20, '?'));
    box::write_zone("NoMagic", no_magic);
    EXPECT_EQ(tzload("NoMagic", sp), 0);
}

TEST_F(TzloadTest, NamesThatCouldLeaveTheZoneDirectoryLoadTheDefaultFile) {
    tzif::zone def;
    def.types = {{3600, 0, 0}};
    def.abbrs = std::string("DEF", 4);
    box::write_zone("Here", tzif::bytes(sample()));
    box::write_zone("a.b", tzif::bytes(sample()));
    box::write("/tmp/abs", tzif::bytes(sample()));
    const char* names[] = {nullptr, "/tmp/abs", ":/tmp/abs", "a.b", "../zoneinfo/Here", "EST5EDT,M4.1.0,M10.5.0"};
    for (const char* name : names) {
        box::remove("/etc/localtime");
        EXPECT_EQ(tzload(name, sp), -1) << (name ? name : "null") << " without a default file";
        box::write("/etc/localtime", tzif::bytes(def));
        ASSERT_EQ(tzload(name, sp), 0) << (name ? name : "null");
        EXPECT_EQ(sp.zone_types[0].utc_offset, 3600) << (name ? name : "null");
    }
}

TEST_F(TzloadTest, NoRegularFileNoLoad) {
    std::filesystem::create_directories(std::string(box::zoneinfo) + "/Dir");
    EXPECT_EQ(tzload("Dir", sp), -1);
    EXPECT_EQ(tzload("", sp), -1);   // the zone directory itself
    EXPECT_EQ(tzload(":", sp), -1);
    EXPECT_EQ(tzload("Missing", sp), -1);
    // A FIFO is refused at once instead of waiting for a writer.
    ASSERT_EQ(mkfifo((std::string(box::zoneinfo) + "/Fifo").c_str(), 0644), 0);
    EXPECT_EQ(tzload("Fifo", sp), -1);
    ASSERT_EQ(mkfifo("/etc/localtime", 0644), 0);
    EXPECT_EQ(tzload(nullptr, sp), -1);
    EXPECT_EQ(tzload("/dev/null", sp), -1);  // an absolute name: the default zone file, a FIFO here
}

TEST_F(TzloadTest, DeviceIsRefusedNotRead) {
    // A terminal in raw mode with a whole valid zone file waiting to be read: only the
    // regular-file test can refuse it.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string device = ptsname(master);
    const int slave = open(device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    const std::string zone = tzif::bytes(sample());
    ASSERT_EQ(write(master, zone.data(), zone.size()), static_cast<ssize_t>(zone.size()));
    std::filesystem::create_directories(box::zoneinfo);
    std::filesystem::create_symlink(device, std::string(box::zoneinfo) + "/Device");

    EXPECT_EQ(tzload("Device", sp), -1);
    pollfd waiting{slave, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 1) << "the zone file was read from the device";
    close(slave);
    close(master);
}

TEST_F(TzloadTest, PathLengthLimit) {
    // 4075 characters joined under the 18-character zone directory make 4094: the longest tried.
    auto long_name = [](std::size_t len) {
        std::string name;
        while (name.size() + 201 < len) name += std::string(200, 'd') + "/";
        return name + std::string(len - name.size(), 'f');
    };
    for (std::size_t len : {std::size_t{4075}, std::size_t{4076}}) {
        const std::string name = long_name(len);
        ASSERT_EQ(name.size(), len);
        box::write_zone(name, tzif::bytes(sample()));
        EXPECT_EQ(tzload(name.c_str(), sp), len == 4075 ? 0 : -1) << len;
    }
}

}  // namespace

// ---- version 2 and later: the 64-bit block and the footer ----

namespace v2 {

// A zone with times beyond 32 bits on both sides and a leap record past 2038.
tzif::zone sample64() {
    tzif::zone z;
    z.types = {{-17762, 0, 0}, {-18000, 0, 4}, {-14400, 1, 8}};
    z.abbrs = std::string("LMT\0EST\0EDT\0", 12);
    z.transitions = {{-5000000000, 1}, {100, 2}, {200, 1}, {3000000000, 2}};
    z.leaps = {{78796800, 1}, {4000000000, 2}};
    z.std_indicators = {0, 1, 0};
    z.ut_indicators = {0, 1, 0};
    return z;
}

TEST_F(TzloadTest, Version2FilesLoadTheir64BitBlockAndFooter) {
    for (const auto& [what, file] : {std::pair{"fat", tzif::fat(sample64(), "EST5EDT,M3.2.0,M11.1.0")},
                                     std::pair{"slim", tzif::slim(sample64(), "EST5EDT,M3.2.0,M11.1.0")}}) {
        box::write_zone("America/Test", tzif::bytes(file));
        ASSERT_EQ(tzload("America/Test", sp), 0) << what;
        EXPECT_EQ(sp.transition_count, 4) << what;
        EXPECT_EQ(sp.transition_times[0], -5000000000) << what;
        EXPECT_EQ(sp.transition_times[3], 3000000000) << what;
        EXPECT_EQ(sp.transition_types[3], 2) << what;
        EXPECT_EQ(sp.type_count, 3) << what;
        EXPECT_EQ(sp.zone_types[0].utc_offset, -17762) << what;
        EXPECT_EQ(sp.zone_types[1].is_std, 1) << what;
        EXPECT_EQ(sp.zone_types[1].is_ut, 1) << what;
        EXPECT_EQ(sp.leap_count, 2) << what;
        EXPECT_EQ(sp.leaps[1].transition, 4000000000) << what;
        EXPECT_EQ(sp.leaps[1].correction, 2) << what;
        // The footer's types, their names after the file's abbreviations.
        EXPECT_EQ(sp.rules.kind, tzlib::RULES_DST) << what;
        EXPECT_EQ(sp.rules.std_type.utc_offset, -18000) << what;
        EXPECT_EQ(sp.rules.dst_type.utc_offset, -14400) << what;
        EXPECT_EQ(sp.rules.dst_type.is_dst, 1) << what;
        EXPECT_STREQ(&sp.abbr_chars[sp.rules.std_type.abbr_index], "EST") << what;
        EXPECT_STREQ(&sp.abbr_chars[sp.rules.dst_type.abbr_index], "EDT") << what;
        EXPECT_EQ(sp.rules.start.month, 3) << what;
        EXPECT_EQ(sp.rules.end.month, 11) << what;
        EXPECT_EQ(sp.abbr_chars[sp.abbr_char_count], '\0') << what;
    }
}

TEST_F(TzloadTest, VersionByte) {
    // Only '2' to '9' announce a second block: any other byte reads the version-1 block alone,
    // which here says UTC, while the 64-bit block says EST.
    tzif::zone est;
    est.types = {{-18000, 0, 0}};
    est.abbrs = std::string("EST", 4);
    tzif::file f = tzif::slim(est, "EST5");
    for (char version : {'2', '3', '4', '9', '\0', '1', 'A', ':', '\xff'}) {
        f.version = version;
        box::write_zone("Version", tzif::bytes(f));
        ASSERT_EQ(tzload("Version", sp), 0) << int{version};
        const bool second = version >= '2' && version <= '9';
        EXPECT_EQ(sp.zone_types[0].utc_offset, second ? -18000 : 0) << int{version};
    }
}

struct v2_case {
    const char* what;
    std::function<void(tzif::file&)> change;
    int result;
    int rules = tzlib::RULES_FIXED;  // when it loads
};

TEST_F(TzloadTest, SecondBlockAndFooterValidity) {
    const v2_case cases[] = {
        {"sample", [](tzif::file&) {}, 0},
        {"1000 transitions", [](tzif::file& f) { f.v2.transitions.assign(1000, {5, 0}); }, 0},
        {"1001 transitions", [](tzif::file& f) { f.v2.transitions.assign(1001, {5, 0}); }, -1},
        {"256 types", [](tzif::file& f) { f.v2.types.assign(256, {0, 0, 0}); }, 0},
        {"257 types", [](tzif::file& f) { f.v2.types.assign(257, {0, 0, 0}); }, -1},
        {"256 abbreviation chars", [](tzif::file& f) { f.v2.abbrs.assign(256, 'A'); }, 0},
        {"257 abbreviation chars", [](tzif::file& f) { f.v2.abbrs.assign(257, 'A'); }, -1},
        {"50 leaps", [](tzif::file& f) { f.v2.leaps.assign(50, {0, 0}); }, 0},
        {"51 leaps", [](tzif::file& f) { f.v2.leaps.assign(51, {0, 0}); }, -1},
        {"negative transition count", [](tzif::file& f) { f.v2.transition_count = -1; }, -1},
        {"no types", [](tzif::file& f) { f.v2.types.clear(); f.v2.transitions.clear(); }, -1},
        {"indicator count neither 0 nor types", [](tzif::file& f) { f.v2.ut_indicators = {0}; }, -1},
        {"transition type at the type count", [](tzif::file& f) { f.v2.transitions[0].second = 3; }, -1},
        {"daylight-saving flag 2", [](tzif::file& f) { f.v2.types[1].is_dst = 2; }, -1},
        {"abbreviation index past the count", [](tzif::file& f) { f.v2.types[1].abbr_index = 13; }, -1},
        {"second block promises more than the file holds", [](tzif::file& f) { f.v2.leap_count = 3; }, -1},
        // The version-1 block is only skipped: its counts must fit what was read, nothing more.
        {"version-1 block over its own limits", [](tzif::file& f) { f.v1.transitions.assign(400, {5, 0}); }, 0},
        {"version-1 count past the file", [](tzif::file& f) { f.v1.transition_count = 100000; }, -1},
        {"negative version-1 count", [](tzif::file& f) { f.v1.abbr_count = -1; }, -1},
        // The footer's frame: a newline, the string, a newline that ends the file.
        {"no footer at all", [](tzif::file& f) { f.open = ""; f.footer = ""; f.close = ""; }, -1},
        {"no newline before the footer", [](tzif::file& f) { f.open = ""; }, -1},
        {"no newline after the footer", [](tzif::file& f) { f.close = ""; }, -1},
        {"bytes after the footer", [](tzif::file& f) { f.tail = "x"; }, -1},
        {"a second footer", [](tzif::file& f) { f.tail = "EST5\n"; }, -1},
        {"carriage return and newline", [](tzif::file& f) { f.close = "\r\n"; }, 0, tzlib::RULES_NONE},
        // A framed footer that does not parse loads: the last type holds.
        {"empty footer", [](tzif::file& f) { f.footer = ""; }, 0, tzlib::RULES_NONE},
        {"footer that is no TZ string", [](tzif::file& f) { f.footer = "Europe/Berlin"; }, 0, tzlib::RULES_NONE},
        {"NUL inside the footer", [](tzif::file& f) { f.footer = std::string("EST5\0EDT,M3.2.0,M11.1.0", 23); }, 0, tzlib::RULES_NONE},
        {"daylight saving without rules", [](tzif::file& f) { f.footer = "EST5EDT"; }, 0, tzlib::RULES_NONE},
        {"footer names that overflow the area", [](tzif::file& f) {
             f.v2.abbrs.assign(256, 'A');
             f.footer = "<" + std::string(127, 'S') + ">5<" + std::string(127, 'D') + ">,M3.2.0,M11.1.0";
         }, 0, tzlib::RULES_NONE},
        {"footer names that just fit", [](tzif::file& f) {
             f.v2.abbrs.assign(256, 'A');
             f.footer = "<" + std::string(126, 'S') + ">5<" + std::string(126, 'D') + ">,M3.2.0,M11.1.0";
         }, 0, tzlib::RULES_DST},
    };
    for (const auto& c : cases) {
        tzif::file f = tzif::fat(sample(), "EST5");
        c.change(f);
        box::write_zone("Limits", tzif::bytes(f));
        ASSERT_EQ(tzload("Limits", sp), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(sp.rules.kind, c.rules) << c.what;
        }
    }
}

TEST_F(TzloadTest, Version2FileMustEndWithinOneRead) {
    // A footer padded out to a file of the read's size: its end is never seen, so it is refused.
    tzif::file f = tzif::slim(sample(), "EST5");
    const std::size_t others = tzif::bytes(f).size() - 4;
    for (std::size_t size : {std::size_t{16383}, std::size_t{16384}, std::size_t{20000}}) {
        f.footer = "EST5" + std::string(size - others - 4, 'x');
        ASSERT_EQ(tzif::bytes(f).size(), size);
        box::write_zone("Big", tzif::bytes(f));
        EXPECT_EQ(tzload("Big", sp), size < 16384 ? 0 : -1) << size;
    }
}

TEST_F(TzloadTest, TruncatedSecondBlockOrFooter) {
    // From the end of the version-1 block (no second header at all) to one byte short.
    const std::string whole = tzif::bytes(tzif::fat(sample64(), "EST5EDT,M3.2.0,M11.1.0"));
    const std::size_t v1_size = tzif::block(tzif::within_32_bits(sample64()), '2', 4).size();
    for (std::size_t len = v1_size; len < whole.size(); ++len) {
        box::write_zone("Cut", whole.substr(0, len));
        EXPECT_EQ(tzload("Cut", sp), -1) << len;
    }
    box::write_zone("Cut", whole);
    EXPECT_EQ(tzload("Cut", sp), 0);
}

}  // namespace v2

TEST_F(TzloadTest, NamesNotInTheBoxsDirectoryAreLookedUpInTheSystems) {
    auto fixed = [](std::int32_t offset) {
        tzif::zone z;
        z.types = {{offset, 0, 0}};
        z.abbrs = std::string("ZZZ", 4);
        return tzif::bytes(z);
    };
    box::write_system_zone("Only/System", fixed(3600));
    box::write_system_zone("Both", fixed(7200));
    box::write_zone("Both", fixed(-3600));
    box::write_system_zone("Broken", fixed(7200));
    box::write_zone("Broken", "TZif but no more");
    struct lookup {
        const char* name;
        int result;
        std::int32_t offset;
    };
    const lookup lookups[] = {
        {"Only/System", 0, 3600},
        {":Only/System", 0, 3600},
        {"Both", 0, -3600},     // the box's own directory first
        {"Broken", -1, 0},      // and a name it holds is decided there, valid or not
        {"Missing", -1, 0},
        {"../system-zoneinfo/Both", -1, 0},  // a dotted name: the default zone file, none here
    };
    for (const auto& l : lookups) {
        ASSERT_EQ(tzload(l.name, sp), l.result) << l.name;
        if (l.result == 0) {
            EXPECT_EQ(sp.zone_types[0].utc_offset, l.offset) << l.name;
        }
    }
    tzlib::system_zone_dir = "";  // a build without one
    EXPECT_EQ(tzload("Only/System", sp), -1);
}
