// The daemon's settings, read from the command line once and kept for the process's life.
#pragma once

namespace wendle {

// Groups that one -m may name: a box's families and links, with room to spare. Fixed, so
// that the list needs no memory of its own.
inline constexpr int MAX_GROUPS = 8;

// One group of -m's list, a piece of the argument as typed: the argument itself is left
// whole, since ps shows it.
struct group_text {
    const char* text;
    int length;
};

struct settings {
    bool debug;              // -d: foreground, progress lines on standard output
    bool bell;               // -b: a BEL byte on descriptor 1 after each clock setting
    bool once;               // -o: end after the first clock setting
    bool use_syslog;         // -s: background mode opens syslog as "wendle"
    bool foreground;         // -f: stay in the foreground, and log as the background mode does
    group_text groups[MAX_GROUPS];  // -m: multicast groups to join, in the order typed
    int group_count;                // 0 without -m
};

}  // namespace wendle
