/*
 * Exercises the emulated Hercules card, its character set, the presenter that shows or saves the
 * picture, and the path from window keys to BIOS codes. Drawing calls and port writes change one
 * shared card, card_picture turns its state into a packed bitmap of 90 bytes a row, and snapshots
 * write the same picture as PNG. The tests compare pixels with values worked out from the glyphs
 * or the video memory. Card, presenter and settings are global, so the fixtures reset the card
 * before a test, and the presenter is stopped on both sides of one. Screen settings must be in
 * place before screen_start, which validates them.
 */
#include <SDL.h>
#include <gtest/gtest.h>
#include <png.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "display/screen.h"
#include "platform/hercules/card.h"
#include "platform/hercules/font.h"
#include "platform/hercules/presenter.h"
#include "platform/keyboard/keyboard.h"
#include "platform/settings/settings.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The display libraries behind SDL (D-Bus, the GL driver) keep blocks for the
// life of the process; they are not this program's to free.
#define IGNORE_LIBRARY_LEAKS __lsan::ScopedDisabler library_leaks_ignored
#else
#define IGNORE_LIBRARY_LEAKS
#endif

namespace {

using testing_support::list_directory;
using testing_support::read_bytes;
using testing_support::scratch_directory;
using testing_support::write_file;

constexpr int width = 720;
constexpr int height = 348;

// The high bit of a glyph row is its leftmost column, so column 0 tests 0x80 and column 7 tests
// 0x01.
bool glyph_pixel(uint8_t code, int row, int column) { return (platform::glyph(code)[row] & (0x80 >> column)) != 0; }

std::vector<uint8_t> picture() {
    // 720 pixels at eight to a byte make 90 bytes a row, 31320 bytes for the 348 rows.
    // card_picture gets a bare pointer and no size, so the buffer must have this full length.
    std::vector<uint8_t> p(height * 90);
    platform::card_picture(p.data());
    return p;
}

// Pixel 10 of a row is in byte 1 under mask 0x20.
bool picture_pixel(const std::vector<uint8_t>& p, int y, int x) { return (p[y * 90 + x / 8] & (0x80 >> (x % 8))) != 0; }

// Reads a PNG back through libpng as 8-bit grey.
struct png_read {
    bool ok = false;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> grey;
};

png_read read_png(const std::string& file) {
    png_read result;
    png_image image;
    // libpng's simplified reader wants the structure zeroed and the version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return result;
    // Asking for 8-bit grey makes libpng widen one-bit samples to 0 and 255, the values the tests
    // compare with.
    image.format = PNG_FORMAT_GRAY;
    result.width = image.width;
    result.height = image.height;
    result.grey.resize(PNG_IMAGE_SIZE(image));
    result.ok = png_image_finish_read(&image, nullptr, result.grey.data(), 0, nullptr) != 0;
    return result;
}

// PNG stores its integers with the most significant byte first: 00 00 02 D0 reads as 720.
uint32_t big_endian(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
}

class Card : public ::testing::Test {
protected:
    void SetUp() override {
        platform::card_reset();
        v_set_display_mode(display_text);
    }
};

TEST_F(Card, ModeControlTakesGraphicsAndPageOnlyWhenConfigurationAllows) {
    auto& card = platform::card();
    // 0x8A combines 0x80 (upper page), 0x08 (video on) and 0x02 (graphics). Configuration bit 0
    // lets the graphics bit through and bit 1 the page bit, so the same write leaves 0x08, then
    // 0x0A, then 0x8A as the configuration goes from 0 to 1 to 3.
    platform::port_write(0x3B8, 0x8A);
    EXPECT_FALSE(card.graphics());
    EXPECT_TRUE(card.video_on());
    EXPECT_EQ(card.mode_control, 0x08);
    platform::port_write(0x3BF, 1);
    platform::port_write(0x3B8, 0x8A);
    EXPECT_TRUE(card.graphics());
    EXPECT_EQ(card.mode_control, 0x0A);
    platform::port_write(0x3BF, 3);
    platform::port_write(0x3B8, 0x8A);
    EXPECT_EQ(card.mode_control, 0x8A);
    EXPECT_EQ(card.configuration, 3);
}

TEST_F(Card, RegistersAreWrittenThroughTheIndexPort) {
    auto& card = platform::card();
    platform::port_write(0x3B4, 9);
    platform::port_write(0x3B5, 13);
    platform::port_write(0x3B5, 3);  // the index stays where it was put
    platform::port_write(0x3B4, 40);  // beyond the controller's registers: ignored
    platform::port_write(0x3B5, 77);
    // Also shows that data sent at index 40 does not fall back on the last valid index; register 9
    // would then hold 77.
    EXPECT_EQ(card.crtc[9], 3);
    for (int r = 0; r < platform::crtc_register_count; ++r)
        if (r != 9) {
            EXPECT_EQ(card.crtc[r], 0) << r;
        }
    // The log counts the five port writes above, including the two without effect.
    EXPECT_EQ(card.log.size(), 5u);
    platform::mouse_reset();
    platform::bios_set_video_mode(3);
    EXPECT_EQ(card.mouse_resets, 1);
    EXPECT_EQ(card.bios_video_mode, 3);
    // A reset also forgets the BIOS mode, with -1 standing for none set.
    platform::card_reset();
    EXPECT_TRUE(platform::card().log.empty());
    EXPECT_EQ(platform::card().bios_video_mode, -1);
}

TEST_F(Card, PictureFollowsModeAndVideoEnable) {
    v_graphics_mode();
    v_hline(1, 0, 719, 0xFF);   // bank 1
    v_vline(0, 3, 347, 0xFF);
    // Column 301 is not a multiple of 8, so the glyph straddles two bytes in a row. Its box lies
    // clear of both lines, which lets the loop below replace the expectation inside it.
    v_char(200, 301, 'Q');
    auto p = picture();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            bool expected = y == 1 || x == 3;
            if (y >= 200 && y < 208 && x >= 301 && x < 309) expected = glyph_pixel('Q', y - 200, x - 301);
            ASSERT_EQ(picture_pixel(p, y, x), expected) << y << "," << x;
        }
    // Without 0x08 the picture has to be blank even though the drawing is still in video memory.
    platform::port_write(0x3B8, 0x02);  // graphics, video off
    p = picture();
    EXPECT_EQ(std::set<uint8_t>(p.begin(), p.end()), std::set<uint8_t>{0});
}

