// Fuzz target: a sequence of datagrams through the receive loop's handling (mode filter,
// MAC and replay check with keys, the rules of trust, the clock update), with settimeofday and adjtimex
// intercepted.
// The first byte chooses keys (odd) or none. Each datagram is a length byte, a sender
// byte, a signing byte (1 to 5: the target appends a valid MAC of that key, as a genuine
// server would; anything else: the bytes as they are) and that many bytes. Key 5 is taken
// only from senders 127.0.0.2 and 127.0.0.3.
#include "guard.h"
#include "fuzz_common.h"

#include "daemon/broadcast.h"
#include "daemon/clock_update.h"
#include "daemon/keys.h"
#include "daemon/trust.h"

#include <sys/time.h>
#include <sys/timex.h>

namespace {

int settings_asked = 0;
wendle::key_table fuzz_keys{};

void add_key(std::uint32_t id, std::int32_t type, std::uint32_t length) {
    wendle::ntp_key& k = fuzz_keys.keys[fuzz_keys.count++];
    k.id = id;
    k.type = type;
    k.length = length;
    for (std::uint32_t i = 0; i < length; ++i) k.bytes[i] = static_cast<std::uint8_t>(id + i);
    char error[256];
    if (!wendle::prepare_key(k, error, sizeof error)) std::abort();
}

}  // namespace

// The clock is never set: the request is checked and counted.
extern "C" int settimeofday(const struct timeval* tv, const struct timezone*) noexcept {
    if (tv == nullptr || tv->tv_usec < 0 || tv->tv_usec >= 1'000'000) std::abort();
    ++settings_asked;
    return 0;
}

// Nor is the kernel's clock state changed: a change is checked, a read answered with nothing.
extern "C" int adjtimex(struct timex* tx) noexcept {
    if ((tx->modes & ADJ_MAXERROR) != 0 && (tx->maxerror < 0 || tx->maxerror > 16'000'000)) std::abort();
    if ((tx->modes & ADJ_FREQUENCY) != 0 && (tx->freq < -500 * 65536 || tx->freq > 500 * 65536)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox::require();
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    add_key(1, wendle::KEY_MD5, 7);
    add_key(2, wendle::KEY_SHA1, 32);
    add_key(3, wendle::KEY_AES128CMAC, 16);
    add_key(4, wendle::KEY_SHA3_512, 32);
    add_key(5, wendle::KEY_AES256CMAC, 32);
    wendle::ntp_key& listed = fuzz_keys.keys[4];
    listed.address_count = 1;
    listed.addresses[0] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 2}, 127};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    wendle::keys = fuzz_keys;
    if ((data[0] & 1) == 0) wendle::keys.count = 0;
    ++data;
    --size;
    wendle::forget_servers();
    const wendle::settings s{};
    while (size >= 3) {
        const std::size_t len = data[0];
        const wendle::peer_address from = wendle::peer_from_ipv4(htonl(0x7F000000u | data[1]));
        const int signer = data[2];
        data += 3;
        size -= 3;
        const std::size_t take = len < size ? len : size;
        // What the receive keeps: 48 bytes without keys, the header and the longest MAC with.
        unsigned char buf[wendle::MAX_DATAGRAM_SIZE];
        const std::size_t room = wendle::keys.count > 0 ? sizeof buf : wendle::NTP_PACKET_SIZE;
        std::size_t length = take;
        std::memcpy(buf, data, take < room ? take : room);
        if (signer >= 1 && signer <= 5 && wendle::keys.count > 0 && take >= wendle::NTP_PACKET_SIZE) {
            const wendle::ntp_key& key = fuzz_keys.keys[signer - 1];
            for (int i = 0; i < 4; ++i) buf[48 + i] = static_cast<unsigned char>(key.id >> (24 - 8 * i));
            wendle::mac_digest(key, buf, wendle::NTP_PACKET_SIZE, buf + 52);
            length = 52 + wendle::digest_size(key.type);
        }
        data += take;
        size -= take;

        const wendle::last_broadcast before = wendle::last;
        const int asked = settings_asked;
        wendle::handle_datagram(buf, length, from, s);
        // last moves exactly when a setting was asked for, and then to this broadcast, which
        // with keys carried a valid MAC.
        const bool moved = std::memcmp(&before, &wendle::last, sizeof before) != 0;
        if (settings_asked != asked) {
            wendle::time_broadcast b{};
            if (!wendle::decode_broadcast(buf, length < room ? length : room, from, b)) std::abort();
            if (wendle::last.server != b.server || wendle::last.set_time != b.utc_time) std::abort();
            if (wendle::keys.count > 0 && wendle::check_mac(wendle::keys, buf, length, from).fault != wendle::MAC_OK) {
                std::abort();
            }
        } else if (moved) {
            std::abort();
        }
    }
    return 0;
}
