// The NV12 converter's driver: argument checks, the fitted geometry, and the split of a picture's
// row pairs over the pool. The pixel work is in the kernels (nv12_kernels.hpp).
#include "core/encode/nv12.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/encode/nv12_formulas.hpp"
#include "core/encode/nv12_kernels.hpp"

namespace tovimar {

// Each enumerator has its own text; the final return covers a value outside the enum.
std::string_view nv12_error_text(Nv12Error error) {
    switch (error) {
        case Nv12Error::OddOutputSize:
            return "the output width and height must be even and at least 2";
        case Nv12Error::OutputTooSmall:
            return "the output buffer is smaller than width x height x 3 / 2 bytes";
        case Nv12Error::SourceTooSmall:
            return "the source picture must be at least 2 x 2 pixels";
        case Nv12Error::RowPitchTooShort:
            return "the source row pitch is shorter than 4 x width bytes";
        case Nv12Error::SourceTooShort:
            return "the source pixels end before the last row";
        case Nv12Error::OutOfMemory:
            return "not enough memory to scale the picture";
    }
    return "unknown NV12 conversion error";
}

// Cross-multiplies in 64 bits to compare aspect ratios without division. For example, 1920 x 1080
// into 1280 x 1024 gives 1920 x 1024 = 1'966'080, which is not below 1080 x 1280 = 1'382'400, so
// the width is the limit: h = 1080 x 1280 / 1920 = 720, and the result is 1280 x 720.
PictureSize fit_size(uint32_t sw, uint32_t sh, uint32_t max_w, uint32_t max_h) {
    uint64_t w = sw;
    uint64_t h = sh;
    if (max_w < sw || max_h < sh) {
        if (uint64_t{sw} * max_h < uint64_t{sh} * max_w) {
            w = uint64_t{sw} * max_h / sh;  // sh > 0 here: the product above is not zero
            h = max_h;
        } else {
            // Guards the division when the source width is 0; the height then becomes 0 and is
            // lifted to 2 below.
            h = sw == 0 ? 0 : uint64_t{sh} * max_w / sw;
            w = max_w;
        }
    }
    const auto even_and_at_least_two = [](uint64_t side) {
        // Rounds down to even and lifts 0, 1 and 2 to 2: 721 becomes 720, and 1 becomes 2.
        return static_cast<uint32_t>(side < 3 ? 2 : side / 2 * 2);
    };
    return PictureSize{even_and_at_least_two(w), even_and_at_least_two(h)};
}

namespace nv12 {

namespace {

// width * height * 3 / 2 without overflowing: saturates at the largest size.
uint64_t nv12_bytes(uint32_t width, uint32_t height) {
    const uint64_t pixels = uint64_t{width} * height;
    // Halving before the check lets pixels * 3 be tested against the maximum without computing it.
    if (pixels / 2 > std::numeric_limits<uint64_t>::max() / 3) {
        return std::numeric_limits<uint64_t>::max();
    }
    return pixels * 3 / 2;
}

// Every byte read is inside the slice: rows of 4 * width bytes, stride apart.
Result<void, Nv12Error> check_source(size_t src_bytes, size_t stride, uint32_t width,
                                     uint32_t height) {
    const uint64_t row_bytes = uint64_t{width} * 4;
    // The stride check comes before the empty-picture return, so a too-short stride is refused
    // even for a width or height of 0.
    if (stride < row_bytes) {
        return unexpected(Nv12Error::RowPitchTooShort);
    }
    if (width == 0 || height == 0) {
        return {};
    }
    // The last row starts at (height - 1) x stride and needs row_bytes more. Dividing instead of
    // multiplying avoids overflow: for width 2, height 3 and stride 8, 24 bytes are needed, and
    // with 23 bytes (23 - 8) / 2 = 7 < 8 is refused.
    if (src_bytes < row_bytes || (height > 1 && (src_bytes - row_bytes) / (height - 1) < stride)) {
        return unexpected(Nv12Error::SourceTooShort);
    }
    return {};
}

}  // namespace

Result<void, Nv12Error> check_scale_arguments(size_t src_bytes, size_t stride, uint32_t sw,
                                              uint32_t sh, uint32_t dw, uint32_t dh,
                                              size_t out_bytes) {
    // Scaling needs each output side to be at least 2, whereas a plain conversion accepts a size
    // of 0.
    if (dw % 2 != 0 || dh % 2 != 0 || dw < 2 || dh < 2) {
        return unexpected(Nv12Error::OddOutputSize);
    }
    if (out_bytes < nv12_bytes(dw, dh)) {
        return unexpected(Nv12Error::OutputTooSmall);
    }
    if (sw < 2 || sh < 2) {
        return unexpected(Nv12Error::SourceTooSmall);
    }
    return check_source(src_bytes, stride, sw, sh);
}

Result<void, Nv12Error> check_convert_arguments(size_t src_bytes, size_t stride, uint32_t width,
                                                uint32_t height, size_t out_bytes) {
    if (width % 2 != 0 || height % 2 != 0) {
        return unexpected(Nv12Error::OddOutputSize);
    }
    if (out_bytes < nv12_bytes(width, height)) {
        return unexpected(Nv12Error::OutputTooSmall);
    }
    return check_source(src_bytes, stride, width, height);
}

namespace {

// Contiguous runs of max(1, ceil(jobs / workers)) jobs each.
struct RunSplit {
    uint32_t per_run = 1;
    uint32_t runs = 0;
};
// For example, 540 row pairs over 8 workers gives 68 pairs per run and 8 runs. With no jobs, runs
// is 0 and per_run stays 1.
RunSplit split_jobs(uint32_t jobs, unsigned workers) {
    RunSplit split;
    split.per_run = std::max<uint32_t>(1, (jobs + workers - 1) / workers);
    split.runs = (jobs + split.per_run - 1) / split.per_run;
    return split;
}

// The column boxes of one fitted width, shared read-only by all runs of a picture. A cast keeps
// its sizes, so the table is built again only when they change.
struct ColumnTable {
    uint32_t source_width = 0;
    uint32_t fitted_width = 0;
    std::vector<uint32_t> first_column;
    std::vector<uint32_t> widths;
    std::vector<uint64_t> wide;
    std::vector<uint32_t> wide32;
    std::vector<uint32_t> pick;
    ColumnPlan plan;
};

// Output column x covers source columns [sw x / fw, sw (x + 1) / fw), at least one wide. For 1920
// to 1280, column 0 is source column 0 alone and column 1 is columns 1 and 2, so narrow is 1.
void build_columns(uint32_t sw, uint32_t fw, ColumnTable& table) {
    if (table.source_width == sw && table.fitted_width == fw) {
        return;
    }
    // If a resize below throws, the zeroed sizes force a full rebuild on the next call instead of
    // reusing a half-built table.
    table.source_width = 0;  // not valid until the rebuild below is complete
    table.fitted_width = 0;
    table.first_column.resize(fw);
    table.widths.resize(fw);
    table.wide.resize(fw);
    table.wide32.resize(fw);
    table.pick.assign((size_t{fw} + 3) / 4 * 8, 0);  // eight entries per group of four
    std::vector<uint32_t>& widths = table.widths;
    uint32_t narrow = sw;
    for (uint32_t x = 0; x < fw; ++x) {
        const uint64_t xa = uint64_t{sw} * x / fw;
        const uint64_t xb = std::clamp<uint64_t>(uint64_t{sw} * (x + uint64_t{1}) / fw, xa + 1, sw);
        table.first_column[x] = static_cast<uint32_t>(xa);
        widths[x] = static_cast<uint32_t>(xb - xa);
        narrow = std::min(narrow, widths[x]);
    }
    table.plan.any_wide = false;
    for (uint32_t x = 0; x < fw; ++x) {
        // Box widths are floor(sw / fw) or one more, so "wide" is a single bit per column.
        const bool wide = widths[x] > narrow;
        table.wide[x] = wide ? ~uint64_t{0} : 0;
        table.wide32[x] = wide ? ~uint32_t{0} : 0;
        table.plan.any_wide = table.plan.any_wide || wide;
    }
    // Only boxes of one or two columns get pick entries: for each group of four output columns,
    // the offsets of each box's first and second source column from the group's first source
    // column.
    if (narrow == 1) {
        for (uint32_t x = 0; x < fw; ++x) {
            const uint32_t group = x / 4 * 4;
            const uint32_t offset = table.first_column[x] - table.first_column[group];
            table.pick[size_t{group} * 2 + x % 4] = offset;
            table.pick[size_t{group} * 2 + 4 + x % 4] = offset + 1;
        }
    }
    table.plan.first_column = table.first_column.data();
    table.plan.wide = table.wide.data();
    table.plan.wide32 = table.wide32.data();
    table.plan.pick = table.pick.data();
    table.plan.columns = fw;
    table.plan.source_columns = sw;
    table.plan.narrow = narrow;
    table.source_width = sw;
    table.fitted_width = fw;
}

struct ScaleJob {
    const Kernels* kernels;
    const uint8_t* src;
    size_t src_bytes;
    size_t stride;
    uint32_t sw, sh, fw, fh, dw, dh, x0, y0;
    const ColumnPlan* plan;
    uint8_t* out;
    RunSplit split;
    bool halving;  // sw = 2 fw and sh = 2 fh: every box is 2 x 2
    // Each run's buffers: the column sums (sum_words, padded past the last column) and then the
    // two BGRA rows of means, scratch_per_run 16-bit words in all.
    uint16_t* scratch;
    size_t sum_words;
    size_t scratch_per_run;

