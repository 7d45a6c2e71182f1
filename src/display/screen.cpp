#include "display/screen.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <tuple>
#include <utility>

#include "foundation/avx512.h"
#include "platform/hercules/card.h"
#include "platform/hercules/font.h"
#include "platform/keyboard/keyboard.h"

// Everything is drawn straight into the card's frame buffer. Pixels that fall
// outside the 720 x 348 screen are dropped, never clamped: a trace whose values
// lead off the screen is cut at the edge while its pen goes on, so that it
// comes back in the right place, and no primitive writes outside the 32768
// bytes of the frame buffer.

namespace {

int16_t display_mode = display_text;

constexpr int width = 720;
constexpr int height = 348;
constexpr int bytes_per_row = 90;
constexpr int32_t bank_size = 8192;
constexpr int32_t memory_size = 32768;
// From the bank-3 row of one group of four rows to the bank-0 row of the next
// one, 90 bytes further on: + 8192 - 32768 + 90.
constexpr int32_t bank_wrap = 32678;

constexpr uint8_t graphics_registers[12] = {53, 45, 46, 7, 91, 2, 87, 87, 2, 3, 0, 0};
constexpr uint8_t text_registers[12] = {97, 80, 82, 15, 25, 6, 25, 25, 2, 13, 11, 12};

constexpr uint8_t mode_control_graphics_off = 0x02;
constexpr uint8_t mode_control_graphics_on = 0x0A;
constexpr uint8_t mode_control_text_off = 0x00;
constexpr uint8_t mode_control_text_on = 0x08;
constexpr uint8_t configuration_graphics = 0x01;
constexpr uint16_t blank_cell = 0x0720;

int32_t row_offset(int y) { return (y & 3) * bank_size + (y >> 2) * bytes_per_row; }

int32_t row_below(int32_t offset) {
    offset += bank_size;
    if (offset >= memory_size) offset -= bank_wrap;
    return offset;
}

int32_t row_above(int32_t offset) {
    offset -= bank_size;
    if (offset < 0) offset += bank_wrap;
    return offset;
}

void put(uint8_t* byte, uint8_t mask, uint8_t pattern) {
    *byte = static_cast<uint8_t>((*byte & ~mask) | (pattern & mask));
}

void write_registers(const uint8_t (&values)[12]) {
    for (uint8_t r = 0; r < 12; ++r) {
        platform::port_write(platform::port_crtc_index, r);
        platform::port_write(platform::port_crtc_data, values[r]);
    }
}

// One column of a trace: the pen draws from row `from` toward row `to`, `to`
// excluded, or the single pixel at `from` when they are equal. Rows off the
// screen are skipped.
void draw_run(uint8_t* memory, int64_t column, int64_t from, int64_t to, uint8_t pattern) {
    if (column < 0 || column >= width) return;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (column & 7));
    const int32_t byte = static_cast<int32_t>(column >> 3);
    if (to >= from) {
        int64_t first = from;
        int64_t last = to > from ? to - 1 : from;
        if (first < 0) first = 0;
        if (last > height - 1) last = height - 1;
        if (first > last) return;
        int32_t offset = row_offset(static_cast<int>(first)) + byte;
        for (int64_t y = first;; offset = row_below(offset)) {
            put(memory + offset, mask, pattern);
            if (++y > last) break;
        }
    } else {
        int64_t first = from;
        int64_t last = to + 1;
        if (first > height - 1) first = height - 1;
        if (last < 0) last = 0;
        if (first < last) return;
        int32_t offset = row_offset(static_cast<int>(first)) + byte;
        for (int64_t y = first;; offset = row_above(offset)) {
            put(memory + offset, mask, pattern);
            if (--y < last) break;
        }
    }
}

void draw_cell(int y, int64_t x, char c) {
    if (x >= width || x <= -8) return;
    v_char(y, static_cast<int>(x), c);
}

