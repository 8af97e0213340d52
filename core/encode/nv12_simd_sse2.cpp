// The SSE2 row kernels: the baseline of every x86-64 processor, so always available.
//
// Pixels are taken apart with one mask and one shift: in 16-bit lanes a BGRA pixel is the pair
// (B, R) after masking with 0x00FF00FF and (G, A) after shifting right by 8. pmaddwd then
// multiplies and adds each pair with the formula's coefficients, giving one 32-bit sum per pixel.
// Adding the constant of each formula before the shift folds in both the rounding 128 and the final
// offset (16 << 8 for Y, 128 << 8 for U and V); every such sum is non-negative, so a logical shift
// equals the formula's floor.
#include <emmintrin.h>

#include "core/encode/nv12_kernels.hpp"

namespace tovimar::nv12 {

namespace {

// Packs two signed 16-bit coefficients into one 32-bit lane, with low in bits 0–15 and high in
// bits 16–31, which is the layout pmaddwd reads. The uint16 casts keep a negative value's
// two's-complement bits, so pair(112, -26) puts 0xFFE6 in the high half.
constexpr int32_t pair(int16_t low, int16_t high) {
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) |
                                static_cast<uint16_t>(low));
}

// Coefficients as (low lane, high lane) pairs for the (B, R) and (G, A) halves of a pixel.
constexpr int32_t kLumaBlueRed = pair(16, 47);
// A pairs with 0 in every formula, so alpha never reaches Y, U or V.
constexpr int32_t kLumaGreen = pair(157, 0);
// The Y weights add to 220, so white gives (220·255 + 4224) >> 8 = 235 and black gives 4224 >> 8 =
// 16.
constexpr int32_t kLumaBias = 128 + (16 << 8);
// The U weights add to −1, so white gives (−255 + 32896) >> 8 = 127. The most negative sum,
// −113·255 = −28815 for B 0 with R and G 255, still leaves 4081 once the bias is added, so the
// logical shift stays exact.
constexpr int32_t kUBlueRed = pair(112, -26);
constexpr int32_t kUGreen = pair(-87, 0);
// The V weights add to 0, so every grey gives exactly 32896 >> 8 = 128.
constexpr int32_t kVBlueRed = pair(-10, 112);
constexpr int32_t kVGreen = pair(-102, 0);
constexpr int32_t kChromaBias = 128 + (128 << 8);

// Loads four 16-bit values (8 bytes) from low into lanes 0–3 and four from high into lanes 4–7,
// with no alignment needed. The double-typed load only fills the upper 64 bits; no floating-point
// arithmetic happens.
inline __m128i combine_halves(const uint16_t* low, const uint16_t* high) {
    const __m128d first = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(low)));
    return _mm_castpd_si128(_mm_loadh_pd(first, reinterpret_cast<const double*>(high)));
}

// Bitwise blend in which each bit comes from if_set where mask is 1 and from if_clear elsewhere.
// It chooses whole lanes only when every mask lane is all ones or all zeros.
inline __m128i select(__m128i mask, __m128i if_set, __m128i if_clear) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

