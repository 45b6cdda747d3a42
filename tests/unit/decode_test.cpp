// Decoding of received datagrams into time_broadcast records.
#include "daemon/broadcast.h"

#include <gtest/gtest.h>

#include <array>

#include <arpa/inet.h>

namespace {

using wendle::ntp_to_unix;

// One row of the NTP-to-Unix table. The expected value is 64-bit because results run past 2^31 -
// 1, up to 4294967295.
struct era_case {
    std::uint32_t ntp_seconds;
    std::int64_t unix_seconds;
};

// The conversion divides the 32-bit fraction by 4295 and truncates. Example: 2147483648 / 4295 is
// 499996 with remainder 828. The top value, 4294967295, gives 999992, so the result never reaches
// 1000000.
TEST(FractionToMicros, DividesBy4295RoundingDown) {
    struct fraction_case {
        std::uint32_t fraction;
        std::uint32_t micros;
    };
    constexpr std::array cases{
        fraction_case{0u, 0u},
        fraction_case{4294u, 0u},  // 4294 would give 1: the divisor is 4295, not 2^32 / 10^6
        fraction_case{4295u, 1u},
        fraction_case{2147483648u, 499996u},  // exact rounding would give 500000
        fraction_case{4294967295u, 999992u},
    };
    for (const auto& c : cases) EXPECT_EQ(wendle::fraction_to_micros(c.fraction), c.micros) << c.fraction;
}

// Seconds at or above 2208988800 lose that offset (era 0). Smaller values are taken as era 1 and
// gain 2^32 first. For example, 0 becomes 4294967296 - 2208988800 = 2085978496.
TEST(NtpToUnix, EraArithmetic) {
    constexpr std::array cases{
        era_case{2208988800u, 0},             // 1970-01-01: era 0 from here up
        era_case{3155673600u, 946684800},     // 2000-01-01
        era_case{4294967295u, 2085978495},    // 2036-02-07 06:28:15, era 0's last second
        era_case{0u, 2085978496},             // 2036-02-07 06:28:16, era 1's first
        era_case{61505151u, 2147483647},     // 2038-01-19 03:14:07, the last of 32-bit time
        era_case{61505152u, 2147483648},     // and a second later: no wrap to 1901
        era_case{2208988799u, 4294967295},   // 2106-02-07 06:28:15, era 1's last second
    };
    for (const auto& c : cases) EXPECT_EQ(ntp_to_unix(c.ntp_seconds), c.unix_seconds) << c.ntp_seconds;
}

// Builds a 64-byte datagram whose first byte is b0 and whose stratum byte is 3. The seconds and
// fraction of the transmit timestamp go big-endian at offset 40, and every other byte is zero.
std::array<unsigned char, 64> packet(unsigned char b0) {
    std::array<unsigned char, 64> p{};
    p[0] = b0;
    p[1] = 3;
    const unsigned char tx[8] = {0xBC, 0x17, 0xC2, 0x00, 0x80, 0x00, 0x00, 0x01};  // 3155673600, 2^31 + 1
    std::copy(std::begin(tx), std::end(tx), p.begin() + 40);
    return p;
}

TEST(DecodeBroadcast, TakesSenderStratumTimeAndFraction) {
    const wendle::peer_address from = wendle::peer_from_ipv4(inet_addr("192.0.2.7"));
    wendle::time_broadcast b{};
    // 0x25 is leap 0, version 4, mode 5.
    const auto p = packet(0x25);
    // 48 bytes is the shortest length the decoder accepts; the test further down rejects 47.
    ASSERT_TRUE(wendle::decode_broadcast(p.data(), 48, from, b));
    EXPECT_EQ(b.server, from);
    EXPECT_EQ(b.stratum, 3);
    EXPECT_EQ(b.utc_time, 946684800);
    EXPECT_EQ(b.fraction, 0x80000001u);
    EXPECT_TRUE(wendle::decode_broadcast(p.data(), 64, from, b));  // the rest is not looked at
}

TEST(DecodeBroadcast, DropsOtherModesAndShortDatagrams) {
    const wendle::peer_address from{};
    wendle::time_broadcast b{};
    // 0x20 sets version 4, so each of these packets differs from a broadcast only in its mode.
    for (unsigned char mode = 0; mode < 8; ++mode) {
        if (mode == 5) continue;
        const auto p = packet(static_cast<unsigned char>(0x20 | mode));
        EXPECT_FALSE(wendle::decode_broadcast(p.data(), 48, from, b)) << int{mode};
    }
    // The leap and version bits do not stop a packet with mode 5.
    const auto p = packet(0xFD);  // leap 3, version 7, mode 5: still a broadcast
    EXPECT_TRUE(wendle::decode_broadcast(p.data(), 48, from, b));
    EXPECT_FALSE(wendle::decode_broadcast(p.data(), 47, from, b));
    EXPECT_FALSE(wendle::decode_broadcast(p.data(), 0, from, b));
}

// The IPv6 sender has port 123, and the IPv4 sender port 40000. The sameness checks below still
// equal them, so the port is not part of a peer's identity.
sockaddr_storage ipv6_sender(const char* address, std::uint32_t scope = 0) {
    sockaddr_storage ss{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(123);
    inet_pton(AF_INET6, address, &in6.sin6_addr);
    in6.sin6_scope_id = scope;
    return ss;
}

sockaddr_storage ipv4_sender(const char* address) {
    sockaddr_storage ss{};
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(40000);
    in.sin_addr.s_addr = inet_addr(address);
    return ss;
}

// Senders of either family: their standard text, and which of them are one server.
TEST(PeerAddress, TextAndSameness) {
    const struct {
        sockaddr_storage from;
        const char* text;
    } cases[] = {
        {ipv4_sender("192.0.2.7"), "192.0.2.7"},
        {ipv6_sender("::ffff:192.0.2.7"), "192.0.2.7"},  // what a dual-stack socket gives for it
        {ipv6_sender("fd00:77::1"), "fd00:77::1"},
        {ipv6_sender("fd00:77:0:0:1:0:0:1", 5), "fd00:77::1:0:0:1"},  // no scope outside link-local
        {ipv6_sender("FE80::1", 1), "fe80::1%lo"},
        {ipv6_sender("fe80::1", 4000000), "fe80::1%4000000"},  // an interface that has gone
        {ipv6_sender("::1"), "::1"},
    };
    // peer_text writes into a caller buffer of PEER_TEXT_SIZE and returns text that is compared as
    // a C string. The address is lower-cased. A link-local scope shows as an interface name when
    // one exists and as the bare index otherwise.
    for (const auto& c : cases) {
        char text[wendle::PEER_TEXT_SIZE];
        EXPECT_STREQ(wendle::peer_text(wendle::peer_from_sockaddr(c.from), text), c.text);
    }
    using wendle::peer_from_sockaddr;
    // An IPv4-mapped IPv6 address is the same peer as the plain IPv4 one.
    EXPECT_EQ(peer_from_sockaddr(ipv4_sender("192.0.2.7")), peer_from_sockaddr(ipv6_sender("::ffff:192.0.2.7")));
    EXPECT_EQ(peer_from_sockaddr(ipv4_sender("192.0.2.7")), wendle::peer_from_ipv4(inet_addr("192.0.2.7")));
    // The IPv4-compatible form ::a.b.c.d is not folded into IPv4.
    EXPECT_NE(peer_from_sockaddr(ipv4_sender("192.0.2.7")), peer_from_sockaddr(ipv6_sender("::192.0.2.7")));
    // The scope id separates link-local peers only; on other addresses it is ignored.
    EXPECT_NE(peer_from_sockaddr(ipv6_sender("fe80::1", 1)), peer_from_sockaddr(ipv6_sender("fe80::1", 2)));
    EXPECT_EQ(peer_from_sockaddr(ipv6_sender("fd00::1", 1)), peer_from_sockaddr(ipv6_sender("fd00::1", 2)));
}

}  // namespace
