/* The box test's agent in the virtual machine, on a serial line (/dev/ttyS1), built
   statically on the host. It answers one request a line:
     "t"        "T REAL MONO": the clock's reading and the monotonic clock's, as soon as
                the request is read, for the host to bracket between its own two stamps;
     "j"        "J N" and N lines "MONO BEFORE AFTER ARMED": every setting of the clock since
                the agent started, seen by a timer that the kernel cancels when the clock is
                set, with the monotonic time and the clock's readings around it (BEFORE
                when the timer was armed, at the monotonic time ARMED);
       "p"        "P N" and N lines "TRANSMIT STAMP": each NTP broadcast that reached the guest,
                its transmit time (the server's clock, UTC) and the guest kernel's receive
                stamp (the guest's clock, as wendle's socket sees it);
     "f"        "F FREQ TICK STATUS": the kernel's frequency correction (ppm with a 16-bit
                fraction), its tick (microseconds) and its clock status word;
     "c CMD"    the output of sh -c CMD, then a line "@@end STATUS".
   Started as "box-agent DEVICE TICK", it first sets the kernel's tick to TICK: the box's
   oscillator, mistuned on purpose (10004 is 400 ppm fast), as the box's first act.
   Each request may begin with a number and a blank ("17 t"), which its answer's first line
   then ends with ("T REAL MONO 17"), so that the host can pass over answers to requests it
   sent while the agent was not yet listening. The clock is read here, never from a log. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define MAX_JUMPS 4096

struct jump {
    struct timespec mono, before, after, armed;
};

struct packet {
    double transmit;
    struct timespec stamp;
};

static struct jump jumps[MAX_JUMPS];
static int jump_count;
static struct packet packets[MAX_JUMPS];
static int packet_count;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* Waits on a realtime timer far in the future that the kernel cancels whenever the clock is
   set; each cancellation is a setting. The reading before it is the last one taken here. */
static void* watch(void* unused) {
    (void)unused;
    int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (fd < 0) return NULL;
    for (;;) {
        struct timespec before, armed;
        clock_gettime(CLOCK_MONOTONIC, &armed);
        clock_gettime(CLOCK_REALTIME, &before);
        struct itimerspec far_off = {{0, 0}, {before.tv_sec + 100L * 365 * 86400, 0}};
        if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far_off, NULL) != 0) return NULL;
        uint64_t expirations;
        ssize_t n = read(fd, &expirations, sizeof expirations);
        if (n < 0 && errno == ECANCELED) {
            struct jump j;
            clock_gettime(CLOCK_MONOTONIC, &j.mono);
            clock_gettime(CLOCK_REALTIME, &j.after);
            j.before = before;
            j.armed = armed;
            pthread_mutex_lock(&lock);
            if (jump_count < MAX_JUMPS) jumps[jump_count++] = j;
            pthread_mutex_unlock(&lock);
        }
    }
    return NULL;
}

/* Every IPv4 datagram to UDP port 123 in NTP's broadcast mode, with the kernel's receive
   stamp: the same stamp the daemon's socket gets for it. */
static void* capture(void* unused) {
    (void)unused;
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) return NULL;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    unsigned char buf[2048];
    union {
        struct cmsghdr align;
        unsigned char bytes[CMSG_SPACE(sizeof(struct timespec))];
    } control;
    for (;;) {
        struct iovec iov = {buf, sizeof buf};
        struct msghdr msg = {0};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof control.bytes;
        ssize_t n = recvmsg(fd, &msg, 0);
        if (n < (ssize_t)sizeof(struct iphdr)) continue;
        const struct iphdr* ip = (const struct iphdr*)buf;
        size_t header = (size_t)ip->ihl * 4;
        if (ip->protocol != IPPROTO_UDP || (size_t)n < header + 8 + 48) continue;
        const struct udphdr* udp = (const struct udphdr*)(buf + header);
        const unsigned char* ntp = buf + header + 8;
        if (ntohs(udp->dest) != 123 || (ntp[0] & 7) != 5) continue;
        struct packet p = {0};
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c == NULL || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        memcpy(&p.stamp, CMSG_DATA(c), sizeof p.stamp);
        uint32_t seconds = (uint32_t)ntp[40] << 24 | (uint32_t)ntp[41] << 16 | (uint32_t)ntp[42] << 8 | ntp[43];
        uint32_t fraction = (uint32_t)ntp[44] << 24 | (uint32_t)ntp[45] << 16 | (uint32_t)ntp[46] << 8 | ntp[47];
        p.transmit = (double)seconds - 2208988800.0 + fraction / 4294967296.0;
        pthread_mutex_lock(&lock);
        if (packet_count < MAX_JUMPS) packets[packet_count++] = p;
        pthread_mutex_unlock(&lock);
    }
    return NULL;
}

