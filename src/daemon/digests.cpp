// The digests of authenticated broadcasts, from nettle loaded with dlopen when keys are
// read. Without keys wendle never maps the library, and its resident memory is what it
// was before keys; the package still depends on it, since a key file may come at any time.

#include "daemon/digests.h"

#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>

namespace wendle {

namespace {

// nettle's own functions, found by their exported names (nettle's headers rename md5_init
// and the rest to nettle_md5_init and so on).
decltype(&nettle_md5_init) md5_init_fn = nullptr;
decltype(&nettle_md5_update) md5_update_fn = nullptr;
decltype(&nettle_md5_digest) md5_digest_fn = nullptr;
decltype(&nettle_sha1_init) sha1_init_fn = nullptr;
decltype(&nettle_sha1_update) sha1_update_fn = nullptr;
decltype(&nettle_sha1_digest) sha1_digest_fn = nullptr;
decltype(&nettle_cmac_aes128_set_key) cmac_set_key_fn = nullptr;
decltype(&nettle_cmac_aes128_update) cmac_update_fn = nullptr;
decltype(&nettle_cmac_aes128_digest) cmac_digest_fn = nullptr;

// One symbol of the library into fn; false when it is missing.
template <typename F>
bool resolve(void* library, const char* name, F& fn) {
    void* found = dlsym(library, name);
    if (found == nullptr) return false;
    static_assert(sizeof fn == sizeof found);
    std::memcpy(&fn, &found, sizeof fn);
    return true;
}

// A hash of the key followed by data, as NTP makes its MD5 and SHA-1 MACs.
template <typename Context, std::size_t Size, typename Init, typename Update, typename Digest>
void key_then_data(Init init, Update update, Digest finish, const std::uint8_t* key, std::size_t key_length,
                   const std::uint8_t* data, std::size_t length, std::uint8_t* digest) {
    Context ctx;
    init(&ctx);
    update(&ctx, key_length, key);
    update(&ctx, length, data);
    finish(&ctx, Size, digest);
}

}  // namespace

bool load_digests(char* error, std::size_t size) {
    if (cmac_digest_fn != nullptr) return true;
    void* library = dlopen(WENDLE_NETTLE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        std::snprintf(error, size, "%s", why != nullptr ? why : "not found");
        return false;
    }
    const bool all = resolve(library, "nettle_md5_init", md5_init_fn) &&
                     resolve(library, "nettle_md5_update", md5_update_fn) &&
                     resolve(library, "nettle_md5_digest", md5_digest_fn) &&
                     resolve(library, "nettle_sha1_init", sha1_init_fn) &&
                     resolve(library, "nettle_sha1_update", sha1_update_fn) &&
                     resolve(library, "nettle_sha1_digest", sha1_digest_fn) &&
                     resolve(library, "nettle_cmac_aes128_set_key", cmac_set_key_fn) &&
                     resolve(library, "nettle_cmac_aes128_update", cmac_update_fn) &&
                     resolve(library, "nettle_cmac_aes128_digest", cmac_digest_fn);
    if (!all) {
        std::snprintf(error, size, "%s lacks a digest function", WENDLE_NETTLE_SONAME);
        cmac_digest_fn = nullptr;
        dlclose(library);
        return false;
    }
    return true;
}

void cmac_prepare(cmac_aes128_ctx& ctx, const std::uint8_t* key) { cmac_set_key_fn(&ctx, key); }

void cmac_digest(const cmac_aes128_ctx& prepared, const std::uint8_t* data, std::size_t length,
                 std::uint8_t* digest) {
    cmac_aes128_ctx ctx = prepared;  // the schedule as worked out, the message state fresh
    cmac_update_fn(&ctx, length, data);
    cmac_digest_fn(&ctx, CMAC128_DIGEST_SIZE, digest);
}

void md5_digest_of(const std::uint8_t* key, std::size_t key_length, const std::uint8_t* data, std::size_t length,
                   std::uint8_t* digest) {
    key_then_data<md5_ctx, MD5_DIGEST_SIZE>(md5_init_fn, md5_update_fn, md5_digest_fn, key, key_length, data, length,
                                            digest);
}

void sha1_digest_of(const std::uint8_t* key, std::size_t key_length, const std::uint8_t* data, std::size_t length,
                    std::uint8_t* digest) {
    key_then_data<sha1_ctx, SHA1_DIGEST_SIZE>(sha1_init_fn, sha1_update_fn, sha1_digest_fn, key, key_length, data,
                                              length, digest);
}

bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < length; ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

}  // namespace wendle
