// The key file and the MAC of authenticated broadcasts. The digests come from nettle,
// loaded with the first key (digests.cpp); comparisons of digests take the same time
// whatever the bytes.
//
// Key file, as NTP servers write theirs: one key a line, "ID TYPE KEY [ADDRESSES]": an
// identifier from 1 to 65535; a type, in any case, by any of the names the servers take
// for it (the table of types below); the key: "HEX:" then hexadecimal, "ASCII:" then text
// (as chrony writes them), or without a prefix text when it has at most 20 characters and
// hexadecimal when longer, as the classic servers read it: 16, 24 or 32 bytes for AES-128,
// AES-192 and AES-256, 1 to 32 for the others; then, as ntpd writes it, an optional list of
// the senders the key is taken from, addresses with an optional /prefix, separated by
// commas. Blanks between; "#" starts a comment; blank lines are ignored.
//
// Each rule of the grammar is one function that takes the position and gives the position
// after what it read, or null with the reason in a parse_error; numbers are checked against
// their range digit by digit, as they are read.

#include "daemon/keys.h"

#include "daemon/digests.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendle {

key_table keys{};

namespace {

constexpr std::size_t HEADER_SIZE = 48;
constexpr int KEY_FILE_LIMIT = 16384;  // 64 key lines of about 90 characters, and comments

// Where a key line went wrong, for the operator; never the line itself, which may hold a key.
struct parse_error {
    const char* what;
    char detail[96];  // what names, where it names a part of the line (a key type, never a key)
};

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The end of a line's content: its end, or the "#" that starts a comment.
constexpr bool ends_content(char c) { return c == '\0' || c == '#'; }

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// One or more blanks, or the end of the content; null otherwise.
const char* field_end(const char* p, parse_error& err, const char* what) {
    if (!is_blank(*p) && !ends_content(*p)) {
        err.what = what;
        return nullptr;
    }
    return skip_blanks(p);
}

// The end of a field: a blank or the end of the content.
const char* word_end(const char* p) {
    while (!is_blank(*p) && !ends_content(*p)) ++p;
    return p;
}

// id ::= digit+, 1 to 65535, checked as it is read
const char* read_key_id(const char* p, std::uint32_t& id, parse_error& err) {
    if (!is_digit(*p)) {
        err.what = "not a key: an identifier, a type and the key in hexadecimal are expected";
        return nullptr;
    }
    id = 0;
    for (; is_digit(*p); ++p) {
        id = id * 10 + static_cast<std::uint32_t>(*p - '0');
        if (id > MAX_KEY_ID) break;
    }
    if (id < 1 || id > MAX_KEY_ID) {
        err.what = "key identifier out of range (1 to 65535)";
        return nullptr;
    }
    return field_end(p, err, "not a key: an identifier, a type and the key in hexadecimal are expected");
}

// Whether the len characters at p are word, in any case (word is upper case).
bool is_word(const char* p, std::size_t len, const char* word) {
    if (std::strlen(word) != len) return false;
    for (std::size_t i = 0; i < len; ++i) {
        if (to_upper(p[i]) != word[i]) return false;
    }
    return true;
}

// What wendle knows of a key type: its name in the manual and in messages, nettle's hash or
// cipher, the key's size (0: 1 to MAX_KEY_BYTES) and the MAC's size on the wire.
struct key_type_info {
    const char* name;
    const char* nettle_symbol;
    bool cmac;
    std::uint32_t key_size;
    std::uint32_t mac_size;
    const char* key_size_rule;  // the message for a key of another size
};

constexpr const char* ANY_KEY_SIZE = "a key has at most 32 bytes";

// By type: ntpsec takes any digest its OpenSSL has and cuts the MAC to 20 bytes; AES is a
// CMAC of 16 bytes (RFC 8573, RFC 4493).
constexpr key_type_info TYPES[KEY_TYPES] = {
    {"MD5", "nettle_md5", false, 0, 16, ANY_KEY_SIZE},
    {"SHA1", "nettle_sha1", false, 0, 20, ANY_KEY_SIZE},
    {"AES-128", "nettle_aes128", true, 16, 16, "an AES-128 key has 16 bytes"},
    {"AES-192", "nettle_aes192", true, 24, 16, "an AES-192 key has 24 bytes"},
    {"AES-256", "nettle_aes256", true, 32, 16, "an AES-256 key has 32 bytes"},
    {"SHA224", "nettle_sha224", false, 0, 20, ANY_KEY_SIZE},
    {"SHA256", "nettle_sha256", false, 0, 20, ANY_KEY_SIZE},
    {"SHA384", "nettle_sha384", false, 0, 20, ANY_KEY_SIZE},
    {"SHA512", "nettle_sha512", false, 0, 20, ANY_KEY_SIZE},
    {"SHA512-224", "nettle_sha512_224", false, 0, 20, ANY_KEY_SIZE},
    {"SHA512-256", "nettle_sha512_256", false, 0, 20, ANY_KEY_SIZE},
    {"SHA3-224", "nettle_sha3_224", false, 0, 20, ANY_KEY_SIZE},
    {"SHA3-256", "nettle_sha3_256", false, 0, 20, ANY_KEY_SIZE},
    {"SHA3-384", "nettle_sha3_384", false, 0, 20, ANY_KEY_SIZE},
    {"SHA3-512", "nettle_sha3_512", false, 0, 20, ANY_KEY_SIZE},
    {"RIPEMD160", "nettle_ripemd160", false, 0, 20, ANY_KEY_SIZE},
    {"SM3", "nettle_sm3", false, 0, 20, ANY_KEY_SIZE},
};

// The names servers write for each type, upper case: ntpsec's (AES-128, its aliases AES and
// SHA-1, and the digest names of OpenSSL, with their aliases), classic ntpd's (M, AES128CMAC,
// RMD160), and wendle's own short AES names (AES128, which earlier wendle took, and its kin).
constexpr struct {
    const char* name;
    std::int32_t type;
} TYPE_NAMES[] = {
    {"MD5", KEY_MD5}, {"M", KEY_MD5}, {"SSL3-MD5", KEY_MD5},
    {"SHA1", KEY_SHA1}, {"SHA-1", KEY_SHA1}, {"SSL3-SHA1", KEY_SHA1},
    {"AES-128", KEY_AES128CMAC}, {"AES", KEY_AES128CMAC}, {"AES128", KEY_AES128CMAC},
    {"AES128CMAC", KEY_AES128CMAC},
    {"AES-192", KEY_AES192CMAC}, {"AES192", KEY_AES192CMAC}, {"AES192CMAC", KEY_AES192CMAC},
    {"AES-256", KEY_AES256CMAC}, {"AES256", KEY_AES256CMAC}, {"AES256CMAC", KEY_AES256CMAC},
    {"SHA224", KEY_SHA224}, {"SHA-224", KEY_SHA224}, {"SHA2-224", KEY_SHA224},
    {"SHA256", KEY_SHA256}, {"SHA-256", KEY_SHA256}, {"SHA2-256", KEY_SHA256},
    {"SHA384", KEY_SHA384}, {"SHA-384", KEY_SHA384}, {"SHA2-384", KEY_SHA384},
    {"SHA512", KEY_SHA512}, {"SHA-512", KEY_SHA512}, {"SHA2-512", KEY_SHA512},
    {"SHA512-224", KEY_SHA512_224}, {"SHA-512/224", KEY_SHA512_224}, {"SHA2-512/224", KEY_SHA512_224},
    {"SHA512-256", KEY_SHA512_256}, {"SHA-512/256", KEY_SHA512_256}, {"SHA2-512/256", KEY_SHA512_256},
    {"SHA3-224", KEY_SHA3_224}, {"SHA3-256", KEY_SHA3_256}, {"SHA3-384", KEY_SHA3_384},
    {"SHA3-512", KEY_SHA3_512},
    {"RIPEMD160", KEY_RIPEMD160}, {"RIPEMD-160", KEY_RIPEMD160}, {"RIPEMD", KEY_RIPEMD160},
    {"RMD160", KEY_RIPEMD160},
    {"SM3", KEY_SM3},
};

// Types that servers may write and wendle does not check: SHA (SHA-0 to the OpenSSL of
// classic ntpd), the broken MD2 and MD4, and digests nettle lacks or that have no fixed
// length. Named in the message that refuses the file, so that they are told from a
// misspelt type.
constexpr const char* UNCHECKED_TYPES[] = {
    "SHA", "MD2", "MD4", "MD5-SHA1", "SHAKE128", "SHAKE256", "BLAKE2B512", "BLAKE2B-512", "BLAKE2S256",
    "BLAKE2S-256", "SHA2-256/192", "SHA-256/192", "SHA256-192", "RMD128", "RMD256", "RMD320", "TIGER",
    "WHIRLPOOL", "MDC2"};

// type ::= one of TYPE_NAMES, in any case
const char* read_key_type(const char* p, std::int32_t& type, parse_error& err) {
    const char* end = word_end(p);
    const auto len = static_cast<std::size_t>(end - p);
    for (const auto& t : TYPE_NAMES) {
        if (is_word(p, len, t.name)) {
            type = t.type;
            return skip_blanks(end);
        }
    }
    if (len == 0) {
        err.what = "not a key: an identifier, a type and the key in hexadecimal are expected";
        return nullptr;
    }
    // Only a name from the list is ever shown: the field may be a key written where the
    // type belongs.
    for (const char* name : UNCHECKED_TYPES) {
        if (!is_word(p, len, name)) continue;
        std::snprintf(err.detail, sizeof err.detail, "key type %s is not one wendle checks (see wendle(8))", name);
        err.what = err.detail;
        return nullptr;
    }
    err.what = "unknown key type (AES-128, SHA-1, SHA256, ...: see wendle(8))";
    return nullptr;
}

constexpr std::size_t MAX_TEXT_KEY = 20;  // without a prefix, a longer key is hexadecimal

// Stores one byte of the key; false, with err set, once the key is full.
bool append_key_byte(ntp_key& key, std::uint8_t byte, parse_error& err) {
    if (key.length == MAX_KEY_BYTES) {
        err.what = TYPES[key.type].key_size_rule;
        return false;
    }
    key.bytes[key.length++] = byte;
    return true;
}

// hex ::= (hexdigit hexdigit)+, up to end
const char* read_hex_key(const char* p, const char* end, ntp_key& key, parse_error& err) {
    for (; p < end; p += 2) {
        const int high = hex_value(p[0]);
        const int low = high < 0 || p + 1 == end ? -1 : hex_value(p[1]);
        if (low < 0) {
            err.what = "the key is not hexadecimal (two digits a byte)";
            return nullptr;
        }
        if (!append_key_byte(key, static_cast<std::uint8_t>(high * 16 + low), err)) return nullptr;
    }
    return p;
}

// text ::= printable ASCII, up to end (blanks and "#" end the field before)
const char* read_text_key(const char* p, const char* end, ntp_key& key, parse_error& err) {
    for (; p < end; ++p) {
        if (*p < '!' || *p > '~') {
            err.what = "a text key is printable ASCII";
            return nullptr;
        }
        if (!append_key_byte(key, static_cast<std::uint8_t>(*p), err)) return nullptr;
    }
    return p;
}

// key ::= "HEX:" hex | "ASCII:" text | text of at most 20 characters | hex; its length fitting the type
const char* read_key_bytes(const char* p, ntp_key& key, parse_error& err) {
    static constexpr std::string_view hex_prefix = "HEX:";
    static constexpr std::string_view text_prefix = "ASCII:";
    const char* end = word_end(p);
    const std::string_view field(p, static_cast<std::size_t>(end - p));
    key.length = 0;
    if (field.starts_with(hex_prefix)) {
        p = read_hex_key(p + hex_prefix.size(), end, key, err);
    } else if (field.starts_with(text_prefix)) {
        p = read_text_key(p + text_prefix.size(), end, key, err);
    } else if (field.size() <= MAX_TEXT_KEY) {
        p = read_text_key(p, end, key, err);
    } else {
        p = read_hex_key(p, end, key, err);
    }
    if (p == nullptr) return nullptr;
    if (key.length == 0) {
        err.what = "not a key: an identifier, a type and the key in hexadecimal are expected";
        return nullptr;
    }
    const std::uint32_t size = TYPES[key.type].key_size;
    if (size != 0 && key.length != size) {
        err.what = TYPES[key.type].key_size_rule;
        return nullptr;
    }
    return skip_blanks(p);
}

// The list of senders after a key, as ntpd writes it:
//   addresses ::= address (blank* "," blank* address)*, at most MAX_KEY_ADDRESSES
//   address   ::= (ipv6 | ipv4) ["/" prefix]          IPv6 when it holds a ":"
//   ipv4      ::= octet "." octet "." octet "." octet
//   octet     ::= "0" | nonzero digit [digit [digit]], at most 255
//   ipv6      ::= groups | [groups] "::" [groups]      8 groups without "::", at most 7 with it
//   groups    ::= ipv4 | h16 [":" groups]              an IPv4 address counts two groups
//   h16       ::= hexdigit [hexdigit [hexdigit [hexdigit]]]
//   prefix    ::= digit+, at most 32 after IPv4, 128 after IPv6
// No interface after a link-local address ("%eth0"), no host name: a name would be looked
// up at start, before the network is there, and an attacker can answer the lookup.

constexpr const char* NOT_ADDRESSES =
    "not a list of addresses after the key: IPv4 or IPv6 addresses, each with an optional /prefix, "
    "separated by commas";
constexpr const char* BAD_PREFIX = "an address prefix is 0 to 32 bits for IPv4, 0 to 128 for IPv6";

// octet ::= "0" | nonzero digit [digit [digit]], at most 255. A leading zero is refused: some
// read it as octal.
const char* read_octet(const char* p, std::uint8_t& octet, parse_error& err) {
    if (!is_digit(*p) || (p[0] == '0' && is_digit(p[1]))) {
        err.what = NOT_ADDRESSES;
        return nullptr;
    }
    unsigned value = 0;
    for (; is_digit(*p); ++p) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 255) {
            err.what = "an IPv4 address has numbers from 0 to 255";
            return nullptr;
        }
    }
    octet = static_cast<std::uint8_t>(value);
    return p;
}