TEST_F(Card, TextPictureShowsTheCellsWithTheCharacterSet) {
    v_text_mode();
    // A cell holds the attribute in its high byte and the character code in its low byte, 80 cells
    // to a line.
    uint16_t* cells = platform::text_screen();
    cells[2 * 80 + 5] = 0x0741;   // 'A', normal
    cells[3 * 80 + 0] = 0x7042;   // 'B', reverse
    cells[4 * 80 + 79] = 0x0043;  // 'C', not shown
    cells[24 * 80 + 10] = 0x0744;  // bottom line
    const auto p = picture();
    // A text cell is 9 pixels wide and 14 high, so 80 columns fill the 720 pixels exactly.
    auto cell_pixel = [&](int row, int column, int r, int c) { return picture_pixel(p, row * 14 + r, column * 9 + c); };
    for (int r = 0; r < 14; ++r)
        for (int c = 0; c < 9; ++c) {
            // The 8 by 8 glyph sits in rows 3 to 10 of the cell, and the ninth column stays empty
            // as a gap between characters.
            const bool in_shape = r >= 3 && r < 11 && c < 8;
            EXPECT_EQ(cell_pixel(2, 5, r, c), in_shape && glyph_pixel('A', r - 3, c)) << r << "," << c;
            EXPECT_EQ(cell_pixel(3, 0, r, c), !(in_shape && glyph_pixel('B', r - 3, c))) << r << "," << c;
            EXPECT_FALSE(cell_pixel(4, 79, r, c));
            // 25 lines of 14 rows need 350, two more than the screen has. The bottom line starts
            // at row 336 and loses its last two rows, which lie below the glyph.
            if (24 * 14 + r < height) {
                EXPECT_EQ(cell_pixel(24, 10, r, c), in_shape && glyph_pixel('D', r - 3, c)) << r << "," << c;
            }
        }
    // Everything else is blank cells.
    int lit = 0;
    for (uint8_t b : p) lit += std::popcount(b);
    // Starts from the 126 pixels of the reverse cell. The dots of 'B' are dark there and are
    // subtracted, while those of 'A' and 'D' are added.
    int expected = 14 * 9;
    for (uint8_t code : {'A', 'B', 'D'})
        for (int r = 0; r < 8; ++r) expected += std::popcount(platform::glyph(code)[r]) * (code == 'B' ? -1 : 1);
    EXPECT_EQ(lit, expected);
}

