/* Links nettle, whose digests wendle loads at run time only with keys, so that the Debian
   package's dependency on it is worked out as for any library (dh_shlibdeps reads this
   program's needs). Never installed, never run. */
#include <nettle/md5.h>

int main(void) {
    struct md5_ctx ctx;
    nettle_md5_init(&ctx);
    return 0;
}
