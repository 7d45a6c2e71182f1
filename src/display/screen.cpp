#include "display/screen.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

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
    for (int i = 0; i < max_count; ++i) {
        const char c = text[i];
        if (c == '\0' || c == '\n') return static_cast<unsigned char>(c);
        if (c == '\t') {
            do {
                draw_cell(y, x + 8 * position, ' ');
                ++position;
            } while (position % 8 != 0);
        } else {
            draw_cell(y, x + 8 * position, c);
            ++position;
        }
    }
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

// The rows a trace's run covers in one column, held to the screen: from the
// pen at `from` toward `to` (excluded), or the pixel at `from` alone; empty
// (first > last) when no row of it is on the screen.
struct column_rows {
    int16_t first, last;
};

column_rows rows_of_run(int64_t from, int64_t to) {
    const int64_t first = std::max<int64_t>(std::min(from, to + 1), 0);
    const int64_t last = std::min<int64_t>(std::max(from, to - 1), height - 1);
    if (first > last) return {1, 0};
    return {static_cast<int16_t>(first), static_cast<int16_t>(last)};
}

// The lanes (lane k for bit k, so column 7 - k of the byte) whose rows
// include y, as the bits of a byte.
uint8_t lanes_covering(__m128i first, __m128i last, __m128i y) {
    const __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(first, y), _mm_cmpgt_epi16(y, last));
    return static_cast<uint8_t>(~_mm_movemask_epi8(_mm_packs_epi16(outside, outside)) & 0xFF);
}

}  // namespace

// Column by column the old run is erased and the new one drawn, so a pixel
// ends lit when the new run covers it, dark when only the old one does, and
// as it was otherwise. The eight columns of a byte are taken together: row by
// row, the byte's old bits are cleared and its new bits set in one write.
void v_retrace(int base_row, int first_column, const int16_t* old_values, const int16_t* new_values, int n) {
    if (n < 2) return;
    uint8_t* memory = platform::frame_buffer();
    const int64_t first_x = std::max<int64_t>(first_column, 0);
    const int64_t last_x = std::min<int64_t>(static_cast<int64_t>(first_column) + n - 2, width - 1);
    if (first_x > last_x) return;
    const auto pen = [base_row](const int16_t* values, int64_t i) { return static_cast<int64_t>(base_row) - values[i]; };
    for (int64_t byte = first_x >> 3; byte <= last_x >> 3; ++byte) {
        alignas(16) int16_t old_first[8], old_last[8], new_first[8], new_last[8];
        int top = height, bottom = -1;
        for (int k = 0; k < 8; ++k) {
            const int64_t x = byte * 8 + 7 - k;
            column_rows was{1, 0}, now{1, 0};
            if (x >= first_x && x <= last_x) {
                const int64_t i = x - first_column;
                was = rows_of_run(pen(old_values, i), pen(old_values, i + 1));
                now = rows_of_run(pen(new_values, i), pen(new_values, i + 1));
            }
            old_first[k] = was.first;
            old_last[k] = was.last;
            new_first[k] = now.first;
            new_last[k] = now.last;
            if (was.first <= was.last) top = std::min<int>(top, was.first), bottom = std::max<int>(bottom, was.last);
            if (now.first <= now.last) top = std::min<int>(top, now.first), bottom = std::max<int>(bottom, now.last);
        }
        if (top > bottom) continue;
        const __m128i of = _mm_load_si128(reinterpret_cast<const __m128i*>(old_first));
        const __m128i ol = _mm_load_si128(reinterpret_cast<const __m128i*>(old_last));
        const __m128i nf = _mm_load_si128(reinterpret_cast<const __m128i*>(new_first));
        const __m128i nl = _mm_load_si128(reinterpret_cast<const __m128i*>(new_last));
        int32_t offset = row_offset(top) + static_cast<int32_t>(byte);
        for (int y = top;; offset = row_below(offset)) {
            const __m128i row = _mm_set1_epi16(static_cast<int16_t>(y));
            const uint8_t erased = lanes_covering(of, ol, row);
            const uint8_t drawn = lanes_covering(nf, nl, row);
            memory[offset] = static_cast<uint8_t>((memory[offset] & ~erased) | drawn);
            if (++y > bottom) break;
        }
    }
}

uint16_t v_read_key() { return platform::read_key(); }