// Consecutive character cells from (y, x), as v_char draws them one by one:
// row by row, each screen byte written once, since every cell replaces all
// its pixels. A run that is not wholly on the screen goes cell by cell.
void draw_cells(int y, int64_t x, const char* cells, int count) {
    if (count == 0) return;
    if (y < 0 || y + 8 > height || x < 0 || x + 8 * int64_t{count} > width) {
        for (int p = 0; p < count; ++p) draw_cell(y, x + 8 * p, cells[p]);
        return;
    }
    const uint8_t* shapes[256];
    for (int p = 0; p < count; ++p) shapes[p] = platform::glyph(static_cast<uint8_t>(cells[p]));
    const int shift = static_cast<int>(x & 7);
    const auto first_byte = static_cast<int32_t>(x >> 3);
    uint8_t* memory = platform::frame_buffer();
    for (int r = 0; r < 8; ++r) {
        uint8_t* line = memory + row_offset(y + r) + first_byte;
        if (shift == 0) {
            for (int p = 0; p < count; ++p) line[p] = shapes[p][r];
            continue;
        }
        put(line, static_cast<uint8_t>(0xFF >> shift), static_cast<uint8_t>(shapes[0][r] >> shift));
        for (int p = 1; p < count; ++p)
            line[p] = static_cast<uint8_t>(shapes[p - 1][r] << (8 - shift) | shapes[p][r] >> shift);
        put(line + count, static_cast<uint8_t>(0xFF << (8 - shift)), static_cast<uint8_t>(shapes[count - 1][r] << (8 - shift)));
    }
}

}  // namespace

int16_t v_display_mode() { return display_mode; }
void v_set_display_mode(int16_t mode) { display_mode = mode; }

void v_graphics_mode() {
    platform::mouse_reset();
    platform::port_write(platform::port_configuration, configuration_graphics);
    platform::port_write(platform::port_mode_control, mode_control_graphics_off);
    write_registers(graphics_registers);
    std::memset(platform::frame_buffer(), 0, memory_size);
    platform::port_write(platform::port_mode_control, mode_control_graphics_on);
}

void v_text_mode() {
    display_mode = display_text;
    platform::bios_set_video_mode(3);
    platform::mouse_reset();
    platform::port_write(platform::port_mode_control, mode_control_text_off);
    write_registers(text_registers);
    uint16_t* cells = platform::text_screen();
    for (int i = 0; i < platform::text_cell_count; ++i) cells[i] = blank_cell;
    platform::port_write(platform::port_mode_control, mode_control_text_on);
}

void v_clear(uint8_t fill) { std::memset(platform::frame_buffer(), fill, memory_size); }

void v_hline(int y, int x1, int x2, uint8_t pattern) {
    if (y < 0 || y >= height) return;
    if (x1 > x2) std::swap(x1, x2);
    if (x1 < 0) x1 = 0;
    if (x2 > width - 1) x2 = width - 1;
    if (x1 > x2) return;
    uint8_t* row = platform::frame_buffer() + row_offset(y);
    const int first = x1 >> 3;
    const int last = x2 >> 3;
    const uint8_t first_mask = static_cast<uint8_t>(0xFF >> (x1 & 7));
    const uint8_t last_mask = static_cast<uint8_t>(0xFF << (7 - (x2 & 7)));
    if (first == last) {
        put(row + first, first_mask & last_mask, pattern);
        return;
    }
    put(row + first, first_mask, pattern);
    if (last - first > 1) std::memset(row + first + 1, pattern, static_cast<size_t>(last - first - 1));
    put(row + last, last_mask, pattern);
}

void v_vline(int y1, int x, int y2, uint8_t pattern) {
    if (x < 0 || x >= width) return;
    if (y1 > y2) std::swap(y1, y2);
    if (y1 < 0) y1 = 0;
    if (y2 > height - 1) y2 = height - 1;
    if (y1 > y2) return;
    uint8_t* memory = platform::frame_buffer();
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
    int32_t offset = row_offset(y1) + (x >> 3);
    for (int y = y1;; offset = row_below(offset)) {
        put(memory + offset, mask, pattern);
        if (++y > y2) break;
    }
}

void v_char(int y, int x, char c) {
    if (y >= height || y <= -8 || x >= width || x <= -8) return;
    const uint8_t* shape = platform::glyph(static_cast<uint8_t>(c));
    uint8_t* memory = platform::frame_buffer();
    const int shift = x & 7;
    const int first_byte = x >> 3;
    const uint16_t cell_mask = static_cast<uint16_t>(0xFF00 >> shift);
    for (int r = 0; r < 8; ++r) {
        const int row = y + r;
        if (row < 0 || row >= height) continue;
        const uint16_t bits = static_cast<uint16_t>((shape[r] << 8) >> shift);
        uint8_t* line = memory + row_offset(row);
        for (int k = 0; k < 2; ++k) {
            const int byte = first_byte + k;
            if (byte < 0 || byte >= bytes_per_row) continue;
            const uint8_t mask = static_cast<uint8_t>(k == 0 ? cell_mask >> 8 : cell_mask & 0xFF);
            if (mask != 0) put(line + byte, mask, static_cast<uint8_t>(k == 0 ? bits >> 8 : bits & 0xFF));
        }
    }
}