    // One output row of the fitted picture as BGRA means, into `row`.
    void average_row(uint32_t y, uint16_t* sums, uint8_t* row) const {
        if (halving) {
            const uint8_t* top = src + size_t{2} * y * stride;
            kernels->halve_row(top, top + stride, fw, row);
            return;
        }
        // The same box rule as the columns, applied to rows: at least one source row per output
        // row, ending at sh at most.
        const uint64_t ya = uint64_t{sh} * y / fh;
        const uint64_t yb = std::clamp<uint64_t>(uint64_t{sh} * (y + uint64_t{1}) / fh, ya + 1, sh);
        const auto rows = static_cast<uint32_t>(yb - ya);
        // reduce_row may be absent from a kernel set. When it is used and the box has one row, the
        // same source row is passed twice.
        if (rows <= 2 && plan->narrow == 1 && kernels->reduce_row != nullptr) {
            const uint8_t* top = src + ya * stride;
            kernels->reduce_row(top, rows == 2 ? top + stride : top, *plan, row);
            return;
        }
        const uint32_t widest = plan->narrow + (plan->any_wide ? 1 : 0);
        // Boxes with more pixels than the fast kernels allow fall back to area_average, one output
        // pixel at a time.
        if (uint64_t{rows} * widest <= kMostPixelsPerFastBox) {
            kernels->sum_columns(src + ya * stride, stride, rows, sw, sums);
            // One divisor for narrow boxes and one for boxes a column wider, chosen per column by
            // the plan's wide masks.
            const RowDivisors divisors{box_divisor(rows * plan->narrow),
                                       box_divisor(rows * (plan->narrow + 1))};
            kernels->average_row(sums, *plan, divisors, row);
            return;
        }
        const std::span<const uint8_t> pixels(src, src_bytes);
        for (uint32_t x = 0; x < fw; ++x) {
            const Rgb mean = area_average(pixels, stride, sw, sh, fw, fh, x, y);
            uint8_t* pixel = row + size_t{x} * 4;
            pixel[0] = mean.b;
            pixel[1] = mean.g;
            pixel[2] = mean.r;
            // The alpha byte of the mean row is set to 0; the conversion reads only blue, green
            // and red.
            pixel[3] = 0;
        }
    }

