// The box's set-up, checked before it matters. A box maker ships thousands of boxes from
// one image: a zone name with a CR at its end, a table one row too long, a key file the
// service can't read, an /etc/localtime left at the image's zone, each shows only later,
// on every box, or never. Each is said here in the words the daemon would use when it met
// it, at start and on demand (wendle --check).

#include "daemon/setup_check.h"

#include "daemon/broadcast.h"
#include "daemon/clock_record.h"
#include "daemon/kernel_clock.h"
#include "daemon/keys.h"
#include "daemon/service_status.h"
#include "tzlib/localtime.h"
#include "zonefind/plimbotimelib.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace wendle {

namespace {

constexpr const char* ADJTIME = "/etc/adjtime";
constexpr std::size_t LINE_SIZE = 1024;

// Where findings go: at start, problems alone, as warnings; in check mode, everything, on
// standard output.
bool checking = false;
bool debug = false;
int problems = 0;

void problem(const char* line) {
    ++problems;
    if (checking) {
        std::printf("Problem: %s\n", line);
    } else if (debug) {
        std::fprintf(stderr, "%s\n", line);
    } else {
        syslog(LOG_WARNING, "%s", line);
    }
}

void finding(const char* line) {
    if (checking) std::printf("%s\n", line);
}

// The offset of a conversion, for utc_offset_text: a zone's lies within a day either way.
std::int32_t offset_of(long gmtoff) { return static_cast<std::int32_t>(std::clamp(gmtoff, -99L * 3600, 99L * 3600)); }

// ---- the box's own clock settings ----

void check_localtime() {
    char line[LINE_SIZE];
    if (tzlib::default_zone_is_utc()) {
        std::snprintf(line, sizeof line, "%s gives UTC, as a local-time clock needs", tzlib::DEFAULT_ZONE_FILE);
        finding(line);
        return;
    }
    std::snprintf(line, sizeof line,
                  "%s is not UTC: the clock holds local time, which the rest of the box would show with the offset "
                  "added again; make it UTC (ln -sf /usr/share/zoneinfo/Etc/UTC %s)",
                  tzlib::DEFAULT_ZONE_FILE, tzlib::DEFAULT_ZONE_FILE);
    problem(line);
}

// adjtime ::= drift line "\n" last-calibration line "\n" ("UTC" | "LOCAL") ["\n"]: the third
// line says what the RTC holds.
void check_adjtime() {
    char line[LINE_SIZE];
    const int fd = open(ADJTIME, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        std::snprintf(line, sizeof line, "No %s: the RTC is taken to hold UTC", ADJTIME);
        finding(line);
        return;
    }
    char text[256];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    const char* third = std::strchr(text, '\n');
    if (third != nullptr) third = std::strchr(third + 1, '\n');
    if (third != nullptr && std::strncmp(third + 1, "LOCAL", 5) == 0) {
        std::snprintf(line, sizeof line,
                      "%s says the RTC holds LOCAL time: with a local-time clock it must say UTC, or the offset is "
                      "added again at every boot; make its third line UTC",
                      ADJTIME);
        problem(line);
        return;
    }
    std::snprintf(line, sizeof line, "%s keeps the RTC in UTC", ADJTIME);
    finding(line);
}

// ---- the zone ----

// Where TZ's zone comes from, the offset now and its next change.
void describe_zone(const char* value) {
    char line[LINE_SIZE];
    char shown[128];
    std::snprintf(shown, sizeof shown, "%s", value);
    for (char* c = shown; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
    }
    const std::int64_t now = std::time(nullptr);
    // The clock holds local time: its reading less the offset is the UTC instant.
    const std::int64_t utc = now - tzlib::localtime(&now)->tm_gmtoff;
    const struct tm* t = tzlib::localtime(&utc);
    const std::int32_t offset = offset_of(t->tm_gmtoff);
    char zone[16];
    std::snprintf(zone, sizeof zone, "%s", t->tm_zone != nullptr ? t->tm_zone : "");
    const int origin = tzlib::lcl_origin();
    char where[256];
    if (origin == tzlib::ORIGIN_ZONE_FILE) {
        char path[200];
        std::snprintf(path, sizeof path, "%s/%s", tzlib::ZONE_DIR, value);
        if (access(path, R_OK) != 0) std::snprintf(path, sizeof path, "%s/%s", tzlib::system_zone_dir, value);
        std::snprintf(where, sizeof where, "the zone file %s", path);
    } else if (origin == tzlib::ORIGIN_TZ_STRING) {
        std::snprintf(where, sizeof where, "a TZ string");
    } else {
        std::snprintf(where, sizeof where, "UTC");
    }
    // The next change of offset within a year: a day at a time, then to the second.
    std::int64_t low = utc;
    std::int64_t high = 0;
    for (std::int64_t day = 1; day <= 366 && high == 0; ++day) {
        const std::int64_t at = utc + day * 86400;
        if (offset_of(tzlib::localtime(&at)->tm_gmtoff) != offset) high = at;
        if (high == 0) low = at;
    }
    char offset_now[16];
    if (high == 0) {
        std::snprintf(line, sizeof line, "TZ \"%s\": %s; the offset now %s (%s), no change within a year", shown, where,
                      utc_offset_text(offset, offset_now, sizeof offset_now), zone);
        finding(line);
        return;
    }
    while (high - low > 1) {
        const std::int64_t mid = low + (high - low) / 2;
        (offset_of(tzlib::localtime(&mid)->tm_gmtoff) == offset ? low : high) = mid;
    }
    const struct tm* next = tzlib::localtime(&high);
    char next_offset[16];
    utc_offset_text(offset_of(next->tm_gmtoff), next_offset, sizeof next_offset);
    char next_zone[16];
    std::snprintf(next_zone, sizeof next_zone, "%s", next->tm_zone != nullptr ? next->tm_zone : "");
    const struct tm* u = tzlib::gmtime(&high);
    std::snprintf(line, sizeof line,
                  "TZ \"%s\": %s; the offset now %s (%s), from %04lld-%02d-%02d %02d:%02d:%02d UTC %s (%s)", shown,
                  where, utc_offset_text(offset, offset_now, sizeof offset_now), zone, static_cast<long long>(u->tm_year) + 1900,
                  u->tm_mon + 1, u->tm_mday, u->tm_hour, u->tm_min, u->tm_sec, next_offset, next_zone);
    finding(line);
}

// A TZ value that gives no zone of its own, in the words the daemon uses when it meets it.
void check_tz_value(const char* value) {
    char line[zonefind::ORIGIN_LINE_SIZE];
    if (zonefind::origin_problem(tzlib::origin_of(value), value, line, sizeof line) != nullptr) problem(line);
}

void check_zone(bool run_program) {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) {
        if (checking) {
            check_tz_value(tz);
            describe_zone(tz);
        } else if (zonefind::report_zone_origin_now()) {
            ++problems;
        }
        return;
    }
    const bool table = access(zonefind::PostcodeZones, R_OK) == 0;
    const bool program = access(zonefind::Get_Postalcode, X_OK) == 0;
    char line[LINE_SIZE];
    if (!table || !program) {
        // At start the daemon says this in its own line (report_unconfigured).
        if (checking) {
            if (!table && !program) {
                std::snprintf(line, sizeof line,
                              "No zone configured: TZ is not set and neither the postcode table %s nor the postcode "
                              "program %s is there",
                              zonefind::PostcodeZones, zonefind::Get_Postalcode);
            } else {
                std::snprintf(line, sizeof line, "No zone configured: TZ is not set and the postcode %s %s is not there",
                              table ? "program" : "table", table ? zonefind::Get_Postalcode : zonefind::PostcodeZones);
            }
            problem(line);
        }
        return;
    }
    (void)zonefind::check_postcode_table(problem);
    if (!run_program) return;
    std::snprintf(line, sizeof line, "TZ is not set: the zone comes from %s, by the postcode that %s prints",
                  zonefind::PostcodeZones, zonefind::Get_Postalcode);
    finding(line);
    // As at the first broadcast: a failure says why and ends with status 1.
    std::fflush(stdout);
    zonefind::set_tz_variable();
    describe_zone(std::getenv("TZ"));
}