int v_text(int y, int x, const char* text, int max_count) {
    int64_t position = 0;  // character cells from the start of this call
    // The cells not yet drawn, from `drawn` on.
    char cells[256];
    int pending = 0;
    int64_t drawn = 0;
    auto cell = [&](char c) {
        cells[pending++] = c;
        ++position;
        if (pending == static_cast<int>(sizeof cells)) {
            draw_cells(y, x + 8 * drawn, cells, pending);
            drawn = position;
            pending = 0;
        }
    };
    for (int i = 0; i < max_count; ++i) {
        const char c = text[i];
        if (c == '\0' || c == '\n') {
            draw_cells(y, x + 8 * drawn, cells, pending);
            return static_cast<unsigned char>(c);
        }
        if (c == '\t') {
            do cell(' ');
            while (position % 8 != 0);
        } else {
            cell(c);
        }
    }
    draw_cells(y, x + 8 * drawn, cells, pending);
    return max_count;
}

void v_rectangle(int y1, int x1, int y2, int x2, uint8_t pattern) {
    v_hline(y1, x1, x2, pattern);
    v_hline(y2, x1, x2, pattern);
    v_vline(y1, x1, y2, pattern);
    v_vline(y1, x2, y2, pattern);
}

void v_fill_rectangle(int y1, int x1, int y2, int x2, uint8_t pattern) {
    if (y1 > y2) std::swap(y1, y2);
    // Rows off the screen would draw nothing.
    if (y1 < 0) y1 = 0;
    if (y2 > height - 1) y2 = height - 1;
    for (int y = y1; y <= y2; ++y) v_hline(y, x1, x2, pattern);
}

void v_trace(int base_row, int first_column, const int16_t* values, int n, uint8_t pattern) {
    if (n < 2) return;
    uint8_t* memory = platform::frame_buffer();
    int64_t pen = static_cast<int64_t>(base_row) - values[0];
    for (int i = 0; i < n - 1; ++i) {
        const int64_t next = static_cast<int64_t>(base_row) - values[i + 1];
        draw_run(memory, static_cast<int64_t>(first_column) + i, pen, next, pattern);
        pen = next;
    }
}

