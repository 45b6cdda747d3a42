// The digests of authenticated broadcasts: the hashes and AES-CMAC from nettle, which is
// loaded when a key file with keys is read, and only then: a box without keys never maps it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nettle/aes.h>
#include <nettle/cmac.h>
#include <nettle/nettle-meta.h>

namespace wendle {

// The longest digest of a hash wendle takes (SHA-512's), before the MAC cuts it to 20 bytes.
inline constexpr std::size_t MAX_HASH_DIGEST_SIZE = 64;

// An AES-CMAC key, worked out once when the key is read: the cipher's schedule, for any of
// the three AES key sizes, and CMAC's subkeys.
struct cmac_key {
    cmac128_key subkeys;
    union {
        aes128_ctx aes128;
        aes192_ctx aes192;
        aes256_ctx aes256;
    } cipher;
    nettle_cipher_func* encrypt;
};

// Loads nettle once; false with the reason in error (never more than size bytes).
bool load_digests(char* error, std::size_t size);

// nettle's description of a hash ("nettle_sha256") or of a cipher ("nettle_aes128"), from
// the library loaded; null when this nettle lacks it, or when it would not fit wendle's
// buffers (a context or digest larger than those of the hashes wendle was built with).
const nettle_hash* find_hash(const char* symbol);
const nettle_cipher* find_cipher(const char* symbol);

// Works out an AES-CMAC key's schedule and subkeys into key; aes is one of the AES ciphers
// of find_cipher, key_bytes its key_size bytes.
void cmac_prepare(cmac_key& key, const nettle_cipher& aes, const std::uint8_t* key_bytes);

// The AES-CMAC (16 bytes) of data under a prepared key, which is left as it was.
void cmac_digest(const cmac_key& prepared, const std::uint8_t* data, std::size_t length, std::uint8_t* digest);

// The hash of the key followed by data, as NTP makes its digest MACs: all of it
// (hash.digest_size bytes, at most MAX_HASH_DIGEST_SIZE).
void hash_of_key_then_data(const nettle_hash& hash, const std::uint8_t* key, std::size_t key_length,
                           const std::uint8_t* data, std::size_t length, std::uint8_t* digest);

// Whether two byte strings are equal, in a time that does not depend on where they differ.
bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t length);

}  // namespace wendle
