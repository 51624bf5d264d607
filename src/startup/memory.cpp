/*
 * Allocates through malloc below a size ceiling that SetAllocationLimit can lower. Setting 0
 * restores NoLimit, which still refuses a request of exactly 0xFFFFFFFF bytes.
 */
#include "startup/memory.h"

#include <cstdlib>

namespace {
constexpr uint32_t NoLimit = 0xFFFFFFFFu;
uint32_t AllocationLimit = NoLimit;
}

void* AllocOrNull(uint32_t size)
{
    if (size == 0 || size >= AllocationLimit)
        return nullptr;
    return std::malloc(size);
}

void FreeIfSet(void* block)
{
    if (block)
        std::free(block);
}

void SetAllocationLimit(uint32_t size)
{
    AllocationLimit = size == 0 ? NoLimit : size;
}