namespace {

// Eight 16-bit lanes in the opposite order.
__m128i reversed(__m128i v) {
    v = _mm_shufflelo_epi16(v, 0x1B);
    v = _mm_shufflehi_epi16(v, 0x1B);
    return _mm_shuffle_epi32(v, 0x4E);
}

__m128i select(__m128i mask, __m128i if_set, __m128i if_clear) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

int16_t smallest(__m128i v) {
    v = _mm_min_epi16(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_min_epi16(v, _mm_shuffle_epi32(v, 0xB1));
    v = _mm_min_epi16(v, _mm_shufflelo_epi16(v, 0xB1));
    return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

int16_t largest(__m128i v) {
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0xB1));
    v = _mm_max_epi16(v, _mm_shufflelo_epi16(v, 0xB1));
    return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

// The rows the runs of eight columns cover on the screen, from pens `from`
// toward `to` (excluded), or the pixel at `from` alone: first = min(from,
// to + 1) and last = max(from, to - 1), held to the screen. A lane that is not
// `valid` or has no row on the screen gets first 32767 and last -32768. The
// pens saturate at the ends of 16 bits, which is safe: that far off the screen
// a run is cut at the same edge either way.
struct runs_of_byte {
    __m128i first, last;
};

runs_of_byte rows_of_runs(__m128i from, __m128i to, __m128i valid) {
    const __m128i one = _mm_set1_epi16(1);
    __m128i first = _mm_max_epi16(_mm_min_epi16(from, _mm_adds_epi16(to, one)), _mm_setzero_si128());
    __m128i last = _mm_min_epi16(_mm_max_epi16(from, _mm_subs_epi16(to, one)), _mm_set1_epi16(height - 1));
    const __m128i empty = _mm_or_si128(_mm_cmpgt_epi16(first, last), _mm_andnot_si128(valid, _mm_set1_epi16(-1)));
    first = select(empty, _mm_set1_epi16(INT16_MAX), first);
    last = select(empty, _mm_set1_epi16(INT16_MIN), last);
    return {first, last};
}

// The lanes whose rows include y, lane k as bit k.
uint8_t lanes_covering(const runs_of_byte& runs, __m128i y) {
    const __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(runs.first, y), _mm_cmpgt_epi16(y, runs.last));
    return static_cast<uint8_t>(~_mm_movemask_epi8(_mm_packs_epi16(outside, outside)) & 0xFF);
}

// values[i .. i + 7], the lanes of values before 0 or from n on left 0.
__m128i values_from(const int16_t* values, int64_t i, int n) {
    if (i >= 0 && i + 8 <= n) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    int16_t lanes[8] = {};
    for (int k = 0; k < 8; ++k)
        if (i + k >= 0 && i + k < n) lanes[k] = values[i + k];
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
}

// A trace of at most narrow_points points whose values all lie within
// narrow_reach rows of its base row is retraced sixteen columns at a time, in
// 8-bit lanes: each row is taken relative to the base row and offset by 128,
// so that the unsigned byte operations order them. That is every trace of the
// waveform screen but those of the largest signals at the highest
// amplifications.
constexpr int narrow_points = 1024;
constexpr int narrow_reach = 126;
constexpr int narrow_margin = 64;  // pens stored before the first point and after the last, a group's reach

// The pens 128 - values[i] as bytes, pens[-narrow_margin .. n + narrow_margin)
// (the margins 128); false when a value lies beyond the reach.
bool narrow_pens(const int16_t* values, int n, uint8_t* pens) {
    std::memset(pens - narrow_margin, 128, narrow_margin);
    std::memset(pens + n, 128, narrow_margin);
    const __m128i offset = _mm_set1_epi16(128);
    const __m128i lowest = _mm_set1_epi16(128 - narrow_reach);
    const __m128i highest = _mm_set1_epi16(128 + narrow_reach);
    __m128i beyond = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_sub_epi16(offset, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i)));
        const __m128i b = _mm_sub_epi16(offset, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 8)));
        beyond = _mm_or_si128(beyond, _mm_or_si128(_mm_cmplt_epi16(a, lowest), _mm_cmpgt_epi16(a, highest)));
        beyond = _mm_or_si128(beyond, _mm_or_si128(_mm_cmplt_epi16(b, lowest), _mm_cmpgt_epi16(b, highest)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pens + i), _mm_packus_epi16(a, b));
    }
    if (_mm_movemask_epi8(beyond) != 0) return false;
    for (; i < n; ++i) {
        if (values[i] < -narrow_reach || values[i] > narrow_reach) return false;
        pens[i] = static_cast<uint8_t>(128 - values[i]);
    }
    return true;
}

// The bytes of each half in the opposite order: lane k of a half, column k of
// its screen byte, comes to lane 7 - k, where movemask makes it bit 7 - k.
__m128i halves_reversed(__m128i v) {
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B);
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// The smallest byte of `low` and the largest of `high`, in one reduction: the
// largest byte is 255 less the smallest of 255 less each.
std::pair<int, int> smallest_and_largest(__m128i low, __m128i high) {
    const __m128i inverted = _mm_xor_si128(high, _mm_set1_epi8(-1));
    __m128i v = _mm_unpacklo_epi64(_mm_min_epu8(low, _mm_srli_si128(low, 8)),
                                   _mm_min_epu8(inverted, _mm_srli_si128(inverted, 8)));
    v = _mm_min_epu8(v, _mm_shuffle_epi32(v, 0xB1));
    v = _mm_min_epu8(v, _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1));
    v = _mm_min_epu8(v, _mm_srli_epi16(v, 8));
    return {_mm_extract_epi16(v, 0) & 0xFF, 255 - (_mm_extract_epi16(v, 4) & 0xFF)};
}

