// The clock update: the second stage of the receive loop.
#pragma once

#include "daemon/broadcast.h"
#include "daemon/settings.h"

#include <ctime>

namespace wendle {

// The last broadcast taken; all zero until the first.
struct last_broadcast {
    std::int32_t stratum;
    peer_address server;
    std::int64_t set_time;   // its UTC time
    std::uint32_t fraction;  // and the fraction of that second, as it came
};

extern last_broadcast last;

// With keys: whether an authenticated broadcast is to be dropped as a replay, before the
// acceptance rule. One whose transmit time, seconds and fraction, is not later than the last
// broadcast taken, from any sender (the MAC does not cover the sender's address), goes back;
// it is dropped unless it is the third in a row from its sender to go back, each later than
// the one before and each arriving at the pace its transmit time says (PACE_TOLERANCE), and
// the broadcasts later than the last taken have stopped coming for half as long again as
// their longest recent gap: that server's own clock was set back, and it broadcasts at its
// own pace. A replay between genuine broadcasts never gets that far, nor does a recorded run
// played back in a burst. arrived: when the broadcast was read, on CLOCK_MONOTONIC.
bool replayed(const time_broadcast& b, const timespec& arrived);

// How closely a backward run's arrivals must keep the pace of its transmit times: the gap
// between two arrivals, on the monotonic clock, within PACE_TOLERANCE_MS plus
// PACE_TOLERANCE_PPM of the gap between their transmit times. A server's clock and the box's
// each run within 500 ppm of true (1000 between them); the fixed part is what delivery over
// a local network and a busy box may add to one gap and not the other.
inline constexpr std::int64_t PACE_TOLERANCE_MS = 250;
inline constexpr std::int64_t PACE_TOLERANCE_PPM = 1000;

// How long the broadcasts later than the last taken must have stopped before a run back is
// followed, while their pace is not known yet: NTP's longest usual interval.
inline constexpr std::int64_t SILENT_SECONDS = 1024;

// Starts the clock's rate, before the first broadcast: the frequency correction recorded in
// the state directory at an earlier boot, given to the kernel (the floor may have done so);
// else the kernel's own, as it stands. Reported in debug mode, and in the log when taken
// from the record.
void start_clock_rate(const settings& s);

// Decides whether to take the broadcast and, if so, sets the clock to its local time, tells
// the kernel, records the setting and updates the service's status.
// received: when the datagram was read; the kernel's stamp of its arrival replaces it where
// there is one (arrival).
void update_clock(const time_broadcast& b, const settings& s, const reading& received);

}  // namespace wendle