static void say(FILE* out, const char* text) {
    fputs(text, out);
    fflush(out);
}

int main(int argc, char** argv) {
    const char* device = argc > 1 ? argv[1] : "/dev/ttyS1";
    if (argc > 2) {
        struct timex tick = {0};
        tick.modes = ADJ_TICK;
        tick.tick = strtol(argv[2], NULL, 10);
        if (adjtimex(&tick) == -1) perror("adjtimex");
    }
    int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        perror(device);
        return 1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B115200);
        tcsetattr(fd, TCSANOW, &tio);
    }
    pthread_t watcher, capturer;
    pthread_create(&watcher, NULL, watch, NULL);
    pthread_create(&capturer, NULL, capture, NULL);
    FILE* in = fdopen(fd, "r");
    FILE* out = fdopen(dup(fd), "w");
    char text[4096];
    while (fgets(text, sizeof text, in) != NULL) {
        char* line = text;
        long tag = strtol(text, &line, 10);
        if (*line == ' ') ++line;
        if (line[0] == 't') {
            struct timespec real, mono;
            clock_gettime(CLOCK_REALTIME, &real);
            clock_gettime(CLOCK_MONOTONIC, &mono);
            fprintf(out, "T %lld.%09ld %lld.%09ld %ld\n", (long long)real.tv_sec, real.tv_nsec,
                    (long long)mono.tv_sec, mono.tv_nsec, tag);
            fflush(out);
        } else if (line[0] == 'j') {
            pthread_mutex_lock(&lock);
            fprintf(out, "J %d %ld\n", jump_count, tag);
            for (int i = 0; i < jump_count; ++i) {
                fprintf(out, "%lld.%09ld %lld.%09ld %lld.%09ld %lld.%09ld\n", (long long)jumps[i].mono.tv_sec,
                        jumps[i].mono.tv_nsec, (long long)jumps[i].before.tv_sec, jumps[i].before.tv_nsec,
                        (long long)jumps[i].after.tv_sec, jumps[i].after.tv_nsec, (long long)jumps[i].armed.tv_sec,
                        jumps[i].armed.tv_nsec);
            }
            pthread_mutex_unlock(&lock);
            fflush(out);
        } else if (line[0] == 'p') {
            pthread_mutex_lock(&lock);
            fprintf(out, "P %d %ld\n", packet_count, tag);
            for (int i = 0; i < packet_count; ++i) {
                fprintf(out, "%.9f %lld.%09ld\n", packets[i].transmit, (long long)packets[i].stamp.tv_sec,
                        packets[i].stamp.tv_nsec);
            }
            pthread_mutex_unlock(&lock);
            fflush(out);
        } else if (line[0] == 'f') {
            struct timex tx = {0};
            adjtimex(&tx);
            fprintf(out, "F %ld %ld %d %ld\n", tx.freq, tx.tick, tx.status, tag);
            fflush(out);
        } else if (line[0] == 'c' && line[1] == ' ') {
            line[strcspn(line, "\n")] = '\0';
            FILE* p = popen(line + 2, "r");
            char buf[1024];
            int status = -1;
            if (p != NULL) {
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, p)) > 0) fwrite(buf, 1, n, out);
                status = pclose(p);
            }
            fprintf(out, "\n@@end %d %ld\n", status, tag);
            fflush(out);
        } else {
            say(out, "? unknown request\n");
        }
    }
    return 0;
}