// The rows of sixteen columns' runs as rows_of_runs has them, in offset rows
// held to lowest .. highest; an empty lane gets first 255 and last 0.
runs_of_byte rows_of_narrow_runs(__m128i from, __m128i to, __m128i valid, __m128i lowest, __m128i highest) {
    const __m128i one = _mm_set1_epi8(1);
    const __m128i first = _mm_max_epu8(_mm_min_epu8(from, _mm_adds_epu8(to, one)), lowest);
    const __m128i last = _mm_min_epu8(_mm_max_epu8(from, _mm_subs_epu8(to, one)), highest);
    const __m128i kept = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(first, last), last), valid);
    return {_mm_or_si128(first, _mm_andnot_si128(kept, _mm_set1_epi8(-1))), _mm_and_si128(last, kept)};
}

// v_retrace of a trace whose pens narrow_pens has made. Columns first_x ..
// last_x are on the screen and have a run.
void retrace_narrow(int base_row, int first_column, int64_t first_x, int64_t last_x, const uint8_t* old_pens,
                    const uint8_t* new_pens) {
    uint8_t* memory = platform::frame_buffer();
    auto held = [](int row) { return _mm_set1_epi8(static_cast<char>(std::clamp(row, 0, 255))); };
    const __m128i lowest = held(128 - base_row);
    const __m128i highest = held(128 + height - 1 - base_row);
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
    const int64_t last_byte = last_x >> 3;
    for (int64_t byte = first_x >> 3; byte <= last_byte; byte += 2) {
        const int64_t column = byte * 8;
        __m128i valid = _mm_set1_epi8(-1);
        if (column < first_x || column + 15 > last_x) {
            const auto from_lane = static_cast<char>(std::max<int64_t>(first_x - column - 1, -1));
            const auto to_lane = static_cast<char>(std::min<int64_t>(last_x - column + 1, 16));
            valid = _mm_and_si128(_mm_cmpgt_epi8(lane, _mm_set1_epi8(from_lane)),
                                  _mm_cmpgt_epi8(_mm_set1_epi8(to_lane), lane));
        }
        const int64_t i = column - first_column;
        auto pens = [i](const uint8_t* p, int64_t at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + at));
        };
        const runs_of_byte erased = rows_of_narrow_runs(pens(old_pens, 0), pens(old_pens, 1), valid, lowest, highest);
        const runs_of_byte drawn = rows_of_narrow_runs(pens(new_pens, 0), pens(new_pens, 1), valid, lowest, highest);
        const auto [top, bottom] =
            smallest_and_largest(_mm_min_epu8(erased.first, drawn.first), _mm_max_epu8(erased.last, drawn.last));
        if (top > bottom) continue;
        // Signed bytes for the comparisons, the offset rows less 128, in the
        // order of the bits of the screen bytes.
        const __m128i erased_first = halves_reversed(_mm_xor_si128(erased.first, sign));
        const __m128i erased_last = halves_reversed(_mm_xor_si128(erased.last, sign));
        const __m128i drawn_first = halves_reversed(_mm_xor_si128(drawn.first, sign));
        const __m128i drawn_last = halves_reversed(_mm_xor_si128(drawn.last, sign));
        const bool second = byte + 1 <= last_byte;
        __m128i row = _mm_set1_epi8(static_cast<char>(top ^ 0x80));
        int32_t offset = row_offset(base_row + top - 128) + static_cast<int32_t>(byte);
        for (int y = top;; offset = row_below(offset)) {
            const auto off_erased = static_cast<uint32_t>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpgt_epi8(erased_first, row), _mm_cmpgt_epi8(row, erased_last))));
            const auto off_drawn = static_cast<uint32_t>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpgt_epi8(drawn_first, row), _mm_cmpgt_epi8(row, drawn_last))));
            const uint32_t erase = ~off_erased & 0xFFFF;
            const uint32_t draw = ~off_drawn & 0xFFFF;
            memory[offset] = static_cast<uint8_t>((memory[offset] & ~erase) | draw);
            if (second) memory[offset + 1] = static_cast<uint8_t>((memory[offset + 1] & ~(erase >> 8)) | draw >> 8);
            if (++y > bottom) break;
            row = _mm_add_epi8(row, _mm_set1_epi8(1));
        }
    }
}

AVX512_CODE_BEGIN

