// Keys for authenticated broadcasts: the key file, and the check of the MAC that
// follows a broadcast's 48-byte header (RFC 5905 section 7.3; RFC 8573 for AES-CMAC).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "daemon/digests.h"
#include "daemon/peer_address.h"

namespace wendle {

inline constexpr const char* KEY_FILE = "/etc/wendle.keys";
inline constexpr const char* KEY_CREDENTIAL = "wendle.keys";  // in $CREDENTIALS_DIRECTORY under systemd
inline constexpr int MAX_KEYS = 64;
inline constexpr std::size_t MAX_KEY_BYTES = 32;
inline constexpr std::uint32_t MAX_KEY_ID = 65535;
inline constexpr std::size_t KEY_ID_SIZE = 4;
// The longest MAC on the wire: a digest longer than 20 bytes is cut to its first 20, as the
// servers cut theirs, so the datagram never outgrows the header, a key identifier and 20.
inline constexpr std::size_t MAX_DIGEST_SIZE = 20;
inline constexpr int MAX_KEY_ADDRESSES = 16;

// Key types: the hash of the key followed by the header (its first 20 bytes where longer),
// or the header's AES-CMAC (16 bytes). Each is an index of the table of types in keys.cpp.
inline constexpr int KEY_MD5 = 0;
inline constexpr int KEY_SHA1 = 1;
inline constexpr int KEY_AES128CMAC = 2;
inline constexpr int KEY_AES192CMAC = 3;
inline constexpr int KEY_AES256CMAC = 4;
inline constexpr int KEY_SHA224 = 5;
inline constexpr int KEY_SHA256 = 6;
inline constexpr int KEY_SHA384 = 7;
inline constexpr int KEY_SHA512 = 8;
inline constexpr int KEY_SHA512_224 = 9;
inline constexpr int KEY_SHA512_256 = 10;
inline constexpr int KEY_SHA3_224 = 11;
inline constexpr int KEY_SHA3_256 = 12;
inline constexpr int KEY_SHA3_384 = 13;
inline constexpr int KEY_SHA3_512 = 14;
inline constexpr int KEY_RIPEMD160 = 15;
inline constexpr int KEY_SM3 = 16;
inline constexpr int KEY_TYPES = 17;

// A sender a key is taken from: an address, IPv4 ones IPv4-mapped as peers are, and how many
// of its leading bits count.
struct allowed_address {
    std::array<std::uint8_t, 16> bytes;
    std::uint8_t prefix_bits;  // 0 to 128
};

// One key of the key file.
struct ntp_key {
    std::uint32_t id;
    std::int32_t type;     // 0 to KEY_TYPES - 1
    std::uint32_t length;  // bytes of the key
    std::array<std::uint8_t, MAX_KEY_BYTES> bytes;
    // The senders the key is taken from, when its line lists them; count 0: any sender.
    std::int32_t address_count;
    std::array<allowed_address, MAX_KEY_ADDRESSES> addresses;
    // Worked out by prepare_key: nettle's hash, or the AES-CMAC key's schedule.
    const nettle_hash* hash;
    cmac_key cmac;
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
inline constexpr int MAC_NOT_ALLOWED = 6;   // a genuine MAC of a key whose line does not list its sender

struct mac_verdict {
    std::int32_t fault;
    std::uint32_t key_id;  // for MAC_UNKNOWN_KEY, MAC_WRONG_DIGEST and MAC_NOT_ALLOWED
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

// Readies a key for mac_digest: loads the digests' library (once), finds the key type's
// hash or cipher in it and works out an AES-CMAC key's schedule. false when the library
// can't be loaded or lacks the type, with the reason in error.
bool prepare_key(ntp_key& key, char* error, std::size_t error_size);

// The size of a key type's MAC on the wire: 16 for MD5 and AES-CMAC, 20 for the others
// (their digests cut to 20 bytes).
std::size_t digest_size(std::int32_t type);

// The name of a key type as the manual gives it: "SHA256", "AES-128", ...
const char* key_type_name(std::int32_t type);

// The key's MAC of data, digest_size(key.type) bytes: the hash of the key followed by data,
// cut to 20 bytes, or AES-CMAC. The key has been through prepare_key.
void mac_digest(const ntp_key& key, const std::uint8_t* data, std::size_t length, std::uint8_t* digest);

// Whether a key is taken from sender: any sender when its line lists none, else one whose
// address lies in a listed address's prefix (the interface of a link-local sender aside).
bool key_allows(const ntp_key& key, const peer_address& sender);

// Checks a datagram of length bytes (the 48-byte header at its start) from sender against
// the table: the header followed by exactly one MAC of a known key, whose digest is compared
// in constant time, and a key that is taken from that sender.
mac_verdict check_mac(const key_table& table, const std::uint8_t* datagram, std::size_t length,
                      const peer_address& sender);

// The reason for an operator, without any key: "no MAC", "unknown key 7", ...
const char* mac_fault_text(const mac_verdict& v, char* buf, std::size_t size);

}  // namespace wendle