// ipv4 ::= octet "." octet "." octet "." octet, into bytes[0..3]
const char* read_ipv4(const char* p, std::uint8_t* bytes, parse_error& err) {
    for (int i = 0; i < 4 && p != nullptr; ++i) {
        if (i > 0 && *p++ != '.') {
            err.what = NOT_ADDRESSES;
            return nullptr;
        }
        p = read_octet(p, bytes[i], err);
    }
    return p;
}

// h16 ::= one to four hexadecimal digits
const char* read_h16(const char* p, std::uint16_t& word, parse_error& err) {
    unsigned value = 0;
    int digits = 0;
    for (; hex_value(*p) >= 0; ++p) {
        if (++digits > 4) break;
        value = value * 16 + static_cast<unsigned>(hex_value(*p));
    }
    if (digits == 0 || digits > 4) {
        err.what = NOT_ADDRESSES;
        return nullptr;
    }
    word = static_cast<std::uint16_t>(value);
    return p;
}

// Whether the group at p is an IPv4 address: its digits are followed by a ".".
bool starts_ipv4(const char* p) {
    while (hex_value(*p) >= 0) ++p;
    return *p == '.';
}

// groups ::= ipv4 | h16 [":" groups], into words[0..limit): count the groups read; closed
// when an IPv4 address ended them, which nothing may follow.
const char* read_groups(const char* p, std::uint16_t* words, int limit, int& count, bool& closed,
                        parse_error& err) {
    count = 0;
    closed = false;
    for (;;) {
        if (starts_ipv4(p)) {
            if (count + 2 > limit) {
                err.what = NOT_ADDRESSES;
                return nullptr;
            }
            std::uint8_t v4[4];
            p = read_ipv4(p, v4, err);
            if (p == nullptr) return nullptr;
            words[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
            words[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
            closed = true;
            return p;
        }
        if (count >= limit) {
            err.what = NOT_ADDRESSES;
            return nullptr;
        }
        p = read_h16(p, words[count++], err);
        if (p == nullptr) return nullptr;
        if (p[0] != ':' || p[1] == ':') return p;
        ++p;
    }
}

// ipv6 ::= groups | [groups] "::" [groups], into bytes[0..16)
const char* read_ipv6(const char* p, std::uint8_t* bytes, parse_error& err) {
    std::uint16_t head[8] = {};
    std::uint16_t tail[8] = {};
    int heads = 0;
    int tails = 0;
    bool closed = false;
    if (!(p[0] == ':' && p[1] == ':')) {
        p = read_groups(p, head, 8, heads, closed, err);
        if (p == nullptr) return nullptr;
    }
    const bool gap = !closed && p[0] == ':' && p[1] == ':';
    if (gap) {
        p += 2;
        if (hex_value(*p) >= 0 && heads < 7) {
            p = read_groups(p, tail, 7 - heads, tails, closed, err);
            if (p == nullptr) return nullptr;
        }
    }
    if (gap ? heads + tails > 7 : heads != 8) {
        err.what = NOT_ADDRESSES;
        return nullptr;
    }
    std::uint16_t words[8] = {};
    for (int i = 0; i < heads; ++i) words[i] = head[i];
    for (int i = 0; i < tails; ++i) words[8 - tails + i] = tail[i];
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xFF);
    }
    return p;
}

