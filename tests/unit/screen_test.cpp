/*
 * Holds the drawing primitives to a slow model of the Hercules frame buffer that works one pixel
 * at a time. A test fills the card's memory, copies it into a reference, draws the expected
 * picture there and the same picture on the card through the v_ functions, then compares the whole
 * memory. The model must be built after the background is set and before the primitive draws,
 * since it copies the card when constructed. The retrace tests run once for each form of the
 * routine, and the last tests compare the log of port writes made when the video mode changes.
 */
#include "display/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "platform/hercules/card.h"
#include "platform/hercules/font.h"

namespace {

using platform::card_event;

constexpr int width = 720;
constexpr int height = 348;
// Four banks of 8192 bytes. The picture takes 87 groups of 90 bytes, or 7830 bytes, in each, so a
// comparison of the whole memory also catches writes into the 362 bytes left over per bank.
constexpr size_t memory_size = 32768;

// The frame-buffer layout written out pixel by pixel, as the reference the
// primitives are held to.
size_t offset_of(int y, int x) { return static_cast<size_t>((y % 4) * 8192 + (y / 4) * 90 + x / 8); }
// The leftmost pixel of a byte is its highest bit: x = 13 is bit 5 from the left, 0x04.
uint8_t bit_of(int x) { return static_cast<uint8_t>(0x80 >> (x % 8)); }

// Starts as a copy of the card's memory, so pixels the expected drawing does not touch must keep
// their background.
struct reference {
    std::vector<uint8_t> bytes;
    reference() : bytes(platform::frame_buffer(), platform::frame_buffer() + memory_size) {}
    // Pixels off the screen are dropped, which lets callers pass whole shapes and leave the
    // clipping to this check. Inside, the pixel takes the pattern's bit at its own place in the
    // byte, so a 0 bit erases.
    void set(int y, int x, uint8_t pattern) {
        if (y < 0 || y >= height || x < 0 || x >= width) return;
        uint8_t& b = bytes[offset_of(y, x)];
        b = static_cast<uint8_t>((b & ~bit_of(x)) | (pattern & bit_of(x)));
    }
    // Column j holds the run from its own row toward the next value's row, without that last row,
    // so n values give n - 1 columns. With base 100 and values 0, 5 the rows are 100 and 95, and
    // the run covers 96 to 100. Equal values give a single pixel.
    void trace(int base, int first_column, const std::vector<int16_t>& values, uint8_t pattern) {
        for (size_t j = 0; j + 1 < values.size(); ++j) {
            // Computed in 64 bits because the tests use bases and columns at the limits of int,
            // where the subtraction would overflow.
            const long long from = static_cast<long long>(base) - values[j];
            const long long to = static_cast<long long>(base) - values[j + 1];
            const long long column = static_cast<long long>(first_column) + static_cast<long long>(j);
            long long top = from, bottom = from;
            if (to > from) bottom = to - 1;
            if (to < from) top = to + 1;
            if (column < 0 || column >= width) continue;
            // The loop is cut to one row beyond each edge, which keeps it short for far-off values
            // and makes the casts to int harmless; set() drops rows -1 and 348.
            for (long long y = std::max(top, -1LL); y <= std::min(bottom, 348LL); ++y)
                set(static_cast<int>(y), static_cast<int>(column), pattern);
        }
    }
    // Both lit and dark pixels of the 8 by 8 shape are written, so a character replaces what was
    // under it.
    void glyph(int y, int x, uint8_t code) {
        const uint8_t* shape = platform::glyph(code);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) set(y + r, x + c, (shape[r] & (0x80 >> c)) ? 0xFF : 0x00);
    }
    bool matches_card() const { return std::memcmp(bytes.data(), platform::frame_buffer(), memory_size) == 0; }
};

bool lit(int y, int x) { return (platform::frame_buffer()[offset_of(y, x)] & bit_of(x)) != 0; }

std::set<std::pair<int, int>> lit_pixels() {
    std::set<std::pair<int, int>> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (lit(y, x)) pixels.insert({y, x});
    return pixels;
}