// Converts two BGRA rows eight pixels at a time, writing eight Y bytes to each of y0 and y1 and
// four interleaved U, V pairs to uv, one pair per 2×2 block. Columns from k to width that don't
// fill a group of eight go to convert_row_pair_scalar, so for width 34 the loop covers 32 pixels
// and the scalar code covers the last 2.
void convert_row_pair_sse2(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* y0,
                           uint8_t* y1, uint8_t* uv) {
    const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i luma_br = _mm_set1_epi32(kLumaBlueRed);
    const __m128i luma_g = _mm_set1_epi32(kLumaGreen);
    const __m128i luma_bias = _mm_set1_epi32(kLumaBias);
    const __m128i u_br = _mm_set1_epi32(kUBlueRed);
    const __m128i u_g = _mm_set1_epi32(kUGreen);
    const __m128i v_br = _mm_set1_epi32(kVBlueRed);
    const __m128i v_g = _mm_set1_epi32(kVGreen);
    const __m128i chroma_bias = _mm_set1_epi32(kChromaBias);
    const __m128i two = _mm_set1_epi16(2);

    // Each pmaddwd lane gives 16B + 47R and 157G + 0A. The largest total, 60324 for white, fits
    // easily in 32 bits.
    auto luma4 = [&](__m128i br, __m128i ga) {
        const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, luma_br), _mm_madd_epi16(ga, luma_g));
        return _mm_srli_epi32(_mm_add_epi32(sum, luma_bias), 8);
    };
    auto chroma4 = [&](__m128i br, __m128i ga, __m128i k_br, __m128i k_g) {
        const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, k_br), _mm_madd_epi16(ga, k_g));
        return _mm_srli_epi32(_mm_add_epi32(sum, chroma_bias), 8);
    };

    uint32_t k = 0;
    for (; k + 8 <= width; k += 8) {
        prefetch_ahead(row0 + size_t{k} * 4);
        prefetch_ahead(row1 + size_t{k} * 4);
        // a0 and a1 hold pixels k..k+3 and k+4..k+7 of the first row; b0 and b1 hold the same
        // columns of the second row.
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + size_t{k} * 4));
        const __m128i a1 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + size_t{k} * 4 + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + size_t{k} * 4));
        const __m128i b1 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + size_t{k} * 4 + 16));
        const __m128i br_a0 = _mm_and_si128(a0, low_bytes);
        const __m128i br_a1 = _mm_and_si128(a1, low_bytes);
        const __m128i br_b0 = _mm_and_si128(b0, low_bytes);
        const __m128i br_b1 = _mm_and_si128(b1, low_bytes);
        const __m128i ga_a0 = _mm_srli_epi16(a0, 8);
        const __m128i ga_a1 = _mm_srli_epi16(a1, 8);
        const __m128i ga_b0 = _mm_srli_epi16(b0, 8);
        const __m128i ga_b1 = _mm_srli_epi16(b1, 8);

        // Y values lie in 16..235, so the signed saturation of packs never clips. luma_a carries
        // the first row's eight results and luma_b the second's.
        const __m128i luma_a = _mm_packs_epi32(luma4(br_a0, ga_a0), luma4(br_a1, ga_a1));
        const __m128i luma_b = _mm_packs_epi32(luma4(br_b0, ga_b0), luma4(br_b1, ga_b1));
        // After the byte pack, the low 8 bytes are the first row's Y and the high 8 the second's.
        // The byte shift by 8 brings the second row down for its store.
        const __m128i luma = _mm_packus_epi16(luma_a, luma_b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + k), luma);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + k), _mm_srli_si128(luma, 8));

        // Column sums of the two rows, then the left and right pixel of each block added.
        const __m128 br0 = _mm_castsi128_ps(_mm_add_epi16(br_a0, br_b0));
        const __m128 br1 = _mm_castsi128_ps(_mm_add_epi16(br_a1, br_b1));
        const __m128 ga0 = _mm_castsi128_ps(_mm_add_epi16(ga_a0, ga_b0));
        const __m128 ga1 = _mm_castsi128_ps(_mm_add_epi16(ga_a1, ga_b1));
        // Viewed as 32-bit elements, each element is one pixel's (B, R) or (G, A) pair. The
        // (2,0,2,0) shuffle picks pixels 0, 2, 4, 6 and (3,1,3,1) picks pixels 1, 3, 5, 7, so
        // their sum totals each 2×2 block, at most 4·255 = 1020 per lane.
        const __m128i br_sum =
            _mm_add_epi16(_mm_castps_si128(_mm_shuffle_ps(br0, br1, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm_castps_si128(_mm_shuffle_ps(br0, br1, _MM_SHUFFLE(3, 1, 3, 1))));
        const __m128i ga_sum =
            _mm_add_epi16(_mm_castps_si128(_mm_shuffle_ps(ga0, ga1, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm_castps_si128(_mm_shuffle_ps(ga0, ga1, _MM_SHUFFLE(3, 1, 3, 1))));
        // Adding 2 before the shift by 2 rounds the block mean to nearest. For example, blue 2, 2,
        // 2, 0 gives (6 + 2) >> 2 = 2 rather than 1.
        const __m128i br_mean = _mm_srli_epi16(_mm_add_epi16(br_sum, two), 2);
        const __m128i ga_mean = _mm_srli_epi16(_mm_add_epi16(ga_sum, two), 2);
        const __m128i u = chroma4(br_mean, ga_mean, u_br, u_g);
        const __m128i v = chroma4(br_mean, ga_mean, v_br, v_g);
        // Each 32-bit lane now holds U in its low 16 bits and V in its high 16, both at most 240.
        // The unsigned byte pack therefore yields U0 V0 U1 V1 …, and its low 8 bytes belong at uv
        // + k because four blocks take 8 bytes.
        const __m128i uv_words = _mm_or_si128(u, _mm_slli_epi32(v, 16));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + k), _mm_packus_epi16(uv_words, uv_words));
    }
    convert_row_pair_scalar(row0, row1, k, width, y0, y1, uv);
}