// prefix ::= digit+, at most max
const char* read_prefix(const char* p, unsigned max, unsigned& bits, parse_error& err) {
    if (!is_digit(*p)) {
        err.what = BAD_PREFIX;
        return nullptr;
    }
    bits = 0;
    for (; is_digit(*p); ++p) {
        bits = bits * 10 + static_cast<unsigned>(*p - '0');
        if (bits > max) {
            err.what = BAD_PREFIX;
            return nullptr;
        }
    }
    return p;
}

// The end of an address's text, its prefix aside: a blank, ",", "/" or the end of the content.
constexpr bool ends_address(char c) { return is_blank(c) || c == ',' || c == '/' || ends_content(c); }

// address ::= (ipv6 | ipv4) ["/" prefix]. An IPv4 address is kept IPv4-mapped, as senders are.
const char* read_address(const char* p, allowed_address& address, parse_error& err) {
    const char* end = p;
    while (!ends_address(*end) && *end != ':') ++end;
    const bool ipv6 = *end == ':';
    address = allowed_address{};
    unsigned max_bits = 128;
    if (ipv6) {
        p = read_ipv6(p, address.bytes.data(), err);
    } else {
        address.bytes[10] = 0xFF;
        address.bytes[11] = 0xFF;
        p = read_ipv4(p, address.bytes.data() + 12, err);
        max_bits = 32;
    }
    if (p == nullptr) return nullptr;
    unsigned bits = max_bits;
    if (*p == '/' && (p = read_prefix(p + 1, max_bits, bits, err)) == nullptr) return nullptr;
    address.prefix_bits = static_cast<std::uint8_t>(ipv6 ? bits : 96 + bits);
    return p;
}

