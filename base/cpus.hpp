#pragma once
// How many CPUs this process may run on.

#include <cstdint>
#include <optional>
#include <string_view>

namespace cpus {

// The CPUs of this process's affinity mask, lowered to the CPU quota of
// its cgroup or an ancestor when one is set (cgroup v2 "cpu.max", or a v1
// cpu controller's cfs quota; a quota of 1.5 CPUs counts as 2). None when
// the system says nothing.
std::optional<std::uint32_t> usable();

// usable(), or `fallback` when the system says nothing.
std::uint32_t usable_or(std::uint32_t fallback);

// The CPUs a "cpu.max" text allows ("max 100000" or "150000 100000"),
// rounded up; none without a limit or for a text that is not one.
std::optional<std::uint32_t> quota_cpus(std::string_view cpu_max);

}  // namespace cpus
