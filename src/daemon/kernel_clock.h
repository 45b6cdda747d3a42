// The kernel's clock state: after a setting, the kernel is told the clock is synchronized.
#pragma once

#include "daemon/settings.h"

#include <cstddef>
#include <cstdint>

namespace wendle {

// The most a broadcast's delivery over the local network and wendle's own handling may add
// to the time set, which a broadcast gives no way to measure, and what they usually add.
inline constexpr std::int64_t DELIVERY_MAX_ERROR_US = 100'000;
inline constexpr std::int64_t DELIVERY_EST_ERROR_US = 1'000;
// From 16 s of maximum error on the kernel calls the clock unsynchronized.
inline constexpr std::int64_t KERNEL_MAX_ERROR_US = 16'000'000;

// Why a server's broadcast does not make the clock synchronized, or null when it does: the
// server's alarm (leap indicator 3), stratum 0 (unspecified) or 16 and more (not
// synchronized), or a root distance that with what delivery adds reaches the kernel's limit.
// The text, for the status line, is written into buf.
const char* unsynchronized_reason(std::int32_t leap, std::int32_t stratum, std::int64_t root_distance_us, char* buf,
                                  std::size_t size);

// Tells the kernel, after a successful setting, that the clock is synchronized: STA_UNSYNC
// cleared, the other status bits kept; maximum error the server's own (half its root delay
// plus its root dispersion, in microseconds) plus DELIVERY_MAX_ERROR_US, estimated error its
// root dispersion plus DELIVERY_EST_ERROR_US. The kernel adds 500 ppm to the maximum error
// as time goes on and calls the clock unsynchronized again at 16 s, nearly nine hours after
// the last broadcast taken. A refusal is reported in one line, never fatal.
void mark_clock_synchronized(const settings& s, std::int64_t root_distance_us, std::int64_t root_dispersion_us);

// Tells the kernel, after a setting from a server that is not synchronized, that the clock
// is not (STA_UNSYNC set, the other status bits kept), where it says it is: whoever said
// so, the clock now holds an unsynchronized server's time. Nothing when it already says so.
void mark_clock_unsynchronized(const settings& s);

// The kernel's unit for a frequency: parts per million with a 16-bit fraction.
inline constexpr std::int64_t FREQUENCY_UNIT = 65536;

// The kernel's range for the clock's frequency correction: 500 ppm.
inline constexpr std::int64_t MAX_FREQUENCY = 500 * FREQUENCY_UNIT;

// The kernel's frequency correction now, into frequency; false when it can't be read.
bool kernel_frequency(std::int64_t& frequency);

// Sets the kernel's frequency correction (held within its range), and leaves its own
// phase-locked loop off; 0 or the errno of a refusal.
int set_kernel_frequency(std::int64_t frequency);

}  // namespace wendle
