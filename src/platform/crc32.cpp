// The CRC-32 of zip files (the reflected polynomial 0xEDB88320), shared by
// both platforms: a table-driven loop everywhere, and on x86-64 processors
// with carry-less multiplication a folding loop that keeps up with a copy
// from the page cache.
#include "platform/platform.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The table of the byte-wise loop: for each byte value, the CRC of that
// byte alone.
struct CrcTable {
    uint32_t entries[256];
};
static constexpr CrcTable make_crc_table() {
    CrcTable table = {};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table.entries[n] = c;
    }
    return table;
}
static constexpr CrcTable CRC_TABLE = make_crc_table();

// The byte-wise loop on the register value (the CRC inverted).
static uint32_t crc_bytes(uint32_t reg, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; i++) reg = CRC_TABLE.entries[(reg ^ bytes[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

#if defined(__x86_64__)
// Folds the register value over size bytes (a multiple of 16, at least 64)
// with carry-less multiplication: four 128-bit lanes folded 512 bits ahead,
// then into one, then reduced to 32 bits (Barrett). The constants are powers
// of x modulo the polynomial, bit-reflected, as the method asks.
__attribute__((target("pclmul,sse4.1"))) static uint32_t crc_folded(uint32_t reg, const uint8_t* bytes,
                                                                       size_t size) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 0x00));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 0x10));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 0x20));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 0x30));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(reg)));
    bytes += 64;
    size -= 64;
    while (size >= 64) {
        __m128i* lanes[4] = {&x1, &x2, &x3, &x4};
        for (int lane = 0; lane < 4; lane++) {
            __m128i x = *lanes[lane];
            __m128i low = _mm_clmulepi64_si128(x, k1k2, 0x00);
            __m128i high = _mm_clmulepi64_si128(x, k1k2, 0x11);
            __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * lane));
            *lanes[lane] = _mm_xor_si128(_mm_xor_si128(low, high), next);
        }
        bytes += 64;
        size -= 64;
    }
    // The four lanes into one, then the 16-byte pieces that are left.
    __m128i rest[3] = {x2, x3, x4};
    for (__m128i next : rest) {
        __m128i low = _mm_clmulepi64_si128(x1, k3k4, 0x00);
        __m128i high = _mm_clmulepi64_si128(x1, k3k4, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(low, high), next);
    }
    while (size >= 16) {
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
        __m128i low = _mm_clmulepi64_si128(x1, k3k4, 0x00);
        __m128i high = _mm_clmulepi64_si128(x1, k3k4, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(low, high), next);
        bytes += 16;
        size -= 16;
    }
    // 128 bits to 64, then to 32.
    x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, low32);
    x1 = _mm_clmulepi64_si128(x1, k5k0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    x2 = _mm_and_si128(x1, low32);
    x2 = _mm_clmulepi64_si128(x2, poly, 0x10);
    x2 = _mm_and_si128(x2, low32);
    x2 = _mm_clmulepi64_si128(x2, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

static bool can_fold() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

uint32_t plat_crc32(uint32_t crc, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t reg = ~crc;
#if defined(__x86_64__)
    if (size >= 64 && can_fold()) {
        const size_t folded = size & ~static_cast<size_t>(15);
        reg = crc_folded(reg, bytes, folded);
        bytes += folded;
        size -= folded;
    }
#endif
    return ~crc_bytes(reg, bytes, size);
}