// ---- groups, keys and the state directory ----

void check_groups(const settings& s) {
    char line[LINE_SIZE];
    for (int i = 0; i < s.group_count && i < MAX_GROUPS; ++i) {
        const group_text& g = s.groups[i];
        const int error = try_group(g);
        if (error == 0) {
            std::snprintf(line, sizeof line, "Multicast group %.*s: can be joined now", g.length, g.text);
            finding(line);
        } else if (group_waits(error)) {
            std::snprintf(line, sizeof line,
                          "Multicast group %.*s: not yet (%s): wendle tries again every 2 s until its interface is up",
                          g.length, g.text, std::strerror(error));
            finding(line);
        } else {
            std::snprintf(line, sizeof line, "Couldn't add membership of multicast group %.*s: %s", g.length, g.text,
                          std::strerror(error));
            problem(line);
        }
    }
}


void check_keys() {
    char error[512];
    const char* path = key_file_path();
    const int required = keys_required(error, sizeof error);
    if (required < 0) {
        problem(error);
        return;
    }
    static key_table table{};
    if (read_key_file(path, table, error, sizeof error) != 0) {
        problem(error);
        return;
    }
    char line[LINE_SIZE];
    if (table.count == 0) {
        if (required == 1) {
            std::snprintf(line, sizeof line, "Keys are required (%s=yes), and there is no key file %s",
                          REQUIRE_KEYS_VARIABLE, path);
            problem(line);
        } else {
            std::snprintf(line, sizeof line, "No key file %s: broadcasts are taken unsigned", path);
            finding(line);
        }
        return;
    }
    int n = std::snprintf(line, sizeof line, "Taking only broadcasts signed with one of the %d keys of %s:",
                          table.count, path);
    for (std::int32_t i = 0; i < table.count && n > 0 && static_cast<std::size_t>(n) < sizeof line; ++i) {
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%s %u %s", i == 0 ? "" : ",",
                           table.keys[static_cast<std::size_t>(i)].id, key_type_name(table.keys[static_cast<std::size_t>(i)].type));
    }
    finding(line);
}