    // Handles a run of output row pairs. y0 and fh are both even, so y0 / 2 and (y0 + fh) / 2 are
    // exact pair indices, and each pair's chroma row is row r of the chroma plane.
    void operator()(unsigned run) const {
        const size_t width = dw;
        uint8_t* y_plane = out;
        uint8_t* uv_plane = out + width * dh;
        const uint32_t first_pair = y0 / 2 + run * split.per_run;
        const uint32_t end_pair = std::min(first_pair + split.per_run, (y0 + fh) / 2);
        const bool same_size = fw == sw && fh == sh;
        // Each run uses its own slice of the scratch buffer, so runs on different workers never
        // write the same memory.
        uint16_t* sums = scratch + run * scratch_per_run;
        uint8_t* top = reinterpret_cast<uint8_t*>(sums + sum_words);
        // The two mean rows follow the sums inside the slice: fw x 4 words of scratch hold two
        // rows of fw x 4 bytes.
        uint8_t* bottom = top + size_t{fw} * 4;
        // The kernels read one box's worth past the last column; keep it defined.
        std::fill(sums + size_t{sw} * 4, sums + sum_words, 0);
        for (uint32_t r = first_pair; r < end_pair; ++r) {
            uint8_t* y_top = y_plane + size_t{2} * r * width;
            uint8_t* y_bottom = y_top + width;
            uint8_t* uv = uv_plane + size_t{r} * width;
            if (fw != dw) {  // side bars of this row pair
                std::memset(y_top, kBlackLuma, x0);
                std::memset(y_bottom, kBlackLuma, x0);
                std::memset(uv, kNeutralChroma, x0);
                // Right bar width: the output width minus the left bar and the picture. With dw
                // 1280 and fw 1278, x0 is 0 and the right bar is 2 bytes wide.
                const size_t right = width - x0 - fw;
                std::memset(y_top + x0 + fw, kBlackLuma, right);
                std::memset(y_bottom + x0 + fw, kBlackLuma, right);
                std::memset(uv + x0 + fw, kNeutralChroma, right);
            }
            const uint32_t ry = 2 * r - y0;
            // Here the source fits without shrinking but the output is larger, so its rows are
            // converted directly, inside the bars.
            if (same_size) {
                kernels->convert_row_pair(src + size_t{ry} * stride, src + size_t{ry + 1} * stride,
                                          fw, y_top + x0, y_bottom + x0, uv + x0);
                continue;
            }
            average_row(ry, sums, top);
            average_row(ry + 1, sums, bottom);
            kernels->convert_row_pair(top, bottom, fw, y_top + x0, y_bottom + x0, uv + x0);
        }
    }
};

}  // namespace

Result<void, Nv12Error> convert_with(const Kernels& kernels, RowPool& pool,
                                     std::span<const uint8_t> src, size_t stride, uint32_t width,
                                     uint32_t height, std::span<uint8_t> out) {
    if (auto checked = check_convert_arguments(src.size(), stride, width, height, out.size());
        !checked) {
        return checked;
    }
    const size_t w = width;
    // One job per row pair; the chroma row of pair j is at w x height + j x w.
    const RunSplit split = split_jobs(height / 2, pool.workers());
    auto job = [&](unsigned run) {
        const uint32_t first = run * split.per_run;
        const uint32_t end = std::min(first + split.per_run, height / 2);
        for (uint32_t j = first; j < end; ++j) {
            const uint8_t* row0 = src.data() + size_t{2} * j * stride;
            uint8_t* y0 = out.data() + size_t{2} * j * w;
            kernels.convert_row_pair(row0, row0 + stride, width, y0, y0 + w,
                                     out.data() + w * height + j * w);
        }
    };
    pool.run(split.runs, job);
    return {};
}

Result<void, Nv12Error> scale_with(const Kernels& kernels, RowPool& pool,
                                   std::span<const uint8_t> src, size_t stride, uint32_t sw,
                                   uint32_t sh, uint32_t dw, uint32_t dh, std::span<uint8_t> out) {
    if (auto checked = check_scale_arguments(src.size(), stride, sw, sh, dw, dh, out.size());
        !checked) {
        return checked;
    }
    // An exact-size source skips the column table, the scratch buffer and the bars.
    if (sw == dw && sh == dh) {
        return convert_with(kernels, pool, src, stride, dw, dh, out);
    }
    const PictureSize fitted = fit_size(sw, sh, dw, dh);
    // Centring offsets rounded down to even, so the picture starts on a chroma sample. For
    // example, 1280 x 720 inside 1280 x 1024 gives y0 = 304 / 2 = 152 and x0 = 0.
    const uint32_t x0 = (dw - fitted.width) / 2 / 2 * 2;
    const uint32_t y0 = (dh - fitted.height) / 2 / 2 * 2;
    const RunSplit split = split_jobs(fitted.height / 2, pool.workers());

    // The caller owns every buffer of the runs (kept for the next picture of the cast), so the
    // workers never allocate and a lack of memory is reported here, before `out` is touched.
    thread_local ColumnTable columns;
    thread_local std::vector<uint16_t> scratch;
    size_t sum_words = 0;
    size_t scratch_per_run = 0;
    try {
        build_columns(sw, fitted.width, columns);
        // The padding past sw x 4 words leaves room for the kernels' read of one box past the last
        // column.
        sum_words = (size_t{sw} + columns.plan.narrow + 2) * 4;
        scratch_per_run = sum_words + size_t{fitted.width} * 4;
        // The scratch buffer only grows, so a cast of fixed sizes allocates once.
        if (scratch.size() < scratch_per_run * split.runs) {
            scratch.resize(scratch_per_run * split.runs);
        }
    } catch (const std::bad_alloc&) {
        return unexpected(Nv12Error::OutOfMemory);
    }

    // Rows above and below the picture keep the black fill; the side bars are filled per row.
    const size_t w = dw;
    const size_t end_row = size_t{y0} + fitted.height;
    // Fills the luma rows above and below the picture and then the matching chroma rows. y0 and
    // end_row are even, so their halves are exact chroma rows.
    std::memset(out.data(), kBlackLuma, w * y0);
    std::memset(out.data() + w * end_row, kBlackLuma, w * (dh - end_row));
    uint8_t* uv_plane = out.data() + w * dh;
    std::memset(uv_plane, kNeutralChroma, w * (y0 / 2));
    std::memset(uv_plane + w * (end_row / 2), kNeutralChroma, w * ((dh - end_row) / 2));

    // The halving test is done in 64 bits because twice a fitted side can exceed 32 bits.
    ScaleJob job{
        &kernels,
        src.data(),
        src.size(),
        stride,
        sw,
        sh,
        fitted.width,
        fitted.height,
        dw,
        dh,
        x0,
        y0,
        &columns.plan,
        out.data(),
        split,
        uint64_t{sw} == uint64_t{fitted.width} * 2 && uint64_t{sh} == uint64_t{fitted.height} * 2,
        scratch.data(),
        sum_words,
        scratch_per_run};
    pool.run(job.split.runs, job);
    return {};
}

const Kernels& best_kernels() {
    // Chosen once, at the first call: the AVX2 set when avx2_kernels() gives one, otherwise the
    // SSE2 set.
    static const Kernels& best = avx2_kernels() != nullptr ? *avx2_kernels() : sse2_kernels();
    return best;
}

}  // namespace nv12

Result<void, Nv12Error> scale_to_nv12(std::span<const uint8_t> src, size_t stride, uint32_t sw,
                                      uint32_t sh, uint32_t dw, uint32_t dh, std::span<uint8_t> out,
                                      RowPool& pool) {
    // Both public entry points use the same kernel set and default to the pool named in their
    // declarations.
    return nv12::scale_with(nv12::best_kernels(), pool, src, stride, sw, sh, dw, dh, out);
}

Result<void, Nv12Error> bgra_to_nv12(std::span<const uint8_t> src, size_t stride, uint32_t width,
                                     uint32_t height, std::span<uint8_t> out, RowPool& pool) {
    return nv12::convert_with(nv12::best_kernels(), pool, src, stride, width, height, out);
}

}  // namespace tovimar
