// The service's status line, through the notify protocol: one datagram "STATUS=..." to the
// AF_UNIX socket that $NOTIFY_SOCKET names (a path, or "@" and an abstract name). No library:
// the protocol is that datagram.

#include "daemon/service_status.h"

#include "daemon/kernel_clock.h"
#include "tzlib/localtime.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wendle {

namespace {

int status_fd = -1;
sockaddr_un status_addr{};
socklen_t status_addr_length = 0;
std::uint64_t settings_done = 0;
std::uint64_t settings_refused = 0;
std::uint64_t drops = 0;

constexpr std::size_t STATUS_SIZE = 384;
char last_status[STATUS_SIZE] = "";  // the last setting's line, for the silence to be said before it

void send_status(const char* text) {
    if (status_fd == -1) return;
    char message[STATUS_SIZE + 8];
    const int n = std::snprintf(message, sizeof message, "STATUS=%s", text);
    if (n <= 0) return;
    (void)sendto(status_fd, message, static_cast<std::size_t>(n), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&status_addr), status_addr_length);
}

}  // namespace

// "+01:00", "-04:30", "+05:45:30" for an offset in seconds.
const char* utc_offset_text(std::int32_t offset, char* buf, std::size_t size) {
    const char sign = offset < 0 ? '-' : '+';
    const std::int64_t magnitude = offset < 0 ? -std::int64_t{offset} : std::int64_t{offset};
    const auto h = static_cast<int>(magnitude / 3600);
    const auto m = static_cast<int>(magnitude / 60 % 60);
    const auto sec = static_cast<int>(magnitude % 60);
    if (sec != 0) {
        std::snprintf(buf, size, "%c%02d:%02d:%02d", sign, h, m, sec);
    } else {
        std::snprintf(buf, size, "%c%02d:%02d", sign, h, m);
    }
    return buf;
}

void open_status() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return;
    const std::size_t length = std::strlen(name);
    if ((name[0] == '/' || name[0] == '@') && length >= 2 && length < sizeof status_addr.sun_path) {
        status_addr.sun_family = AF_UNIX;
        std::memcpy(status_addr.sun_path, name, length);
        if (name[0] == '@') status_addr.sun_path[0] = '\0';  // an abstract name
        status_addr_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
        status_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    unsetenv("NOTIFY_SOCKET");
}

void status_waiting() { send_status("Waiting for a broadcast"); }

void status_problems(int problems) {
    char text[STATUS_SIZE];
    std::snprintf(text, sizeof text, "Waiting for a broadcast; %d problem%s in the set-up: see the log, or wendle --check",
                  problems, problems == 1 ? "" : "s");
    send_status(text);
}

void status_unconfigured() {
    send_status("No zone configured: set TZ, or install the postcode table and program (see wendle(8))");
}

const char* status_text(const setting_report& r, std::uint64_t settings, std::uint64_t refusals,
                        std::uint64_t dropped, char* buf, std::size_t size) {
    const struct tm* t = tzlib::gmtime(&r.local_seconds);  // the local wall-clock reading
    char when[48];
    std::snprintf(when, sizeof when, "%04lld-%02d-%02d %02d:%02d:%02d.%03d", static_cast<long long>(t->tm_year) + 1900,
                  t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, static_cast<int>(r.micros / 1000));
    char offset[16];
    utc_offset_text(r.offset, offset, sizeof offset);
    char server[PEER_TEXT_SIZE];
    peer_text(r.server, server);
    const char step_sign = r.step_us < 0 ? '-' : '+';
    const std::uint64_t step = r.step_us < 0 ? 0 - static_cast<std::uint64_t>(r.step_us)
                                             : static_cast<std::uint64_t>(r.step_us);
    char unsynchronized[128] = "";
    if (r.error == 0 && r.unsynchronized) std::snprintf(unsynchronized, sizeof unsynchronized, "; not synchronized: %s", r.why);
    std::snprintf(buf, size,
                  "%s %s %s (UTC%s) from %s, stratum %d, step %c%llu.%06llu s, frequency %+.3f ppm%s; %llu set, "
                  "%llu refused, %llu dropped",
                  r.error == 0 ? "Set" : "Refused", when, r.zone, offset, server,
                  static_cast<int>(r.stratum), step_sign, static_cast<unsigned long long>(step / 1'000'000),
                  static_cast<unsigned long long>(step % 1'000'000), static_cast<double>(r.frequency) / FREQUENCY_UNIT,
                  unsynchronized, static_cast<unsigned long long>(settings), static_cast<unsigned long long>(refusals),
                  static_cast<unsigned long long>(dropped));
    return buf;
}

void status_after_setting(const setting_report& r) {
    if (r.error == 0) {
        ++settings_done;
    } else {
        ++settings_refused;
    }
    if (status_fd == -1) return;
    send_status(status_text(r, settings_done, settings_refused, drops, last_status, sizeof last_status));
}

void status_count_drop() { ++drops; }

void status_silent(std::int64_t seconds) {
    if (status_fd == -1) return;
    char text[STATUS_SIZE + 64];
    std::snprintf(text, sizeof text, "No broadcast for %lld s; last: %s", static_cast<long long>(seconds), last_status);
    send_status(text);
}

}  // namespace wendle
