// The clock update: the second stage of the receive loop.
#pragma once

#include "daemon/broadcast.h"
#include "daemon/settings.h"

#include <ctime>

namespace wendle {

// Starts the clock's rate, before the first broadcast: the frequency correction recorded in
// the state directory at an earlier boot, given to the kernel (the floor may have done so);
// else the kernel's own, as it stands. Reported in debug mode, and in the log when taken
// from the record.
void start_clock_rate(const settings& s);

// Decides whether to take the broadcast (the rules of trust) and, if so, sets the clock to
// its local time, tells the kernel, records the setting and updates the service's status.
// received: when the datagram was read; the kernel's stamp of its arrival replaces it where
// there is one (arrival).
void update_clock(time_broadcast& b, const settings& s, const reading& received);

// Records the clock's rate with the last setting, at a clean stop.
void record_at_stop(const settings& s);

}  // namespace wendle