// The sum is formed in int and clamped before it is narrowed, so the walk stays at the limits of
// int16_t instead of wrapping. A step of 0 gives a flat trace.
std::vector<int16_t> random_walk(std::mt19937& rng, size_t n, int step, int16_t start) {
    std::uniform_int_distribution<int> d(-step, step);
    std::vector<int16_t> v(n);
    int value = start;
    for (auto& x : v) {
        value = std::clamp(value + d(rng), -32768, 32767);
        x = static_cast<int16_t>(value);
    }
    return v;
}

class Screen : public ::testing::Test {
protected:
    // Gives each test a fresh card log, text mode and dark memory; the tests of the log count on
    // nothing being recorded before they begin.
    void SetUp() override {
        platform::card_reset();
        v_set_display_mode(display_text);
        v_clear(0);
    }
};

// v_retrace as this processor draws it and as one without AVX-512 does.
struct retrace_form {
    // Becomes the ending of the test name, so it may hold just letters, digits and underscores.
    const char* name;
    void (*run)(int, int, const int16_t*, const int16_t*, int);
};
const retrace_form retrace_forms[] = {{"ThisProcessor", v_retrace}, {"SSE2", v_retrace_sse2}};
// Found by GoogleTest when it prints a parameter; without it the struct would be shown as raw
// bytes.
void PrintTo(const retrace_form& form, std::ostream* out) { *out << form.name; }

