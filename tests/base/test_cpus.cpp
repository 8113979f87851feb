// The CPUs a process may use: its affinity mask and its cgroup's CPU quota.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "base/cpus.hpp"

namespace {

// The CPUs of the calling thread's mask, in order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// usable() in a thread whose mask holds only the first `k` allowed CPUs.
std::optional<std::uint32_t> usable_on(const std::vector<int>& allowed, std::size_t k) {
    std::optional<std::uint32_t> seen;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < k; ++i) CPU_SET(allowed[i], &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
        seen = cpus::usable();
    }).join();
    return seen;
}

}  // namespace

TEST(Cpus, RestrictedAffinityGivesTheRestrictedCount) {
    const std::vector<int> allowed = allowed_cpus();
    ASSERT_FALSE(allowed.empty());
    const auto whole = cpus::usable();
    ASSERT_TRUE(whole);
    EXPECT_LE(*whole, allowed.size());

    EXPECT_EQ(usable_on(allowed, 1), 1u);
    if (allowed.size() >= 2) {
        EXPECT_EQ(usable_on(allowed, 2), std::min<std::uint32_t>(2, *whole));
    }
    // The caller's own mask is untouched by the thread's.
    EXPECT_EQ(cpus::usable(), whole);
}

TEST(Cpus, CgroupQuotaText) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> cpus;
    };
    const Case cases[] = {
        {"max 100000", std::nullopt},      {"max 100000\n", std::nullopt}, {"400000 100000\n", 4u},
        {"150000 100000", 2u},             {"50000 100000", 1u},           {"100000 100000", 1u},
        {"", std::nullopt},                {"100000", std::nullopt},       {"abc 100000", std::nullopt},
        {"100000 0", std::nullopt},        {"0 100000", std::nullopt},     {"-5 100000", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cpus::quota_cpus(c.text), c.cpus) << '"' << c.text << '"';
}
