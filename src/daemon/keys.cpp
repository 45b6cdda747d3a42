// The key file and the MAC of authenticated broadcasts. The digests come from nettle,
// loaded with the first key (digests.cpp); comparisons of digests take the same time
// whatever the bytes.
//
// Key file, as NTP servers write theirs: one key a line, "ID TYPE KEY": an identifier
// from 1 to 65535; a type, in any case: MD5 (or M), SHA1, AES128CMAC (or AES, AES128);
// the key: "HEX:" then hexadecimal, "ASCII:" then text (as chrony writes them), or
// without a prefix text when it has at most 20 characters and hexadecimal when longer,
// as the classic servers read it. 16 bytes for AES128CMAC, 1 to 32 for the others.
// Blanks between; "#" starts a comment; blank lines are ignored.

#include "daemon/keys.h"

#include "daemon/digests.h"

#include <nettle/md5.h>
#include <nettle/sha1.h>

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

// type ::= "AES128CMAC" | "AES128" | "AES" | "SHA1" | "MD5" | "M", in any case
const char* read_key_type(const char* p, std::int32_t& type, parse_error& err) {
    static constexpr struct {
        const char* name;
        std::int32_t type;
    } types[] = {{"AES128CMAC", KEY_AES128CMAC}, {"AES128", KEY_AES128CMAC}, {"AES", KEY_AES128CMAC},
                 {"SHA1", KEY_SHA1}, {"MD5", KEY_MD5}, {"M", KEY_MD5}};
    const char* end = word_end(p);
    const auto len = static_cast<std::size_t>(end - p);
    for (const auto& t : types) {
        if (is_word(p, len, t.name)) {
            type = t.type;
            return skip_blanks(end);
        }
    }
    if (len == 0) {
        err.what = "not a key: an identifier, a type and the key in hexadecimal are expected";
        return nullptr;
    }
    // A type that servers write and wendle does not check is named, so that it is told from
    // a misspelt one. Only a name from this list is ever shown: the field may be a key
    // written where the type belongs.
    static constexpr const char* unchecked[] = {
        "SHA224", "SHA256", "SHA384", "SHA512", "SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512",
        "AES256", "AES256CMAC", "MD4", "RMD128", "RMD160", "RMD256", "RMD320", "SM3", "TIGER", "WHIRLPOOL"};
    for (const char* name : unchecked) {
        if (!is_word(p, len, name)) continue;
        std::snprintf(err.detail, sizeof err.detail, "key type %s is not one wendle checks (AES128CMAC, SHA1 or MD5)",
                      name);
        err.what = err.detail;
        return nullptr;
    }
    err.what = "unknown key type (AES128CMAC, SHA1 or MD5)";
    return nullptr;
}

constexpr std::size_t MAX_TEXT_KEY = 20;  // without a prefix, a longer key is hexadecimal

// Stores one byte of the key; false, with err set, once the key is full.
bool append_key_byte(ntp_key& key, std::uint8_t byte, parse_error& err) {
    if (key.length == MAX_KEY_BYTES) {
        err.what = key.type == KEY_AES128CMAC ? "an AES128CMAC key has 16 bytes" : "a key has at most 32 bytes";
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
    if (key.type == KEY_AES128CMAC && key.length != AES128_KEY_SIZE) {
        err.what = "an AES128CMAC key has 16 bytes";
        return nullptr;
    }
    return skip_blanks(p);
}

// line ::= blank* [id blank+ type blank+ key blank*] ["#" anything]. 1 with a key in key,
// 0 for a line without one, -1 with err set.
int read_key_line(const char* line, ntp_key& key, parse_error& err) {
    const char* p = skip_blanks(line);
    if (ends_content(*p)) return 0;
    p = read_key_id(p, key.id, err);
    if (p != nullptr) p = read_key_type(p, key.type, err);
    if (p != nullptr) p = read_key_bytes(p, key, err);
    if (p == nullptr) return -1;
    if (!ends_content(*p)) {
        err.what = "not a key: something follows the key";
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
    if (!load_digests(error, error_size)) return false;
    if (key.type == KEY_AES128CMAC) cmac_prepare(key.cmac, key.bytes.data());
    return true;
}

std::size_t digest_size(std::int32_t type) { return type == KEY_SHA1 ? SHA1_DIGEST_SIZE : MD5_DIGEST_SIZE; }

void mac_digest(const ntp_key& key, const std::uint8_t* data, std::size_t length, std::uint8_t* digest) {
    switch (key.type) {
        case KEY_AES128CMAC: cmac_digest(key.cmac, data, length, digest); break;
        case KEY_SHA1: sha1_digest_of(key.bytes.data(), key.length, data, length, digest); break;
        default: md5_digest_of(key.bytes.data(), key.length, data, length, digest); break;
    }
}

mac_verdict check_mac(const key_table& table, const std::uint8_t* datagram, std::size_t length) {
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
    return {MAC_OK, id};
}

const char* mac_fault_text(const mac_verdict& v, char* buf, std::size_t size) {
    switch (v.fault) {
        case MAC_NONE: return "no MAC";
        case MAC_MALFORMED: return "not the header and one MAC";
        case MAC_UNKNOWN_KEY: std::snprintf(buf, size, "unknown key %u", v.key_id); return buf;
        case MAC_WRONG_DIGEST: std::snprintf(buf, size, "wrong digest for key %u", v.key_id); return buf;
        case MAC_REPLAY: return "not later than the last broadcast taken";
        default: return "authentic";
    }
}

}  // namespace wendle