// addresses ::= address (blank* "," blank* address)*, at most MAX_KEY_ADDRESSES
const char* read_addresses(const char* p, ntp_key& key, parse_error& err) {
    key.address_count = 0;
    for (;;) {
        if (key.address_count == MAX_KEY_ADDRESSES) {
            err.what = "more than 16 addresses for one key";
            return nullptr;
        }
        p = read_address(p, key.addresses[key.address_count], err);
        if (p == nullptr) return nullptr;
        ++key.address_count;
        const char* after = skip_blanks(p);
        if (*after != ',') return after;
        p = skip_blanks(after + 1);
    }
}

// line ::= blank* [id blank+ type blank+ key [blank+ addresses] blank*] ["#" anything]. 1
// with a key in key, 0 for a line without one, -1 with err set.
int read_key_line(const char* line, ntp_key& key, parse_error& err) {
    const char* p = skip_blanks(line);
    if (ends_content(*p)) return 0;
    p = read_key_id(p, key.id, err);
    if (p != nullptr) p = read_key_type(p, key.type, err);
    if (p != nullptr) p = read_key_bytes(p, key, err);
    if (p != nullptr && !ends_content(*p)) p = read_addresses(p, key, err);
    if (p == nullptr) return -1;
    if (!ends_content(*p)) {
        err.what = NOT_ADDRESSES;
        return -1;
    }
    return 1;
}

