// Builds zone files as bytes, for tests: from the format's own table, with every
// count overridable so that a test can lie in a header. A version-1 file is one
// block of 4-byte times; a version-2+ file is a version-1 block, a block of the
// same shape with 8-byte times, and a footer: a newline, a TZ string, a newline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tzif {

struct type {
    std::int32_t utc_offset;
    std::uint8_t is_dst;
    std::uint8_t abbr_index;
};

struct leap {
    std::int64_t transition;
    std::int32_t correction;
};

// One block's data; a version-1 file is one such block (and its tail).
struct zone {
    std::vector<std::pair<std::int64_t, std::uint8_t>> transitions;  // time, type index
    std::vector<type> types{{0, 0, 0}};
    std::string abbrs{"UTC", 4};
    std::vector<leap> leaps;
    std::vector<std::uint8_t> std_indicators;
    std::vector<std::uint8_t> ut_indicators;
    std::string tail;  // bytes after the block
    // Header counts that differ from the data, for files that lie.
    std::optional<std::int32_t> ut_count, std_count, leap_count, transition_count, type_count, abbr_count;
};

inline void put32(std::string& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

inline void put64(std::string& out, std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

// One header and its data, times of time_size bytes (4 or 8), then the tail.
inline std::string block(const zone& z, char version, int time_size) {
    auto put_time = [&](std::string& out, std::int64_t t) {
        if (time_size == 8) {
            put64(out, t);
        } else {
            put32(out, static_cast<std::int32_t>(t));
        }
    };
    std::string out = "TZif";
    out.push_back(version);
    out.append(15, '\0');
    put32(out, z.ut_count.value_or(static_cast<std::int32_t>(z.ut_indicators.size())));
    put32(out, z.std_count.value_or(static_cast<std::int32_t>(z.std_indicators.size())));
    put32(out, z.leap_count.value_or(static_cast<std::int32_t>(z.leaps.size())));
    put32(out, z.transition_count.value_or(static_cast<std::int32_t>(z.transitions.size())));
    put32(out, z.type_count.value_or(static_cast<std::int32_t>(z.types.size())));
    put32(out, z.abbr_count.value_or(static_cast<std::int32_t>(z.abbrs.size())));
    for (const auto& [t, _] : z.transitions) put_time(out, t);
    for (const auto& [_, k] : z.transitions) out.push_back(static_cast<char>(k));
    for (const auto& t : z.types) {
        put32(out, t.utc_offset);
        out.push_back(static_cast<char>(t.is_dst));
        out.push_back(static_cast<char>(t.abbr_index));
    }
    out += z.abbrs;
    for (const auto& l : z.leaps) {
        put_time(out, l.transition);
        put32(out, l.correction);
    }
    for (auto b : z.std_indicators) out.push_back(static_cast<char>(b));
    for (auto b : z.ut_indicators) out.push_back(static_cast<char>(b));
    out += z.tail;
    return out;
}

// A version-1 zone file's bytes (every time must fit 32 bits).
inline std::string bytes(const zone& z) { return block(z, '\0', 4); }

// A version-2+ zone file.
struct file {
    char version = '2';
    zone v1;             // the version-1 block
    zone v2;             // the block of 8-byte times
    std::string footer;  // the TZ string between the two newlines
    std::string_view open = "\n", close = "\n";  // the footer's frame, for files that break it
    std::string tail;    // after the footer
};

inline std::string bytes(const file& f) {
    return block(f.v1, f.version, 4) + block(f.v2, f.version, 8) + std::string(f.open) + f.footer +
           std::string(f.close) + f.tail;
}

// What a version-1 reader gets of a zone: the transitions and leap records whose times fit 32 bits.
inline zone within_32_bits(zone z) {
    auto fits = [](std::int64_t t) { return t >= INT32_MIN && t <= INT32_MAX; };
    std::erase_if(z.transitions, [&](const auto& tr) { return !fits(tr.first); });
    std::erase_if(z.leaps, [&](const leap& l) { return !fits(l.transition); });
    return z;
}

// Both blocks full, as zone compilers wrote by default until 2020.
inline file fat(const zone& z, std::string footer, char version = '2') {
    file f;
    f.version = version;
    f.v1 = within_32_bits(z);
    f.v2 = z;
    f.footer = std::move(footer);
    return f;
}

// An empty version-1 block (one type at UT, one abbreviation byte) and the zone, cut where
// the footer takes over, in the 64-bit block: what zone compilers write by default today.
inline file slim(const zone& z, std::string footer, char version = '2') {
    file f;
    f.version = version;
    f.v1.abbrs.assign(1, '\0');
    f.v2 = z;
    f.footer = std::move(footer);
    return f;
}

}  // namespace tzif