TEST(CharacterSet, PrintableCharactersHaveDistinctShapesInSevenColumns) {
    const uint8_t blank[8] = {};
    EXPECT_EQ(std::memcmp(platform::glyph(' '), blank, 8), 0);
    EXPECT_EQ(std::memcmp(platform::glyph(0), blank, 8), 0);
    std::set<std::vector<uint8_t>> shapes;
    for (int code = 33; code <= 126; ++code) {
        const uint8_t* g = platform::glyph(static_cast<uint8_t>(code));
        EXPECT_NE(std::memcmp(g, blank, 8), 0) << "'" << char(code) << "' is blank";
        // The lowest bit is the rightmost column. Keeping it clear separates neighbours when
        // v_char places glyphs 8 pixels apart.
        for (int r = 0; r < 8; ++r) EXPECT_EQ(g[r] & 0x01, 0) << "'" << char(code) << "' row " << r;
        // insert reports false when the set already holds the same eight rows, so two characters
        // that look alike are caught.
        EXPECT_TRUE(shapes.insert(std::vector<uint8_t>(g, g + 8)).second) << "'" << char(code) << "' repeats a shape";
    }
    for (int code : {1, 7, 31, 127}) EXPECT_NE(std::memcmp(platform::glyph(static_cast<uint8_t>(code)), blank, 8), 0);
    for (int code : {128, 200, 255}) EXPECT_EQ(std::memcmp(platform::glyph(static_cast<uint8_t>(code)), blank, 8), 0);
}

// Tests use bare file names and then list dir.path(), so the scratch directory has to be the
// working directory while it exists. TearDown stops the presenter before that member is destroyed.
class Presenter : public ::testing::Test {
protected:
    void SetUp() override {
        platform::card_reset();
        platform::screen_stop();
        platform::settings().screen.presenter = platform::presenter_kind::headless;
    }
    void TearDown() override { platform::screen_stop(); }
    scratch_directory dir;
};

TEST_F(Presenter, SnapshotIsAOneBitPngOfTheFrameBuffer) {
    v_graphics_mode();
    std::mt19937 rng(3);
    uint8_t* fb = platform::frame_buffer();
    // Random bytes go everywhere in video memory, including the gaps after each bank's 7830
    // visible bytes, so a wrong bank or offset shows up as a mismatch.
    for (size_t i = 0; i < platform::video_memory_size; ++i) fb[i] = static_cast<uint8_t>(rng());
    ASSERT_TRUE(platform::snapshot("shot.png"));

    const auto bytes = read_bytes("shot.png");
    // The 8-byte signature plus the IHDR chunk (length, type, 13 bytes of data, checksum) take 33
    // bytes. The type starts at 12, width at 16, height at 20, bit depth at 24 and colour type at
    // 25.
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
    EXPECT_EQ(big_endian(bytes, 16), 720u);
    EXPECT_EQ(big_endian(bytes, 20), 348u);
    EXPECT_EQ(bytes[24], 1);  // bit depth
    EXPECT_EQ(bytes[25], 0);  // grey

    const png_read png = read_png("shot.png");
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, 720u);
    ASSERT_EQ(png.height, 348u);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows are interleaved over four banks of 8192 bytes. Row 5, column 10 is in bank 1,
            // second stored row: 8192 + 90 + 1 = 8283.
            const bool lit = fb[(y % 4) * 8192 + (y / 4) * 90 + x / 8] & (0x80 >> (x % 8));
            ASSERT_EQ(png.grey[static_cast<size_t>(y * width + x)], lit ? 255 : 0) << y << "," << x;
        }
}

