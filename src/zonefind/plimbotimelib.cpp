// Local zone discovery: the postcode zone table, the postcode program, the
// choice of TZ and the current offset from UTC.
//
// Every failure here is fatal: one message (standard error in debug mode,
// syslog otherwise) and exit status 1.

#include "zonefind/plimbotimelib.h"

#include "tzlib/localtime.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// The clock is read in time_t: one of 32 bits fails with EOVERFLOW after 2038.
static_assert(sizeof(time_t) >= 8, "time_t must have 64 bits: build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

namespace zonefind {

std::int32_t verbose = 0;
std::array<char*, MAX_ROWS> Postcode{};
std::array<char*, MAX_ROWS> Timezone{};
std::int32_t Listsize = 0;
const char* PostcodeZones = "/etc/postcodezones";
const char* Get_Postalcode = "/var/hack/bin/get_postalcode";

namespace {

constexpr int LINE_BUFFER_SIZE = 199;
constexpr std::size_t DRAIN_BUFFER_SIZE = 90;
constexpr int MAX_RUNS = 4;
constexpr unsigned RETRY_PAUSE_SECONDS = 2;
constexpr std::int64_t RUN_LIMIT_MS = 10'000;  // a postcode program gets this long per run

char* box_postcode = nullptr;  // kept for the life of the process, as the table is

// Writes one diagnostic where this subsystem's messages go, at priority in syslog.
[[gnu::format(printf, 2, 0)]] void vreport_at(int priority, const char* format, va_list ap) {
    if (verbose) {
        std::vfprintf(stderr, format, ap);
    } else {
        vsyslog(priority, format, ap);
    }
}

// Writes one diagnostic where this subsystem's messages go.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vreport_at(LOG_INFO, format, ap);
    va_end(ap);
}

// One line of what an operator must act on: standard error in debug mode, syslog at
// LOG_WARNING otherwise. The format has no line feed of its own.
[[gnu::format(printf, 1, 2)]] void warn(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vreport_at(LOG_WARNING, format, ap);
    va_end(ap);
    if (verbose) std::fputc('\n', stderr);
}

// Outside text made safe for one line of a report: at most size - 1 bytes of it, each
// control character a '?'.
const char* printable(const char* text, char* buf, std::size_t size) {
    std::size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        buf[i] = c < 0x20 || c == 0x7f ? '?' : text[i];
    }
    buf[i] = '\0';
    return buf;
}

// Reports and ends the process with status 1. The report keeps its priority, LOG_INFO; in
// background mode a line at LOG_WARNING follows it, so that a log read for warnings and
// errors shows why the daemon stopped.
[[noreturn, gnu::format(printf, 1, 2)]] void fail(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    report("%s", text);
    if (!verbose) {
        const std::size_t len = std::strlen(text);
        if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
        char shown[sizeof text];  // a postcode from outside may hold anything
        syslog(LOG_WARNING, "Stopping: the box's zone can't be found: %s", printable(text, shown, sizeof shown));
    }
    std::exit(1);
}

// ---- the postcode program ----

// A running postcode program: its process and the read end of its output.
struct command_pipe {
    pid_t pid;
    int fd;
};

// The most of a postcode program's standard error that reaches the log, and in how many lines.
constexpr std::size_t ERRORS_KEPT = 1024;
constexpr int ERROR_LINES_LOGGED = 5;

// The running program's standard error: a pipe read whenever it has something, the program
// never waiting on it (a shell's trace may be megabytes); its first ERRORS_KEPT bytes kept.
int errors_fd = -1;
char errors[ERRORS_KEPT + 1];
std::size_t errors_length = 0;

// Reads what the program has written on its standard error so far, without waiting.
void collect_errors() {
    if (errors_fd == -1) return;
    char sink[256];
    for (;;) {
        char* into = errors_length < ERRORS_KEPT ? errors + errors_length : sink;
        const std::size_t room = errors_length < ERRORS_KEPT ? ERRORS_KEPT - errors_length : sizeof sink;
        const ssize_t n = read(errors_fd, into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // nothing more for now
        if (n == 0) {       // its end: not polled again, or a closed pipe would wake every poll
            close(errors_fd);
            errors_fd = -1;
            return;
        }
        if (into != sink) errors_length += static_cast<std::size_t>(n);
    }
}

std::int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// Starts the command through the shell with its standard output a pipe, as popen(command, "r").
bool open_command(const char* command, command_pipe& cp) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Detached, the daemon's standard error is the null device: what the program says there
    // (why it can't read the postcode) goes to a pipe and on to the log, or in debug mode to
    // standard error, a line at a time. Its read end does not block.
    int errs[2] = {-1, -1};
    if (pipe2(errs, O_CLOEXEC) == 0) (void)fcntl(errs[0], F_SETFL, O_NONBLOCK);
    const pid_t pid = fork();
    if (pid == -1) {
        const int saved = errno;
        close(fds[0]);
        close(fds[1]);
        if (errs[0] != -1) {
            close(errs[0]);
            close(errs[1]);
        }
        errno = saved;
        return false;
    }
    if (pid == 0) {
        // A process group of its own, so that a run that overstays can be ended with all
        // it started; its standard streams and environment stay the daemon's.
        setpgid(0, 0);
        if (fds[1] == STDOUT_FILENO) {
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        } else {
            dup2(fds[1], STDOUT_FILENO);
        }
        if (errs[1] != -1) dup2(errs[1], STDERR_FILENO);
        // A daemon given its rights as ambient capabilities (as its systemd unit does) would
        // pass them on through exec: the postcode program has no use for setting the clock.
        (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);  // also here: whichever of the two runs first
    close(fds[1]);
    if (errs[1] != -1) close(errs[1]);
    cp = command_pipe{pid, fds[0]};
    if (errors_fd != -1) close(errors_fd);  // a run before this one that was not passed on
    errors_fd = errs[0];
    errors_length = 0;
    return true;
}

// Passes what the ended program wrote on its standard error on: to the log at warning level
// (debug mode: standard error), a line at a time, control characters shown as '?'; the first
// ERROR_LINES_LOGGED lines of its first ERRORS_KEPT bytes.
void pass_on_errors() {
    collect_errors();
    if (errors_fd != -1) close(errors_fd);
    errors_fd = -1;
    errors[errors_length] = '\0';
    char* line = errors;
    for (int lines = 0; lines < ERROR_LINES_LOGGED && *line != '\0'; ++lines) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) *end = '\0';
        char shown[ERRORS_KEPT + 1];
        if (*line != '\0') {
            if (verbose) {
                std::fprintf(stderr, "get_postalcode: %s\n", printable(line, shown, sizeof shown));
            } else {
                syslog(LOG_WARNING, "get_postalcode: %s", printable(line, shown, sizeof shown));
            }
        }
        if (end == nullptr) break;
        line = end + 1;
    }
}

