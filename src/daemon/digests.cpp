// The digests of authenticated broadcasts, from nettle loaded with dlopen when keys are
// read. Without keys wendle never maps the library, and its resident memory is what it
// was before keys; the package still depends on it, since a key file may come at any time.
//
// Each hash and each AES size is found by nettle's own description of it (struct
// nettle_hash, struct nettle_cipher), when a key of its type is read: a nettle too old for
// one type (SM3 came with 3.8) fails only a key file that uses that type, and says which.

#include "daemon/digests.h"

#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <nettle/md5.h>
#include <nettle/ripemd160.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <nettle/sha3.h>
#if __has_include(<nettle/sm3.h>)
#include <nettle/sm3.h>
#endif

namespace wendle {

namespace {

void* library = nullptr;

// nettle's generic CMAC over a 16-byte block cipher, found by its exported names (nettle's
// headers rename cmac128_set_key and the rest to nettle_cmac128_set_key and so on).
decltype(&nettle_cmac128_set_key) cmac_set_key_fn = nullptr;
decltype(&nettle_cmac128_init) cmac_init_fn = nullptr;
decltype(&nettle_cmac128_update) cmac_update_fn = nullptr;
decltype(&nettle_cmac128_digest) cmac_digest_fn = nullptr;

// Room for the state of any hash wendle takes, on the stack while one MAC is worked out.
union hash_context {
    md5_ctx md5;
    sha1_ctx sha1;
    sha256_ctx sha256;
    sha512_ctx sha512;
    sha3_224_ctx sha3_224;
    sha3_256_ctx sha3_256;
    sha3_384_ctx sha3_384;
    sha3_512_ctx sha3_512;
    ripemd160_ctx ripemd160;
#if __has_include(<nettle/sm3.h>)
    sm3_ctx sm3;
#endif
};

// One symbol of the library into fn; false when it is missing.
template <typename F>
bool resolve(const char* name, F& fn) {
    void* found = dlsym(library, name);
    if (found == nullptr) return false;
    static_assert(sizeof fn == sizeof found);
    std::memcpy(&fn, &found, sizeof fn);
    return true;
}

}  // namespace

bool load_digests(char* error, std::size_t size) {
    if (cmac_digest_fn != nullptr) return true;
    library = dlopen(WENDLE_NETTLE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        std::snprintf(error, size, "%s", why != nullptr ? why : "not found");
        return false;
    }
    const bool all = resolve("nettle_cmac128_set_key", cmac_set_key_fn) &&
                     resolve("nettle_cmac128_init", cmac_init_fn) &&
                     resolve("nettle_cmac128_update", cmac_update_fn) &&
                     resolve("nettle_cmac128_digest", cmac_digest_fn);
    if (!all) {
        std::snprintf(error, size, "%s lacks a digest function", WENDLE_NETTLE_SONAME);
        cmac_digest_fn = nullptr;
        dlclose(library);
        library = nullptr;
        return false;
    }
    return true;
}

const nettle_hash* find_hash(const char* symbol) {
    if (library == nullptr) return nullptr;
    const auto* hash = static_cast<const nettle_hash*>(dlsym(library, symbol));
    if (hash == nullptr || hash->context_size > sizeof(hash_context) || hash->digest_size > MAX_HASH_DIGEST_SIZE) {
        return nullptr;
    }
    return hash;
}

const nettle_cipher* find_cipher(const char* symbol) {
    if (library == nullptr) return nullptr;
    const auto* cipher = static_cast<const nettle_cipher*>(dlsym(library, symbol));
    if (cipher == nullptr || cipher->context_size > sizeof(cmac_key::cipher) || cipher->block_size != 16) {
        return nullptr;
    }
    return cipher;
}

void cmac_prepare(cmac_key& key, const nettle_cipher& aes, const std::uint8_t* key_bytes) {
    aes.set_encrypt_key(&key.cipher, key_bytes);
    key.encrypt = aes.encrypt;
    cmac_set_key_fn(&key.subkeys, &key.cipher, key.encrypt);
}

void cmac_digest(const cmac_key& prepared, const std::uint8_t* data, std::size_t length, std::uint8_t* digest) {
    cmac128_ctx ctx;  // the message state fresh; the key's schedule and subkeys are only read
    cmac_init_fn(&ctx);
    cmac_update_fn(&ctx, &prepared.cipher, prepared.encrypt, length, data);
    cmac_digest_fn(&ctx, &prepared.subkeys, &prepared.cipher, prepared.encrypt, 16, digest);
}

void hash_of_key_then_data(const nettle_hash& hash, const std::uint8_t* key, std::size_t key_length,
                           const std::uint8_t* data, std::size_t length, std::uint8_t* digest) {
    hash_context ctx;
    hash.init(&ctx);
    hash.update(&ctx, key_length, key);
    hash.update(&ctx, length, data);
    hash.digest(&ctx, hash.digest_size, digest);
}

bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < length; ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

}  // namespace wendle