// Inherits the setup of Screen and calls the form under test through the parameter, so the same
// test bodies judge both.
class Retrace : public Screen, public ::testing::WithParamInterface<retrace_form> {
protected:
    static void retrace(int base_row, int first_column, const int16_t* old_values, const int16_t* new_values, int n) {
        GetParam().run(base_row, first_column, old_values, new_values, n);
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Retrace, ::testing::ValuesIn(retrace_forms),
                         [](const ::testing::TestParamInfo<retrace_form>& info) { return std::string(info.param.name); });

TEST_F(Screen, ClearFillsTheWholeFrameBuffer) {
    // A mix of set and clear bits shows that the value itself is stored, which 0x00 or 0xFF would
    // show less surely.
    v_clear(0x5A);
    const uint8_t* fb = platform::frame_buffer();
    for (size_t i = 0; i < memory_size; ++i) ASSERT_EQ(fb[i], 0x5A) << i;
}

TEST_F(Screen, LinesGiveEachPixelThePatternBitAtItsOwnPosition) {
    // In a column the same pattern bit applies to each row, so the column is wholly lit or wholly
    // dark: x = 718 takes bit 0x02 and is lit by pattern 0x02, while x = 3 takes bit 0x10 and is
    // erased by 0x0F.
    struct line_case {
        bool horizontal;
        int a, b, fixed;  // x1, x2, y for a row; y1, y2, x for a column
        uint8_t pattern;
    };
    // Covers ends in either order, a single pixel, exactly one byte (8 to 15), two pixels across a
    // byte boundary (7 to 8), and lines partly or wholly off each side.
    const line_case cases[] = {
        {true, 10, 13, 7, 0xFF},   {true, 13, 10, 7, 0xFF},   {true, 10, 13, 7, 0x00},   {true, 10, 13, 7, 0x3C},
        {true, 9, 9, 200, 0xFF},   {true, 8, 15, 1, 0xFF},    {true, 7, 8, 2, 0xFF},     {true, 3, 700, 345, 0x55},
        {true, 700, 3, 346, 0xA5}, {true, -5, 3, 0, 0xFF},    {true, 715, 900, 347, 0xFF}, {true, 0, 719, -1, 0xFF},
        {true, 0, 719, 348, 0xFF}, {true, -20, -1, 10, 0xFF}, {false, 0, 347, 719, 0xFF}, {false, 347, 0, 718, 0x02},
        {false, 5, 9, 3, 0x0F},    {false, -10, 400, 0, 0xFF}, {false, 0, 347, 720, 0xFF}, {false, 0, 347, -1, 0xFF},
    };
    // A dark background shows pixels lit, a lit one shows pixels erased, and the mixed one shows
    // damage to neighbours in the same byte.
    for (uint8_t background : {0x00, 0xFF, 0xA5}) {
        for (const auto& c : cases) {
            v_clear(background);
            reference expected;
            if (c.horizontal) {
                for (int x = std::min(c.a, c.b); x <= std::max(c.a, c.b); ++x) expected.set(c.fixed, x, c.pattern);
                v_hline(c.fixed, c.a, c.b, c.pattern);
            } else {
                for (int y = std::min(c.a, c.b); y <= std::max(c.a, c.b); ++y) expected.set(y, c.fixed, c.pattern);
                // The column is the middle argument here, between the two rows, unlike v_hline,
                // where the row comes first.
                v_vline(c.a, c.fixed, c.b, c.pattern);
            }
            EXPECT_TRUE(expected.matches_card()) << (c.horizontal ? "row " : "column ") << c.fixed << " from "
                                                 << c.a << " to " << c.b << " pattern " << int(c.pattern)
                                                 << " on " << int(background);
        }
    }
}

TEST_F(Screen, FullRowAndFullColumnTouchTheirBytesInAllFourBanks) {
    v_hline(3, 0, 719, 0xFF);
    v_vline(0, 719, 347, 0xFF);
    std::vector<uint8_t> expected(memory_size, 0);
    for (int b = 0; b < 90; ++b) expected[24576 + b] = 0xFF;  // row 3: bank 3, first group
    // Column 719 is the lowest bit of byte 89 in its group. The bits are added with |= because row
    // 3 has already set that byte to 0xFF.
    for (int y = 0; y < 348; ++y) expected[static_cast<size_t>((y % 4) * 8192 + (y / 4) * 90 + 89)] |= 0x01;
    const uint8_t* fb = platform::frame_buffer();
    int touched_per_bank[4] = {};
    for (size_t i = 0; i < memory_size; ++i) {
        ASSERT_EQ(fb[i], expected[i]) << "offset " << i;
        if (fb[i] != 0) ++touched_per_bank[i / 8192];
    }
    // The column touches one byte in each of 348 / 4 = 87 groups per bank. Bank 3 also has the 90
    // bytes of row 3, one of them shared with the column, hence 87 + 89.
    EXPECT_EQ(touched_per_bank[0], 87);
    EXPECT_EQ(touched_per_bank[1], 87);
    EXPECT_EQ(touched_per_bank[2], 87);
    EXPECT_EQ(touched_per_bank[3], 87 + 89);
}

TEST_F(Screen, CharacterReplacesAllSixtyFourPixelsOfItsCell) {
    // Includes cells that straddle bytes and leave the screen at each edge, a blank that must
    // clear a lit cell, and code 0xC4, which is negative where char is signed and must still
    // select glyph 196.
    struct {
        int y, x;
        char c;
    } cases[] = {{21, 13, 'A'}, {21, 13, ' '}, {0, 0, 'g'}, {100, 64, '@'}, {344, 716, 'W'}, {-3, -5, 'M'},
                 {340, 715, '#'}, {5, 1, static_cast<char>(0xC4)}};
    for (const auto& c : cases) {
        v_clear(0xFF);
        reference expected;
        expected.glyph(c.y, c.x, static_cast<uint8_t>(c.c));
        v_char(c.y, c.x, c.c);
        EXPECT_TRUE(expected.matches_card()) << "'" << c.c << "' at " << c.y << "," << c.x;
    }
}

TEST_F(Screen, TextStopsAtTheEndAtALineFeedOrAfterTheCount) {
    // The return value tells why drawing stopped: 0 at the end of the text, the line feed itself,
    // or the count once that many were taken. The count wins over the end, as "XY" with 2 returns
    // 2. A tab fills with blanks up to the next multiple of 8 positions from the start of the
    // text, so after eight letters it reaches position 16.
    struct {
        const char* text;
        int max_count;
        int returned;
        std::vector<std::pair<int, char>> drawn;  // character positions from the start
    } cases[] = {
        {"\tA", 10, 0, {{0, ' '}, {1, ' '}, {2, ' '}, {3, ' '}, {4, ' '}, {5, ' '}, {6, ' '}, {7, ' '}, {8, 'A'}}},
        {"AB\nCD", 10, '\n', {{0, 'A'}, {1, 'B'}}},
        {"ABCDEF", 3, 3, {{0, 'A'}, {1, 'B'}, {2, 'C'}}},
        {"ab\tc", 10, 0, {{0, 'a'}, {1, 'b'}, {2, ' '}, {3, ' '}, {4, ' '}, {5, ' '}, {6, ' '}, {7, ' '}, {8, 'c'}}},
        {"abcdefgh\tx", 20, 0,
         {{0, 'a'}, {1, 'b'}, {2, 'c'}, {3, 'd'}, {4, 'e'}, {5, 'f'}, {6, 'g'}, {7, 'h'}, {8, ' '}, {9, ' '},
          {10, ' '}, {11, ' '}, {12, ' '}, {13, ' '}, {14, ' '}, {15, ' '}, {16, 'x'}}},
        {"\n", 5, '\n', {}},
        {"", 5, 0, {}},
        {"XYZ", 0, 0, {}},
        {"XY", 2, 2, {{0, 'X'}, {1, 'Y'}}},
    };
    for (const auto& c : cases) {
        v_clear(0xFF);
        reference expected;
        for (const auto& [position, ch] : c.drawn) expected.glyph(40, 20 + 8 * position, static_cast<uint8_t>(ch));
        EXPECT_EQ(v_text(40, 20, c.text, c.max_count), c.returned) << c.text;
        EXPECT_TRUE(expected.matches_card()) << c.text;
    }
}

TEST_F(Screen, TextRunningOffTheRightEdgeIsCut) {
    v_clear(0xFF);
    reference expected;
    // Five characters fit exactly, since 680 + 5 * 8 = 720. Drawn uncut, the sixth would land in
    // the next 90-byte group, at the left edge four rows lower.
    for (int i = 0; i < 12; ++i) expected.glyph(300, 680 + 8 * i, 'E');
    EXPECT_EQ(v_text(300, 680, "EEEEEEEEEEEE", 90), 0);
    EXPECT_TRUE(expected.matches_card());
}

TEST_F(Screen, RectanglesDrawTheirOutlineOrEveryRow) {
    // The corners come in either order, and one case is a single point. The case from -4, -4 to
    // 351, 730 has its whole outline off the screen, so nothing may be drawn, yet its filled form
    // covers the full picture.
    struct {
        int y1, x1, y2, x2;
    } cases[] = {{50, 3, 337, 13}, {337, 13, 50, 3}, {10, 700, 2, 100}, {-4, -4, 351, 730}, {7, 7, 7, 7}};
    for (const auto& c : cases) {
        v_clear(0);
        reference outline;
        for (int x = std::min(c.x1, c.x2); x <= std::max(c.x1, c.x2); ++x) {
            outline.set(c.y1, x, 0xFF);
            outline.set(c.y2, x, 0xFF);
        }
        for (int y = std::min(c.y1, c.y2); y <= std::max(c.y1, c.y2); ++y) {
            outline.set(y, c.x1, 0xFF);
            outline.set(y, c.x2, 0xFF);
        }
        v_rectangle(c.y1, c.x1, c.y2, c.x2, 0xFF);
        EXPECT_TRUE(outline.matches_card()) << c.y1 << "," << c.x1 << " " << c.y2 << "," << c.x2;

        // Filling with 0 over lit memory shows that the fill writes the pattern rather than just
        // adding light.
        v_clear(0xFF);
        reference filled;
        for (int y = std::min(c.y1, c.y2); y <= std::max(c.y1, c.y2); ++y)
            for (int x = std::min(c.x1, c.x2); x <= std::max(c.x1, c.x2); ++x) filled.set(y, x, 0x00);
        v_fill_rectangle(c.y1, c.x1, c.y2, c.x2, 0x00);
        EXPECT_TRUE(filled.matches_card()) << c.y1 << "," << c.x1 << " " << c.y2 << "," << c.x2;
    }
}

TEST_F(Screen, TraceColumnShowsTheRunTowardTheNextValue) {
    // Column 50 has equal values and shows one pixel. Column 51 climbs from row 100 toward 95 and
    // stops at 96; column 52 falls from 95 toward 100 and stops at 99. The last value gives no
    // column of its own.
    const int16_t values[] = {0, 0, 5, 0};
    v_trace(100, 50, values, 4, 255);
    std::set<std::pair<int, int>> expected = {{100, 50}};
    for (int y = 96; y <= 100; ++y) expected.insert({y, 51});
    for (int y = 95; y <= 99; ++y) expected.insert({y, 52});
    EXPECT_EQ(lit_pixels(), expected);
}

TEST_F(Screen, TraceOfFewerThanTwoPointsDrawsNothing) {
    const int16_t values[] = {3, -7};
    v_trace(100, 50, values, 1, 255);
    v_trace(100, 50, values, 0, 255);
    v_retrace(100, 50, values, values, 1);
    EXPECT_TRUE(lit_pixels().empty());
    v_trace(100, 50, values, 2, 255);
    // From row 97 toward row 107 without the last: ten pixels, in one column.
    EXPECT_EQ(lit_pixels().size(), 10u);
}

TEST_F(Screen, TraceAcrossEveryBankBoundaryMatchesThePixelRule) {
    std::mt19937 rng(7);
    // The steps grow from 1 to 153 rows and the base moves down the screen, so both short and long
    // runs start in different banks. Odd rounds erase from a lit screen instead of drawing.
    for (int round = 0; round < 20; ++round) {
        std::vector<int16_t> values = random_walk(rng, 512, 1 + round * 8, 0);
        const int base = 50 + round * 14;
        v_clear(round % 2 ? 0xFF : 0x00);
        const uint8_t pattern = round % 2 ? 0 : 255;
        reference expected;
        expected.trace(base, 126 + round, values, pattern);
        v_trace(base, 126 + round, values.data(), static_cast<int>(values.size()), pattern);
        ASSERT_TRUE(expected.matches_card()) << "round " << round;
    }
}

TEST_F(Screen, TraceLeavingTheScreenIsCutAndNeverWritesOutsideTheFrameBuffer) {
    // The second and the third last pairs of limits matter most: near INT_MAX and INT_MIN a row or
    // column worked out in int would overflow. Bases -40000 and 40000 keep the trace off the
    // screen whatever the values, and the case at column -600 enters it as a flat line on row 171.
    struct {
        int base, first_column;
        std::vector<int16_t> values;
    } cases[] = {
        {0, 0, {0, 400, -400, 32767, -32768, 0, 1, -1}},
        {347, 714, {0, 30000, -30000, 5, -5, 400, 2, 3, 4, 5}},
        {-40000, -3, {-32768, -32768, 0, 32767, 32767, -32768}},
        {40000, 100, {32767, -32768, 32767, 7000, 1000}},
        {174, -600, std::vector<int16_t>(700, 3)},
        {INT_MAX, INT_MAX - 2, {0, -1, 32767, -32768}},
        {INT_MIN, INT_MIN, {0, 1, -32768, 32767}},
        {2, 0, {0, 3, 0, 5, 0, 7, 0}},      // runs up past row 0 from near the top
        {345, 0, {0, -3, 0, -5, 0, -7, 0}},  // runs down past row 347 from near the bottom
    };
    for (const auto& c : cases) {
        v_clear(0);
        reference expected;
        expected.trace(c.base, c.first_column, c.values, 255);
        v_trace(c.base, c.first_column, c.values.data(), static_cast<int>(c.values.size()), 255);
        EXPECT_TRUE(expected.matches_card()) << "base " << c.base << " column " << c.first_column;
        // With the same values as old and new, a retrace must leave the picture as it was, so each
        // form can run on the result of the one before.
        for (const retrace_form& form : retrace_forms) {
            form.run(c.base, c.first_column, c.values.data(), c.values.data(), static_cast<int>(c.values.size()));
            EXPECT_TRUE(expected.matches_card()) << form.name << " retrace, base " << c.base << " column " << c.first_column;
        }
    }
}

TEST_P(Retrace, RetraceLeavesExactlyTheNewTrace) {
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        // Ten rounds of full length, then lengths from 12 to 21, where the end of the trace falls
        // at different places.
        const size_t n = round < 10 ? 512 : 2 + static_cast<size_t>(round);
        std::vector<int16_t> old_values = random_walk(rng, n, 3 + round * 6, static_cast<int16_t>(round));
        std::vector<int16_t> new_values = random_walk(rng, n, 3 + round * 6, static_cast<int16_t>(-round));
        const int base = 60 + round * 12;
        v_clear(0);
        v_trace(base, 126, new_values.data(), static_cast<int>(n), 255);
        // Here the model is taken after drawing: it keeps the new trace as v_trace alone leaves it
        // on a dark screen.
        reference expected;

        v_clear(0);
        v_trace(base, 126, old_values.data(), static_cast<int>(n), 255);
        retrace(base, 126, old_values.data(), new_values.data(), static_cast<int>(n));
        ASSERT_TRUE(expected.matches_card()) << "round " << round;
    }
}

