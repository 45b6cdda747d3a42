// Watching the broadcasts from the box: when the followed server's broadcasts stop for
// longer than their pace makes likely, and when they come back, said once each; the
// status line kept telling how long it has been.
#pragma once

#include "daemon/settings.h"

#include <cstdint>

namespace wendle {

// After a broadcast taken at arrival_ns (monotonic): says that broadcasts came back, if
// they had been said to stop.
void watch_taken(const settings& s, std::int64_t arrival_ns);

// At now_ns (monotonic), between datagrams: says once that the followed server's broadcasts
// have stopped (silent for longer than FOLLOWED_PACES of its intervals), and refreshes the
// status line's age at most once a minute while they stay away. The seconds until the next
// thing to watch for (how long the receive may wait), or 0 for no limit.
std::int64_t watch_tick(const settings& s, std::int64_t now_ns);

}  // namespace wendle
