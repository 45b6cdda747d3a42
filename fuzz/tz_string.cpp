// Fuzz target: arbitrary TZ values through tzset and localtime, and straight into
// the rule parser, with and without a rules file; or arbitrary footers of a zone file,
// through the footer parser and localtime. The first byte chooses.
#include "guard.h"
#include "fuzz_common.h"

#include "tzlib/localtime.h"
#include "tzlib/tzfile.h"

#include <algorithm>
#include <string>

namespace {

// A rules file: 5 hours west, 4 hours west in daylight-saving time, transitions of each kind.
const unsigned char rules_file[] = {
    'T', 'Z', 'i', 'f', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 8,
    0x04, 0xB0, 0xB5, 0x80, 0x06, 0x9C, 0x52, 0x70,   // two transition times
    1, 0,                                              // their types
    0xFF, 0xFF, 0xB9, 0xB0, 0, 0,                      // -18000, standard, "EST"
    0xFF, 0xFF, 0xC7, 0xC0, 1, 4,                      // -14400, daylight saving, "EDT"
    'E', 'S', 'T', 0, 'E', 'D', 'T', 0,
    0x04, 0xB2, 0x80, 0x00, 0, 0, 0, 1,                // one leap second
    0, 1,                                              // standard/wall
    0, 0,                                              // UT/local
};

// A version-2 file up to its footer: an empty version-1 block and a 64-bit block of one type.
const std::string slim_block = [] {
    auto header = [](std::uint8_t abbr_chars) {
        std::string h = "TZif2";
        h.append(15, '\0');
        for (int count : {0, 0, 0, 0, 1}) h.append({0, 0, 0, static_cast<char>(count)});
        h.append({0, 0, 0, static_cast<char>(abbr_chars)});
        return h;
    };
    return header(1) + std::string(7, '\0') + header(4) + std::string("\0\0\x0e\x10\0\0XXX\0", 10);
}();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox::require();
    tzlib::system_zone_dir = "";  // the fuzzer's files alone, never the host's tzdata
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tzlib::zone_state sp;
    if (size == 0) return 0;
    if (data[0] & 1) {
        fuzz::write_file("/var/hack/zoneinfo/posixrules", rules_file, sizeof rules_file);
    } else {
        unlink("/var/hack/zoneinfo/posixrules");
    }
    // One environment entry, rewritten in place: setenv would keep every value ever set,
    // and millions of distinct values exhaust the memory of the fuzzing process.
    static char entry[3 + 8192 + 1] = "TZ=";
    static const bool put = putenv(entry) == 0;
    if (!put) std::abort();
    const std::size_t len = std::min(size - 1, std::size_t{8192});
    const std::string tz(reinterpret_cast<const char*>(data + 1), len);
    if (data[0] & 2) {
        // As a zone file's footer, after a block of one type: through the footer parser, and
        // through conversions that its rules decide for every instant.
        std::string file = slim_block;
        file += '\n';
        file += tz;
        file += '\n';
        fuzz::write_file("/var/hack/zoneinfo/Footer", reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
        static bool flip = false;
        flip = !flip;
        std::memcpy(entry + 3, flip ? "Footer" : ":Footer", flip ? 7 : 8);
        sp.abbr_char_count = static_cast<std::int32_t>(data[0] >> 2);  // names after this many
        sp.abbr_chars[sp.abbr_char_count] = '\0';
        if (tz.find('\0') == std::string::npos && tzlib::tzfooter(tz.c_str(), sp) == 0) {
            if (sp.rules.kind == tzlib::RULES_NONE || sp.abbr_char_count >= tzlib::ABBR_AREA_SIZE) std::abort();
        }
    } else {
        std::memcpy(entry + 3, tz.data(), tz.size());
        entry[3 + tz.size()] = '\0';
    }
    for (std::int64_t t : {INT64_MIN, std::int64_t{INT32_MIN}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{86400 * 100},
                           std::int64_t{1'000'000'000}, std::int64_t{INT32_MAX}, std::int64_t{4'102'444'800},
                           std::int64_t{253'402'300'799}, INT64_MAX}) {
        fuzz::check_tm(tzlib::localtime(&t));
    }
    if (data[0] & 2) return 0;
    for (int last_resort : {0, 1}) {
        if (tzlib::tzparse(tz.c_str(), sp, last_resort) != 0) {
            if (last_resort) std::abort();  // the last resort never fails
            continue;
        }
        if (sp.type_count < 1 || sp.type_count > tzlib::MAX_TYPES || sp.transition_count < 0 ||
            sp.transition_count > tzlib::MAX_TRANSITIONS_64 || sp.abbr_char_count > tzlib::ABBR_AREA_SIZE) {
            std::abort();
        }
        for (std::int32_t i = 0; i < sp.transition_count; ++i) {
            if (sp.transition_types[i] > 1) std::abort();
        }
    }
    return 0;
}