const ntp_key* find_key(const key_table& table, std::uint32_t id) {
    for (std::int32_t i = 0; i < table.count; ++i) {
        if (table.keys[i].id == id) return &table.keys[i];
    }
    return nullptr;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

const char* key_file_path() {
    static char credential[PATH_MAX];
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir != nullptr && dir[0] != '\0') {
        const int n = std::snprintf(credential, sizeof credential, "%s/%s", dir, KEY_CREDENTIAL);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof credential && access(credential, F_OK) == 0) {
            return credential;
        }
    }
    return KEY_FILE;
}

int keys_required(char* error, std::size_t error_size) {
    const char* value = std::getenv(REQUIRE_KEYS_VARIABLE);
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "no") == 0) return 0;
    if (std::strcmp(value, "yes") == 0) return 1;
    std::snprintf(error, error_size, "%s must be yes or no", REQUIRE_KEYS_VARIABLE);
    return -1;
}

int read_key_file(const char* path, key_table& table, char* error, std::size_t error_size) {
    table.count = 0;
    // O_NONBLOCK: a FIFO or a device is refused by the regular-file test, not waited for.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        if (errno == ENOENT) return 0;
        std::snprintf(error, error_size, "Can't read key file %s: %s", path, std::strerror(errno));
        return -1;
    }
    char text[KEY_FILE_LIMIT + 1];
    struct stat st;
    ssize_t size = -1;
    if (fstat(fd, &st) != 0) {
        std::snprintf(error, error_size, "Can't read key file %s: %s", path, std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        std::snprintf(error, error_size, "Can't read key file %s: not a regular file", path);
    } else if ((size = read(fd, text, sizeof text)) < 0) {
        std::snprintf(error, error_size, "Can't read key file %s: %s", path, std::strerror(errno));
    } else if (size > KEY_FILE_LIMIT) {
        std::snprintf(error, error_size, "Can't read key file %s: longer than %d bytes", path, KEY_FILE_LIMIT);
        size = -1;
    }
    close(fd);
    if (size < 0) return -1;

    int result = 0;
    int number = 0;
    for (ssize_t at = 0; at < size && result == 0;) {
        // One line, its newline made the end of its text; a NUL in it would hide the rest.
        char* line = text + at;
        auto* newline = static_cast<char*>(std::memchr(line, '\n', static_cast<std::size_t>(size - at)));
        const ssize_t len = newline != nullptr ? newline - line : size - at;
        line[len] = '\0';
        at += len + 1;
        ++number;
        parse_error err{"not a key: it holds a NUL byte", {}};
        ntp_key key{};
        int found = std::memchr(line, '\0', static_cast<std::size_t>(len)) != nullptr ? -1 : read_key_line(line, key, err);
        if (found == 1 && find_key(table, key.id) != nullptr) {
            err.what = "this key identifier is given twice";
            found = -1;
        } else if (found == 1 && table.count == MAX_KEYS) {
            err.what = "more than 64 keys";
            found = -1;
        }
        if (found == -1) {
            std::snprintf(error, error_size, "%s:%d: %s", path, number, err.what);
            result = -1;
        } else if (found == 1) {
            table.keys[table.count++] = key;
        }
        explicit_bzero(&key, sizeof key);
    }
    explicit_bzero(text, sizeof text);
    if (result == 0 && table.count == 0) {
        std::snprintf(error, error_size, "%s: no keys in the key file", path);
        result = -1;
    }
    char why[256];
    for (std::int32_t i = 0; result == 0 && i < table.count; ++i) {
        if (!prepare_key(table.keys[i], why, sizeof why)) {
            std::snprintf(error, error_size, "Can't load the digests for key file %s: %s", path, why);
            result = -1;
        }
    }
    if (result != 0) table.count = 0;
    return result;
}

