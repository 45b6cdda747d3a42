// Local zone discovery through real files and real programs in the sandbox:
// the postcode table, the postcode program, the zone choice and the offset.
#include "zonefind/plimbotimelib.h"

#include "fs_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The clock reading that get_timezone_offset sees: link-time interposition of time().
namespace {
// fake_now is returned from time() only while clock_faked is set; ZonefindTest::SetUp clears the
// flag for every test.
time_t fake_now = 0;
bool clock_faked = false;
}  // namespace

// With C linkage this definition replaces the library's time() for code linked into the test; with
// the fake off it returns the real clock's whole seconds, and in both cases it stores the value
// through tloc when given.
extern "C" time_t time(time_t* tloc) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t now = clock_faked ? fake_now : ts.tv_sec;
    if (tloc != nullptr) *tloc = now;
    return now;
}

namespace {

using namespace zonefind;
using namespace std::string_literals;
using box::utc;

constexpr const char* table_path = "/etc/postcodezones";
constexpr const char* program_path = "/var/hack/bin/get_postalcode";
constexpr const char* runs_path = "/tmp/postcode-runs";

void write_table(const std::string& bytes) { box::write(table_path, bytes); }

// Installs a postcode program; every run also appends a line to runs_path.
void write_program(const std::string& body) {
    // The appended line is written before the test's body runs, so runs() counts each start even
    // when the body fails, and a body can read its own run number from the file.
    box::write(program_path, "#!/bin/sh\necho run >> " + std::string(runs_path) + "\n" + body);
    chmod(program_path, 0755);
}

// A missing file counts as zero runs: the stream fails and no line is read.
int runs() {
    std::ifstream f(runs_path);
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
}

// Copies the loaded table so cases can compare it as a whole.
std::vector<std::pair<std::string, std::string>> rows() {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < Listsize; ++i) out.emplace_back(Postcode[i], Timezone[i]);
    return out;
}

// Releases the rows, so that a test can load the table again without leaking the last one.
void forget_table() {
    // Listsize goes back to 0 as well, so the next read_postcode_zones fills the table from row 0.
    for (int i = 0; i < Listsize; ++i) {
        std::free(Postcode[i]);
        std::free(Timezone[i]);
    }
    Listsize = 0;
}

class ZonefindTest : public testing::Test {
protected:
    void SetUp() override {
        box::own_system_zones();
        // Verbose mode sends messages to stderr, which the tests capture or match.
        verbose = 1;
        forget_table();
        clock_faked = false;
        // An unset TZ is the state in which the lookup goes to the table and the postcode program.
        unsetenv("TZ");
    }
    void TearDown() override {
        forget_table();
        box::remove(table_path);
        box::remove("/var/hack");
        box::remove(runs_path);
        unsetenv("TZ");
    }
};

using rows_t = std::vector<std::pair<std::string, std::string>>;

TEST_F(ZonefindTest, TableRows) {
    struct table_case {
        const char* what;
        std::string file;
        rows_t expected;
    };
    // 198 + 16 + 87 = 301 bytes before the newline; the first 198-byte piece has no TAB and is
    // skipped, the next starts at "12345".
    const std::string long_line = std::string(198, 'a') + "12345\tZone/Split" + std::string(300 - 198 - 15, 'z');
    // Lines starting with '#' and lines without a TAB are skipped; the rest split at the first TAB
    // and keep CR, spaces and later TABs. A NUL ends a line's content. Lines are read at most 198
    // bytes at a time, so a longer line or comment goes on as a new line.
    const table_case cases[] = {
        {"rows, comments and lines without TAB",
         "# postcode\tzone\n12345\tEurope/London\n\nno tab here\n54321\tAmerica/New_York\n",
         {{"12345", "Europe/London"}, {"54321", "America/New_York"}}},
        {"last line without newline", "12345\tEurope/Paris", {{"12345", "Europe/Paris"}}},
        {"two TABs", "12345\tA\tB\n", {{"12345", "A\tB"}}},
        {"leading TAB", "\tZone\n", {{"", "Zone"}}},
        {"CR LF kept", "12345\tZone\r\n", {{"12345", "Zone\r"}}},
        {"spaces kept", " 12345 \t Zone \n", {{" 12345 ", " Zone "}}},
        {"NUL ends the line's content", "12345\tZo\0ne\n\0\tX\n67890\tY\n"s,
         {{"12345", "Zo"}, {"67890", "Y"}}},
        {"empty file", "", {}},
        {"comments only", "#a\tb\n#c\n", {}},
        {"a 300-byte line is read in pieces", long_line + "\n", {{"12345", "Zone/Split" + std::string(87, 'z')}}},
        {"a long comment's second piece is an ordinary line",
         std::string(1, '#') + std::string(197, 'c') + "99999\tFrom/Comment\n", {{"99999", "From/Comment"}}},
        {"198 bytes of content stay whole", "1\t" + std::string(196, 'Z') + "\n", {{"1", std::string(196, 'Z')}}},
    };
    for (const auto& c : cases) {
        write_table(c.file);
        // Freeing after writing keeps the previous case's rows from staying in the table.
        forget_table();
        read_postcode_zones();
        EXPECT_EQ(rows(), c.expected) << c.what;
    }
}