// Reads up to len bytes before the deadline; the count, or -1 with errno (ETIMEDOUT at the deadline).
ssize_t read_before(int fd, char* buf, std::size_t len, std::int64_t deadline) {
    for (;;) {
        const std::int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd pfd[2] = {{fd, POLLIN, 0}, {errors_fd, POLLIN, 0}};
        const int ready = poll(pfd, errors_fd != -1 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        if (errors_fd != -1 && pfd[1].revents != 0) collect_errors();
        if (pfd[0].revents == 0) continue;
        const ssize_t n = read(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Reads exactly len bytes unless the output ends or fails first; false with errno set then.
bool read_answer(int fd, char* buf, std::size_t len, std::int64_t deadline) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = read_before(fd, buf + got, len - got, deadline);
        if (n < 0) return false;
        if (n == 0) {
            errno = ENODATA;  // the output ended early: no call failed, so name the true cause
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the rest of the output and throws it away; a failed read ends it like the end of output.
bool drain(int fd, std::int64_t deadline) {
    char sink[DRAIN_BUFFER_SIZE];
    for (;;) {
        const ssize_t n = read_before(fd, sink, sizeof sink, deadline);
        if (n == 0) return true;
        if (n < 0) return errno != ETIMEDOUT;
    }
}

// Waits for the program to end, as pclose does, but no later than the deadline.
bool wait_before(pid_t pid, std::int64_t deadline) {
    // A process descriptor becomes readable when the program ends; without one, poll.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r == -1 && errno != EINTR)) break;
        const std::int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            if (pidfd >= 0) close(pidfd);
            return false;
        }
        collect_errors();
        if (pidfd >= 0) {
            pollfd pfd[2] = {{pidfd, POLLIN, 0}, {errors_fd, POLLIN, 0}};
            poll(pfd, errors_fd != -1 ? 2 : 1, static_cast<int>(left));
        } else {
            const timespec pause{0, 1'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    if (pidfd >= 0) close(pidfd);
    return true;
}

// Ends a program that overran its time, and whatever it started.
void end_overrun(command_pipe& cp) {
    kill(-cp.pid, SIGKILL);
    waitpid(cp.pid, nullptr, 0);
    close(cp.fd);
    pass_on_errors();
}

}  // namespace

// ---- the postcode zone table ----

namespace {

// Whether what is left of the table holds another row: a line that is no comment and has a tab.
bool rows_after(FILE* f) {
    char line[LINE_BUFFER_SIZE];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (line[0] != '#' && std::strchr(line, '\t') != nullptr) return true;
    }
    return false;
}

}  // namespace

void read_postcode_zones() {
    FILE* f = std::fopen(PostcodeZones, "r");
    if (f == nullptr) fail("Can't open %s: %s\n", PostcodeZones, std::strerror(errno));
    Listsize = 0;
    char line[LINE_BUFFER_SIZE];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (line[0] != '#') {
            const std::size_t len = std::strlen(line);
            if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
            char* tab = std::strchr(line, '\t');
            if (tab != nullptr) {
                *tab = '\0';
                char* postcode = strdup(line);
                char* zone = strdup(tab + 1);
                if (postcode == nullptr || zone == nullptr) {
                    fail("Can't store a row of %s: %s\n", PostcodeZones, std::strerror(ENOMEM));
                }
                Postcode[Listsize] = postcode;
                Timezone[Listsize] = zone;
                ++Listsize;
            }
        }
        if (Listsize > MAX_ROWS - 1) break;
    }
    // The table holds MAX_ROWS rows; a longer one is read as far as that, and says so.
    if (Listsize == MAX_ROWS && rows_after(f)) {
        warn("%s has more than %d rows: the rows after the %dth are not read", PostcodeZones, MAX_ROWS, MAX_ROWS);
    }
    std::fclose(f);
}

int check_postcode_table(void (*problem)(const char* line)) {
    FILE* f = std::fopen(PostcodeZones, "r");
    char text[ORIGIN_LINE_SIZE + 128];
    if (f == nullptr) {
        std::snprintf(text, sizeof text, "Can't open %s: %s", PostcodeZones, std::strerror(errno));
        problem(text);
        return 1;
    }
    int problems = 0;
    int rows = 0;
    int number = 0;
    char line[LINE_BUFFER_SIZE];
    // Rows as read_postcode_zones reads them: a piece of a line at a time, a comment's "#"
    // first, the postcode before the first tab and the zone after it.
    while (std::fgets(line, sizeof line, f) != nullptr) {
        ++number;
        if (line[0] == '#') continue;
        const std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
        char* tab = std::strchr(line, '\t');
        if (tab == nullptr) continue;
        if (rows == MAX_ROWS) {
            std::snprintf(text, sizeof text, "%s has more than %d rows: the rows after the %dth are not read",
                          PostcodeZones, MAX_ROWS, MAX_ROWS);
            problem(text);
            ++problems;
            break;
        }
        ++rows;
        *tab = '\0';
        char why[ORIGIN_LINE_SIZE];
        if (origin_problem(tzlib::origin_of(tab + 1), tab + 1, why, sizeof why) != nullptr) {
            char postcode[16];
            std::snprintf(text, sizeof text, "%s:%d: postcode %s: %s", PostcodeZones, number,
                          printable(line, postcode, sizeof postcode), why);
            problem(text);
            ++problems;
        }
    }
    std::fclose(f);
    return problems;
}

int run_postcode_program(char (&postcode)[POSTCODE_LENGTH + 1]) {
    postcode[POSTCODE_LENGTH] = '\0';
    command_pipe cp{};
    if (!open_command(Get_Postalcode, cp)) return -errno;
    const std::int64_t deadline = monotonic_ms() + RUN_LIMIT_MS;
    if (!read_answer(cp.fd, postcode, POSTCODE_LENGTH, deadline)) {
        const int error = errno;
        if (error == ETIMEDOUT || !wait_before(cp.pid, deadline)) {
            end_overrun(cp);
        } else {
            close(cp.fd);
            pass_on_errors();
        }
        return error;
    }
    if (!drain(cp.fd, deadline) || !wait_before(cp.pid, deadline)) {
        end_overrun(cp);
        return ETIMEDOUT;
    }
    close(cp.fd);
    pass_on_errors();
    return 0;
}

char* get_postcode() {
    char postcode[POSTCODE_LENGTH + 1];
    for (int attempts = 0;;) {
        const int result = run_postcode_program(postcode);
        if (result < 0) fail("Failed to open get_postalcode pipe: %s\n", std::strerror(-result));
        if (result > 0) fail("Failed to read from get_postalcode pipe: %s\n", std::strerror(result));
        if (std::strcmp(postcode, "retry") != 0) return strdup(postcode);
        sleep(RETRY_PAUSE_SECONDS);
        ++attempts;
        if (attempts >= MAX_RUNS) fail("Failed %d times to get_postalcode\n", attempts);
    }
}

// ---- zone choice and offset ----

const char* origin_problem(int origin, const char* value, char* buf, std::size_t size) {
    if (value == nullptr || (origin != tzlib::ORIGIN_GMT && origin != tzlib::ORIGIN_DEFAULT_FILE)) return nullptr;
    char shown[128];
    printable(value, shown, sizeof shown);
    if (origin == tzlib::ORIGIN_DEFAULT_FILE) {
        std::snprintf(buf, size, "TZ \"%s\" is no zone name: the default zone file %s is used in its place", shown,
                      tzlib::DEFAULT_ZONE_FILE);
    } else if (tzlib::system_zone_dir[0] != '\0') {
        std::snprintf(buf, size, "TZ \"%s\" is neither a zone under %s or %s nor a TZ string: the clock is set to UTC",
                      shown, tzlib::ZONE_DIR, tzlib::system_zone_dir);
    } else {
        std::snprintf(buf, size, "TZ \"%s\" is neither a zone under %s nor a TZ string: the clock is set to UTC", shown,
                      tzlib::ZONE_DIR);
    }
    return buf;
}

void set_tz_variable() {
    if (Listsize == 0) read_postcode_zones();
    std::free(box_postcode);  // a second choice replaces the first
    char* postcode = box_postcode = get_postcode();
    if (postcode == nullptr) fail("Null postcode in set_tz_variable()\n");
    if (verbose) std::fprintf(stderr, "Our postcode is %s. ", postcode);
    for (std::int32_t i = 0; i < Listsize; ++i) {
        if (std::strcmp(Postcode[i], postcode) != 0) continue;
        if (verbose) std::fprintf(stderr, "Found matching timezone %s\n", Timezone[i]);
        if (setenv("TZ", Timezone[i], 1) != 0) {
            fail("Error setting the TZ variable: %s\n", std::strerror(errno));
        }
        return;
    }
    fail("No matching timezone for postcode %s\n", postcode);
}

namespace {

// Chooses the zone when TZ is absent; false when TZ is still absent after that.
bool zone_chosen() {
    if (std::getenv("TZ") == nullptr) set_tz_variable();
    return std::getenv("TZ") != nullptr;
}

// Says, once a process, when TZ gave no zone of its own: a name that no zone directory holds
// and that is no TZ string gives UTC, and a path gives the default zone file. The clock is
// still set; the operator learns why its offset may not be the one meant.
void report_zone_origin() {
    static bool reported = false;
    char line[ORIGIN_LINE_SIZE];
    if (reported || origin_problem(tzlib::lcl_origin(), std::getenv("TZ"), line, sizeof line) == nullptr) return;
    reported = true;
    warn("%s", line);
}

// The offset of a conversion's result, reported in debug mode when asked.
std::int32_t offset_of(const struct tm* tmp, bool report) {
    report_zone_origin();
    const auto offset = static_cast<std::int32_t>(tmp->tm_gmtoff);
    if (verbose && report) {
        std::fprintf(stderr, "Offset %d for timezone %s, daylight saving is %d\n", offset, tmp->tm_zone,
                     tmp->tm_isdst);
    }
    return offset;
}

}  // namespace

std::int32_t get_timezone_offset(std::int32_t hours_back) {
    if (!zone_chosen()) return -1;
    // The clock holds local time: its reading less the offset approximates the UTC instant,
    // and the offset in force at that instant is the answer.
    const std::int64_t now = std::int64_t{std::time(nullptr)} - std::int64_t{3600} * hours_back;
    const std::int64_t t = now - tzlib::localtime(&now)->tm_gmtoff;
    return offset_of(tzlib::localtime(&t), hours_back == 0);
}

std::int32_t get_timezone_offset_at(std::int64_t utc_time) {
    if (!zone_chosen()) return -1;
    return offset_of(tzlib::localtime(&utc_time), true);
}

bool report_zone_origin_now() {
    if (std::getenv("TZ") == nullptr) return false;
    const std::int64_t now = std::time(nullptr);
    (void)tzlib::localtime(&now);
    char line[ORIGIN_LINE_SIZE];
    const bool misled = origin_problem(tzlib::lcl_origin(), std::getenv("TZ"), line, sizeof line) != nullptr;
    report_zone_origin();
    return misled;
}

bool zone_configured() {
    return std::getenv("TZ") != nullptr || (access(PostcodeZones, R_OK) == 0 && access(Get_Postalcode, X_OK) == 0);
}

void report_unconfigured() {
    const bool table = access(PostcodeZones, R_OK) == 0;
    const bool program = access(Get_Postalcode, X_OK) == 0;
    char missing[256];
    if (!table && !program) {
        std::snprintf(missing, sizeof missing, "neither the postcode table %s nor the postcode program %s is there",
                      PostcodeZones, Get_Postalcode);
    } else {
        std::snprintf(missing, sizeof missing, "the postcode %s %s is not there", table ? "program" : "table",
                      table ? Get_Postalcode : PostcodeZones);
    }
    warn("No zone configured: TZ is not set and %s. Set TZ for the service (systemctl edit wendle.service: "
         "[Service] Environment=TZ=Area/City) or install both; see wendle(8)", missing);
}

}  // namespace zonefind
