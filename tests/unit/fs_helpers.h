// Small file-system helpers for tests that build a box inside the sandbox.
#pragma once

#include "tzlib/localtime.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace box {

inline constexpr std::string_view zoneinfo = "/var/hack/zoneinfo";
// The library's second zone directory, the system's, is this one, empty, in every test: the
// host's tzdata never reaches one.
inline constexpr std::string_view system_zoneinfo = "/var/lib/system-zoneinfo";

// Writes bytes to path, creating its directories.
inline void write(const std::filesystem::path& path, std::string_view data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Writes a zone file under the zone directory.
inline void write_zone(const std::string& name, std::string_view data) {
    write(std::filesystem::path(zoneinfo) / name, data);
}

inline void remove(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Gives the library the tests' own system zone directory, empty.
inline void own_system_zones() {
    remove(system_zoneinfo);
    tzlib::system_zone_dir = system_zoneinfo.data();
}

// Writes a zone file under the system's zone directory.
inline void write_system_zone(const std::string& name, std::string_view data) {
    write(std::filesystem::path(system_zoneinfo) / name, data);
}

// Days from 1970-01-01 to the given Gregorian date: an independent calendar for checks.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds since the epoch of a UTC date and time.
constexpr std::int64_t utc(std::int64_t y, unsigned mo, unsigned d, std::int64_t h = 0, std::int64_t mi = 0, std::int64_t s = 0) {
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// The day of the month of the n-th weekday wd (0 = Sunday) of month m; n = 5 is the last.
constexpr unsigned nth_weekday(std::int64_t y, unsigned m, unsigned n, unsigned wd) {
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    const unsigned length = m == 2 ? (leap ? 29 : 28) : (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
    const std::int64_t first = days_from_civil(y, m, 1);
    const unsigned first_wd = static_cast<unsigned>(((first + 4) % 7 + 7) % 7);
    unsigned d = 1 + (wd + 7 - first_wd) % 7 + 7 * (n - 1);
    while (d > length) d -= 7;
    return d;
}

}  // namespace box