// Over any picture: each column's old run erased and its new run drawn,
// pixel for pixel, for traces that start and end anywhere in a byte, run off
// either edge of the screen, jump across it or stand still.
TEST_P(Retrace, RetraceOverAnyPictureErasesTheOldRunsAndDrawsTheNewOnes) {
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> byte_value(0, 255);
    struct shape {
        int base, first_column, step;
        size_t n;
    };
    // The traces include one of a single column (715), one that begins just past the right edge
    // (720), one that enters from column -900, steps that jump across the screen, and a flat one
    // whose old and new runs are the same pixels.
    const shape shapes[] = {
        {100, 0, 3, 512},    {60, 129, 40, 300},   {200, -13, 6, 40},   {340, 700, 9, 30},  {5, 3, 2, 9},
        {170, 716, 500, 8},  {-40, 17, 30, 64},    {400, 250, 30, 64},  {170, 90, 0, 33},   {170, 5, 20000, 50},
        {174, -900, 4, 1000}, {170, 715, 1, 2},    {170, 720, 5, 10},   {2147483000, 10, 5, 20},
    };
    for (const shape& c : shapes) {
        SCOPED_TRACE(testing::Message() << "base " << c.base << " column " << c.first_column << " step " << c.step);
        for (size_t i = 0; i < memory_size; ++i) platform::frame_buffer()[i] = static_cast<uint8_t>(byte_value(rng));
        const std::vector<int16_t> old_values = random_walk(rng, c.n, c.step, 0);
        const std::vector<int16_t> new_values = random_walk(rng, c.n, c.step, 0);
        reference expected;
        // The model may erase the whole old trace before drawing the new one, because a run
        // touches no column but its own.
        expected.trace(c.base, c.first_column, old_values, 0);
        expected.trace(c.base, c.first_column, new_values, 255);
        retrace(c.base, c.first_column, old_values.data(), new_values.data(), static_cast<int>(c.n));
        EXPECT_TRUE(expected.matches_card());
    }
}

