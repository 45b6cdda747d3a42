// Watching the broadcasts. A box whose LAN stops carrying them (a Wi-Fi client deaf to
// multicast, a snooping switch that stops forwarding the group, a server that died) keeps
// its pace from the frequency correction and says nothing of it: the kernel calls the clock
// unsynchronized only hours later. The followed server's own pace tells when its silence
// is no longer a lost broadcast or two.

#include "daemon/watch.h"

#include "daemon/service_status.h"
#include "daemon/trust.h"

#include <cstdio>

#include <syslog.h>

namespace wendle {

namespace {

constexpr std::int64_t NANOS = 1'000'000'000;
constexpr std::int64_t STATUS_REFRESH_SECONDS = 60;

bool silent = false;               // said to have stopped, not yet back
std::int64_t status_refreshed = 0;  // monotonic seconds of the status line's last refresh

}  // namespace

void watch_taken(const settings& s, std::int64_t arrival_ns) {
    static std::int64_t previous_ns = 0;
    const std::int64_t gap = previous_ns == 0 ? 0 : (arrival_ns - previous_ns) / NANOS;
    previous_ns = arrival_ns;
    if (!silent) return;
    silent = false;
    char server[PEER_TEXT_SIZE];
    char line[160];
    std::snprintf(line, sizeof line, "Broadcasts again, from %s, after %lld s", peer_text(last.server, server),
                  static_cast<long long>(gap));
    say_line(s, LOG_NOTICE, line);
}

std::int64_t watch_tick(const settings& s, std::int64_t now_ns) {
    if (last.taken_ns == 0) return 0;  // nothing to miss yet
    const std::int64_t hold = followed_hold_ns();
    const std::int64_t quiet = now_ns - last.taken_ns;
    if (quiet <= hold) return (hold - quiet) / NANOS + 1;
    const std::int64_t seconds = quiet / NANOS;
    if (!silent) {
        silent = true;
        char server[PEER_TEXT_SIZE];
        char line[200];
        std::snprintf(line, sizeof line,
                      "No broadcast taken from %s for %lld s: the clock keeps its pace alone until one comes",
                      peer_text(last.server, server), static_cast<long long>(seconds));
        say_line(s, LOG_WARNING, line);
    }
    if (status_refreshed == 0 || now_ns / NANOS - status_refreshed >= STATUS_REFRESH_SECONDS) {
        status_refreshed = now_ns / NANOS;
        status_silent(seconds);
    }
    return STATUS_REFRESH_SECONDS;
}

}  // namespace wendle