// Adds, for each byte offset of a row, the bytes at that offset in rows consecutive rows stride
// apart, writing one 16-bit total per byte (four per pixel) into sums. Each outer pass handles 16
// bytes down all rows before moving right, and bytes from i to width·4 go to the scalar code.
// Totals stay exact only while rows·255 ≤ 65535, that is up to 257 rows, because the lanes wrap.
void sum_columns_sse2(const uint8_t* first, size_t stride, uint32_t rows, uint32_t width,
                      uint16_t* sums) {
    const uint32_t bytes = width * 4;
    const __m128i zero = _mm_setzero_si128();
    uint32_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i low = zero;
        __m128i high = zero;
        const uint8_t* p = first + i;
        for (uint32_t row = 0; row < rows; ++row, p += stride) {
            prefetch_ahead(p);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Unpacking against zero widens bytes 0–7 and 8–15 to 16-bit lanes so the totals can
            // pass 255.
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(v, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(v, zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + 8), high);
    }
    sum_columns_scalar(first, stride, rows, i, bytes, sums);
}

// Turns column totals into one row of box-averaged BGRA pixels, two output pixels per pass. Output
// x sums plan.narrow columns starting at plan.first_column[x], plus one more where plan.wide marks
// it, then divides by the narrow or wide divisor. Since x steps by 2 and x + 1 is read,
// plan.columns is expected to be even.
void average_row_sse2(const uint16_t* sums, const ColumnPlan& plan, const RowDivisors& divisors,
                      uint8_t* bgra_row) {
    const __m128i half_narrow = _mm_set1_epi16(static_cast<int16_t>(divisors.narrow.half));
    const __m128i half_wide = _mm_set1_epi16(static_cast<int16_t>(divisors.wide.half));
    const __m128i mult_narrow = _mm_set1_epi16(static_cast<int16_t>(divisors.narrow.multiplier));
    const __m128i mult_wide = _mm_set1_epi16(static_cast<int16_t>(divisors.wide.multiplier));
    const __m128i keep_narrow = _mm_set1_epi16(static_cast<int16_t>(divisors.narrow.keep));
    const __m128i keep_wide = _mm_set1_epi16(static_cast<int16_t>(divisors.wide.keep));
    const uint32_t narrow = plan.narrow;
    for (uint32_t x = 0; x < plan.columns; x += 2) {
        const uint16_t* left = sums + size_t{plan.first_column[x]} * 4;
        const uint16_t* right = sums + size_t{plan.first_column[x + 1]} * 4;
        // The left pixel's four channel totals sit in lanes 0–3 and the right pixel's in lanes
        // 4–7.
        __m128i sum = combine_halves(left, right);
        for (uint32_t i = 1; i < narrow; ++i) {
            sum = _mm_add_epi16(sum, combine_halves(left + i * 4, right + i * 4));
        }
        __m128i half = half_narrow;
        __m128i multiplier = mult_narrow;
        __m128i keep = keep_narrow;
        // The 16 bytes at plan.wide + x act as a lane mask. Set lanes add the extra column's
        // totals and take the wide divisor constants; clear lanes add nothing and keep the narrow
        // ones.
        if (plan.any_wide) {
            const __m128i wide = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.wide + x));
            const __m128i extra = combine_halves(left + narrow * 4, right + narrow * 4);
            sum = _mm_add_epi16(sum, _mm_and_si128(extra, wide));
            half = select(wide, half_wide, half_narrow);
            multiplier = select(wide, mult_wide, mult_narrow);
            keep = select(wide, keep_wide, keep_narrow);
        }
        // half is added before the division so the quotient rounds rather than truncates.
        sum = _mm_add_epi16(sum, half);
        // The quotient is the high 16 bits of the unsigned product of sum and multiplier, plus sum
        // masked by keep. A keep of all ones therefore adds the sum itself to that product.
        const __m128i mean =
            _mm_add_epi16(_mm_mulhi_epu16(sum, multiplier), _mm_and_si128(sum, keep));
        // Packing with unsigned saturation and storing the low 8 bytes writes the two BGRA pixels
        // at x.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bgra_row + size_t{x} * 4),
                         _mm_packus_epi16(mean, mean));
    }
}

