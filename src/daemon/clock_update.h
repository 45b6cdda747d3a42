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
// broadcast taken, from any sender
// (the MAC does not cover the sender's address), goes back; it is dropped unless it is the
// third in a row from its sender to go back, each later than the one before: that server's
// own clock was set back. A replay between genuine broadcasts never gets that far.
bool replayed(const time_broadcast& b);

// Decides whether to take the broadcast and, if so, sets the clock to its local time, tells
// the kernel, records the setting and updates the service's status.
// received: when the datagram was read, on CLOCK_REALTIME; the kernel's stamp of its arrival
// replaces it where there is one.
void update_clock(const time_broadcast& b, const settings& s, const timespec& received);

}  // namespace wendle