TEST_F(Presenter, SnapshotOfTextModeRendersTheCells) {
    v_text_mode();
    platform::text_screen()[0] = 0x0748;  // 'H' in the top-left cell
    ASSERT_TRUE(platform::snapshot("text.png"));
    const png_read png = read_png("text.png");
    ASSERT_TRUE(png.ok);
    const auto p = picture();
    int lit = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Ties the PNG to card_picture; the loop further down then ties the picture to the
            // glyph, so an error common to both would still be seen.
            ASSERT_EQ(png.grey[static_cast<size_t>(y * width + x)] != 0, picture_pixel(p, y, x));
            lit += picture_pixel(p, y, x);
        }
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) EXPECT_EQ(picture_pixel(p, 3 + r, c), glyph_pixel('H', r, c));
    EXPECT_GT(lit, 0);
}

TEST_F(Presenter, SnapshotThatCannotBeWrittenLeavesNoFile) {
    EXPECT_FALSE(platform::snapshot("no/such/directory/shot.png"));
    // Neither a partial nor a temporary file may be left in the working directory.
    EXPECT_TRUE(list_directory(dir.path()).empty());
}

TEST_F(Presenter, IntervalSnapshotsAreNamedByTheirDueTime) {
    platform::settings().screen.snapshot = "s_%06.1f.png";
    platform::settings().screen.snapshot_interval = 2.5;
    ASSERT_EQ(platform::screen_start(), "");
    double seconds = 0.0;
    platform::set_screen_data_time_source([&seconds] { return seconds; });
    // With an interval of 2.5 the first file is due at 2.5. The call at 11.0 finds 5.0, 7.5 and
    // 10.0 passed and writes the one for 10.0, and 12.5 is next. The other calls come before a new
    // due time and write nothing.
    for (double t : {1.0, 2.4, 2.5, 3.0, 11.0, 12.4, 12.5, 12.6}) {
        seconds = t;
        platform::screen_frame_done();
    }
    // One snapshot for a cycle that spans several intervals: the latest due.
    EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"s_0002.5.png", "s_0010.0.png", "s_0012.5.png"}));
}

TEST_F(Presenter, IntervalSnapshotsCanBeNumbered) {
    // In printf terms %% yields a plain percent sign and %03d the number. An integer placeholder
    // receives a running count from 1, where a floating one receives the due time.
    platform::settings().screen.snapshot = "shot%%%03d.png";
    platform::settings().screen.snapshot_interval = 1.0;
    ASSERT_EQ(platform::screen_start(), "");
    double seconds = 0.0;
    platform::set_screen_data_time_source([&seconds] { return seconds; });
    for (double t : {0.5, 1.0, 1.5, 2.2, 3.0}) {
        seconds = t;
        platform::screen_frame_done();
    }
    EXPECT_EQ(list_directory(dir.path()),
              (std::vector<std::string>{"shot%001.png", "shot%002.png", "shot%003.png"}));
}

TEST_F(Presenter, BadSnapshotSettingsStopTheStart) {
    // In turn: not a number, two placeholders, a length modifier, a percent sign with nothing
    // after it, a missing conversion letter, and a width that would need an argument of its own.
    for (const char* pattern : {"%s.png", "%d_%d.png", "%ld.png", "snap%", "a%5", "%*d"}) {
        platform::settings().screen.snapshot = pattern;
        EXPECT_EQ(platform::screen_start(),
                  std::string("platform settings, key screen.snapshot: bad value \"") + pattern +
                      "\" (one placeholder at most, an integer or a floating conversion)");
    }
    // Having no placeholder is allowed, as are an escaped percent sign and flags, width and
    // precision.
    for (const char* pattern : {"", "plain.png", "%%.png", "%-8.3e.png", "%+05i.png", "%G.png"}) {
        platform::settings().screen.snapshot = pattern;
        EXPECT_EQ(platform::screen_start(), "") << pattern;
    }
    // An interval without a pattern would leave the timed files without a name, so the start is
    // refused and the message names the interval key.
    platform::settings().screen.snapshot = "";
    platform::settings().screen.snapshot_interval = 10.0;
    EXPECT_EQ(platform::screen_start(),
              "platform settings, key screen.snapshot_interval: needs a file pattern in screen.snapshot");
}

