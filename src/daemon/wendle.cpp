// wendle: sets the box's clock, which holds local time, from NTP broadcasts.

#include "daemon/broadcast.h"
#include "daemon/clock_update.h"
#include "daemon/keys.h"
#include "daemon/service_status.h"
#include "daemon/settings.h"
#include "daemon/setup_check.h"
#include "zonefind/plimbotimelib.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr char banner[] = "wendle V1.3: sets the local clock from network time broadcasts\n";
constexpr char usage[] = "Usage: wendle [-b][-d][-f][-o][-s][-m multicast_address] | --check | --version | --help\n";
constexpr char help[] =
    "Sets the clock, which holds local time, from NTP broadcasts on the local network.\n"
    "\n"
    "  -b          a BEL byte on standard output after each setting\n"
    "  -d          debug mode: stay in the foreground, say what is received and done\n"
    "  -f          stay in the foreground, and log as in the background (for a supervisor)\n"
    "  -o          end after the first setting\n"
    "  -s          log to syslog as \"wendle\", with the banner\n"
    "  -m group    also join this multicast group (IPv4, or IPv6 with %interface)\n"
    "  --check     check the set-up (zone, keys, state, the box's clock settings) and end:\n"
    "              status 0, or 1 for what would stop or mislead the box\n"
    "  --version   say the version and end\n"
    "  --help      this text\n"
    "\n"
    "See wendle(8).\n";

constexpr int OPTION_CHECK = 256;
constexpr int OPTION_VERSION = 257;
constexpr int OPTION_HELP = 258;

wendle::settings parse_options(int argc, char** argv, bool& check) {
    static const option long_options[] = {
        {"check", no_argument, nullptr, OPTION_CHECK},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {"help", no_argument, nullptr, OPTION_HELP},
        {nullptr, 0, nullptr, 0},
    };
    wendle::settings s{};
    int c;
    while ((c = getopt_long(argc, argv, "dbfosm:", long_options, nullptr)) != -1) {
        switch (c) {
            case 'b': s.bell = true; break;
            case 'd':
                s.debug = true;
                zonefind::verbose = 1;
                break;
            case 'f': s.foreground = true; break;
            case 'm':
                // A later -m replaces an earlier one, list and all.
                if (const char* fault = wendle::read_group_list(optarg, s)) {
                    std::fputs(usage, stdout);
                    std::fprintf(stderr, "%s: %s\n", argv[0], fault);
                    std::exit(1);
                }
                break;
            case 'o': s.once = true; break;
            case 's': s.use_syslog = true; break;
            case OPTION_CHECK: check = true; break;
            case OPTION_VERSION:
                std::printf("wendle %s\n", WENDLE_VERSION);
                std::exit(0);
            case OPTION_HELP:
                std::fputs(usage, stdout);
                std::fputs(help, stdout);
                std::exit(0);
            default:
                std::fputs(usage, stdout);
                std::exit(1);
        }
    }
    return s;
}

// Puts the null device on any of descriptors 0 to 2 that the starting process left closed.
// Otherwise the socket would take the lowest one, and daemon() would then put the null
// device over the socket: every receive would fail at once, for ever.
void fill_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            std::perror("Couldn't open /dev/null");
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fill_standard_descriptors();
    // Progress lines appear as they happen, also into a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool check = false;
    const wendle::settings s = parse_options(argc, argv, check);
    if (check) wendle::run_check(s);
    if (s.debug) std::fputs(banner, stdout);

    wendle::open_status();

    // The keys come first of all: a box meant to require them must never run without them,
    // and a key file that can't be used fails the command the operator typed.
    const char* key_file = wendle::key_file_path();
    char error[512];
    const int required = wendle::keys_required(error, sizeof error);
    if (required < 0 || wendle::read_key_file(key_file, wendle::keys, error, sizeof error) != 0) {
        std::fprintf(stderr, "%s\n", error);
        std::exit(1);
    }
    if (required == 1 && wendle::keys.count == 0) {
        std::fprintf(stderr, "Keys are required (%s=yes), and there is no key file %s\n", wendle::REQUIRE_KEYS_VARIABLE,
                     key_file);
        std::exit(1);
    }
    if (s.debug && wendle::keys.count > 0) {
        std::printf("Taking only broadcasts signed with one of the %d keys of %s\n", wendle::keys.count, key_file);
    }

    // The socket comes before detaching, so that a port that can't be bound fails the
    // command the operator typed rather than a process that has already left.
    const int fd = wendle::open_broadcast_socket(s);
    // Said by the process started, before it detaches: systemd takes its word then (the
    // unit's NotifyAccess=exec) and the daemon's, as the service's main process, after.
    // A box with no zone configured says so, once: otherwise the first broadcast would end the
    // daemon with no word of what is missing.
    const bool configured = zonefind::zone_configured();
    if (configured) {
        wendle::status_waiting();
    } else {
        wendle::status_unconfigured();
    }
    if (!s.debug) {
        // A supervisor (a container's engine, an init without systemd) keeps the process
        // in the foreground and reads its standard error: the log's lines go there too.
        // A fork that fails (no process or memory left) leaves no daemon: the command typed,
        // or systemd's start, fails and says why instead of reporting a start that never was.
        if (!s.foreground && daemon(0, 0) != 0) {
            std::perror("Couldn't detach");
            std::exit(1);
        }
        if (s.use_syslog || s.foreground) openlog("wendle", LOG_PID | (s.foreground ? LOG_PERROR : 0), LOG_DAEMON);
        if (s.use_syslog) syslog(LOG_INFO, "%s", banner);
        if (wendle::keys.count > 0) {
            syslog(LOG_INFO, "Taking only broadcasts signed with one of the %d keys of %s", wendle::keys.count,
                   key_file);
        }
    }
    wendle::start_clock_rate(s);
    wendle::report_pending_groups(s);
    if (!configured) zonefind::report_unconfigured();
    // What would mislead the box later is said now, while the box maker is looking.
    const int problems = wendle::warn_at_start(s);
    if (configured && problems > 0) wendle::status_problems(problems);
    wendle::receive_loop(fd, s);
}
