// The key file and the MAC of authenticated broadcasts.
#include "daemon/keys.h"

#include "fs_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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
    // MD5 and SHA-1 of the key followed by the data: "a" and "bc" make RFC 1321's and FIPS
    // 180's "abc".
    const auto bc = reinterpret_cast<const std::uint8_t*>("bc");
    std::uint8_t digest[20];
    wendle::mac_digest(make_key(2, wendle::KEY_MD5, "a"), bc, 2, digest);
    EXPECT_EQ(to_hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    wendle::mac_digest(make_key(3, wendle::KEY_SHA1, "a"), bc, 2, digest);
    EXPECT_EQ(to_hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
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
    table.count = 3;
    struct verdict_case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        int fault;
        std::uint32_t id;
    };
    auto flipped = signed_datagram(table.keys[1], 2);
    flipped.back() ^= 1;
    auto changed_header = signed_datagram(table.keys[0], 1);
    changed_header[41] ^= 1;
    auto longer = signed_datagram(table.keys[2], 65535);
    longer.push_back(0);
    const verdict_case cases[] = {
        {"MD5", signed_datagram(table.keys[0], 1), wendle::MAC_OK, 1},
        {"SHA-1", signed_datagram(table.keys[1], 2), wendle::MAC_OK, 2},
        {"AES-CMAC", signed_datagram(table.keys[2], 65535), wendle::MAC_OK, 65535},
        {"the header alone", std::vector<std::uint8_t>(48, 0), wendle::MAC_NONE, 0},
        {"a key identifier cut short", std::vector<std::uint8_t>(51, 0), wendle::MAC_MALFORMED, 0},
        {"a byte more than the longest MAC", std::vector<std::uint8_t>(73, 0), wendle::MAC_MALFORMED, 0},
        {"a digest a byte longer", longer, wendle::MAC_WRONG_DIGEST, 65535},
        {"unknown key", signed_datagram(make_key(3, wendle::KEY_MD5, "secret"), 3), wendle::MAC_UNKNOWN_KEY, 3},
        {"key 0", signed_datagram(table.keys[0], 0), wendle::MAC_UNKNOWN_KEY, 0},
        {"key of another type", signed_datagram(make_key(1, wendle::KEY_SHA1, "secret"), 1), wendle::MAC_WRONG_DIGEST, 1},
        {"another key's digest", signed_datagram(table.keys[0], 2), wendle::MAC_WRONG_DIGEST, 2},
        {"a digest's last bit flipped", flipped, wendle::MAC_WRONG_DIGEST, 2},
        {"the header changed after signing", changed_header, wendle::MAC_WRONG_DIGEST, 1},
        {"a truncated digest", signed_datagram(table.keys[1], 2, 12), wendle::MAC_WRONG_DIGEST, 2},
        {"no digest at all", signed_datagram(table.keys[0], 1, 0), wendle::MAC_WRONG_DIGEST, 1},
    };
    for (const auto& c : cases) {
        const wendle::mac_verdict v = wendle::check_mac(table, c.datagram.data(), c.datagram.size());
        EXPECT_EQ(v.fault, c.fault) << c.what;
        if (c.fault == wendle::MAC_UNKNOWN_KEY || c.fault == wendle::MAC_WRONG_DIGEST || c.fault == wendle::MAC_OK) {
            EXPECT_EQ(v.key_id, c.id) << c.what;
        }
    }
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
        {"1 aes128 2b7e151628aed2a6abf7158809cf4f3c", wendle::KEY_AES128CMAC, "2b7e151628aed2a6abf7158809cf4f3c"},
        {"1 Aes128Cmac sixteen-letters!", wendle::KEY_AES128CMAC, text_hex("sixteen-letters!")},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(read(std::string(c.line) + "\n"), 0) << c.line << ": " << error;
        ASSERT_EQ(table.count, 1) << c.line;
        EXPECT_EQ(table.keys[0].type, c.type) << c.line;
        EXPECT_EQ(to_hex(table.keys[0].bytes.data(), table.keys[0].length), c.bytes) << c.line;
    }
}

TEST_F(KeyFileTest, WhatIsRefused) {
    const std::string aes = " AES128CMAC 2b7e151628aed2a6abf7158809cf4f3c\n";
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
        {"1 SHA256 abcd\n", "1: key type SHA256 is not one wendle checks (AES128CMAC, SHA1 or MD5)"},
        {"1 aes256 abcd\n", "1: key type AES256 is not one wendle checks (AES128CMAC, SHA1 or MD5)"},
        {"1 SHA2 abcd\n", "1: unknown key type (AES128CMAC, SHA1 or MD5)"},
        // A key written where the type belongs is never shown.
        {"1 Wh1sp3r!~ abcd\n", "1: unknown key type (AES128CMAC, SHA1 or MD5)"},
        {"1 MD5 0123456789abcdef0123456789abcdef0\n", "1: the key is not hexadecimal (two digits a byte)"},
        {"1 MD5 0123456789abcdef0123456789abcdefgh\n", "1: the key is not hexadecimal (two digits a byte)"},
        {"1 MD5 HEX:abc\n", "1: the key is not hexadecimal (two digits a byte)"},
        {"1 MD5 HEX:\n", "1: not a key: an identifier, a type and the key in hexadecimal are expected"},
        {"1 MD5 ab\x01" "cd\n", "1: a text key is printable ASCII"},
        {"1 MD5 ab\xc3\xa9" "cd\n", "1: a text key is printable ASCII"},
        {"1 MD5 " + std::string(66, 'a') + "\n", "1: a key has at most 32 bytes"},
        {"1 MD5 ASCII:" + std::string(33, 'a') + "\n", "1: a key has at most 32 bytes"},
        {"1 AES shortkey\n", "1: an AES128CMAC key has 16 bytes"},
        {"1 AES128CMAC 2b7e151628aed2a6abf7158809cf4f\n", "1: an AES128CMAC key has 16 bytes"},
        {"1 AES128CMAC 2b7e151628aed2a6abf7158809cf4f3c00\n", "1: an AES128CMAC key has 16 bytes"},
        {"1 MD5 abcd extra\n", "1: not a key: something follows the key"},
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
