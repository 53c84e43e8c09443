// The kinds of data space: the local network, a peer router over plain UDP,
// one over DTLS.
#pragma once

#include <cstdint>

inline constexpr int32_t GDS_TYPE_INTERNAL = 1;
inline constexpr int32_t GDS_TYPE_NON_SECURE = 2;
inline constexpr int32_t GDS_TYPE_SECURE = 3;
