// Keys for authenticated broadcasts: the key file, and the check of the MAC that
// follows a broadcast's 48-byte header (RFC 5905 section 7.3; RFC 8573 for AES-CMAC).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <nettle/cmac.h>

namespace wendle {

inline constexpr const char* KEY_FILE = "/etc/wendle.keys";
inline constexpr const char* KEY_CREDENTIAL = "wendle.keys";  // in $CREDENTIALS_DIRECTORY under systemd
inline constexpr int MAX_KEYS = 64;
inline constexpr std::size_t MAX_KEY_BYTES = 32;
inline constexpr std::uint32_t MAX_KEY_ID = 65535;
inline constexpr std::size_t KEY_ID_SIZE = 4;
inline constexpr std::size_t MAX_DIGEST_SIZE = 20;

inline constexpr int KEY_MD5 = 0;         // MD5 of the key and the header
inline constexpr int KEY_SHA1 = 1;        // SHA-1 of the key and the header
inline constexpr int KEY_AES128CMAC = 2;  // AES-CMAC of the header, keyed

// One key of the key file.
struct ntp_key {
    std::uint32_t id;
    std::int32_t type;
    std::uint32_t length;  // bytes of the key
    std::array<std::uint8_t, MAX_KEY_BYTES> bytes;
    cmac_aes128_ctx cmac;  // AES128CMAC: the key's schedule, worked out by prepare_key
};

// The keys in force; count 0: no key file, broadcasts are taken as they come.
struct key_table {
    std::int32_t count;
    std::array<ntp_key, MAX_KEYS> keys;
};

extern key_table keys;

// Why a broadcast was dropped before the acceptance rule; MAC_OK when it was not.
inline constexpr int MAC_OK = 0;
inline constexpr int MAC_NONE = 1;          // the header alone
inline constexpr int MAC_MALFORMED = 2;     // not the header and exactly one MAC
inline constexpr int MAC_UNKNOWN_KEY = 3;   // a key identifier the key file lacks
inline constexpr int MAC_WRONG_DIGEST = 4;  // a digest that is not the key's, or of another length
inline constexpr int MAC_REPLAY = 5;        // not later than the last broadcast taken

struct mac_verdict {
    std::int32_t fault;
    std::uint32_t key_id;  // for MAC_UNKNOWN_KEY and MAC_WRONG_DIGEST
};

// The path of the key file in force: the systemd credential when there is one, else KEY_FILE.
const char* key_file_path();

inline constexpr const char* REQUIRE_KEYS_VARIABLE = "WENDLE_REQUIRE_KEYS";

// Whether the box maker requires keys: WENDLE_REQUIRE_KEYS=yes. 1 yes, 0 no (unset, empty or
// "no"), -1 for any other value, with a line for the operator in error.
int keys_required(char* error, std::size_t error_size);

// Reads the key file at path into table, its keys prepared. 0 when it loaded, or when it
// does not exist (no keys); -1 otherwise, with a line for the operator in error (the file and
// the line, never a key). A file that exists but holds no key is refused: a box meant to
// require keys must not run without them.
int read_key_file(const char* path, key_table& table, char* error, std::size_t error_size);

// Readies a key for mac_digest: loads the digests' library (once) and works out an AES-CMAC
// key's schedule. false when the library can't be loaded, with the reason in error.
bool prepare_key(ntp_key& key, char* error, std::size_t error_size);

// The digest size of a key type: 16 for MD5 and AES-CMAC, 20 for SHA-1.
std::size_t digest_size(std::int32_t type);

// The key's MAC digest of data: MD5 or SHA-1 of the key followed by data, or AES-CMAC. The
// key has been through prepare_key.
void mac_digest(const ntp_key& key, const std::uint8_t* data, std::size_t length, std::uint8_t* digest);

// Checks a datagram of length bytes (the 48-byte header at its start) against the table:
// the header followed by exactly one MAC of a known key, whose digest is compared in
// constant time.
mac_verdict check_mac(const key_table& table, const std::uint8_t* datagram, std::size_t length);

// The reason for an operator, without any key: "no MAC", "unknown key 7", ...
const char* mac_fault_text(const mac_verdict& v, char* buf, std::size_t size);

}  // namespace wendle
