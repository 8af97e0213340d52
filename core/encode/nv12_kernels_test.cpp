// Every kernel set (scalar, SSE2, AVX2 where the processor has it), on one thread and on a pool,
// must give exactly the reference's bytes for any size, row pitch and content.
#include "core/encode/nv12_kernels.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/encode/testing/nv12_test_pictures.hpp"

namespace tovimar::nv12 {
namespace {

using testing::Nv12Picture;
using testing::SourcePicture;

// Checks every pixel count a fast box can have against every sum it can reach. Example for n = 3:
// half 1, multiplier 21846; a sum of 4 gives t = 5, (5 * 21846) >> 16 = 1, matching (4 + 1) / 3 =
// 1. For n = 1 the multiplier is 0 and keep passes t through, so the mean is the sum.
TEST(BoxDivisor, MultiplicationEqualsRoundedDivisionForEveryFastBox) {
    for (uint32_t n = 1; n <= kMostPixelsPerFastBox; ++n) {
        const BoxDivisor divisor = box_divisor(n);
        for (uint32_t sum = 0; sum <= 255 * n; ++sum) {
            const uint32_t t = sum + divisor.half;
            const uint32_t mean = ((t * divisor.multiplier) >> 16) + (t & divisor.keep);
            ASSERT_EQ(mean, (sum + n / 2) / n) << "n " << n << " sum " << sum;
        }
    }
}

// The scalar and SSE2 sets are always tested. AVX2 is added only where avx2_kernels() returns a
// set, so a processor without it runs two sets.
std::vector<const Kernels*> kernel_sets() {
    std::vector<const Kernels*> sets{&scalar_kernels(), &sse2_kernels()};
    if (avx2_kernels() != nullptr) {
        sets.push_back(avx2_kernels());
    }
    return sets;
}

class KernelsEqualReference
    : public ::testing::TestWithParam<std::tuple<const Kernels*, unsigned>> {
  protected:
    const Kernels& kernels() const { return *std::get<0>(GetParam()); }
    // The pool is built from the second parameter, which the test names show as the worker count
    // (1 or 3). This runs each kernel set both alone and split across workers.
    RowPool pool_{std::get<1>(GetParam())};

    // Random bytes, or only 0 and 255 so that the widest sums and the clamp-free claims are hit.
    static SourcePicture make_source(uint32_t w, uint32_t h, size_t stride, std::mt19937& random) {
        SourcePicture source = SourcePicture::random(w, h, stride, random);
        // About one source in three is rewritten to bytes of only 0 and 255, chosen by each byte's
        // low bit. A 2 x 2 block of 255s then sums to 1020, and a 16-pixel box to 4080: the
        // largest values the lanes must hold.
        if (random() % 3 == 0) {
            for (uint8_t& byte : source.bytes) {
                byte = byte & 1 ? 255 : 0;
            }
        }
        return source;
    }

    void expect_scale_equal(const SourcePicture& source, uint32_t dw, uint32_t dh) {
        // The two pictures start from different fill bytes. A byte that either path leaves
        // unwritten therefore shows up as a mismatch.
        Nv12Picture expected(dw, dh, 0x11);
        Nv12Picture actual(dw, dh, 0x22);
        ASSERT_TRUE(reference_scale_to_nv12(source.span(), source.stride, source.width,
                                            source.height, dw, dh, expected.span()));
        ASSERT_TRUE(scale_with(kernels(), pool_, source.span(), source.stride, source.width,
                               source.height, dw, dh, actual.span()));
        ASSERT_EQ(actual.bytes, expected.bytes)
            << kernels().name << ": " << source.width << "x" << source.height << " (stride "
            << source.stride << ") into " << dw << "x" << dh;
    }
};

TEST_P(KernelsEqualReference, PlainConversionOfRandomSizes) {
    std::mt19937 random(104);
    for (int i = 0; i < 150; ++i) {
        // Sizes are even, from 2 to 180 wide and 2 to 40 high, as the plain conversion needs.
        const uint32_t w = 2 * (1 + random() % 90);
        const uint32_t h = 2 * (1 + random() % 20);
        // The row padding is a product of two draws, 0..2 times 0..39 bytes. It is zero whenever
        // the first draw is 0, so tight and padded pitches both occur.
        const size_t stride = size_t{w} * 4 + random() % 3 * (random() % 40);
        const SourcePicture source = make_source(w, h, stride, random);
        Nv12Picture expected(w, h, 0x11);
        Nv12Picture actual(w, h, 0x22);
        ASSERT_TRUE(reference_bgra_to_nv12(source.span(), stride, w, h, expected.span()));
        ASSERT_TRUE(convert_with(kernels(), pool_, source.span(), stride, w, h, actual.span()));
        ASSERT_EQ(actual.bytes, expected.bytes) << kernels().name << ": " << w << "x" << h;
    }
}

TEST_P(KernelsEqualReference, ScalingOfRandomSizesAndPitches) {
    std::mt19937 random(2104);
    for (int i = 0; i < 300; ++i) {
        // Source sizes may be odd, and either side may be larger or smaller than the even output
        // size. This covers upscaling, downscaling and bars.
        const uint32_t sw = 2 + random() % 200;
        const uint32_t sh = 2 + random() % 120;
        const uint32_t dw = 2 * (1 + random() % 110);
        const uint32_t dh = 2 * (1 + random() % 70);
        const size_t stride = size_t{sw} * 4 + random() % 2 * (random() % 70);
        expect_scale_equal(make_source(sw, sh, stride, random), dw, dh);
    }
}

TEST_P(KernelsEqualReference, ScalingOfScreenSizesAndHugeBoxes) {
    struct Case {
        uint32_t sw, sh, dw, dh;
    };
    // Each case aims at one path: the reduce and halve kernels, vector-loop leftovers, bars, boxes
    // wider than two columns, and boxes over 16 pixels that fall back to per-pixel averaging.
    const Case cases[] = {
        {2560, 1440, 1920, 1080},  // boxes of 1 or 2
        {3840, 2160, 1920, 1080},  // boxes of exactly 2
        {36, 20, 18, 10},          // halving with a few pixels left after the vector loop
        {100, 60, 50, 40},         // halving with bars above and below
        {1367, 769, 1920, 1080},   // bars and two-pixel edge boxes
        {5120, 1440, 1280, 720},   // 4 x 2 boxes
        {640, 480, 160, 2},        // very tall boxes: the per-pixel path
        {1000, 50, 40, 40},        // boxes 25 wide
        {33, 9, 8, 8},             // boxes of 4 or 5 columns by 4 or 5 rows
    };
    std::mt19937 random(3103);
    for (const Case& c : cases) {
        expect_scale_equal(make_source(c.sw, c.sh, size_t{c.sw} * 4 + 64, random), c.dw, c.dh);
    }
}

// Produces names such as avx2_3_workers, so a failure names its kernel set and worker count.
std::string kernel_name(const ::testing::TestParamInfo<KernelsEqualReference::ParamType>& info) {
    return std::string(std::get<0>(info.param)->name) + "_" +
           std::to_string(std::get<1>(info.param)) + "_workers";
}

// Every kernel set is combined with both worker counts.
INSTANTIATE_TEST_SUITE_P(AllKernelSets, KernelsEqualReference,
                         ::testing::Combine(::testing::ValuesIn(kernel_sets()),
                                            ::testing::Values(1u, 3u)),
                         kernel_name);

// best_kernels() must return the AVX2 set itself, compared by address, whenever that set exists.
TEST(Kernels, Avx2IsUsedWhereTheProcessorHasIt) {
    if (avx2_kernels() == nullptr) {
        GTEST_SKIP() << "this processor has no AVX2: only the SSE2 kernels are checked";
    }
    EXPECT_EQ(&best_kernels(), avx2_kernels());
}

}  // namespace
}  // namespace tovimar::nv12
