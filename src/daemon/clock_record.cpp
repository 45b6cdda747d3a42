// The clock record. A box without a battery-backed clock, or one whose RTC was never set,
// starts each boot far in the past; the last setting recorded is a time the clock has
// certainly passed, so it is a floor the clock can be raised to before any broadcast.

#include "daemon/clock_record.h"

#include "daemon/kernel_clock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace wendle {

namespace {

constexpr std::size_t RECORD_LIMIT = 128;
constexpr int MAX_DIGITS = 18;  // far past any year a tm holds, and no overflow
constexpr const char* BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";

char record_path[PATH_MAX];
char record_dir[PATH_MAX];
char record_new[PATH_MAX];
bool record_known = false;

// ---- reading: one function a rule, each taking a position and giving the one after ----

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digits ::= digit{1,max_digits}, into value
const char* read_digits(const char* p, const char* end, int max_digits, std::int64_t& value) {
    value = 0;
    int n = 0;
    for (; p < end && is_digit(*p); ++p, ++n) {
        if (n == max_digits) return nullptr;
        value = value * 10 + (*p - '0');
    }
    return n == 0 ? nullptr : p;
}

// The literal text at p.
const char* read_literal(const char* p, const char* end, const char* text) {
    const std::size_t n = std::strlen(text);
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, text, n) != 0) return nullptr;
    return p + n;
}

// boot_id ::= 36 characters of 0-9, a-f and "-", the dashes where a UUID has them
const char* read_boot_id(const char* p, const char* end, char (&id)[BOOT_ID_SIZE + 1]) {
    if (static_cast<std::size_t>(end - p) < BOOT_ID_SIZE) return nullptr;
    for (std::size_t i = 0; i < BOOT_ID_SIZE; ++i) {
        const char c = p[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !(is_digit(c) || (c >= 'a' && c <= 'f'))) return nullptr;
        id[i] = c;
    }
    id[BOOT_ID_SIZE] = '\0';
    return p + BOOT_ID_SIZE;
}

// frequency ::= ["-"] digit{1,8}, within the kernel's range
const char* read_frequency(const char* p, const char* end, std::int64_t& frequency) {
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    p = read_digits(p, end, 8, frequency);
    if (p == nullptr || frequency > MAX_FREQUENCY) return nullptr;
    if (negative) frequency = -frequency;
    return p;
}

// record ::= seconds "\n" ["boot " boot_id "\n"] ["frequency " frequency "\n"], the whole text
bool parse_record(const char* p, const char* end, clock_record& r) {
    r = clock_record{};
    p = read_digits(p, end, MAX_DIGITS, r.local_seconds);
    p = p != nullptr ? read_literal(p, end, "\n") : nullptr;
    if (p == nullptr) return false;
    if (const char* q = read_literal(p, end, "boot ")) {
        p = read_boot_id(q, end, r.boot_id);
        p = p != nullptr ? read_literal(p, end, "\n") : nullptr;
        if (p == nullptr) return false;
    }
    if (const char* q = read_literal(p, end, "frequency ")) {
        p = read_frequency(q, end, r.frequency);
        p = p != nullptr ? read_literal(p, end, "\n") : nullptr;
        if (p == nullptr) return false;
        r.has_frequency = true;
    }
    return p == end;
}

// Writes all of text to fd; false on any failure.
bool write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes text as the record: a new file, synced, renamed over the old, and the directory
// synced, so that the rename itself reaches the disk. 0, or the errno of the step that
// failed, named in step.
int write_record(const char* text, std::size_t length, const char*& step) {
    step = "open";
    const int fd = open(record_new, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd == -1) return errno;
    step = "write";
    bool done = write_all(fd, text, length) && fsync(fd) == 0;
    int error = errno;
    close(fd);
    if (done) {
        step = "rename";
        done = rename(record_new, record_path) == 0;
        error = errno;
    }
    if (!done) {
        (void)unlink(record_new);
        return error;
    }
    const int dir = open(record_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir != -1) {
        (void)fsync(dir);
        close(dir);
    }
    return 0;
}

// Reports a record's write: its failure, once a run of failures; a success after them.
void report_write(const settings& s, int error, const char* step) {
    static bool failing = false;
    if (error == 0) {
        if (!failing) return;
        failing = false;
        if (s.debug) {
            std::fprintf(stderr, "Recorded the setting in %s again\n", record_dir);
        } else {
            syslog(LOG_NOTICE, "Recorded the setting in %s again", record_dir);
        }
        return;
    }
    if (failing) return;
    failing = true;
    if (s.debug) {
        std::fprintf(stderr, "Couldn't record the setting in %s (%s): %s\n", record_dir, step, std::strerror(error));
    } else {
        syslog(LOG_WARNING, "Couldn't record the setting in %s (%s): %s", record_dir, step, std::strerror(error));
    }
}

}  // namespace