// narrow_pens thirty-two values at a time.
__attribute__((target("avx512f,avx512bw"))) bool narrow_pens_avx512(const int16_t* values, int n, uint8_t* pens) {
    static_assert(narrow_margin == 64, "a margin is one store");
    const __m512i margin = _mm512_set1_epi8(static_cast<char>(128));
    _mm512_storeu_si512(pens - narrow_margin, margin);
    _mm512_storeu_si512(pens + n, margin);
    const __m512i offset = _mm512_set1_epi16(128);
    const __m512i reach = _mm512_set1_epi16(narrow_reach);
    const __m512i span = _mm512_set1_epi16(2 * narrow_reach);
    // v beyond -reach .. reach is v + reach beyond 0 .. 2 reach, unsigned.
    __mmask32 beyond = 0;
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512i v = _mm512_loadu_si512(values + i);
        beyond |= _mm512_cmpgt_epu16_mask(_mm512_add_epi16(v, reach), span);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pens + i), _mm512_cvtepi16_epi8(_mm512_sub_epi16(offset, v)));
    }
    if (i < n) {
        const __mmask32 lanes = (__mmask32{1} << (n - i)) - 1;
        const __m512i v = _mm512_maskz_loadu_epi16(lanes, values + i);
        beyond |= _mm512_mask_cmpgt_epu16_mask(lanes, _mm512_add_epi16(v, reach), span);
        alignas(32) uint8_t rest[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(rest), _mm512_cvtepi16_epi8(_mm512_sub_epi16(offset, v)));
        std::memcpy(pens + i, rest, static_cast<size_t>(n - i));
    }
    return beyond == 0;
}

// The runs of sixty-four columns as rows_of_narrow_runs has them, the lanes
// in the order `bit_order` gives; the lanes that have a run as a mask.
struct wide_runs {
    __m512i first, last;
    __mmask64 kept;
};

__attribute__((target("avx512f,avx512bw"))) inline wide_runs rows_of_wide_runs(const uint8_t* pens, __m512i bit_order,
                                                                              __mmask64 valid, __m512i lowest,
                                                                              __m512i highest) {
    const __m512i one = _mm512_set1_epi8(1);
    const __m512i from = _mm512_shuffle_epi8(_mm512_loadu_si512(pens), bit_order);
    const __m512i to = _mm512_shuffle_epi8(_mm512_loadu_si512(pens + 1), bit_order);
    const __m512i first = _mm512_max_epu8(_mm512_min_epu8(from, _mm512_adds_epu8(to, one)), lowest);
    const __m512i last = _mm512_min_epu8(_mm512_max_epu8(from, _mm512_subs_epu8(to, one)), highest);
    return {first, last, valid & _mm512_cmple_epu8_mask(first, last)};
}

