#include "core/encode/access_unit_splitter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovimar {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// An access unit as ffmpeg's delimiter filter writes it: delimiter, parameter sets, slice.
Bytes unit(std::uint8_t slice_header, std::uint8_t tag, bool three_byte = false) {
    const Bytes start = three_byte ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
    return concat({start,
                   {0x09, 0xF0},
                   start,
                   {0x67, 0x42, 0xC0, 0x1E},
                   start,
                   {slice_header, 0x88, tag, 0x84, 0x21}});
}

std::vector<Bytes> feed_in_pieces(const Bytes& stream, std::size_t piece) {
    AccessUnitSplitter splitter;
    std::vector<Bytes> units;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t size = std::min(piece, stream.size() - at);
        for (auto& u : splitter.feed(std::span(stream).subspan(at, size))) {
            units.push_back(std::move(u));
        }
    }
    return units;
}

TEST(AccessUnitSplitter, ReleasesEachUnitWhenTheNextDelimiterArrives) {
    const Bytes first = unit(0x65, 1);
    const Bytes second = unit(0x41, 2);
    const Bytes third = unit(0x41, 3);
    const Bytes stream = concat({first, second, third});
    // Whatever the read sizes, the same two units come out; the third waits for a fourth.
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{5},
                              std::size_t{7}, std::size_t{11}}) {
        const auto units = feed_in_pieces(stream, piece);
        ASSERT_EQ(units.size(), 2u) << "piece " << piece;
        EXPECT_EQ(units[0], first);
        EXPECT_EQ(units[1], second);
    }
}

TEST(AccessUnitSplitter, FourByteStartCodeZeroGoesToTheNextUnit) {
    // The first unit ends in a zero byte and the next delimiter has a three-byte start code:
    // together they read as a four-byte start code, so the zero opens the next unit.
    const Bytes tail_zero = concat({unit(0x65, 1, true), {0x00}});
    const Bytes next = unit(0x41, 2, true);
    AccessUnitSplitter splitter;
    auto units = splitter.feed(concat({tail_zero, next, unit(0x41, 3, true)}));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], unit(0x65, 1, true));
    EXPECT_EQ(units[1], concat({{0x00}, next}));
}

TEST(AccessUnitSplitter, BytesBeforeTheFirstDelimiterFormAUnitOfTheirOwn) {
    const Bytes junk = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    AccessUnitSplitter splitter;
    auto units = splitter.feed(concat({junk, unit(0x65, 1), unit(0x41, 2)}));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], junk);
    EXPECT_EQ(units[1], unit(0x65, 1));
    // A delimiter within six bytes of the start is the unit's own, whatever precedes it.
    AccessUnitSplitter near;
    EXPECT_TRUE(near.feed(concat({{0x12, 0x34}, unit(0x65, 1)})).empty());
}

TEST(AccessUnitSplitter, KeepsOnlyTheUnfinishedUnit) {
    AccessUnitSplitter splitter;
    Bytes stream;
    for (std::uint8_t i = 0; i < 50; ++i) {
        stream = concat({stream, unit(i == 0 ? 0x65 : 0x41, i)});
    }
    EXPECT_EQ(splitter.feed(stream).size(), 49u);
    EXPECT_EQ(splitter.pending_size(), unit(0x41, 49).size());
}

TEST(NalUnitTypes, ListsEveryStartCodesType) {
    struct Case {
        Bytes bytes;
        std::vector<std::uint8_t> types;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{0, 0, 1}, {}},  // a start code with nothing after it
        {{0, 0, 1, 0x65}, {5}},
        {unit(0x65, 1), {9, 7, 5}},
        {unit(0x41, 2, true), {9, 7, 1}},
        {{0, 0, 1, 0x25, 0, 0, 1, 0x06}, {5, 6}},  // high bits are not part of the type
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nal_unit_types(c.bytes), c.types);
    }
    EXPECT_TRUE(is_key_unit(unit(0x65, 1)));
    EXPECT_FALSE(is_key_unit(unit(0x41, 1)));
}

}  // namespace
}  // namespace tovimar