const char* clock_record_path() {
    if (record_known) return record_path[0] != '\0' ? record_path : nullptr;
    record_known = true;
    const char* dirs = std::getenv("STATE_DIRECTORY");
    if (dirs == nullptr || dirs[0] == '\0') return nullptr;
    const char* colon = std::strchr(dirs, ':');  // several directories: the first is ours
    const int dir_length = colon != nullptr ? static_cast<int>(colon - dirs) : static_cast<int>(std::strlen(dirs));
    const int n = std::snprintf(record_dir, sizeof record_dir, "%.*s", dir_length, dirs);
    const int m = std::snprintf(record_path, sizeof record_path, "%s/%s", record_dir, CLOCK_RECORD_NAME);
    const int k = std::snprintf(record_new, sizeof record_new, "%s/.%s.new", record_dir, CLOCK_RECORD_NAME);
    // A path cut short would name another file: no record at all then.
    const auto fits = [](int written, std::size_t room) { return written >= 0 && static_cast<std::size_t>(written) < room; };
    if (!fits(n, sizeof record_dir) || !fits(m, sizeof record_path) || !fits(k, sizeof record_new)) {
        record_path[0] = '\0';
        return nullptr;
    }
    return record_path;
}

int read_clock_record(const char* path, clock_record& record) {
    record = clock_record{};
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return errno == ENOENT ? RECORD_NONE : RECORD_DAMAGED;
    char text[RECORD_LIMIT + 1];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) > RECORD_LIMIT) return RECORD_DAMAGED;
    return parse_record(text, text + n, record) ? RECORD_READ : RECORD_DAMAGED;
}

std::size_t format_clock_record(const clock_record& r, char* buf, std::size_t size) {
    int n = std::snprintf(buf, size, "%lld\n", static_cast<long long>(r.local_seconds));
    if (r.boot_id[0] != '\0' && n >= 0 && static_cast<std::size_t>(n) < size) {
        n += std::snprintf(buf + n, size - static_cast<std::size_t>(n), "boot %s\n", r.boot_id);
    }
    if (r.has_frequency && n >= 0 && static_cast<std::size_t>(n) < size) {
        n += std::snprintf(buf + n, size - static_cast<std::size_t>(n), "frequency %lld\n",
                           static_cast<long long>(r.frequency));
    }
    return n < 0 ? 0 : static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

bool current_boot_id(char (&buf)[BOOT_ID_SIZE + 1]) {
    buf[0] = '\0';
    const int fd = open(BOOT_ID_PATH, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    char text[BOOT_ID_SIZE + 2];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n != static_cast<ssize_t>(BOOT_ID_SIZE + 1) || text[BOOT_ID_SIZE] != '\n') return false;
    return read_boot_id(text, text + BOOT_ID_SIZE, buf) != nullptr;
}

namespace {

// What was written in this run, and what the last setting was.
bool written = false;               // since this start
std::int64_t last_write = 0;        // monotonic seconds
std::int64_t last_behind_write = 0;  // monotonic seconds; 0: none
bool behind_written = false;
clock_record record{};              // as last written
std::int64_t latest_seconds = 0;    // the last setting's local time
std::int64_t failed_at = 0;         // monotonic seconds of the last failed write; 0: none since
constexpr std::int64_t RETRY_SECONDS = 60;

// Writes the record with the local time and correction given; false on a failure, which
// is reported and tried again at the next chance.
bool write_setting(const settings& s, std::int64_t local_seconds, std::int64_t frequency, std::int64_t now) {
    clock_record next = record;
    if (next.boot_id[0] == '\0') current_boot_id(next.boot_id);
    next.local_seconds = local_seconds;
    next.has_frequency = true;
    next.frequency = frequency;
    char text[RECORD_LIMIT];
    const std::size_t length = format_clock_record(next, text, sizeof text);
    const char* step = "open";
    const int error = write_record(text, length, step);
    report_write(s, error, step);
    failed_at = error != 0 ? (now == 0 ? 1 : now) : 0;
    if (error != 0) return false;
    record = next;
    written = true;
    last_write = now;
    return true;
}

std::int64_t monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

}  // namespace

void record_setting(const settings& s, std::int64_t local_seconds, std::int64_t frequency, bool settled) {
    if (clock_record_path() == nullptr || local_seconds <= 0) return;
    latest_seconds = local_seconds;
    const std::int64_t now = monotonic_seconds();
    // A write that failed (a full disk) may have written a part: tried again at most once a
    // minute, not at every broadcast.
    if (failed_at != 0 && now - failed_at < RETRY_SECONDS) return;
    const bool hourly = !written || now - last_write >= RECORD_INTERVAL_SECONDS;
    // A setting behind the record: a record ahead of the clock would be a floor that steps
    // it forward. At once, unless one such write came within the hour.
    const bool behind = written && local_seconds < record.local_seconds &&
                        (!behind_written || now - last_behind_write >= RECORD_INTERVAL_SECONDS);
    if (!hourly && !settled && !behind) return;
    if (!write_setting(s, local_seconds, frequency, now)) return;
    if (behind && !hourly) {
        behind_written = true;
        last_behind_write = now;
    }
}

void record_stop(const settings& s, std::int64_t frequency) {
    if (clock_record_path() == nullptr || latest_seconds <= 0) return;
    if (written && record.local_seconds == latest_seconds && record.frequency == frequency) return;
    (void)write_setting(s, latest_seconds, frequency, monotonic_seconds());
}

}  // namespace wendle
