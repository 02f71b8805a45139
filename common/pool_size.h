#ifndef POOL_SIZE_H
#define POOL_SIZE_H

#include <cstddef>

// The workers a pool program starts once; a build may pass another size.
#ifndef POOL_SIZE_SETTING
#define POOL_SIZE_SETTING 4
#endif

inline constexpr std::size_t POOL_SIZE = POOL_SIZE_SETTING;
static_assert(POOL_SIZE > 0, "POOL_SIZE must be positive");
static_assert(POOL_SIZE <= 1024, "POOL_SIZE is over 1024");

#endif