// Block sums as in the chroma of convert_row_pair_sse2, then the (B, R) and (G, A) means put back
// together as BGRA bytes.
void halve_row_sse2(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* bgra_row) {
    const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i two = _mm_set1_epi16(2);
    uint32_t x = 0;
    // Each pass reads eight source pixels (32 bytes) from each row and writes four output pixels,
    // which is why source offsets use x·8 and output offsets use x·4.
    for (; x + 4 <= width; x += 4) {
        const uint8_t* a = row0 + size_t{x} * 8;
        const uint8_t* b = row1 + size_t{x} * 8;
        prefetch_ahead(a);
        prefetch_ahead(b);
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
        const __m128 br0 = _mm_castsi128_ps(
            _mm_add_epi16(_mm_and_si128(a0, low_bytes), _mm_and_si128(b0, low_bytes)));
        const __m128 br1 = _mm_castsi128_ps(
            _mm_add_epi16(_mm_and_si128(a1, low_bytes), _mm_and_si128(b1, low_bytes)));
        const __m128 ga0 =
            _mm_castsi128_ps(_mm_add_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(b0, 8)));
        const __m128 ga1 =
            _mm_castsi128_ps(_mm_add_epi16(_mm_srli_epi16(a1, 8), _mm_srli_epi16(b1, 8)));
        const __m128i br_sum =
            _mm_add_epi16(_mm_castps_si128(_mm_shuffle_ps(br0, br1, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm_castps_si128(_mm_shuffle_ps(br0, br1, _MM_SHUFFLE(3, 1, 3, 1))));
        const __m128i ga_sum =
            _mm_add_epi16(_mm_castps_si128(_mm_shuffle_ps(ga0, ga1, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm_castps_si128(_mm_shuffle_ps(ga0, ga1, _MM_SHUFFLE(3, 1, 3, 1))));
        const __m128i br_mean = _mm_srli_epi16(_mm_add_epi16(br_sum, two), 2);
        const __m128i ga_mean = _mm_srli_epi16(_mm_add_epi16(ga_sum, two), 2);
        // Shifting ga_mean left by 8 inside each 16-bit lane puts G and A in the odd bytes, next
        // to B and R in the even ones. Both means are at most 255, so the OR never overlaps and
        // the bytes come out as B, G, R, A.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bgra_row + size_t{x} * 4),
                         _mm_or_si128(br_mean, _mm_slli_epi16(ga_mean, 8)));
    }
    halve_row_scalar(row0, row1, x, width, bgra_row);
}

}  // namespace

// Returns one function-local static table, built on the first call and shared by every caller; C++
// makes that first initialization thread-safe. Its entries follow the member order of Kernels.
const Kernels& sse2_kernels() {
    static const Kernels kernels{"sse2",           convert_row_pair_sse2, sum_columns_sse2,
                                 average_row_sse2, halve_row_sse2,        nullptr};
    return kernels;
}

}  // namespace tovimar::nv12