// Traces within 126 rows of their base row are retraced in bytes, wider ones
// in 16-bit lanes: on either side of that reach, and with the base row where
// the byte rows meet the screen's edges, the pixels are the same.
TEST_P(Retrace, RetraceIsTheSameEitherSideOfTheByteReach) {
    std::mt19937 rng(126);
    std::uniform_int_distribution<int> byte_value(0, 255);
    for (const int reach : {126, 127}) {
        // At reach 127, base 127 touches row 0 and base 220 touches row 347, so the extreme values
        // land exactly on the screen's edges; the other bases fall just inside or beyond them.
        for (const int base : {0, 2, 127, 129, 174, 220, 345, 347}) {
            SCOPED_TRACE(testing::Message() << "reach " << reach << " base " << base);
            for (size_t i = 0; i < memory_size; ++i) platform::frame_buffer()[i] = static_cast<uint8_t>(byte_value(rng));
            std::uniform_int_distribution<int> value(-reach, reach);
            std::vector<int16_t> old_values(512), new_values(512);
            for (int16_t& v : old_values) v = static_cast<int16_t>(value(rng));
            for (int16_t& v : new_values) v = static_cast<int16_t>(value(rng));
            // The random values might miss the extreme, so it is planted once in each trace, on
            // opposite sides of the base.
            new_values[300] = static_cast<int16_t>(-reach);
            old_values[301] = static_cast<int16_t>(reach);
            reference expected;
            expected.trace(base, 126, old_values, 0);
            expected.trace(base, 126, new_values, 255);
            retrace(base, 126, old_values.data(), new_values.data(), 512);
            EXPECT_TRUE(expected.matches_card());
        }
    }
}

