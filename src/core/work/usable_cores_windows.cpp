// The cores this process may use on Windows: those of its affinity mask (a process started with
// `start /affinity 1` may use one), within the processor group it runs in.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "work/work_pool.h"

namespace pfx {

unsigned usable_cores()
{
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0 || process_mask == 0)
        return (std::max)(1U, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
}

}  // namespace pfx
