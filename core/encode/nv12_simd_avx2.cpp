// The AVX2 row kernels, chosen at run time on processors that have AVX2. Every function here
// carries the avx2 target attribute instead of the whole file being built with -mavx2, so no
// inline function of a shared header can be emitted with AVX2 instructions and then picked by the
// linker for code that runs on older processors.
//
// Unlike the SSE2 kernels these multiply bytes directly (vpmaddubsw: unsigned pixel bytes times
// signed 8-bit coefficients, adjacent products added into 16 bits), which halves the work per
// pixel. Two details keep that exact:
// - Luma's green coefficient, 157, does not fit a signed byte. The 16-bit word (B, G) of a pixel
//   is B + 256 G, so the kernel multiplies by (15, -99) and adds the word itself: 16 B + 157 G.
//   Likewise (R, A) with alpha cleared is R, so 46 R plus the word is 47 R. All sums are below
//   65536, so 16-bit wrap-around arithmetic gives them exactly.
// - Chroma needs the exact rounded means of each 2 x 2 block first. Byte averages (vpavgb, which
//   rounds halves up) of the two rows and then of the two columns come out one too high in
//   exactly the cases that block_means() detects and corrects; the means then go through the
//   same byte multiplication.
// The 256-bit pack, shuffle and horizontal-add instructions work within each 128-bit half; the
// permutes after them put the pixels back in row order.
#include <immintrin.h>

#include "core/encode/nv12_kernels.hpp"

#define TOVIMAR_AVX2 __attribute__((target("avx2")))

namespace tovimar::nv12 {

namespace {

// Four signed coefficients for the bytes B, G, R, A of one pixel, as one 32-bit lane.
constexpr int32_t coefficients(int8_t b, int8_t g, int8_t r, int8_t a) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(b)) |
                                static_cast<uint32_t>(static_cast<uint8_t>(g)) << 8 |
                                static_cast<uint32_t>(static_cast<uint8_t>(r)) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24);
}

// Luma: (15 B - 99 G) + (B + 256 G) = 16 B + 157 G, and 46 R + R = 47 R.
constexpr int32_t kLumaBytes = coefficients(15, -99, 46, 0);
// Rounding 128 and offset 16 << 8 of the luma formula, added before the shift.
constexpr int16_t kLumaBias = 128 + (16 << 8);
constexpr int32_t kUBytes = coefficients(112, -87, -26, 0);
constexpr int32_t kVBytes = coefficients(-10, -102, 112, 0);
// Rounding 128 and offset 128 << 8 of the chroma formulas; the biased sums lie in 4081..61456,
// so they are read as unsigned 16-bit values.
constexpr int16_t kChromaBias = static_cast<int16_t>(128 + (128 << 8));

TOVIMAR_AVX2 inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Luma of 16 pixels (two vectors of eight) as 16-bit values, in the order 0-3, 8-11 | 4-7, 12-15.
TOVIMAR_AVX2 inline __m256i luma16(__m256i first, __m256i second) {
    const __m256i no_alpha = _mm256_set1_epi32(0x00FFFFFF);
    const __m256i factors = _mm256_set1_epi32(kLumaBytes);
    const __m256i a = _mm256_and_si256(first, no_alpha);
    const __m256i b = _mm256_and_si256(second, no_alpha);
    const __m256i sums = _mm256_hadd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(a, factors), a),
                                           _mm256_add_epi16(_mm256_maddubs_epi16(b, factors), b));
    return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(kLumaBias)), 8);
}

// Dwords 0, 2 of each operand | the same of the upper halves, and likewise 1, 3: the left and the
// right pixels of each block.
TOVIMAR_AVX2 inline __m256i evens(__m256i first, __m256i second) {
    return _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_castsi256_ps(first), _mm256_castsi256_ps(second), _MM_SHUFFLE(2, 0, 2, 0)));
}
TOVIMAR_AVX2 inline __m256i odds(__m256i first, __m256i second) {
    return _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_castsi256_ps(first), _mm256_castsi256_ps(second), _MM_SHUFFLE(3, 1, 3, 1)));
}