TEST_F(ZonefindTest, TableRowLimit) {
    std::string file;
    // 105 rows, 10000 to 10104; only the first 100 are kept, so 10099 is the last.
    for (int i = 0; i < 105; ++i) file += std::to_string(10000 + i) + "\tZone/" + std::to_string(i) + "\n";
    write_table(file);
    read_postcode_zones();
    ASSERT_EQ(Listsize, 100);
    EXPECT_STREQ(Postcode[99], "10099");
    write_program("echo 10100\n");
    // 10100 is in the file but past the row limit, so no zone matches and the process exits with
    // status 1.
    EXPECT_EXIT(set_tz_variable(), testing::ExitedWithCode(1),
                "^Our postcode is 10100\\. No matching timezone for postcode 10100\n$");
}

TEST_F(ZonefindTest, MissingTableEndsBeforeTheProgramRuns) {
    write_program("echo 12345\n");
    EXPECT_EXIT(set_tz_variable(), testing::ExitedWithCode(1),
                "^Can't open /etc/postcodezones: No such file or directory\n$");
    // No run is recorded: the table is opened, and fails, before the postcode program starts.
    EXPECT_EQ(runs(), 0);
}

TEST_F(ZonefindTest, FailuresGoToSyslogWhenNotVerbose) {
    // A datagram socket bound at /dev/log receives what the code sends to syslog; non-blocking, so
    // recv returns at once instead of hanging when nothing came.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    // A socket file left at that path would make bind fail.
    unlink(addr.sun_path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    verbose = 0;
    // With verbose off nothing reaches stderr, and the message goes only to the socket.
    EXPECT_EXIT(read_postcode_zones(), testing::ExitedWithCode(1), "^$");
    char buf[512] = {};
    const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    close(fd);
    unlink(addr.sun_path);
    ASSERT_GT(n, 0);
    // The priority field is 8 × facility + level: LOG_USER (1) and LOG_INFO (6) give 14.
    EXPECT_EQ(std::string(buf).substr(0, 3), "<14");  // LOG_USER | LOG_INFO, without openlog
    EXPECT_NE(std::string(buf).find("Can't open /etc/postcodezones: No such file or directory"), std::string::npos)
        << buf;
}

struct answer_case {
    const char* what;
    std::string program;
    std::string postcode;
};

TEST_F(ZonefindTest, PostcodeAnswers) {
    // The postcode is the first five bytes of output, cut at a NUL; "retry" is matched
    // case-sensitively, later output is still drained, the exit status is ignored and % characters
    // stay as they are.
    const answer_case cases[] = {
        {"five digits and a newline", "echo 12345\n", "12345"},
        {"capitals are no retry", "printf RETRY\n", "RETRY"},
        {"a NUL among the five", "printf 'ab\\000de'\n", "ab"},
        {"a long output is read to its end", "echo 54321; head -c 100000 /dev/zero | tr '\\0' x\n", "54321"},
        {"a failing exit status", "echo 11111; exit 3\n", "11111"},
        {"a format in the answer", "printf '%%s%%n%%'\n", "%s%n%"},
    };
    for (const auto& c : cases) {
        write_program(c.program);
        // The string is the caller's to free.
        char* p = get_postcode();
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(std::string(p), c.postcode) << c.what;
        std::free(p);
    }
}

TEST_F(ZonefindTest, PostcodeReadFailures) {
    // Four bytes are too few for a postcode and fail like no output at all.
    write_program("printf 1234\n");
    EXPECT_EXIT(get_postcode(), testing::ExitedWithCode(1),
                "^Failed to read from get_postalcode pipe: No data available\n$");
    box::remove(program_path);  // the shell starts, the program is missing, the output is empty
    EXPECT_EXIT(get_postcode(), testing::ExitedWithCode(1), "Failed to read from get_postalcode pipe: No data available\n$");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(ZonefindTest, RetryThenPostcode) {
    // "retry" three times, then the postcode: four runs, three pauses of 2 seconds.
    write_program("n=$(wc -l < /tmp/postcode-runs)\n"
                  "if [ \"$n\" -le 2 ]; then echo retry; elif [ \"$n\" -eq 3 ]; then echo retryXYZ; else echo 24680; fi\n");
    const auto start = std::chrono::steady_clock::now();
    char* p = get_postcode();
    const double took = seconds_since(start);
    EXPECT_STREQ(p, "24680");
    std::free(p);
    EXPECT_EQ(runs(), 4);
    EXPECT_GE(took, 6.0);
    EXPECT_LT(took, 7.5);
}

TEST_F(ZonefindTest, RetryForEver) {
    write_program("echo retry\n");
    const auto start = std::chrono::steady_clock::now();
    // A pause follows every retry answer, including the fourth, so four runs take about 8 seconds
    // before the exit.
    EXPECT_EXIT(get_postcode(), testing::ExitedWithCode(1), "^Failed 4 times to get_postalcode\n$");
    const double took = seconds_since(start);
    EXPECT_EQ(runs(), 4);
    EXPECT_GE(took, 8.0);
    EXPECT_LT(took, 9.5);
}

TEST_F(ZonefindTest, ProgramThatNeverEndsIsBounded) {
    // It answers, closes its output and then never exits: killed after 10 seconds.
    write_program("echo 12345; exec >&-; sleep 60\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(get_postcode(), testing::ExitedWithCode(1),
                "^Failed to read from get_postalcode pipe: Connection timed out\n$");
    const double took = seconds_since(start);
    EXPECT_GE(took, 10.0);
    EXPECT_LT(took, 11.5);
}

TEST_F(ZonefindTest, ZoneChoice) {
    // Both 12345 rows match, and the first one in file order is used; 67890 has an empty zone
    // name.
    write_table("12345\tFirst/Zone\n12345\tSecond/Zone\n67890\t\n");
    write_program("echo 12345\n");
    testing::internal::CaptureStderr();
    set_tz_variable();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Our postcode is 12345. Found matching timezone First/Zone\n");
    EXPECT_STREQ(std::getenv("TZ"), "First/Zone");

    write_program("echo 67890\n");  // the table stays loaded; an empty zone name sets an empty TZ
    verbose = 0;
    set_tz_variable();
    EXPECT_STREQ(std::getenv("TZ"), "");
    // All three rows, the empty one included, are still loaded from the first call.
    EXPECT_EQ(Listsize, 3);

    write_program("printf '%%s%%n '\n");
    verbose = 1;
    EXPECT_EXIT(set_tz_variable(), testing::ExitedWithCode(1),
                "^Our postcode is %s%n \\. No matching timezone for postcode %s%n \n$");
}

TEST_F(ZonefindTest, TzPresentNeverOpensTheTable) {
    write_program("echo 12345\n");
    // Any TZ value, even an empty one, is used as it stands: the empty one gives offset 0, "EST5"
    // gives -18000, and the postcode program never runs.
    for (const char* tz : {"", "EST5"}) {
        setenv("TZ", tz, 1);
        testing::internal::CaptureStderr();
        const std::int32_t offset = get_timezone_offset(0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(offset, *tz ? -18000 : 0) << tz;
        EXPECT_EQ(err.find("postcode"), std::string::npos) << tz;
    }
    EXPECT_EQ(runs(), 0);
}

TEST_F(ZonefindTest, OffsetLineOnlyForTheCurrentHour) {
    setenv("TZ", "EST5", 1);
    testing::internal::CaptureStderr();
    get_timezone_offset(0);
    // The offset line is printed only for hours_back 0.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Offset -18000 for timezone EST, daylight saving is 0\n");
    testing::internal::CaptureStderr();
    get_timezone_offset(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct offset_case {
    const char* tz;
    long clock;  // the system clock's reading: local wall-clock time counted as seconds
    int hours_back;
    std::int32_t offset;
};

TEST_F(ZonefindTest, OffsetFromTheLocalClock) {
    verbose = 0;
    // On the CET day the clock goes from 03:00 CEST back to 02:00 CET, so 02:00 to 02:59 is read
    // twice and both readings give standard time. On the EST day it is 01:00 to 01:59 that
    // repeats, and those readings give daylight saving (-4 h). In spring, the last second before
    // the change gives standard time and the reading just after it gives daylight saving.
    const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";  // back to standard at 03:00 on 25 Oct 2026
    const char* est = "EST5EDT,M3.2.0,M11.1.0";       // back to standard at 02:00 on 1 Nov 2026
    const offset_case cases[] = {
        {cet, utc(2026, 10, 25, 1, 30), 0, 7200},   // 90 minutes before the change back
        {cet, utc(2026, 10, 25, 2, 30), 0, 3600},   // 30 minutes before: already standard
        {cet, utc(2026, 10, 25, 2, 0), 0, 3600},    // the whole last hour
        {cet, utc(2026, 10, 25, 4, 30), 3, 7200},   // hours_back steps the reading back
        {cet, utc(2026, 3, 29, 1, 59, 59), 0, 3600},
        {cet, utc(2026, 3, 29, 3, 0), 0, 7200},     // right after the change to daylight saving
        {cet, utc(2026, 1, 15, 12), 0, 3600},
        {cet, utc(2026, 7, 15, 12), 0, 7200},
        {est, utc(2026, 11, 1, 1, 30), 0, -4 * 3600},  // first hour after the change back: still -4 h
        {est, utc(2026, 11, 1, 1, 59, 59), 0, -4 * 3600},
        {est, utc(2026, 11, 1, 2, 30), 0, -5 * 3600},  // 90 minutes after
        {est, utc(2026, 3, 8, 1, 59, 59), 0, -5 * 3600},
        {est, utc(2026, 3, 8, 3, 0), 0, -4 * 3600},
    };
    // From here on time() returns each case's local-clock reading instead of the real one.
    clock_faked = true;
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        fake_now = c.clock;
        EXPECT_EQ(get_timezone_offset(c.hours_back), c.offset) << c.tz << " at " << c.clock;
    }
}

}  // namespace
