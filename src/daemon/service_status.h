// The service's status line for systemd (`systemctl status wendle`), sent as the notify
// protocol's STATUS= to $NOTIFY_SOCKET. Without that variable nothing is sent.
#pragma once

#include "daemon/peer_address.h"

#include <cstddef>
#include <cstdint>

namespace wendle {

// One clock setting, as the status line shows it.
struct setting_report {
    std::int64_t local_seconds;  // the local time set
    std::int32_t micros;
    std::int32_t offset;         // seconds east of UTC
    char zone[16];               // its abbreviation
    peer_address server;
    std::int32_t stratum;
    std::int64_t step_us;        // how far the clock moved: the time set less the reading before
    std::int64_t frequency;      // the clock's frequency correction now (ppm, 16-bit fraction)
    std::int32_t error;          // errno of a refused setting; 0 when it was set
    bool unsynchronized;         // the server is not synchronized: the clock is not marked so
    char why[96];                // and why
};

// "+01:00", "-04:30", "+05:45:30" for an offset from UTC in seconds, into buf.
const char* utc_offset_text(std::int32_t offset, char* buf, std::size_t size);

// Opens the socket that $NOTIFY_SOCKET names, and takes the variable out of the environment,
// so that the postcode program, which is not the service, can't speak for it.
void open_status();

// "Waiting for a broadcast", until the first setting.
void status_waiting();

// What an unconfigured box lacks, in place of the above.
void status_unconfigured();

// "Waiting for a broadcast", with the number of problems found in the set-up at start.
void status_problems(int problems);

// The last setting and the counts of settings, refusals and drops so far.
void status_after_setting(const setting_report& r);

// One broadcast dropped before the acceptance rule (with keys), for the counts.
void status_count_drop();

// No broadcast taken for seconds: said before the last setting's line.
void status_silent(std::int64_t seconds);

// The status text of r, with the counts given, into buf; what status_after_setting sends.
const char* status_text(const setting_report& r, std::uint64_t settings, std::uint64_t refusals,
                        std::uint64_t drops, char* buf, std::size_t size);

}  // namespace wendle
