/*
 * Models the card as one block of memory plus a set of registers, and renders a picture from them
 * on request. Port writes, mode sets and mouse resets are logged first and then change the state.
 * The picture routine reads the mode control value to choose between black, a copy of the graphics
 * rows and drawn text cells. Text and graphics share the same memory, so a mode switch alone
 * changes how the bytes are read, not the bytes. The pixel and text readers use the graphics
 * layout whatever mode is set.
 */
#include "platform/hercules/card.h"

#include <cstring>
#include <map>
#include <utility>

#include "platform/hercules/font.h"

namespace platform {
namespace {

// Word storage, so that the text view needs no cast of the element type.
alignas(8) uint16_t video_memory[video_memory_size / 2];
card_state state;
std::function<void()> mode_control_listener;

constexpr int cell_width = 9;
constexpr int cell_height = 14;
constexpr int glyph_top = 3;  // rows of the cell above the 8 x 8 shape
constexpr int underline_row = 12;

// Only turns bits on, so the picture must be cleared beforehand. Pixel x = 10 is mask 0x20 in byte
// 1 of its row.
void set_pixel(uint8_t* picture, int y, int x) {
    picture[y * screen_bytes_per_row + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

void draw_text_cell(uint8_t* picture, int row, int column, uint16_t word) {
    const uint8_t code = static_cast<uint8_t>(word & 0xFF);
    const uint8_t attribute = static_cast<uint8_t>(word >> 8);
    // Monochrome attributes: 00, 08, 80, 88 blank; x70 reverse; x1 underline.
    if ((attribute & 0x77) == 0) return;
    // The mask drops bits 3 and 7, so 0x70, 0x78, 0xF0 and 0xF8 all count as reverse.
    const bool reverse = (attribute & 0x77) == 0x70;
    const bool underline = (attribute & 0x07) == 0x01;
    const uint8_t* shape = glyph(code);
    const int top = row * cell_height;
    const int left = column * cell_width;
    for (int r = 0; r < cell_height; ++r) {
        const int y = top + r;
        // The bottom text row starts at y = 336, so its cell rows 12 and 13 would land on 348 and
        // 349, past the picture's end.
        if (y >= screen_height) return;
        uint8_t bits = 0;
        if (r >= glyph_top && r < glyph_top + 8) bits = shape[r - glyph_top];
        if (underline && r == underline_row) bits = 0xFF;
        for (int c = 0; c < cell_width; ++c) {
            // The ninth column takes nothing from the shape or the underline; in reverse it is
            // lit, which joins neighbouring cells into an unbroken bar.
            const bool lit = c < 8 && (bits & (0x80 >> c)) != 0;
            if (lit != reverse) set_pixel(picture, y, left + c);
        }
    }
}

}  // namespace

uint8_t* frame_buffer() { return reinterpret_cast<uint8_t*>(video_memory); }
uint16_t* text_screen() { return video_memory; }

void port_write(uint16_t port, uint8_t value) {
    // The log keeps the byte as written, before the configuration masks any bits of it.
    state.log.push_back({card_event::port_write, port, value});
    switch (port) {
        case port_crtc_index: state.crtc_index = value; break;
        case port_crtc_data:
            // An index of 18 or more leaves the registers alone, though the write is still logged.
            if (state.crtc_index < crtc_register_count) state.crtc[state.crtc_index] = value;
            break;
        case port_mode_control: {
            uint8_t taken = value;
            // The configuration is consulted only at this moment: 0x0A written while graphics are
            // not allowed is kept as 0x08, and allowing them later does not bring the bit back.
            // The configuration port must therefore be written first.
            if (!(state.configuration & config_allow_graphics)) taken &= static_cast<uint8_t>(~mode_graphics);
            if (!(state.configuration & config_allow_page_one)) taken &= static_cast<uint8_t>(~mode_page_one);
            state.mode_control = taken;
            // Called after the new mode is stored, so the listener sees it, and also when the
            // value has not changed.
            if (mode_control_listener) mode_control_listener();
            break;
        }
        case port_configuration: state.configuration = value; break;
        default: break;
    }
}

void bios_set_video_mode(int mode) {
    state.log.push_back({card_event::bios_video_mode, static_cast<uint16_t>(mode), 0});
    state.bios_video_mode = mode;
}

void mouse_reset() {
    state.log.push_back({card_event::mouse_reset, 0, 0});
    ++state.mouse_resets;
}

card_state& card() { return state; }

void card_reset() {
    std::memset(video_memory, 0, sizeof video_memory);
    // The listener is not part of the state: it stays registered, and it is not called here.
    state = card_state{};
}

void set_mode_control_listener(std::function<void()> listener) { mode_control_listener = std::move(listener); }

bool card_pixel(int y, int x) {
    if (y < 0 || y >= screen_height || x < 0 || x >= screen_width) return false;
    // Rows are spread over four banks of 8192 bytes by y % 4. Row 5 is the second row of bank 1
    // and starts at byte 8192 + 90 = 8282.
    return (frame_buffer()[(y % 4) * 8192 + (y / 4) * screen_bytes_per_row + x / 8] & (0x80 >> (x % 8))) != 0;
}

std::string card_text(int y, int x, int count) {
    // The printable shapes, the lowest code first where two look the same.
    static const std::map<uint64_t, char> characters = [] {
        std::map<uint64_t, char> shapes;
        for (int code = 32; code < 127; ++code) {
            uint64_t shape = 0;
            // Screen cells are packed by the same byte copy, so the host's byte order does not
            // affect the match.
            std::memcpy(&shape, glyph(static_cast<uint8_t>(code)), sizeof shape);
            shapes.emplace(shape, static_cast<char>(code));
        }
        return shapes;
    }();
    std::string text;
    for (int i = 0; i < count; ++i) {
        uint8_t cell[8] = {};
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                if (card_pixel(y + r, x + 8 * i + c)) cell[r] = static_cast<uint8_t>(cell[r] | (0x80 >> c));
        uint64_t shape = 0;
        std::memcpy(&shape, cell, sizeof shape);
        const auto found = characters.find(shape);
        text += found != characters.end() ? found->second : '?';
    }
    return text;
}

void card_picture(uint8_t* picture) {
    // Clearing first gives the black picture for the early return below and the dark ground that
    // text drawing needs. The caller provides 348 * 90 = 31320 bytes.
    std::memset(picture, 0, static_cast<size_t>(screen_height) * screen_bytes_per_row);
    if (!state.video_on() || (state.mode_control & mode_page_one)) return;
    if (state.graphics()) {
        const uint8_t* memory = frame_buffer();
        for (int y = 0; y < screen_height; ++y)
            std::memcpy(picture + y * screen_bytes_per_row, memory + (y % 4) * 8192 + (y / 4) * screen_bytes_per_row,
                        screen_bytes_per_row);
        return;
    }
    for (int row = 0; row < text_rows; ++row)
        for (int column = 0; column < text_columns; ++column)
            draw_text_cell(picture, row, column, video_memory[row * text_columns + column]);
}

}  // namespace platform
