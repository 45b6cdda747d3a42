// The digests of authenticated broadcasts: MD5, SHA-1 and AES-CMAC from nettle, which is
// loaded when a key file with keys is read, and only then: a box without keys never maps it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nettle/cmac.h>

namespace wendle {

// Loads nettle once; false with the reason in error (never more than size bytes).
bool load_digests(char* error, std::size_t size);

// Works out an AES-CMAC key's schedule and subkeys into ctx, once, when the key is read.
void cmac_prepare(cmac_aes128_ctx& ctx, const std::uint8_t* key);

// The AES-CMAC of data under a prepared context, which is left as it was.
void cmac_digest(const cmac_aes128_ctx& prepared, const std::uint8_t* data, std::size_t length,
                 std::uint8_t* digest);

// MD5 (16 bytes) or SHA-1 (20 bytes) of the key followed by data.
void md5_digest_of(const std::uint8_t* key, std::size_t key_length, const std::uint8_t* data, std::size_t length,
                   std::uint8_t* digest);
void sha1_digest_of(const std::uint8_t* key, std::size_t key_length, const std::uint8_t* data, std::size_t length,
                    std::uint8_t* digest);

// Whether two byte strings are equal, in a time that does not depend on where they differ.
bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t length);

}  // namespace wendle
