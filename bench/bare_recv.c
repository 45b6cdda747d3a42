/* The smallest receive-only program: binds UDP port 123 and receives 48-byte
   datagrams for ever. The yardstick for the daemon's receive loop and footprint.
   With the argument "6" it binds an IPv6 socket that takes IPv4 too, as the daemon
   does where the kernel has IPv6; without, an IPv4 socket alone. */
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
    int fd;
    int bound;
    if (argc > 1 && strcmp(argv[1], "6") == 0) {
        struct sockaddr_in6 addr6 = {0};
        const int off = 0;
        addr6.sin6_family = AF_INET6;
        addr6.sin6_addr = in6addr_any;
        addr6.sin6_port = htons(123);
        fd = socket(AF_INET6, SOCK_DGRAM, 0);
        bound = fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                bind(fd, (struct sockaddr*)&addr6, sizeof addr6) == 0;
    } else {
        struct sockaddr_in addr = {0};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(123);
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        bound = fd >= 0 && bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0;
    }
    if (!bound) {
        perror("bare_recv");
        return 1;
    }
    unsigned char buf[48];
    struct sockaddr_storage from;
    for (;;) {
        socklen_t len = sizeof from;
        (void)recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr*)&from, &len);
    }
}
