// The kernel's clock state: after a setting, the kernel is told the clock is synchronized.
#pragma once

#include "daemon/settings.h"

#include <cstdint>

namespace wendle {

// The most a broadcast's delivery over the local network and wendle's own handling may add
// to the time set, which a broadcast gives no way to measure, and what they usually add.
inline constexpr std::int64_t DELIVERY_MAX_ERROR_US = 100'000;
inline constexpr std::int64_t DELIVERY_EST_ERROR_US = 1'000;
// From 16 s of maximum error on the kernel calls the clock unsynchronized.
inline constexpr std::int64_t KERNEL_MAX_ERROR_US = 16'000'000;

// Tells the kernel, after a successful setting, that the clock is synchronized: STA_UNSYNC
// cleared, the other status bits kept; maximum error the server's own (half its root delay
// plus its root dispersion, in microseconds) plus DELIVERY_MAX_ERROR_US, estimated error its
// root dispersion plus DELIVERY_EST_ERROR_US. The kernel adds 500 ppm to the maximum error
// as time goes on and calls the clock unsynchronized again at 16 s, some eight hours after
// the last broadcast taken. A refusal is reported in one line, never fatal.
void mark_clock_synchronized(const settings& s, std::int64_t root_distance_us, std::int64_t root_dispersion_us);

}  // namespace wendle