TEST_P(Retrace, RetraceDrawsEachColumnAfterErasingIt) {
    // The old and the new run share rows in every column: erasing all of the
    // old trace after drawing the new one would leave holes.
    const std::vector<int16_t> old_values = {0, 10, 0, 10, 0};
    const std::vector<int16_t> new_values = {0, 5, -5, 5, 0};
    reference expected;
    expected.trace(100, 10, new_values, 255);
    v_trace(100, 10, old_values.data(), 5, 255);
    retrace(100, 10, old_values.data(), new_values.data(), 5);
    EXPECT_TRUE(expected.matches_card());
}

// For each register the index goes to port 0x3B4 and then the value to 0x3B5, giving 24 events;
// the pair must not be swapped, as the index chooses where the value goes.
std::vector<card_event> register_writes(const uint8_t (&values)[12]) {
    std::vector<card_event> events;
    for (uint8_t r = 0; r < 12; ++r) {
        events.push_back({card_event::port_write, 0x3B4, r});
        events.push_back({card_event::port_write, 0x3B5, values[r]});
    }
    return events;
}

TEST_F(Screen, GraphicsModeProgramsTheCardInOrderAndClearsTheFrameBuffer) {
    // Lit memory and a display mode other than text are set first, so that the clearing and the
    // unchanged mode can be seen afterwards.
    v_clear(0xFF);
    v_set_display_mode(display_help);
    v_graphics_mode();
    std::vector<card_event> expected = {{card_event::mouse_reset, 0, 0},
                                        {card_event::port_write, 0x3BF, 1},
                                        {card_event::port_write, 0x3B8, 2}};
    const uint8_t registers[12] = {53, 45, 46, 7, 91, 2, 87, 87, 2, 3, 0, 0};
    for (const auto& e : register_writes(registers)) expected.push_back(e);
    // The mode port holds 2 while the registers are loaded and gets 0x0A, the same bit plus 8, at
    // the end, so the video comes on once the registers are complete.
    expected.push_back({card_event::port_write, 0x3B8, 0x0A});
    const auto& card = platform::card();
    EXPECT_EQ(card.log, expected);
    EXPECT_TRUE(card.graphics());
    EXPECT_TRUE(card.video_on());
    EXPECT_EQ(card.mouse_resets, 1);
    EXPECT_EQ(std::vector<uint8_t>(card.crtc, card.crtc + 12), std::vector<uint8_t>(registers, registers + 12));
    EXPECT_TRUE(lit_pixels().empty());
    EXPECT_EQ(v_display_mode(), display_help);  // the display layer sets it
}

