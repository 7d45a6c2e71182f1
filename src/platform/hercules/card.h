#pragma once
// The monochrome graphics card: its video memory at B000:0000 (32768 bytes,
// the graphics page 0; the text screen is the first 8192 words of the same
// memory), the ports of its 6845 CRT controller, mode control and
// configuration, the BIOS video-mode service and the mouse driver reset.
//
// Every port write, BIOS mode set and mouse reset is recorded in the card's
// state, in order, so that the mode switches can be checked. The picture the
// monitor shows follows the mode control port: graphics (when the
// configuration port allows it) or text, video on or off. The CRT controller
// registers are recorded but do not shape the picture.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

constexpr int screen_width = 720;
constexpr int screen_height = 348;
constexpr int screen_bytes_per_row = screen_width / 8;
constexpr size_t video_memory_size = 32768;

constexpr int text_columns = 80;
constexpr int text_rows = 25;
constexpr int text_cell_count = 8192;  // words of text memory (the 16 Kbytes the text mode clears)

constexpr uint16_t port_crtc_index = 0x3B4;
constexpr uint16_t port_crtc_data = 0x3B5;
constexpr uint16_t port_mode_control = 0x3B8;
constexpr uint16_t port_configuration = 0x3BF;

constexpr uint8_t mode_graphics = 0x02;   // mode control: graphics instead of text
constexpr uint8_t mode_video_on = 0x08;   // mode control: picture enabled
constexpr uint8_t mode_page_one = 0x80;   // mode control: show the second page
constexpr uint8_t config_allow_graphics = 0x01;
constexpr uint8_t config_allow_page_one = 0x02;

constexpr int crtc_register_count = 18;

struct card_event {
    enum kind_t : uint8_t { port_write, bios_video_mode, mouse_reset };
    kind_t kind;
    uint16_t port;   // port_write: the port; bios_video_mode: the mode number
    uint8_t value;   // port_write: the byte written
    bool operator==(const card_event&) const = default;
};

struct card_state {
    uint8_t crtc_index = 0;
    uint8_t crtc[crtc_register_count] = {};
    uint8_t mode_control = 0;
    uint8_t configuration = 0;
    int bios_video_mode = -1;  // last mode asked of the BIOS, -1 for none
    int mouse_resets = 0;
    std::vector<card_event> log;

    bool graphics() const { return (mode_control & mode_graphics) != 0; }
    bool video_on() const { return (mode_control & mode_video_on) != 0; }
};

// Video memory, page 0, as bytes (graphics) and as words (text cells: the
// character in the low byte, the attribute in the high byte).
uint8_t* frame_buffer();
uint16_t* text_screen();

// An OUT instruction to the card. The mode control port takes the graphics
// bit only while the configuration port allows graphics, and the page bit
// only while it allows the second page, as the card does.
void port_write(uint16_t port, uint8_t value);

// Interrupt 10h, set video mode. Recorded only: the colour modes program
// ports of a colour adapter, which this machine does not have.
void bios_set_video_mode(int mode);

// Interrupt 33h, function 0. There is no mouse; the call is counted.
void mouse_reset();

card_state& card();

// Power-on state: memory cleared, ports 0, nothing recorded.
void card_reset();

// Called after every write to the mode control port, so that a presenter
// follows the switches between text and graphics at once; null for none.
void set_mode_control_listener(std::function<void()> listener);

// Whether the graphics page lights pixel (y, x); off the screen: dark.
bool card_pixel(int y, int x);

// The characters the graphics page shows in `count` 8 x 8 cells from pixel
// (y, x), 8 pixels apart, read back with the character set: '?' for a cell
// that shows no character; pixels off the screen count as dark.
std::string card_text(int y, int x, int count);

// What the monitor shows now, as screen_height rows of screen_bytes_per_row
// bytes, the leftmost pixel in the most significant bit, a set bit lit.
// Graphics: the rows of the frame buffer in their bank layout. Text: the
// 80 x 25 cells from the start of text memory, 9 x 14 pixels each, the
// character's 8 x 8 shape three rows down in its cell (the last two pixel
// rows of the bottom line fall outside the 348 rows). Video off, or the
// second page (not fitted): black.
void card_picture(uint8_t* picture);

}  // namespace platform