TEST_F(Presenter, ScreenSettingsAreRead) {
    write_file("p.ini", "[screen]\npresenter = headless\nsnapshot = s%d.png\nsnapshot_interval = 60\nwindow_height = 720\n");
    ASSERT_EQ(platform::load_settings_from("p.ini"), "");
    const auto& s = platform::settings().screen;
    EXPECT_EQ(s.presenter, platform::presenter_kind::headless);
    EXPECT_EQ(s.snapshot, "s%d.png");
    EXPECT_DOUBLE_EQ(s.snapshot_interval, 60.0);
    EXPECT_EQ(s.window_height, 720);
    write_file("p.ini", "[screen]\nwindow_height = 100\n");
    EXPECT_EQ(platform::load_settings_from("p.ini"),
              "platform settings p.ini, line 2, key screen.window_height: bad value \"100\"");
    platform::reset_settings();
    EXPECT_EQ(platform::settings().screen.window_height, 540);
}

TEST_F(Presenter, KeyScriptTakesSnapshots) {
    write_file("keys.txt", "1 snapshot first.png\n2 snapshot\n4 snapshot\n");
    platform::settings().keys.source = platform::key_source_kind::script;
    platform::settings().keys.script = "keys.txt";
    platform::settings().screen.snapshot = "pattern_%.0f.png";
    ASSERT_EQ(platform::screen_start(), "");
    double seconds = 2.0;
    // The keyboard script and the screen each have their own time source. Both must read the same
    // variable here, as one decides when a line is due and the other supplies the time in the file
    // name.
    platform::set_data_time_source([&seconds] { return seconds; });
    platform::set_screen_data_time_source([&seconds] { return seconds; });
    platform::keyboard_start();
    // Both lines due by 2.0 run within this one call, and the result is 0 because a snapshot line
    // yields no key.
    EXPECT_EQ(platform::read_key(), 0);
    seconds = 5.0;
    // The line due at 4 runs at 5, and its file is named for the moment it is taken: pattern_5,
    // not pattern_4.
    EXPECT_EQ(platform::read_key(), 0);
    platform::set_data_time_source(nullptr);
    EXPECT_EQ(list_directory(dir.path()),
              (std::vector<std::string>{"first.png", "keys.txt", "pattern_2.png", "pattern_5.png"}));

    // Without a pattern, a line without a file writes snapshot.png.
    platform::screen_stop();
    platform::settings().screen.snapshot.clear();
    write_file("keys.txt", "0 snapshot\n");
    ASSERT_EQ(platform::screen_start(), "");
    platform::keyboard_start();
    EXPECT_EQ(platform::read_key(), 0);
    EXPECT_TRUE(testing_support::file_exists("snapshot.png"));
}