// retrace_narrow sixty-four columns at a time, where the processor has
// AVX-512: a row of eight screen bytes takes two comparisons into masks, and
// the masks are the bits of the bytes.
__attribute__((target("avx512f,avx512bw"))) void retrace_narrow_avx512(int base_row, int first_column, int64_t first_x,
                                                                      int64_t last_x, const uint8_t* old_pens,
                                                                      const uint8_t* new_pens) {
    uint8_t* memory = platform::frame_buffer();
    const __m512i lowest = _mm512_set1_epi8(static_cast<char>(std::clamp(128 - base_row, 0, 255)));
    const __m512i highest = _mm512_set1_epi8(static_cast<char>(std::clamp(128 + height - 1 - base_row, 0, 255)));
    const __m512i none = _mm512_set1_epi8(-1);
    // Lane 8k + j takes column 8k + 7 - j, so that bit 8k + j of a mask is bit
    // j of the group's byte k.
    const __m512i bit_order = _mm512_set4_epi32(0x08090A0B, 0x0C0D0E0F, 0x00010203, 0x04050607);
    const __m512i column_of_lane = _mm512_shuffle_epi8(
        _mm512_add_epi8(_mm512_set4_epi32(0x0F0E0D0C, 0x0B0A0908, 0x07060504, 0x03020100),
                        _mm512_set_epi64(0x3030303030303030, 0x3030303030303030, 0x2020202020202020,
                                         0x2020202020202020, 0x1010101010101010, 0x1010101010101010, 0, 0)),
        bit_order);
    // First the rows of every group, then the drawing: the reductions to a
    // group's top and bottom are long chains, and without the row loops in
    // between, those of several groups run at once.
    struct group {
        wide_runs erased, drawn;
        int32_t byte;
        int top, bottom;
    };
    group groups[width / 64 + 2];
    int count = 0;
    const int64_t last_byte = last_x >> 3;
    for (int64_t byte = first_x >> 3; byte <= last_byte; byte += 8) {
        const int64_t column = byte * 8;
        __mmask64 valid = ~__mmask64{0};
        if (column < first_x || column + 63 > last_x) {
            const auto from_lane = static_cast<char>(std::max<int64_t>(first_x - column, 0));
            const auto to_lane = static_cast<char>(std::min<int64_t>(last_x - column, 63));
            valid = _mm512_cmpge_epu8_mask(column_of_lane, _mm512_set1_epi8(from_lane)) &
                    _mm512_cmple_epu8_mask(column_of_lane, _mm512_set1_epi8(to_lane));
        }
        const int64_t i = column - first_column;
        group& g = groups[count];
        g.erased = rows_of_wide_runs(old_pens + i, bit_order, valid, lowest, highest);
        g.drawn = rows_of_wide_runs(new_pens + i, bit_order, valid, lowest, highest);
        if ((g.erased.kept | g.drawn.kept) == 0) continue;
        const __m512i firsts = _mm512_min_epu8(_mm512_mask_blend_epi8(g.erased.kept, none, g.erased.first),
                                               _mm512_mask_blend_epi8(g.drawn.kept, none, g.drawn.first));
        const __m512i lasts = _mm512_max_epu8(_mm512_maskz_mov_epi8(g.erased.kept, g.erased.last),
                                              _mm512_maskz_mov_epi8(g.drawn.kept, g.drawn.last));
        const __m256i first_half = _mm256_min_epu8(_mm512_castsi512_si256(firsts), _mm512_extracti64x4_epi64(firsts, 1));
        const __m256i last_half = _mm256_max_epu8(_mm512_castsi512_si256(lasts), _mm512_extracti64x4_epi64(lasts, 1));
        std::tie(g.top, g.bottom) =
            smallest_and_largest(_mm_min_epu8(_mm256_castsi256_si128(first_half), _mm256_extracti128_si256(first_half, 1)),
                                 _mm_max_epu8(_mm256_castsi256_si128(last_half), _mm256_extracti128_si256(last_half, 1)));
        g.byte = static_cast<int32_t>(byte);
        ++count;
    }
    // A row lies in a run where its distance below the run's first row,
    // unsigned, is at most the run's length. Each row takes eight bytes from
    // the group's first, within the frame buffer (a row's last byte lies 90
    // bytes before the end of its bank); bytes past the runs are written back
    // as they were.
    for (const group& g : std::span(groups, count)) {
        const __m512i erased_length = _mm512_sub_epi8(g.erased.last, g.erased.first);
        const __m512i drawn_length = _mm512_sub_epi8(g.drawn.last, g.drawn.first);
        int32_t offset = row_offset(base_row + g.top - 128) + g.byte;
        for (int y = g.top;; offset = row_below(offset)) {
            const __m512i row = _mm512_set1_epi8(static_cast<char>(y));
            const uint64_t erase =
                _mm512_mask_cmple_epu8_mask(g.erased.kept, _mm512_sub_epi8(row, g.erased.first), erased_length);
            const uint64_t draw =
                _mm512_mask_cmple_epu8_mask(g.drawn.kept, _mm512_sub_epi8(row, g.drawn.first), drawn_length);
            uint64_t bytes;
            std::memcpy(&bytes, memory + offset, sizeof bytes);
            bytes = (bytes & ~erase) | draw;
            std::memcpy(memory + offset, &bytes, sizeof bytes);
            if (++y > g.bottom) break;
        }
    }
}

AVX512_CODE_END

void retrace_by_columns(int base_row, int first_column, const int16_t* old_values, const int16_t* new_values, int n) {
    uint8_t* memory = platform::frame_buffer();
    int64_t old_pen = static_cast<int64_t>(base_row) - old_values[0];
    int64_t new_pen = static_cast<int64_t>(base_row) - new_values[0];
    for (int i = 0; i < n - 1; ++i) {
        const int64_t old_next = static_cast<int64_t>(base_row) - old_values[i + 1];
        const int64_t new_next = static_cast<int64_t>(base_row) - new_values[i + 1];
        const int64_t column = static_cast<int64_t>(first_column) + i;
        draw_run(memory, column, old_pen, old_next, 0);
        draw_run(memory, column, new_pen, new_next, 255);
        old_pen = old_next;
        new_pen = new_next;
    }
}

