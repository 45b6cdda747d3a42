// -m's list of multicast groups: what the command line takes, and what is a usage error.
#include "daemon/broadcast.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

std::vector<std::string> pieces(const wendle::settings& s) {
    std::vector<std::string> out;
    for (int i = 0; i < s.group_count; ++i) out.emplace_back(s.groups[i].text, s.groups[i].length);
    return out;
}

TEST(GroupList, TakesUpToEightGroupsSeparatedByCommas) {
    struct list_case {
        const char* list;
        std::vector<std::string> groups;
    };
    const std::array cases{
        list_case{"224.0.1.1", {"224.0.1.1"}},
        list_case{"224.0.1.1%eth0,ff02::101%eth0", {"224.0.1.1%eth0", "ff02::101%eth0"}},
        // A group that is no group is read when it is joined, not here.
        list_case{"not-an-address, 224.0.1.1", {"not-an-address", " 224.0.1.1"}},
        list_case{"1,2,3,4,5,6,7,8", {"1", "2", "3", "4", "5", "6", "7", "8"}},
    };
    for (const auto& c : cases) {
        wendle::settings s{};
        EXPECT_EQ(wendle::read_group_list(c.list, s), nullptr) << c.list;
        EXPECT_EQ(pieces(s), c.groups) << c.list;
    }
}

TEST(GroupList, ALaterListReplacesAnEarlierOne) {
    wendle::settings s{};
    ASSERT_EQ(wendle::read_group_list("224.0.1.1,239.1.2.3,ff02::101", s), nullptr);
    ASSERT_EQ(wendle::read_group_list("ff05::101", s), nullptr);
    EXPECT_EQ(pieces(s), std::vector<std::string>{"ff05::101"});
}

TEST(GroupList, EmptyGroupsAndTooManyAreRefused) {
    struct fault_case {
        const char* list;
        const char* fault;
    };
    constexpr const char* empty = "-m names an empty multicast group: a comma at either end, or two together";
    constexpr const char* many = "-m names more than 8 multicast groups";
    constexpr std::array cases{
        fault_case{"", empty},
        fault_case{",", empty},
        fault_case{"224.0.1.1,", empty},
        fault_case{",224.0.1.1", empty},
        fault_case{"224.0.1.1,,ff02::101", empty},
        fault_case{"1,2,3,4,5,6,7,8,9", many},
        fault_case{"1,2,3,4,5,6,7,8,", empty},  // the empty ninth: its own fault first
    };
    for (const auto& c : cases) {
        wendle::settings s{};
        const char* fault = wendle::read_group_list(c.list, s);
        ASSERT_NE(fault, nullptr) << c.list;
        EXPECT_STREQ(fault, c.fault) << c.list;
    }
}

}  // namespace