bool prepare_key(ntp_key& key, char* error, std::size_t error_size) {
    // Every key passes here before it is used, so that the type indexes TYPES safely after.
    if (key.type < 0 || key.type >= KEY_TYPES) {
        std::snprintf(error, error_size, "key type %d out of range", static_cast<int>(key.type));
        return false;
    }
    if (!load_digests(error, error_size)) return false;
    const key_type_info& type = TYPES[key.type];
    if (type.cmac) {
        const nettle_cipher* aes = find_cipher(type.nettle_symbol);
        if (aes != nullptr && aes->key_size == type.key_size && key.length == type.key_size) {
            cmac_prepare(key.cmac, *aes, key.bytes.data());
            return true;
        }
    } else {
        key.hash = find_hash(type.nettle_symbol);
        if (key.hash != nullptr && key.hash->digest_size >= type.mac_size) return true;
    }
    std::snprintf(error, error_size, "%s lacks %s", WENDLE_NETTLE_SONAME, type.name);
    return false;
}

std::size_t digest_size(std::int32_t type) { return TYPES[type].mac_size; }

const char* key_type_name(std::int32_t type) { return TYPES[type].name; }

void mac_digest(const ntp_key& key, const std::uint8_t* data, std::size_t length, std::uint8_t* digest) {
    if (TYPES[key.type].cmac) {
        cmac_digest(key.cmac, data, length, digest);
        return;
    }
    // The whole digest, then its first bytes: the servers cut a longer one to 20.
    std::uint8_t whole[MAX_HASH_DIGEST_SIZE];
    hash_of_key_then_data(*key.hash, key.bytes.data(), key.length, data, length, whole);
    std::memcpy(digest, whole, TYPES[key.type].mac_size);
    explicit_bzero(whole, sizeof whole);
}