TEST(WindowKeys, PressesBecomeBiosCodes) {
    // The high byte of a code is the keyboard scan code and the low byte the character. Ctrl with
    // a letter keeps the letter's low five bits ('q' 0x71 gives 0x11), Alt leaves the character 0,
    // and Caps Lock and Shift cancel out. A code of 0 means no key, as for Shift alone, Ctrl with
    // 1, or F12.
    struct {
        int32_t sym;
        uint16_t mod;
        uint16_t code;
    } cases[] = {
        {SDLK_F1, KMOD_NONE, 0x3B00},      {SDLK_F10, KMOD_NONE, 0x4400},     {SDLK_UP, KMOD_NONE, 0x4800},
        {SDLK_DOWN, KMOD_NONE, 0x5000},    {SDLK_PAGEDOWN, KMOD_LCTRL, 0x7600}, {SDLK_PAGEUP, KMOD_RCTRL, 0x8400},
        {SDLK_HOME, KMOD_LCTRL, 0x7700},   {SDLK_PAGEDOWN, KMOD_NONE, 0x5100}, {SDLK_HOME, KMOD_NONE, 0x4700},
        {SDLK_q, KMOD_LCTRL, 0x1011},      {SDLK_b, KMOD_LCTRL, 0x3002},      {SDLK_f, KMOD_RCTRL, 0x2106},
        {SDLK_l, KMOD_LCTRL, 0x260C},      {SDLK_r, KMOD_LCTRL, 0x1312},      {SDLK_t, KMOD_LCTRL, 0x1414},
        {SDLK_a, KMOD_NONE, 0x1E61},       {SDLK_a, KMOD_LSHIFT, 0x1E41},     {SDLK_a, KMOD_CAPS, 0x1E41},
        {SDLK_a, KMOD_CAPS | KMOD_LSHIFT, 0x1E61}, {SDLK_z, KMOD_NONE, 0x2C7A}, {SDLK_x, KMOD_LALT, 0x2D00},
        {SDLK_RETURN, KMOD_NONE, 0x1C0D}, {SDLK_ESCAPE, KMOD_NONE, 0x011B},  {SDLK_SPACE, KMOD_NONE, 0x3920},
        {SDLK_1, KMOD_NONE, 0x0231},       {SDLK_1, KMOD_LSHIFT, 0x0221},     {SDLK_SLASH, KMOD_LSHIFT, 0x353F},
        {SDLK_LSHIFT, KMOD_LSHIFT, 0},     {SDLK_1, KMOD_LCTRL, 0},           {SDLK_F12, KMOD_NONE, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::bios_code_of_sdl_key(c.sym, c.mod), c.code)
            << SDL_GetKeyName(c.sym) << " mod " << c.mod;
}

// Needs a display; run under Xvfb.
TEST_F(Presenter, WindowDeliversKeysAndClosingIsCtrlQ) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
    // Lasts to the end of the test, so allocations made while the window opens and closes are
    // covered. In builds without the address sanitizer it expands to nothing.
    IGNORE_LIBRARY_LEAKS;
    platform::settings().screen.presenter = platform::presenter_kind::window;
    ASSERT_EQ(platform::screen_start(), "");
    ASSERT_TRUE(platform::window_is_open());
    v_graphics_mode();
    v_text(100, 100, "QUAKREC", 90);

    // Puts a key press on SDL's own event queue. It becomes a BIOS code once screen_frame_done has
    // run, so take_window_key must come after that call.
    auto press = [](SDL_Keycode sym, uint16_t mod) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
    };
    press(SDLK_PAGEDOWN, KMOD_LCTRL);
    press(SDLK_F1, KMOD_NONE);
    platform::screen_frame_done();
    EXPECT_EQ(platform::take_window_key(), 0x7600);
    EXPECT_EQ(platform::take_window_key(), 0x3B00);
    EXPECT_EQ(platform::take_window_key(), 0);

    // Twenty presses within one frame overfill the key buffer, which keeps 15 and drops the rest.
    // The loop ends at the first value that is not the Up key.
    for (int i = 0; i < 20; ++i) press(SDLK_UP, KMOD_NONE);
    platform::screen_frame_done();
    int taken = 0;
    while (platform::take_window_key() == 0x4800) ++taken;
    EXPECT_EQ(taken, 15);

    // Closing the window does not end the program directly. It arrives as a Ctrl-Q key, so it goes
    // the same way as a quit from the keyboard.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    platform::screen_frame_done();
    EXPECT_EQ(platform::take_window_key(), platform::key_ctrl_q);

    platform::screen_stop();
    EXPECT_FALSE(platform::window_is_open());
}

}  // namespace