// The exact rounded means (sum of four + 2) >> 2 of the eight 2 x 2 blocks of pixels 0-15 of two
// rows, as BGRA bytes, blocks in the order 0, 1, 4, 5 | 2, 3, 6, 7. Byte averages round halves up
// twice; where the exact mean is one lower, the first averages rounded up (an odd pair sum) and
// the second average's two inputs differ in their lowest bit, so that bit is subtracted.
TOVIMAR_AVX2 inline __m256i block_means(__m256i a0, __m256i a1, __m256i b0, __m256i b1) {
    const __m256i vertical0 = _mm256_avg_epu8(a0, b0);
    const __m256i vertical1 = _mm256_avg_epu8(a1, b1);
    const __m256i odd0 = _mm256_xor_si256(a0, b0);  // bit 0: the vertical pair's sum is odd
    const __m256i odd1 = _mm256_xor_si256(a1, b1);
    const __m256i left = evens(vertical0, vertical1);
    const __m256i right = odds(vertical0, vertical1);
    const __m256i any_odd = _mm256_or_si256(evens(odd0, odd1), odds(odd0, odd1));
    const __m256i too_high = _mm256_and_si256(
        _mm256_and_si256(any_odd, _mm256_xor_si256(left, right)), _mm256_set1_epi8(1));
    return _mm256_sub_epi8(_mm256_avg_epu8(left, right), too_high);
}

// U and V of eight blocks from their means: U of blocks 0, 1, 4, 5, V of the same | U and V of
// 2, 3, 6, 7, as 16-bit values.
TOVIMAR_AVX2 inline __m256i chroma8(__m256i means) {
    const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(means, _mm256_set1_epi32(kUBytes)),
                                           _mm256_maddubs_epi16(means, _mm256_set1_epi32(kVBytes)));
    return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(kChromaBias)), 8);
}

// 32 pixels of each row per step, so that every store is a whole 256-bit row piece.
TOVIMAR_AVX2 void convert_row_pair_avx2(const uint8_t* row0, const uint8_t* row1, uint32_t width,
                                        uint8_t* y0, uint8_t* y1, uint8_t* uv) {
    // Dwords 0, 4, 1, 5, 2, 6, 3, 7: undoes the half-by-half order of packs and horizontal adds.
    const __m256i row_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i interleave_uv =
        _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                         7, 8, 12, 9, 13, 10, 14, 11, 15);
    uint32_t k = 0;
    for (; k + 32 <= width; k += 32) {
        const uint8_t* a = row0 + size_t{k} * 4;
        const uint8_t* b = row1 + size_t{k} * 4;
        prefetch_ahead(a);
        prefetch_ahead(a + 64);
        prefetch_ahead(b);
        prefetch_ahead(b + 64);
        const __m256i a0 = load(a);
        const __m256i a1 = load(a + 32);
        const __m256i a2 = load(a + 64);
        const __m256i a3 = load(a + 96);
        const __m256i b0 = load(b);
        const __m256i b1 = load(b + 32);
        const __m256i b2 = load(b + 64);
        const __m256i b3 = load(b + 96);

        // Packed per half: pixels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31.
        const __m256i luma0 = _mm256_packus_epi16(luma16(a0, a1), luma16(a2, a3));
        const __m256i luma1 = _mm256_packus_epi16(luma16(b0, b1), luma16(b2, b3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + k),
                            _mm256_permutevar8x32_epi32(luma0, row_order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + k),
                            _mm256_permutevar8x32_epi32(luma1, row_order));

        // Bytes U0 U1 U4 U5 V0 V1 V4 V5 U8 U9 U12 U13 V8 V9 V12 V13 | the same from block 2 on;
        // the shuffle pairs each U with its V, the permute puts the pairs in row order.
        const __m256i chroma = _mm256_packus_epi16(chroma8(block_means(a0, a1, b0, b1)),
                                                   chroma8(block_means(a2, a3, b2, b3)));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(uv + k),
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(chroma, interleave_uv), row_order));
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
            prefetch_ahead(p);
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
    const uint32_t columns = plan.columns;
    // Boxes one or two columns wide (every scale factor below 2, such as 1440p cast at 1080p):
    // one 16-byte load takes both columns of a box.
    const bool one_or_two = narrow == 1 && plan.any_wide;
    uint32_t x = 0;
    for (; x + 4 <= columns; x += 4) {
        const uint32_t* first = plan.first_column + x;
        __m256i sum;
        if (one_or_two) {
            auto both = [&](uint32_t box) {
                return reinterpret_cast<const __m128i*>(sums + size_t{first[box]} * 4);
            };
            // Halves: boxes 0 and 2, then 1 and 3; unpacking puts the 64-bit column sums of
            // boxes 0, 1 | 2, 3 side by side, first columns apart from second columns.
            const __m256i even = _mm256_loadu2_m128i(both(2), both(0));
            const __m256i odd = _mm256_loadu2_m128i(both(3), both(1));
            const __m256i wide =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.wide + x));
            sum = _mm256_add_epi16(_mm256_unpacklo_epi64(even, odd),
                                   _mm256_and_si256(_mm256_unpackhi_epi64(even, odd), wide));
        } else {
            sum = gather_columns(sums, first, 0);
            for (uint32_t i = 1; i < narrow; ++i) {
                sum = _mm256_add_epi16(sum, gather_columns(sums, first, i));
            }
            if (plan.any_wide) {
                const __m256i wide =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.wide + x));
                sum = _mm256_add_epi16(sum,
                                       _mm256_and_si256(gather_columns(sums, first, narrow), wide));
            }
        }
        __m256i half = half_narrow;
        __m256i multiplier = mult_narrow;
        __m256i keep = keep_narrow;
        if (plan.any_wide) {
            const __m256i wide =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.wide + x));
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

