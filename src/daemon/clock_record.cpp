// The clock record. A box without a battery-backed clock, or one whose RTC was never set,
// starts each boot far in the past; the last setting recorded is a time the clock has
// certainly passed, so it is a floor the clock can be raised to before any broadcast.
//
// Record: the local seconds of the last setting in decimal, and a line feed; nothing else.

#include "daemon/clock_record.h"

#include "tzlib/localtime.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace wendle {

namespace {

constexpr std::size_t RECORD_LIMIT = 32;
constexpr int MAX_DIGITS = 18;  // far past any year a tm holds, and no overflow

char record_path[PATH_MAX];
char record_dir[PATH_MAX];
char record_new[PATH_MAX];
bool record_known = false;
bool write_failure_reported = false;

// record ::= digit{1,18} "\n", the whole file; -1 when it is anything else.
std::int64_t parse_record(const char* text, std::size_t length) {
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (i == MAX_DIGITS) return -1;
        value = value * 10 + (text[i] - '0');
    }
    if (i == 0 || i + 1 != length || text[i] != '\n') return -1;
    return value;
}

// Reads the record: its value, 0 when there is none, -1 when it is damaged.
std::int64_t read_record(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return errno == ENOENT ? 0 : -1;
    char text[RECORD_LIMIT + 1];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n < 0 || static_cast<std::size_t>(n) > RECORD_LIMIT) return -1;
    return parse_record(text, static_cast<std::size_t>(n));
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

// The local time's text, asctime's form with its line feed.
const char* local_text(std::int64_t local_seconds) { return std::asctime(tzlib::gmtime(&local_seconds)); }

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

clock_floor apply_clock_floor() {
    const char* path = clock_record_path();
    if (path == nullptr) return {FLOOR_NONE, 0, 0};
    const std::int64_t recorded = read_record(path);
    if (recorded < 0) return {FLOOR_DAMAGED, 0, 0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (recorded == 0 || now.tv_sec >= recorded) return {FLOOR_NONE, recorded, 0};
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(recorded);
    if (settimeofday(&tv, nullptr) != 0) return {FLOOR_REFUSED, recorded, errno};
    return {FLOOR_STEPPED, recorded, 0};
}

void report_clock_floor(const settings& s, const clock_floor& floor) {
    switch (floor.outcome) {
        case FLOOR_STEPPED:
            if (s.debug) {
                std::printf("Clock stepped forward to the last setting recorded, %s", local_text(floor.recorded));
            } else {
                syslog(LOG_NOTICE, "Clock stepped forward to the last setting recorded, %s", local_text(floor.recorded));
            }
            break;
        case FLOOR_REFUSED:
            if (s.debug) {
                std::fprintf(stderr, "Couldn't step the clock forward to the last setting recorded: %s\n",
                             std::strerror(floor.error));
            } else {
                syslog(LOG_ERR, "Couldn't step the clock forward to the last setting recorded: %s",
                       std::strerror(floor.error));
            }
            break;
        case FLOOR_DAMAGED:
            if (s.debug) {
                std::fprintf(stderr, "Ignoring the damaged clock record %s\n", clock_record_path());
            } else {
                syslog(LOG_WARNING, "Ignoring the damaged clock record %s", clock_record_path());
            }
            break;
        default: break;
    }
}

void record_setting(const settings& s, std::int64_t local_seconds) {
    if (clock_record_path() == nullptr || local_seconds <= 0) return;
    char text[RECORD_LIMIT];
    const int length = std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(local_seconds));
    const char* step = "open";
    int fd = open(record_new, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool done = fd != -1;
    if (done) {
        step = "write";
        done = write_all(fd, text, static_cast<std::size_t>(length)) && fsync(fd) == 0;
        const int error = errno;
        close(fd);
        errno = error;
    }
    if (done) {
        step = "rename";
        done = rename(record_new, record_path) == 0;
    }
    if (done) {
        // The rename itself reaches the disk with the directory.
        fd = open(record_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd != -1) {
            (void)fsync(fd);
            close(fd);
        }
        return;
    }
    const int error = errno;
    (void)unlink(record_new);
    if (write_failure_reported) return;
    write_failure_reported = true;
    if (s.debug) {
        std::fprintf(stderr, "Couldn't record the setting in %s (%s): %s\n", record_dir, step, std::strerror(error));
    } else {
        syslog(LOG_WARNING, "Couldn't record the setting in %s (%s): %s", record_dir, step, std::strerror(error));
    }
}

}  // namespace wendle
