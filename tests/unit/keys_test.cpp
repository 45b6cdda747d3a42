// The key file and the MAC of authenticated broadcasts.
#include "daemon/keys.h"

#include "fs_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using wendle::key_table;
using wendle::ntp_key;

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string text_hex(const std::string& text) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

ntp_key make_key(std::uint32_t id, std::int32_t type, const std::string& bytes) {
    ntp_key k{};
    k.id = id;
    k.type = type;
    k.length = static_cast<std::uint32_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), k.bytes.begin());
    char error[256];
    EXPECT_TRUE(wendle::prepare_key(k, error, sizeof error)) << error;
    return k;
}

// A sender by its text: IPv4 ones IPv4-mapped, as the socket gives them.
wendle::peer_address peer(const char* text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) return wendle::peer_from_ipv4(v4.s_addr);
    wendle::peer_address p{};
    EXPECT_EQ(inet_pton(AF_INET6, text, p.bytes.data()), 1) << text;
    return p;
}

TEST(MacDigest, KnownAnswers) {
    // RFC 4493, section 4: AES-CMAC with its key, over messages of 0, 16, 40 and 64 bytes.
    const auto key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    const ntp_key cmac = make_key(1, wendle::KEY_AES128CMAC, std::string(key.begin(), key.end()));
    const std::string message =
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710";
    const struct {
        std::size_t length;
        const char* mac;
    } rfc4493[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    const auto m = from_hex(message);
    for (const auto& c : rfc4493) {
        std::uint8_t digest[16];
        wendle::mac_digest(cmac, m.data(), c.length, digest);
        EXPECT_EQ(to_hex(digest, 16), c.mac) << c.length;
    }
    // NIST SP 800-38B's examples for the longer AES keys, over 0 and 16 bytes.
    const struct {
        std::int32_t type;
        const char* key;
        std::size_t length;
        const char* mac;
    } sp800_38b[] = {
        {wendle::KEY_AES192CMAC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 0,
         "d17ddf46adaacde531cac483de7a9367"},
        {wendle::KEY_AES192CMAC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 16,
         "9e99a7bf31e710900662f65e617c5184"},
        {wendle::KEY_AES256CMAC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 0,
         "028962f61b7bf89efc6b551f4667d983"},
        {wendle::KEY_AES256CMAC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 16,
         "28a7023f452e8f82bd4bf28d8c37c35c"},
    };
    for (const auto& c : sp800_38b) {
        const auto k = from_hex(c.key);
        std::uint8_t digest[16];
        wendle::mac_digest(make_key(1, c.type, std::string(k.begin(), k.end())), m.data(), c.length, digest);
        EXPECT_EQ(to_hex(digest, 16), c.mac) << c.key << " " << c.length;
    }
    // The hashes of the key followed by the data: "a" and "bc" make the standards' "abc"
    // (RFC 1321, FIPS 180-4, FIPS 202, ISO 10118-3, GB/T 32905); a longer digest cut to 20.
    const struct {
        std::int32_t type;
        const char* mac;
    } abc[] = {
        {wendle::KEY_MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {wendle::KEY_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {wendle::KEY_SHA224, "23097d223405d8228642a477bda255b32aadbce4"},
        {wendle::KEY_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a3"},
        {wendle::KEY_SHA384, "cb00753f45a35e8bb5a03d699ac65007272c32ab"},
        {wendle::KEY_SHA512, "ddaf35a193617abacc417349ae20413112e6fa4e"},
        {wendle::KEY_SHA512_224, "4634270f707b6a54daae7530460842e20e37ed26"},
        {wendle::KEY_SHA512_256, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c6"},
        {wendle::KEY_SHA3_224, "e642824c3f8cf24ad09234ee7d3c766fc9a3a516"},
        {wendle::KEY_SHA3_256, "3a985da74fe225b2045c172d6bd390bd855f086e"},
        {wendle::KEY_SHA3_384, "ec01498288516fc926459f58e2c6ad8df9b473cb"},
        {wendle::KEY_SHA3_512, "b751850b1a57168a5693cd924b6b096e08f62182"},
        {wendle::KEY_RIPEMD160, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {wendle::KEY_SM3, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c487"},
    };
    const auto bc = reinterpret_cast<const std::uint8_t*>("bc");
    for (const auto& c : abc) {
        std::uint8_t digest[wendle::MAX_DIGEST_SIZE];
        wendle::mac_digest(make_key(2, c.type, "a"), bc, 2, digest);
        EXPECT_EQ(to_hex(digest, wendle::digest_size(c.type)), c.mac) << wendle::key_type_name(c.type);
    }
}

// The header and a MAC by key, its digest cut to digest_bytes (all of it when negative).
std::vector<std::uint8_t> signed_datagram(const ntp_key& key, std::uint32_t id, int digest_bytes = -1) {
    std::vector<std::uint8_t> d(48, 0);
    d[0] = 0x25;
    d[40] = 0xEC;
    for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<std::uint8_t>(id >> shift));
    std::uint8_t digest[20];
    wendle::mac_digest(key, d.data(), 48, digest);
    const std::size_t n = digest_bytes < 0 ? wendle::digest_size(key.type) : static_cast<std::size_t>(digest_bytes);
    d.insert(d.end(), digest, digest + n);
    return d;
}

TEST(CheckMac, Verdicts) {
    key_table table{};
    table.keys[0] = make_key(1, wendle::KEY_MD5, "secret");
    table.keys[1] = make_key(2, wendle::KEY_SHA1, "another secret");
    table.keys[2] = make_key(65535, wendle::KEY_AES128CMAC, std::string(16, 'k'));
    table.keys[3] = make_key(4, wendle::KEY_SHA512, "long digest");
    // Key 5 is taken from one server of the LAN alone, and from an IPv6 prefix.
    table.keys[4] = make_key(5, wendle::KEY_AES256CMAC, std::string(32, 'x'));
    table.keys[4].address_count = 2;
    table.keys[4].addresses[0] = {peer("192.0.2.7").bytes, 128};
    table.keys[4].addresses[1] = {peer("2001:db8::").bytes, 32};
    table.count = 5;
    struct verdict_case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        const char* sender;
        int fault;
        std::uint32_t id;
    };
    auto flipped = signed_datagram(table.keys[1], 2);
    flipped.back() ^= 1;
    auto changed_header = signed_datagram(table.keys[0], 1);
    changed_header[41] ^= 1;
    auto longer = signed_datagram(table.keys[2], 65535);
    longer.push_back(0);
    const ntp_key forger = make_key(5, wendle::KEY_AES256CMAC, std::string(32, 'y'));
    const char* lan = "192.0.2.7";
    const verdict_case cases[] = {
        {"MD5", signed_datagram(table.keys[0], 1), lan, wendle::MAC_OK, 1},
        {"SHA-1", signed_datagram(table.keys[1], 2), lan, wendle::MAC_OK, 2},
        {"AES-CMAC", signed_datagram(table.keys[2], 65535), lan, wendle::MAC_OK, 65535},
        {"SHA-512 cut to 20 bytes", signed_datagram(table.keys[3], 4), lan, wendle::MAC_OK, 4},
        {"SHA-512 cut to 16 bytes", signed_datagram(table.keys[3], 4, 16), lan, wendle::MAC_WRONG_DIGEST, 4},
        {"the header alone", std::vector<std::uint8_t>(48, 0), lan, wendle::MAC_NONE, 0},
        {"a key identifier cut short", std::vector<std::uint8_t>(51, 0), lan, wendle::MAC_MALFORMED, 0},
        {"a byte more than the longest MAC", std::vector<std::uint8_t>(73, 0), lan, wendle::MAC_MALFORMED, 0},
        {"a digest a byte longer", longer, lan, wendle::MAC_WRONG_DIGEST, 65535},
        {"unknown key", signed_datagram(make_key(3, wendle::KEY_MD5, "secret"), 3), lan, wendle::MAC_UNKNOWN_KEY, 3},
        {"key 0", signed_datagram(table.keys[0], 0), lan, wendle::MAC_UNKNOWN_KEY, 0},
        {"key of another type", signed_datagram(make_key(1, wendle::KEY_SHA1, "secret"), 1), lan,
         wendle::MAC_WRONG_DIGEST, 1},
        {"another key's digest", signed_datagram(table.keys[0], 2), lan, wendle::MAC_WRONG_DIGEST, 2},
        {"a digest's last bit flipped", flipped, lan, wendle::MAC_WRONG_DIGEST, 2},
        {"the header changed after signing", changed_header, lan, wendle::MAC_WRONG_DIGEST, 1},
        {"a truncated digest", signed_datagram(table.keys[1], 2, 12), lan, wendle::MAC_WRONG_DIGEST, 2},
        {"no digest at all", signed_datagram(table.keys[0], 1, 0), lan, wendle::MAC_WRONG_DIGEST, 1},
        // A key with a list of senders: its genuine MAC from anywhere else is dropped, for a
        // reason of its own; a forged one is a wrong digest wherever it comes from.
        {"a listed sender", signed_datagram(table.keys[4], 5), lan, wendle::MAC_OK, 5},
        {"a sender in a listed prefix", signed_datagram(table.keys[4], 5), "2001:db8:ffff::1", wendle::MAC_OK, 5},
        {"the next address", signed_datagram(table.keys[4], 5), "192.0.2.8", wendle::MAC_NOT_ALLOWED, 5},
        {"the same bytes, not IPv4-mapped", signed_datagram(table.keys[4], 5), "::c000:207", wendle::MAC_NOT_ALLOWED,
         5},
        {"just outside the prefix", signed_datagram(table.keys[4], 5), "2001:db9::1", wendle::MAC_NOT_ALLOWED, 5},
        {"a forgery from a listed sender", signed_datagram(forger, 5), lan, wendle::MAC_WRONG_DIGEST, 5},
        {"a forgery from elsewhere", signed_datagram(forger, 5), "192.0.2.9", wendle::MAC_WRONG_DIGEST, 5},
        {"keys without a list, from anywhere", signed_datagram(table.keys[2], 65535), "fe80::1", wendle::MAC_OK,
         65535},
    };
    for (const auto& c : cases) {
        const wendle::mac_verdict v = wendle::check_mac(table, c.datagram.data(), c.datagram.size(), peer(c.sender));
        EXPECT_EQ(v.fault, c.fault) << c.what;
        if (c.fault != wendle::MAC_NONE && c.fault != wendle::MAC_MALFORMED) {
            EXPECT_EQ(v.key_id, c.id) << c.what;
        }
    }
    char text[64];
    EXPECT_STREQ(wendle::mac_fault_text({wendle::MAC_NOT_ALLOWED, 5}, text, sizeof text),
                 "key 5 is not for this sender");
}

class KeyFileTest : public testing::Test {
protected:
    void TearDown() override { box::remove(path); }
    const std::string path = "/tmp/keys/wendle.keys";
    key_table table{};
    char error[512] = "";

    int read(const std::string& text) {
        box::write(path, text);
        return wendle::read_key_file(path.c_str(), table, error, sizeof error);
    }
};

TEST_F(KeyFileTest, TheFormat) {
    ASSERT_EQ(read("# wendle's keys\n"
                   "\n"
                   "1 MD5 0123456789abcdef0123456789abcdef   # a comment after a key\n"
                   "  7\tsha1\tHEX:00112233445566778899AABBCCDDEEFF0011223344556677889900aabbccddee\r\n"
                   "65535 AES128CMAC 2b7e151628aed2a6abf7158809cf4f3c"),
              0)
        << error;
    ASSERT_EQ(table.count, 3);
    EXPECT_EQ(table.keys[0].id, 1u);
    EXPECT_EQ(table.keys[0].type, wendle::KEY_MD5);
    EXPECT_EQ(to_hex(table.keys[0].bytes.data(), table.keys[0].length), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(table.keys[1].id, 7u);
    EXPECT_EQ(table.keys[1].type, wendle::KEY_SHA1);
    EXPECT_EQ(table.keys[1].length, 32u);
    EXPECT_EQ(table.keys[2].id, 65535u);
    EXPECT_EQ(table.keys[2].type, wendle::KEY_AES128CMAC);
    EXPECT_EQ(table.keys[2].length, 16u);
}

// Key lines as the NTP servers write them: a key of at most 20 characters is text, a longer
// one hexadecimal, and a prefix decides where there is one.
TEST_F(KeyFileTest, KeysAsTheServersWriteThem) {
    const struct {
        const char* line;
        std::int32_t type;
        std::string bytes;  // as hexadecimal
    } cases[] = {
        {"1 M 6d6435206b6579", wendle::KEY_MD5, text_hex("6d6435206b6579")},
        {"1 md5 Wh1sp3r!~", wendle::KEY_MD5, text_hex("Wh1sp3r!~")},
        {"1 MD5 abcdefghijklmnopqrst", wendle::KEY_MD5, text_hex("abcdefghijklmnopqrst")},
        {"1 SHA1 0123456789abcdef0123456789abcdef01234567", wendle::KEY_SHA1, "0123456789abcdef0123456789abcdef01234567"},
        {"1 sha1 ASCII:0123456789abcdef0123456789abcdef", wendle::KEY_SHA1,
         text_hex("0123456789abcdef0123456789abcdef")},
        {"1 MD5 HEX:abcd", wendle::KEY_MD5, "abcd"},
        {"1 AES 2b7e151628aed2a6abf7158809cf4f3c", wendle::KEY_AES128CMAC, "2b7e151628aed2a6abf7158809cf4f3c"},
        {"1 Aes128Cmac sixteen-letters!", wendle::KEY_AES128CMAC, text_hex("sixteen-letters!")},
        {"1 AES-192 8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", wendle::KEY_AES192CMAC,
         "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"},
        {"1 aes-256 HEX:603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", wendle::KEY_AES256CMAC,
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"},
        {"1 SHA256 ASCII:kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", wendle::KEY_SHA256, text_hex(std::string(32, 'k'))},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(read(std::string(c.line) + "\n"), 0) << c.line << ": " << error;
        ASSERT_EQ(table.count, 1) << c.line;
        EXPECT_EQ(table.keys[0].type, c.type) << c.line;
        EXPECT_EQ(to_hex(table.keys[0].bytes.data(), table.keys[0].length), c.bytes) << c.line;
    }
}

// Every name the servers write for a type, in any case: ntpsec's names and aliases (those of
// its OpenSSL), classic ntpd's, and wendle's own short ones of before.
TEST_F(KeyFileTest, TypeNames) {
    const struct {
        std::int32_t type;
        std::vector<const char*> names;
    } types[] = {
        {wendle::KEY_MD5, {"MD5", "md5", "M", "m", "SSL3-MD5"}},
        {wendle::KEY_SHA1, {"SHA1", "sha1", "SHA-1", "sha-1", "SSL3-SHA1"}},
        {wendle::KEY_AES128CMAC, {"AES-128", "aes-128", "AES", "aes", "AES128", "AES128CMAC", "aes128cmac"}},
        {wendle::KEY_AES192CMAC, {"AES-192", "AES192", "aes192cmac"}},
        {wendle::KEY_AES256CMAC, {"AES-256", "Aes256", "AES256CMAC"}},
        {wendle::KEY_SHA224, {"SHA224", "SHA-224", "sha2-224"}},
        {wendle::KEY_SHA256, {"SHA256", "sha-256", "SHA2-256"}},
        {wendle::KEY_SHA384, {"SHA384", "SHA-384", "SHA2-384"}},
        {wendle::KEY_SHA512, {"sha512", "SHA-512", "SHA2-512"}},
        {wendle::KEY_SHA512_224, {"SHA512-224", "SHA-512/224", "sha2-512/224"}},
        {wendle::KEY_SHA512_256, {"SHA512-256", "SHA-512/256", "SHA2-512/256"}},
        {wendle::KEY_SHA3_224, {"SHA3-224", "sha3-224"}},
        {wendle::KEY_SHA3_256, {"SHA3-256"}},
        {wendle::KEY_SHA3_384, {"SHA3-384"}},
        {wendle::KEY_SHA3_512, {"Sha3-512"}},
        {wendle::KEY_RIPEMD160, {"RIPEMD160", "ripemd-160", "RIPEMD", "RMD160", "rmd160"}},
        {wendle::KEY_SM3, {"SM3", "sm3"}},
    };
    for (const auto& t : types) {
        const std::string key = t.type == wendle::KEY_AES128CMAC   ? std::string(32, 'a')
                                : t.type == wendle::KEY_AES192CMAC ? std::string(48, 'b')
                                : t.type == wendle::KEY_AES256CMAC ? std::string(64, 'c')
                                                                   : "Wh1sp3r";
        for (const char* name : t.names) {
            ASSERT_EQ(read("9 " + std::string(name) + " " + key + "\n"), 0) << name << ": " << error;
            EXPECT_EQ(table.keys[0].type, t.type) << name;
            EXPECT_EQ(table.keys[0].address_count, 0) << name;
        }
    }
}

// The list of senders after a key: what each line lets in, and a sender just outside it.
TEST_F(KeyFileTest, AddressLists) {
    const struct {
        const char* list;
        std::vector<const char*> allowed;
        std::vector<const char*> refused;
    } cases[] = {
        {"192.0.2.1", {"192.0.2.1"}, {"192.0.2.2", "192.0.3.1", "::ffff:192.0.2.2", "::192.0.2.1", "2001:db8::1"}},
        {"192.0.2.0/24", {"192.0.2.0", "192.0.2.255"}, {"192.0.1.255", "192.0.3.0"}},
        {"192.0.2.130/25", {"192.0.2.128", "192.0.2.255"}, {"192.0.2.127"}},
        {"10.1.2.3/0", {"0.0.0.0", "255.255.255.255"}, {"::1", "2001:db8::1"}},  // every IPv4 sender
        {"192.0.2.1/32,192.0.2.9", {"192.0.2.1", "192.0.2.9"}, {"192.0.2.5"}},
        {"192.0.2.1 , 2001:db8::5  ,fe80::1", {"192.0.2.1", "2001:db8::5", "fe80::1"}, {"2001:db8::6", "fe80::2"}},
        {"2001:db8::/32", {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}, {"2001:db9::", "192.0.2.1"}},
        {"2001:db8:0:0:1:0:0:1", {"2001:db8::1:0:0:1"}, {"2001:db8::1:0:0:2"}},
        {"2001:DB8::1/127", {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
        {"::ffff:192.0.2.1", {"192.0.2.1"}, {"192.0.2.2"}},  // IPv4 senders are IPv4-mapped
        {"::ffff:0:0/96", {"192.0.2.1", "0.0.0.0"}, {"::1"}},
        {"::/0", {"192.0.2.1", "::1", "ff02::101"}, {}},
        {"::", {"::"}, {"::1"}},
        {"::1", {"::1"}, {"::2"}},
        {"1::", {"1::"}, {"1::1"}},
        {"1:2:3:4:5:6:7::", {"1:2:3:4:5:6:7:0"}, {"1:2:3:4:5:6:7:1"}},
        {"::2:3:4:5:6:7:8", {"0:2:3:4:5:6:7:8"}, {"1:2:3:4:5:6:7:8"}},
        {"1:2:3:4:5:6:192.0.2.1", {"1:2:3:4:5:6:c000:201"}, {"1:2:3:4:5:6:c000:202"}},
        {"64:ff9b::192.0.2.1/120", {"64:ff9b::c000:2ff"}, {"64:ff9b::c000:301"}},
        {"0.0.0.0,255.255.255.255", {"0.0.0.0", "255.255.255.255"}, {"127.0.0.1"}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(read("3 SHA256 Wh1sp3r " + std::string(c.list) + "  # the servers of the LAN\n"), 0)
            << c.list << ": " << error;
        for (const char* sender : c.allowed) {
            EXPECT_TRUE(wendle::key_allows(table.keys[0], peer(sender))) << c.list << " " << sender;
        }
        for (const char* sender : c.refused) {
            EXPECT_FALSE(wendle::key_allows(table.keys[0], peer(sender))) << c.list << " " << sender;
        }
    }
    std::string sixteen = "192.0.2.1";
    for (int i = 2; i <= 16; ++i) sixteen += ",192.0.2." + std::to_string(i);
    ASSERT_EQ(read("3 MD5 k " + sixteen + "\n"), 0) << error;
    EXPECT_EQ(table.keys[0].address_count, 16);
    EXPECT_TRUE(wendle::key_allows(table.keys[0], peer("192.0.2.16")));
    EXPECT_FALSE(wendle::key_allows(table.keys[0], peer("192.0.2.17")));
}

TEST_F(KeyFileTest, WhatIsRefused) {
    const std::string aes = " AES128CMAC 2b7e151628aed2a6abf7158809cf4f3c\n";
    const std::string unknown = "unknown key type (AES-128, SHA-1, SHA256, ...: see wendle(8))";
    const std::string addresses = "not a list of addresses after the key: IPv4 or IPv6 addresses, each with an "
                                  "optional /prefix, separated by commas";
    const std::string prefix = "an address prefix is 0 to 32 bits for IPv4, 0 to 128 for IPv6";
    std::string seventeen = "1 MD5 k 192.0.2.1";
    for (int i = 2; i <= 17; ++i) seventeen += ",192.0.2." + std::to_string(i);
    struct refusal {
        std::string text;
        std::string message;  // after "path:"
    };
    const refusal refusals[] = {
        {"1 MD5\n", "1: not a key: an identifier, a type and the key in hexadecimal are expected"},
        {"# fine\nMD5 1 abcd\n", "2: not a key: an identifier, a type and the key in hexadecimal are expected"},
        {"0 MD5 abcd\n", "1: key identifier out of range (1 to 65535)"},
        {"65536 MD5 abcd\n", "1: key identifier out of range (1 to 65535)"},
        {"99999999999999999999 MD5 abcd\n", "1: key identifier out of range (1 to 65535)"},
        {"1x MD5 abcd\n", "1: not a key: an identifier, a type and the key in hexadecimal are expected"},
        {"1 SHA abcd\n", "1: key type SHA is not one wendle checks (see wendle(8))"},
        {"1 md4 abcd\n", "1: key type MD4 is not one wendle checks (see wendle(8))"},
        {"1 shake128 abcd\n", "1: key type SHAKE128 is not one wendle checks (see wendle(8))"},
        {"1 BLAKE2b512 abcd\n", "1: key type BLAKE2B512 is not one wendle checks (see wendle(8))"},
        {"1 SHA2 abcd\n", "1: " + unknown},
        {"1 AES-128-CBC " + std::string(32, 'a') + "\n", "1: " + unknown},  // ntpsec adds the -CBC itself
        {"1 SHA-256/224 abcd\n", "1: " + unknown},
        {"1 SHA_256 abcd\n", "1: " + unknown},
        {"1 SHA256: abcd\n", "1: " + unknown},
        // A key written where the type belongs is never shown.
        {"1 Wh1sp3r!~ abcd\n", "1: " + unknown},
        {"1 MD5 0123456789abcdef0123456789abcdef0\n", "1: the key is not hexadecimal (two digits a byte)"},
        {"1 MD5 0123456789abcdef0123456789abcdefgh\n", "1: the key is not hexadecimal (two digits a byte)"},
        {"1 MD5 HEX:abc\n", "1: the key is not hexadecimal (two digits a byte)"},
        {"1 MD5 HEX:\n", "1: not a key: an identifier, a type and the key in hexadecimal are expected"},
        {"1 MD5 ab\x01" "cd\n", "1: a text key is printable ASCII"},
        {"1 MD5 ab\xc3\xa9" "cd\n", "1: a text key is printable ASCII"},
        {"1 MD5 " + std::string(66, 'a') + "\n", "1: a key has at most 32 bytes"},
        {"1 MD5 ASCII:" + std::string(33, 'a') + "\n", "1: a key has at most 32 bytes"},
        {"1 AES shortkey\n", "1: an AES-128 key has 16 bytes"},
        {"1 AES128CMAC 2b7e151628aed2a6abf7158809cf4f\n", "1: an AES-128 key has 16 bytes"},
        {"1 AES128CMAC 2b7e151628aed2a6abf7158809cf4f3c00\n", "1: an AES-128 key has 16 bytes"},
        {"1 AES-128 " + std::string(66, 'a') + "\n", "1: an AES-128 key has 16 bytes"},
        {"1 AES-192 2b7e151628aed2a6abf7158809cf4f3c\n", "1: an AES-192 key has 24 bytes"},
        {"1 AES-256 2b7e151628aed2a6abf7158809cf4f3c2b7e151628aed2a6\n", "1: an AES-256 key has 32 bytes"},
        {"1 AES-256 " + std::string(66, 'a') + "\n", "1: an AES-256 key has 32 bytes"},
        // Address lists: anything after the key that is not one, never shown (a key written
        // with a blank in it would be taken for one).
        {"1 MD5 abcd extra\n", "1: " + addresses},
        {"1 MD5 my secret\n", "1: " + addresses},
        {"1 MD5 abcd 192.0.2.1 192.0.2.2\n", "1: " + addresses},
        {"1 MD5 abcd 192.0.2.1,\n", "1: " + addresses},
        {"1 MD5 abcd ,192.0.2.1\n", "1: " + addresses},
        {"1 MD5 abcd 192.0.2.1,,192.0.2.2\n", "1: " + addresses},
        {"1 MD5 abcd 192.0.2\n", "1: " + addresses},
        {"1 MD5 abcd 192.0.2.1.5\n", "1: " + addresses},
        {"1 MD5 abcd 192.0.2.01\n", "1: " + addresses},
        {"1 MD5 abcd 192.0.2.256\n", "1: an IPv4 address has numbers from 0 to 255"},
        {"1 MD5 abcd 192.0.2.99999999999999999999\n", "1: an IPv4 address has numbers from 0 to 255"},
        {"1 MD5 abcd 192.0.2.1x\n", "1: " + addresses},
        {"1 MD5 abcd ntp.example.org\n", "1: " + addresses},
        {"1 MD5 abcd [2001:db8::1]\n", "1: " + addresses},
        {"1 MD5 abcd fe80::1%eth0\n", "1: " + addresses},
        {"1 MD5 abcd 2001:db8::1::2\n", "1: " + addresses},
        {"1 MD5 abcd 2001:db8:::1\n", "1: " + addresses},
        {"1 MD5 abcd :2001:db8::1\n", "1: " + addresses},
        {"1 MD5 abcd 2001:db8::1:\n", "1: " + addresses},
        {"1 MD5 abcd 2001:db8:0:0:0:0:0:1:2\n", "1: " + addresses},
        {"1 MD5 abcd 1:2:3:4:5:6:7:8::\n", "1: " + addresses},
        {"1 MD5 abcd ::1:2:3:4:5:6:7:8\n", "1: " + addresses},
        {"1 MD5 abcd 1:2:3:4:5:6:7\n", "1: " + addresses},
        {"1 MD5 abcd 2001:db8::12345\n", "1: " + addresses},
        {"1 MD5 abcd 2001:dg8::1\n", "1: " + addresses},
        {"1 MD5 abcd 1:2:3:4:5:6:7:192.0.2.1\n", "1: " + addresses},
        {"1 MD5 abcd ::192.0.2.1:1\n", "1: " + addresses},
        {"1 MD5 abcd ::192.0.2.1::\n", "1: " + addresses},
        {"1 MD5 abcd 192.0.2.1/33\n", "1: " + prefix},
        {"1 MD5 abcd 192.0.2.1/\n", "1: " + prefix},
        {"1 MD5 abcd 192.0.2.1/-1\n", "1: " + prefix},
        {"1 MD5 abcd 2001:db8::/129\n", "1: " + prefix},
        {"1 MD5 abcd 2001:db8::/99999999999999999999\n", "1: " + prefix},
        {"1 MD5 abcd 192.0.2.1/24/8\n", "1: " + addresses},
        {seventeen + "\n", "1: more than 16 addresses for one key"},
        {std::string("1 MD5 ab\0cd\n", 12), "1: not a key: it holds a NUL byte"},
        {"1" + aes + "1" + aes, "2: this key identifier is given twice"},
        {"# no keys at all\n\n", " no keys in the key file"},
        {"", " no keys in the key file"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(read(r.text), -1) << r.text;
        EXPECT_EQ(std::string(error), path + ":" + r.message) << r.text;
        EXPECT_EQ(table.count, 0) << r.text;
    }
    std::string many;
    for (int id = 1; id <= 65; ++id) many += std::to_string(id) + aes;
    EXPECT_EQ(read(many), -1);
    EXPECT_EQ(std::string(error), path + ":65: more than 64 keys");
    many.erase(many.rfind("65 AES"));
    EXPECT_EQ(read(many), 0) << error;
    EXPECT_EQ(table.count, 64);
}

TEST_F(KeyFileTest, NoFileIsNoKeysAndAnUnreadableOneIsRefused) {
    EXPECT_EQ(wendle::read_key_file("/tmp/keys/missing", table, error, sizeof error), 0);
    EXPECT_EQ(table.count, 0);
    box::write(path + ".d/x", "");
    EXPECT_EQ(wendle::read_key_file((path + ".d").c_str(), table, error, sizeof error), -1);
    EXPECT_EQ(std::string(error), "Can't read key file " + path + ".d: not a regular file");
    box::remove(path + ".d");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // refused at once, not waited for
    EXPECT_EQ(wendle::read_key_file(path.c_str(), table, error, sizeof error), -1);
    box::remove(path);
    box::write(path, std::string(16385, '#'));
    EXPECT_EQ(wendle::read_key_file(path.c_str(), table, error, sizeof error), -1);
    EXPECT_EQ(std::string(error), "Can't read key file " + path + ": longer than 16384 bytes");
}

TEST_F(KeyFileTest, TheCredentialWinsWhereThereIsOne) {
    unsetenv("CREDENTIALS_DIRECTORY");
    EXPECT_STREQ(wendle::key_file_path(), "/etc/wendle.keys");
    setenv("CREDENTIALS_DIRECTORY", "/tmp/keys", 1);
    EXPECT_STREQ(wendle::key_file_path(), "/etc/wendle.keys") << "no credential of that name";
    box::write(path, "1 MD5 abcd\n");
    EXPECT_STREQ(wendle::key_file_path(), "/tmp/keys/wendle.keys");
    unsetenv("CREDENTIALS_DIRECTORY");
}

}  // namespace
