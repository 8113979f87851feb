/*
 * Counts the CPUs this process may use on Linux. The count starts from the affinity mask and is
 * lowered by the tightest CPU quota set in any cgroup listed in /proc/self/cgroup or in that
 * cgroup's ancestor folders. quota_cpus turns a quota and a period into whole CPUs, rounding up.
 * Both the v2 cpu.max reader and the v1 cfs reader use it; the v1 reader builds the same text from
 * two files. A source that cannot be read simply drops out of the minimum.
 */
#include "base/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace cpus {

namespace {

std::optional<std::uint32_t> affinity_cpus() {
    // Masks grow until the kernel's fits (machines with more than 1024 CPUs).
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        // Tries masks sized for 1024, 2048, … up to 2^20 CPUs.
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            // An empty mask counts as no answer.
            return count > 0 ? std::optional<std::uint32_t>(std::uint32_t(count)) : std::nullopt;
        }
        const int err = errno;
        CPU_FREE(set);
        // EINVAL means the mask was smaller than the kernel's, so a larger one is tried; any other
        // error gives up.
        if (err != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

// Only the first line is read. An unreadable file gives none; an empty file gives an empty string.
std::optional<std::string> read_small(const std::filesystem::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    return text;
}

// A cgroup path of /proc/self/cgroup as a folder under `root`; inside a
// cgroup namespace the path may climb above it ("/../..").
std::filesystem::path under(const std::filesystem::path& root, std::string rel) {
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    // Example: root /sys/fs/cgroup with rel "/../.." normalises to /sys, which lies outside root,
    // so the root itself is returned.
    std::filesystem::path dir = (root / rel).lexically_normal();
    while (!dir.empty() && !dir.has_filename()) dir = dir.parent_path();
    const auto rel_to_root = dir.lexically_relative(root);
    if (rel_to_root.empty() || *rel_to_root.begin() == "..") return root;
    return dir;
}

// The tightest quota that `quota_of` reads in `dir` and its ancestors up to `root`.
template <class F>
std::optional<std::uint32_t> tightest_up_to(const std::filesystem::path& root, std::filesystem::path dir,
                                            F quota_of) {
    std::optional<std::uint32_t> tightest;
    for (;; dir = dir.parent_path()) {
        if (auto n = quota_of(dir); n && (!tightest || *n < *tightest)) tightest = n;
        // Stops at root, or at the filesystem root if dir never meets it, so the walk always ends.
        if (dir == root || dir.parent_path() == dir) break;
    }
    return tightest;
}

// The tightest CPU quota of this process's cgroups: "cpu.max" of the unified
// hierarchy ("0::/path"), and a v1 cpu controller's cfs quota and period.
std::optional<std::uint32_t> cgroup_cpus() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::optional<std::uint32_t> tightest;
    auto keep = [&](std::optional<std::uint32_t> n) {
        if (n && (!tightest || *n < *tightest)) tightest = n;
    };
    while (std::getline(in, line)) {
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        // Lines have the form id:controllers:path; a line with fewer than two colons is skipped.
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string rel = line.substr(b + 1);
        // An empty controller list is the unified v2 hierarchy, read directly under
        // /sys/fs/cgroup.
        if (controllers.empty()) {
            const std::filesystem::path root("/sys/fs/cgroup");
            keep(tightest_up_to(root, under(root, rel), [](const std::filesystem::path& d) {
                auto text = read_small(d / "cpu.max");
                return text ? quota_cpus(*text) : std::nullopt;
            }));
            continue;
        }
        bool cpu = false;
        // Splits the list on commas and matches the whole name "cpu": "cpu,cpuacct" counts, but
        // "cpuacct" alone does not.
        for (std::size_t i = 0; i <= controllers.size();) {
            const std::size_t j = std::min(controllers.find(',', i), controllers.size());
            cpu = cpu || controllers.compare(i, j - i, "cpu") == 0;
            i = j + 1;
        }
        if (!cpu) continue;
        // The v1 folder is named by the whole list, as in /sys/fs/cgroup/cpu,cpuacct.
        const std::filesystem::path root = std::filesystem::path("/sys/fs/cgroup") / controllers;
        keep(tightest_up_to(root, under(root, rel), [](const std::filesystem::path& d) -> std::optional<std::uint32_t> {
            auto quota = read_small(d / "cpu.cfs_quota_us");
            auto period = read_small(d / "cpu.cfs_period_us");
            // A negative quota means no limit. Otherwise the two files are joined into cpu.max
            // form so that quota_cpus parses both.
            if (!quota || !period || quota->starts_with('-')) return std::nullopt;
            return quota_cpus(*quota + " " + *period);
        }));
    }
    return tightest;
}

}  // namespace

std::optional<std::uint32_t> quota_cpus(std::string_view cpu_max) {
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota_text = cpu_max.substr(0, space);
    const std::string_view period_text = cpu_max.substr(space + 1);
    if (quota_text == "max") return std::nullopt;
    std::uint64_t quota = 0, period = 0;
    auto parse = [](std::string_view s, std::uint64_t& v) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && end == s.data() + s.size();
    };
    // Both numbers must be digits only, and a zero in either counts as no limit.
    if (!parse(quota_text, quota) || !parse(period_text, period) || quota == 0 || period == 0) return std::nullopt;
    // Rounded up: 150000/100000 is 1 with 50000 left over, so 2 CPUs.
    const std::uint64_t n = quota / period + (quota % period != 0 ? 1 : 0);
    // Clamped to the uint32 range.
    return std::uint32_t(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::uint32_t> usable() {
    std::optional<std::uint32_t> n = affinity_cpus();
    // The quota only lowers the count. With no affinity answer, the quota alone is used.
    if (const auto quota = cgroup_cpus(); quota && (!n || *quota < *n)) n = quota;
    return n;
}

std::uint32_t usable_or(std::uint32_t fallback) { return usable().value_or(fallback); }

}  // namespace cpus