// Column by column the old run is erased and the new one drawn, so a pixel
// ends lit when the new run covers it, dark when only the old one does, and
// as it was otherwise. The eight columns of a byte are taken together: row by
// row, the byte's old bits are cleared and its new bits set in one write. A
// base row beyond 16 bits (never a screen's) goes column by column. With
// `avx512`, narrow traces go sixty-four columns at a time.
void retrace(bool avx512, int base_row, int first_column, const int16_t* old_values, const int16_t* new_values, int n) {
    if (n < 2) return;
    if (base_row < INT16_MIN || base_row > INT16_MAX) {
        retrace_by_columns(base_row, first_column, old_values, new_values, n);
        return;
    }
    uint8_t* memory = platform::frame_buffer();
    const int64_t first_x = std::max<int64_t>(first_column, 0);
    const int64_t last_x = std::min<int64_t>(static_cast<int64_t>(first_column) + n - 2, width - 1);
    if (first_x > last_x) return;
    if (n <= narrow_points) {
        uint8_t old_pens[narrow_points + 2 * narrow_margin];
        uint8_t new_pens[narrow_points + 2 * narrow_margin];
        uint8_t* old_row = old_pens + narrow_margin;
        uint8_t* new_row = new_pens + narrow_margin;
        if (avx512) {
            if (narrow_pens_avx512(old_values, n, old_row) && narrow_pens_avx512(new_values, n, new_row)) {
                retrace_narrow_avx512(base_row, first_column, first_x, last_x, old_row, new_row);
                return;
            }
        } else if (narrow_pens(old_values, n, old_row) && narrow_pens(new_values, n, new_row)) {
            retrace_narrow(base_row, first_column, first_x, last_x, old_row, new_row);
            return;
        }
    }
    const __m128i base = _mm_set1_epi16(static_cast<int16_t>(base_row));
    const __m128i column_of_lane = _mm_setr_epi16(7, 6, 5, 4, 3, 2, 1, 0);  // lane k: bit k of the byte
    const __m128i after_first = _mm_set1_epi16(static_cast<int16_t>(first_x - 1));
    const __m128i before_last = _mm_set1_epi16(static_cast<int16_t>(last_x + 1));
    for (int64_t byte = first_x >> 3; byte <= last_x >> 3; ++byte) {
        const __m128i x = _mm_add_epi16(column_of_lane, _mm_set1_epi16(static_cast<int16_t>(byte * 8)));
        const __m128i valid = _mm_and_si128(_mm_cmpgt_epi16(x, after_first), _mm_cmpgt_epi16(before_last, x));
        const int64_t i = byte * 8 - first_column;
        const runs_of_byte erased = rows_of_runs(_mm_subs_epi16(base, reversed(values_from(old_values, i, n))),
                                                 _mm_subs_epi16(base, reversed(values_from(old_values, i + 1, n))),
                                                 valid);
        const runs_of_byte drawn = rows_of_runs(_mm_subs_epi16(base, reversed(values_from(new_values, i, n))),
                                                _mm_subs_epi16(base, reversed(values_from(new_values, i + 1, n))),
                                                valid);
        const int top = std::min(smallest(erased.first), smallest(drawn.first));
        const int bottom = std::max(largest(erased.last), largest(drawn.last));
        if (top > bottom) continue;
        int32_t offset = row_offset(top) + static_cast<int32_t>(byte);
        for (int y = top;; offset = row_below(offset)) {
            const __m128i row = _mm_set1_epi16(static_cast<int16_t>(y));
            memory[offset] =
                static_cast<uint8_t>((memory[offset] & ~lanes_covering(erased, row)) | lanes_covering(drawn, row));
            if (++y > bottom) break;
        }
    }
}

}  // namespace

void v_retrace(int base_row, int first_column, const int16_t* old_values, const int16_t* new_values, int n) {
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    retrace(avx512, base_row, first_column, old_values, new_values, n);
}

void v_retrace_sse2(int base_row, int first_column, const int16_t* old_values, const int16_t* new_values, int n) {
    retrace(false, base_row, first_column, old_values, new_values, n);
}

uint16_t v_read_key() { return platform::read_key(); }
