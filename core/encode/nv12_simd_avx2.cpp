// The AVX2 row kernels: the SSE2 kernels' arithmetic on twice as many pixels, chosen at run time
// on processors that have AVX2. Every function here carries the avx2 target attribute instead of
// the whole file being built with -mavx2, so no inline function of a shared header can be emitted
// with AVX2 instructions and then picked by the linker for code that runs on older processors.
//
// The 256-bit pack and shuffle instructions work within each 128-bit half; the permutes after
// them put the pixels back in row order.
#include <immintrin.h>

#include "core/encode/nv12_kernels.hpp"

#define TOVIMAR_AVX2 __attribute__((target("avx2")))

namespace tovimar::nv12 {

namespace {

constexpr int32_t pair(int16_t low, int16_t high) {
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) |
                                static_cast<uint16_t>(low));
}

// Same coefficients and biases as the SSE2 kernels (see there).
constexpr int32_t kLumaBlueRed = pair(16, 47);
constexpr int32_t kLumaGreen = pair(157, 0);
constexpr int32_t kLumaBias = 128 + (16 << 8);
constexpr int32_t kUBlueRed = pair(112, -26);
constexpr int32_t kUGreen = pair(-87, 0);
constexpr int32_t kVBlueRed = pair(-10, 112);
constexpr int32_t kVGreen = pair(-102, 0);
constexpr int32_t kChromaBias = 128 + (128 << 8);

TOVIMAR_AVX2 inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TOVIMAR_AVX2 inline __m256i luma8(__m256i br, __m256i ga) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(kLumaBlueRed)),
                                         _mm256_madd_epi16(ga, _mm256_set1_epi32(kLumaGreen)));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kLumaBias)), 8);
}

TOVIMAR_AVX2 inline __m256i chroma8(__m256i br, __m256i ga, int32_t k_br, int32_t k_g) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(k_br)),
                                         _mm256_madd_epi16(ga, _mm256_set1_epi32(k_g)));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kChromaBias)), 8);
}

// Adds the left and right pixel of every 2 x 2 block. Input: per-pixel column sums of pixels
// 0-7 and 8-15; output: blocks in the order 0, 1, 4, 5 | 2, 3, 6, 7.
TOVIMAR_AVX2 inline __m256i block_sums(__m256i first, __m256i second) {
    const __m256 a = _mm256_castsi256_ps(first);
    const __m256 b = _mm256_castsi256_ps(second);
    return _mm256_add_epi16(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                            _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

TOVIMAR_AVX2 void convert_row_pair_avx2(const uint8_t* row0, const uint8_t* row1, uint32_t width,
                                        uint8_t* y0, uint8_t* y1, uint8_t* uv) {
    const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i luma_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i block_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    uint32_t k = 0;
    for (; k + 16 <= width; k += 16) {
        const __m256i a0 = load(row0 + size_t{k} * 4);
        const __m256i a1 = load(row0 + size_t{k} * 4 + 32);
        const __m256i b0 = load(row1 + size_t{k} * 4);
        const __m256i b1 = load(row1 + size_t{k} * 4 + 32);
        const __m256i br_a0 = _mm256_and_si256(a0, low_bytes);
        const __m256i br_a1 = _mm256_and_si256(a1, low_bytes);
        const __m256i br_b0 = _mm256_and_si256(b0, low_bytes);
        const __m256i br_b1 = _mm256_and_si256(b1, low_bytes);
        const __m256i ga_a0 = _mm256_srli_epi16(a0, 8);
        const __m256i ga_a1 = _mm256_srli_epi16(a1, 8);
        const __m256i ga_b0 = _mm256_srli_epi16(b0, 8);
        const __m256i ga_b1 = _mm256_srli_epi16(b1, 8);

        // Packed per 128-bit half: row 0 pixels 0-3, 8-11, row 1 pixels 0-3, 8-11 | the 4-7s
        // and 12-15s; the permute makes it row 0's sixteen bytes, then row 1's.
        const __m256i luma_a = _mm256_packs_epi32(luma8(br_a0, ga_a0), luma8(br_a1, ga_a1));
        const __m256i luma_b = _mm256_packs_epi32(luma8(br_b0, ga_b0), luma8(br_b1, ga_b1));
        const __m256i luma =
            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma_a, luma_b), luma_order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + k), _mm256_castsi256_si128(luma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + k), _mm256_extracti128_si256(luma, 1));

        const __m256i br_sum =
            block_sums(_mm256_add_epi16(br_a0, br_b0), _mm256_add_epi16(br_a1, br_b1));
        const __m256i ga_sum =
            block_sums(_mm256_add_epi16(ga_a0, ga_b0), _mm256_add_epi16(ga_a1, ga_b1));
        const __m256i br_mean = _mm256_srli_epi16(_mm256_add_epi16(br_sum, two), 2);
        const __m256i ga_mean = _mm256_srli_epi16(_mm256_add_epi16(ga_sum, two), 2);
        const __m256i u = chroma8(br_mean, ga_mean, kUBlueRed, kUGreen);
        const __m256i v = chroma8(br_mean, ga_mean, kVBlueRed, kVGreen);
        const __m256i uv_words =
            _mm256_permutevar8x32_epi32(_mm256_or_si256(u, _mm256_slli_epi32(v, 16)), block_order);
        const __m256i uv_bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(uv_words, uv_words),
                                                          _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + k), _mm256_castsi256_si128(uv_bytes));
    }
    convert_row_pair_scalar(row0, row1, k, width, y0, y1, uv);
}