void check_state() {
    char line[LINE_SIZE];
    const char* path = clock_record_path();
    if (path == nullptr) {
        std::snprintf(line, sizeof line,
                      "No state directory ($STATE_DIRECTORY): no clock record is kept, and no floor raises the clock "
                      "at boot (the service has /var/lib/wendle)");
        finding(line);
        return;
    }
    char dir[512];
    std::snprintf(dir, sizeof dir, "%s", path);
    if (char* slash = std::strrchr(dir, '/'); slash != nullptr) *slash = '\0';
    if (access(dir, W_OK | X_OK) != 0) {
        std::snprintf(line, sizeof line, "Can't write the state directory %s: %s: no clock record is kept until it can",
                      dir, std::strerror(errno));
        problem(line);
        return;
    }
    clock_record record{};
    switch (read_clock_record(path, record)) {
        case RECORD_NONE:
            std::snprintf(line, sizeof line, "No clock record in %s yet: the first setting writes it", dir);
            finding(line);
            return;
        case RECORD_DAMAGED:
            std::snprintf(line, sizeof line, "Ignoring the damaged clock record %s", path);
            problem(line);
            return;
        default:
            break;
    }
    // A record ahead of the clock is a floor that steps the clock forward at the next boot.
    // The clock holds local time, as the record does; a minute's leeway for a clock just set.
    if (record.local_seconds > std::int64_t{std::time(nullptr)} + 60) {
        std::snprintf(line, sizeof line,
                      "The clock record %s is ahead of the clock: wendle-floor would step the clock forward to it at "
                      "the next boot; remove it if the clock is right",
                      path);
        problem(line);
        return;
    }
    const struct tm* t = tzlib::gmtime(&record.local_seconds);  // a local wall-clock reading
    int n = std::snprintf(line, sizeof line, "Clock record %s: %04lld-%02d-%02d %02d:%02d:%02d local time", path,
                          static_cast<long long>(t->tm_year) + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour,
                          t->tm_min, t->tm_sec);
    if (record.has_frequency && n > 0 && static_cast<std::size_t>(n) < sizeof line) {
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", frequency correction %+.3f ppm",
                      static_cast<double>(record.frequency) / FREQUENCY_UNIT);
    }
    finding(line);
}

}  // namespace

int warn_at_start(const settings& s) {
    checking = false;
    debug = s.debug;
    problems = 0;
    check_localtime();
    check_adjtime();
    check_state();
    check_zone(false);
    return problems;
}

void run_check(const settings& s) {
    checking = true;
    debug = s.debug;
    problems = 0;
    zonefind::verbose = 1;  // the zone discovery's lines, as in debug mode
    check_localtime();
    check_adjtime();
    check_keys();
    check_groups(s);
    check_state();
    check_zone(true);
    if (problems == 0) {
        std::printf("No problems found\n");
    } else {
        std::printf("%d problem%s: the box would be stopped or misled\n", problems, problems == 1 ? "" : "s");
    }
    std::exit(problems == 0 ? 0 : 1);
}

}  // namespace wendle