TOVIMAR_AVX2 void halve_row_avx2(const uint8_t* row0, const uint8_t* row1, uint32_t width,
                                 uint8_t* bgra_row) {
    // Dwords 0, 1, 4, 5, 2, 3, 6, 7: block_means() gives blocks 0, 1, 4, 5 | 2, 3, 6, 7.
    const __m256i block_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint8_t* a = row0 + size_t{x} * 8;
        const uint8_t* b = row1 + size_t{x} * 8;
        prefetch_ahead(a);
        prefetch_ahead(b);
        const __m256i means = block_means(load(a), load(a + 32), load(b), load(b + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bgra_row + size_t{x} * 4),
                            _mm256_permutevar8x32_epi32(means, block_order));
    }
    halve_row_scalar(row0, row1, x, width, bgra_row);
}

// Four output pixels per step: one 8-pixel load per row covers their boxes (box starts advance by
// one or two columns), and a dword permute picks each box's first pixels into the low half and
// its second pixels into the high half. Vertical byte averages are exact for boxes of two; boxes
// of four take the same correction as block_means(). With bottom = top every average is the
// pixel itself, which gives the boxes one row high.
TOVIMAR_AVX2 void reduce_row_avx2(const uint8_t* top, const uint8_t* bottom, const ColumnPlan& plan,
                                  uint8_t* bgra_row) {
    const __m128i low_bit = _mm_set1_epi8(1);
    uint32_t x = 0;
    for (; x + 4 <= plan.columns; x += 4) {
        const size_t base = plan.first_column[x];
        if (base + 8 > plan.source_columns) {
            break;  // the 8-pixel load would pass the end of the row
        }
        prefetch_ahead(top + base * 4);
        prefetch_ahead(bottom + base * 4);
        const __m256i pick =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.pick + x * 2));
        const __m256i upper = _mm256_permutevar8x32_epi32(load(top + base * 4), pick);
        const __m256i lower = _mm256_permutevar8x32_epi32(load(bottom + base * 4), pick);
        const __m256i vertical = _mm256_avg_epu8(upper, lower);
        const __m256i odd = _mm256_xor_si256(upper, lower);
        const __m128i left = _mm256_castsi256_si128(vertical);
        const __m128i right = _mm256_extracti128_si256(vertical, 1);
        const __m128i any_odd =
            _mm_or_si128(_mm256_castsi256_si128(odd), _mm256_extracti128_si256(odd, 1));
        const __m128i too_high =
            _mm_and_si128(_mm_and_si128(any_odd, _mm_xor_si128(left, right)), low_bit);
        const __m128i four = _mm_sub_epi8(_mm_avg_epu8(left, right), too_high);
        const __m128i wide = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.wide32 + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bgra_row + size_t{x} * 4),
                         _mm_blendv_epi8(left, four, wide));
    }
    reduce_row_scalar(top, bottom, plan, x, bgra_row);
}

}  // namespace

const Kernels* avx2_kernels() {
    static const Kernels kernels{"avx2",           convert_row_pair_avx2, sum_columns_avx2,
                                 average_row_avx2, halve_row_avx2,        reduce_row_avx2};
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported ? &kernels : nullptr;
}

}  // namespace tovimar::nv12