TOVIMAR_AVX2 void sum_columns_avx2(const uint8_t* first, size_t stride, uint32_t rows,
                                   uint32_t width, uint16_t* sums) {
    const uint32_t bytes = width * 4;
    uint32_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        __m256i low = _mm256_setzero_si256();
        __m256i high = _mm256_setzero_si256();
        const uint8_t* p = first + i;
        for (uint32_t row = 0; row < rows; ++row, p += stride) {
            const __m128i* bytes16 = reinterpret_cast<const __m128i*>(p);
            low = _mm256_add_epi16(low, _mm256_cvtepu8_epi16(_mm_loadu_si128(bytes16)));
            high = _mm256_add_epi16(high, _mm256_cvtepu8_epi16(_mm_loadu_si128(bytes16 + 1)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + 16), high);
    }
    sum_columns_scalar(first, stride, rows, i, bytes, sums);
}

// The column sums of four output pixels' boxes, column `offset` of each box.
TOVIMAR_AVX2 inline __m256i gather_columns(const uint16_t* sums, const uint32_t* first_column,
                                           uint32_t offset) {
    auto two = [&](uint32_t a, uint32_t b) {
        const __m128i low = _mm_loadl_epi64(
            reinterpret_cast<const __m128i*>(sums + (size_t{first_column[a]} + offset) * 4));
        return _mm_castpd_si128(_mm_loadh_pd(
            _mm_castsi128_pd(low),
            reinterpret_cast<const double*>(sums + (size_t{first_column[b]} + offset) * 4)));
    };
    return _mm256_inserti128_si256(_mm256_castsi128_si256(two(0, 1)), two(2, 3), 1);
}

TOVIMAR_AVX2 inline __m256i select(__m256i mask, __m256i if_set, __m256i if_clear) {
    return _mm256_blendv_epi8(if_clear, if_set, mask);
}

TOVIMAR_AVX2 void average_row_avx2(const uint16_t* sums, const ColumnPlan& plan,
                                   const RowDivisors& divisors, uint8_t* bgra_row) {
    const __m256i half_narrow = _mm256_set1_epi16(static_cast<int16_t>(divisors.narrow.half));
    const __m256i half_wide = _mm256_set1_epi16(static_cast<int16_t>(divisors.wide.half));
    const __m256i mult_narrow = _mm256_set1_epi16(static_cast<int16_t>(divisors.narrow.multiplier));
    const __m256i mult_wide = _mm256_set1_epi16(static_cast<int16_t>(divisors.wide.multiplier));
    const __m256i keep_narrow = _mm256_set1_epi16(static_cast<int16_t>(divisors.narrow.keep));
    const __m256i keep_wide = _mm256_set1_epi16(static_cast<int16_t>(divisors.wide.keep));
    const uint32_t narrow = plan.narrow;
    uint32_t x = 0;
    for (; x + 4 <= plan.columns; x += 4) {
        const uint32_t* first = plan.first_column + x;
        __m256i sum = gather_columns(sums, first, 0);
        for (uint32_t i = 1; i < narrow; ++i) {
            sum = _mm256_add_epi16(sum, gather_columns(sums, first, i));
        }
        __m256i half = half_narrow;
        __m256i multiplier = mult_narrow;
        __m256i keep = keep_narrow;
        if (plan.any_wide) {
            const __m256i wide =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.wide + x));
            sum =
                _mm256_add_epi16(sum, _mm256_and_si256(gather_columns(sums, first, narrow), wide));
            half = select(wide, half_wide, half_narrow);
            multiplier = select(wide, mult_wide, mult_narrow);
            keep = select(wide, keep_wide, keep_narrow);
        }
        sum = _mm256_add_epi16(sum, half);
        const __m256i mean =
            _mm256_add_epi16(_mm256_mulhi_epu16(sum, multiplier), _mm256_and_si256(sum, keep));
        const __m256i bytes =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(mean, mean), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bgra_row + size_t{x} * 4),
                         _mm256_castsi256_si128(bytes));
    }
    average_row_scalar(sums, plan, divisors, x, bgra_row);
}

}  // namespace

const Kernels* avx2_kernels() {
    static const Kernels kernels{"avx2", convert_row_pair_avx2, sum_columns_avx2, average_row_avx2};
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported ? &kernels : nullptr;
}

}  // namespace tovimar::nv12
