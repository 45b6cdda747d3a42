// wendle-floor: raises the clock, early in the boot, to the last setting that wendle
// recorded in its state directory ($STATE_DIRECTORY), and gives the kernel the clock's
// frequency correction recorded with it. A box without a battery-backed clock starts each
// boot far in the past; the last setting is a time it has certainly passed. It needs nothing
// but the state directory's file system, so that time-set.target, and the timers after it,
// wait for no network.
//
// Once a boot: a record made in this boot (the kernel's boot id tells) is a time the clock
// has passed in this boot already, and a clock set back since by hand stays where it was put.
// The clock only ever moves forward.
//
//   wendle-floor

#include "daemon/clock_record.h"
#include "daemon/kernel_clock.h"
#include "tzlib/localtime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/time.h>

namespace {

// A line for the journal: at priority level where standard error goes to the journal (the
// kernel-log form "<N>", which it reads as the line's priority), as it is otherwise.
void say(int level, const char* text) {
    if (std::getenv("JOURNAL_STREAM") != nullptr) std::fprintf(stderr, "<%d>", level);
    std::fputs(text, stderr);
}

constexpr int LEVEL_ERR = 3;
constexpr int LEVEL_WARNING = 4;
constexpr int LEVEL_NOTICE = 5;
constexpr int LEVEL_INFO = 6;

}  // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::fputs("Usage: wendle-floor (the record is in $STATE_DIRECTORY)\n", stderr);
        return 2;
    }
    const char* path = wendle::clock_record_path();
    if (path == nullptr) {
        std::fputs("wendle-floor: no state directory ($STATE_DIRECTORY): no record to raise the clock to\n", stderr);
        return 2;
    }
    wendle::clock_record record{};
    char line[256];
    switch (wendle::read_clock_record(path, record)) {
        case wendle::RECORD_NONE: return 0;
        case wendle::RECORD_DAMAGED:
            std::snprintf(line, sizeof line, "Ignoring the damaged clock record %s\n", path);
            say(LEVEL_WARNING, line);
            return 0;
        default: break;
    }
    char boot[wendle::BOOT_ID_SIZE + 1];
    if (wendle::current_boot_id(boot) && std::strcmp(boot, record.boot_id) == 0) {
        say(LEVEL_INFO, "The last setting recorded was made in this boot: the clock is left as it is\n");
        return 0;
    }
    int status = 0;
    if (record.has_frequency) {
        const int error = wendle::set_kernel_frequency(record.frequency);
        if (error == 0) {
            std::snprintf(line, sizeof line, "Clock frequency correction from the record: %+.3f ppm\n",
                          static_cast<double>(record.frequency) / wendle::FREQUENCY_UNIT);
            say(LEVEL_INFO, line);
        } else {
            std::snprintf(line, sizeof line, "Couldn't set the clock's frequency correction: %s\n", std::strerror(error));
            say(LEVEL_ERR, line);
            status = 1;
        }
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec >= record.local_seconds) return status;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(record.local_seconds);
    if (settimeofday(&tv, nullptr) != 0) {
        std::snprintf(line, sizeof line, "Couldn't step the clock forward to the last setting recorded: %s\n",
                      std::strerror(errno));
        say(LEVEL_ERR, line);
        return 1;
    }
    // asctime's text ends in a line feed.
    std::snprintf(line, sizeof line, "Clock stepped forward to the last setting recorded, %s",
                  std::asctime(tzlib::gmtime(&record.local_seconds)));
    say(LEVEL_NOTICE, line);
    return status;
}
