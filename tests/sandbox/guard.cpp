#include "guard.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace sandbox {

namespace {

constexpr unsigned CAP_SYS_TIME_BIT = 25;

// True when any of the five capability sets includes CAP_SYS_TIME, or when that can't be told.
bool may_set_clock() {
    std::ifstream status("/proc/self/status");
    std::string line;
    int sets = 0;
    while (std::getline(status, line)) {
        for (const char* name : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"}) {
            if (line.rfind(name, 0) != 0) continue;
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            if ((caps >> CAP_SYS_TIME_BIT) & 1u) return true;
            ++sets;
        }
    }
    return sets != 5;
}

}  // namespace

void require() {
    struct stat st;
    if (may_set_clock() || stat("/run/wendle-sandbox", &st) != 0) {
        std::fputs("refusing to run: tests may only run inside tests/sandbox/run "
                   "(private /etc and /var, no CAP_SYS_TIME)\n", stderr);
        std::exit(2);
    }
}

}  // namespace sandbox
