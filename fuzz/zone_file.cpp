// Fuzz target: arbitrary bytes as a zone file (any version, footers included), loaded and
// then used for conversions over the whole 64-bit range.
#include "guard.h"
#include "fuzz_common.h"

#include "tzlib/localtime.h"
#include "tzlib/tzfile.h"

namespace {

// t - 1, t and t + 1, without leaving 64 bits.
void around(std::int64_t t, void (*check)(std::int64_t)) {
    check(t);
    if (t > INT64_MIN) check(t - 1);
    if (t < INT64_MAX) check(t + 1);
}

void check_local(std::int64_t t) { fuzz::check_tm(tzlib::localtime(&t)); }

// A loaded record's own invariants, the footer's types among them.
void check_record(const tzlib::zone_state& sp) {
    if (sp.abbr_char_count < 0 || sp.abbr_char_count >= tzlib::ABBR_AREA_SIZE ||
        sp.abbr_chars[sp.abbr_char_count] != '\0') {
        std::abort();
    }
    const tzlib::zone_rules& r = sp.rules;
    if (r.kind == tzlib::RULES_NONE) return;
    for (const tzlib::zone_type* zt : {&r.std_type, &r.dst_type}) {
        if (zt == &r.dst_type && r.kind != tzlib::RULES_DST) break;
        if (zt->abbr_index < 0 || zt->abbr_index > sp.abbr_char_count) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox::require();
    tzlib::system_zone_dir = "";  // the fuzzer's files alone, never the host's tzdata
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tzlib::zone_state sp;
    static bool flip = false;
    fuzz::write_file("/var/hack/zoneinfo/Fuzz", data, size);
    // Two names of the same file, so that every input is loaded afresh.
    flip = !flip;
    setenv("TZ", flip ? "Fuzz" : ":Fuzz", 1);

    const std::int64_t edges[] = {INT64_MIN, -67768040609740800, INT32_MIN, -1, 0, 1, 78796800, INT32_MAX,
                                  4102444800, 67767976233532799, INT64_MAX};
    for (std::int64_t t : edges) around(t, check_local);
    for (std::int32_t i = 0; i < tzlib::lclmem.transition_count; ++i) {
        around(tzlib::lclmem.transition_times[i], check_local);
    }
    if (tzlib::tzload("Fuzz", sp) == 0) {
        check_record(sp);
        for (std::int32_t i = 0; i < sp.type_count; ++i) {
            for (std::int64_t t : edges) {
                struct tm out {};
                tzlib::timesub(&t, sp.zone_types[i].utc_offset, sp, &out);
                out.tm_zone = "";
                fuzz::check_tm(&out);
            }
        }
    }
    return 0;
}
