// The cores this process may use, on Linux from its CPU affinity and its cgroup's quota; elsewhere, the machine's.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "work/work_pool.h"

namespace pfx {

namespace {

#ifdef __linux__
// The processors the calling thread may run on (a process started under `taskset` has its mask from the start).
unsigned affinity_cores()
{
    // Room for 1,024 processors first, then more for machines with more.
    for (int room = 1024; room <= (1 << 16); room *= 4) {
        cpu_set_t* const set = CPU_ALLOC(room);
        if (set == nullptr)
            break;
        const std::size_t size = CPU_ALLOC_SIZE(room);
        CPU_ZERO_S(size, set);
        const bool known = ::sched_getaffinity(0, size, set) == 0;
        const int count = known ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (known)
            return static_cast<unsigned>(std::max(1, count));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The quota of the process's cgroup (v2) and of every group above it, the smallest: the line "0::/PATH" of
// /proc/self/cgroup names its group under the unified hierarchy's mount.
unsigned within_cgroup_quota(unsigned cores)
{
    const std::string groups = file_text("/proc/self/cgroup");
    const std::size_t line = groups.rfind("0::", 0) == 0 ? 0 : groups.find("\n0::");
    if (line == std::string::npos)
        return cores;
    const std::size_t start = groups.find("::", line) + 2;
    std::string group = groups.substr(start, groups.find('\n', start) - start);
    for (;;) {
        cores = cores_within_quota(cores, file_text("/sys/fs/cgroup" + group + "/cpu.max"));
        if (group.empty() || group == "/")
            return cores;
        group.erase(group.rfind('/'));
    }
}
#endif

}  // namespace

unsigned usable_cores()
{
#ifdef __linux__
    return within_cgroup_quota(affinity_cores());
#else
    return std::max(1U, std::thread::hardware_concurrency());
#endif
}

}  // namespace pfx