TEST_F(Screen, TextModeProgramsTheCardInOrderAndBlanksTheTextScreen) {
    v_graphics_mode();
    v_clear(0xFF);
    v_set_display_mode(display_waveform);
    // Drops the events of entering graphics mode, so that the log holds just those of v_text_mode.
    platform::card().log.clear();
    v_text_mode();
    EXPECT_EQ(v_display_mode(), display_text);
    std::vector<card_event> expected = {{card_event::bios_video_mode, 3, 0},
                                        {card_event::mouse_reset, 0, 0},
                                        {card_event::port_write, 0x3B8, 0}};
    const uint8_t registers[12] = {97, 80, 82, 15, 25, 6, 25, 25, 2, 13, 11, 12};
    for (const auto& e : register_writes(registers)) expected.push_back(e);
    // Without bit 2 the card leaves graphics, and bit 8 turns the video on, as the two checks
    // below confirm.
    expected.push_back({card_event::port_write, 0x3B8, 8});
    const auto& card = platform::card();
    EXPECT_EQ(card.log, expected);
    EXPECT_FALSE(card.graphics());
    EXPECT_TRUE(card.video_on());
    EXPECT_EQ(card.bios_video_mode, 3);
    const uint16_t* cells = platform::text_screen();
    // 8192 cells of two bytes are 16384 bytes; 0x0720 is a blank with attribute 7, stored low byte
    // first.
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(cells[i], 0x0720) << "cell " << i;
    // The text cells are the first 16 Kbytes of the same memory.
    const uint8_t* fb = platform::frame_buffer();
    EXPECT_EQ(fb[0], 0x20);
    EXPECT_EQ(fb[1], 0x07);
    // The first byte past the text cells still holds the earlier 0xFF, so the blanking stopped at
    // its end.
    EXPECT_EQ(fb[16384], 0xFF);
}

}  // namespace