bool key_allows(const ntp_key& key, const peer_address& sender) {
    if (key.address_count == 0) return true;
    for (std::int32_t i = 0; i < key.address_count && i < MAX_KEY_ADDRESSES; ++i) {
        const allowed_address& a = key.addresses[i];
        const unsigned bits = a.prefix_bits < 128u ? a.prefix_bits : 128u;
        const unsigned whole = bits / 8u;  // bytes compared whole, at most 16
        const unsigned rest = bits % 8u;   // bits of the byte after them, none after 16 bytes
        if (std::memcmp(a.bytes.data(), sender.bytes.data(), whole) != 0) continue;
        if (rest != 0) {
            const auto mask = static_cast<std::uint8_t>(0xFFu << (8u - rest));
            if (((a.bytes[whole] ^ sender.bytes[whole]) & mask) != 0) continue;
        }
        return true;
    }
    return false;
}

mac_verdict check_mac(const key_table& table, const std::uint8_t* datagram, std::size_t length,
                      const peer_address& sender) {
    if (length == HEADER_SIZE) return {MAC_NONE, 0};
    // One MAC: a key identifier and a digest of at most 20 bytes. Anything longer (extension
    // fields, a second MAC) or shorter is not one.
    if (length < HEADER_SIZE + KEY_ID_SIZE || length > HEADER_SIZE + KEY_ID_SIZE + MAX_DIGEST_SIZE) {
        return {MAC_MALFORMED, 0};
    }
    const std::uint32_t id = be32(datagram + HEADER_SIZE);
    const ntp_key* key = find_key(table, id);
    if (key == nullptr) return {MAC_UNKNOWN_KEY, id};
    const std::size_t size = digest_size(key->type);
    if (length - HEADER_SIZE - KEY_ID_SIZE != size) return {MAC_WRONG_DIGEST, id};
    std::uint8_t expected[MAX_DIGEST_SIZE];
    mac_digest(*key, datagram, HEADER_SIZE, expected);
    if (!equal_in_constant_time(expected, datagram + HEADER_SIZE + KEY_ID_SIZE, size)) {
        return {MAC_WRONG_DIGEST, id};
    }
    // The address last: a genuine MAC from a sender the key's line does not list is said as
    // such, a sign of a key used where it should not be, or of a broadcast relayed.
    if (!key_allows(*key, sender)) return {MAC_NOT_ALLOWED, id};
    return {MAC_OK, id};
}

const char* mac_fault_text(const mac_verdict& v, char* buf, std::size_t size) {
    switch (v.fault) {
        case MAC_NONE: return "no MAC";
        case MAC_MALFORMED: return "not the header and one MAC";
        case MAC_UNKNOWN_KEY: std::snprintf(buf, size, "unknown key %u", v.key_id); return buf;
        case MAC_WRONG_DIGEST: std::snprintf(buf, size, "wrong digest for key %u", v.key_id); return buf;
        case MAC_REPLAY: return "not later than the last broadcast taken";
        case MAC_NOT_ALLOWED: std::snprintf(buf, size, "key %u is not for this sender", v.key_id); return buf;
        default: return "authentic";
    }
}

}  // namespace wendle
