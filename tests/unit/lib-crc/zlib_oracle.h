/*
 * Declares zlib-backed CRC-32 wrappers using only standard integer types.
 */
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t zlib_crc32(uint32_t crc, const void *p, size_t len);
uint32_t zlib_crc32_combine(uint32_t a, uint32_t b, size_t len2);
