/*
 * Loads SDL at run time, shows the card's picture in a window and turns its key presses into BIOS
 * codes. window_open builds window, renderer and texture; window_pump then drains SDL's events
 * into a key queue that take_window_key empties, and window_present paints a picture. The three
 * handles, the queue and the redraw flag are shared by these functions and reset together by
 * window_close. SDL is reached through the table that sdl() fills, and sdl_loaded must have
 * returned true before a pointer in it is called.
 */
#include "platform/hercules/window.h"

#include <SDL.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/hercules/card.h"
#include "platform/hercules/presenter.h"
#include "platform/keyboard/keyboard.h"
#include "platform/loaded_library.h"

namespace platform {
namespace {

// SDL is loaded when the window is first asked for, not when the program
// starts: linked, it and the display, sound and input libraries it brings
// would take some 3 MB of the resident memory of every recorder, though a
// headless one never draws.
struct sdl_library {
    // decltype takes each pointer's type from SDL's header without referring to the function
    // itself, so calls are type-checked and nothing has to be linked. A pointer added here also
    // needs its take line in sdl().
    decltype(&SDL_GetError) get_error = nullptr;
    decltype(&SDL_GetNumVideoDrivers) num_video_drivers = nullptr;
    decltype(&SDL_GetVideoDriver) video_driver = nullptr;
    decltype(&SDL_SetHint) set_hint = nullptr;
    decltype(&SDL_InitSubSystem) init_subsystem = nullptr;
    decltype(&SDL_GetCurrentVideoDriver) current_video_driver = nullptr;
    decltype(&SDL_CreateWindow) create_window = nullptr;
    decltype(&SDL_CreateRenderer) create_renderer = nullptr;
    decltype(&SDL_CreateTexture) create_texture = nullptr;
    decltype(&SDL_RenderSetLogicalSize) render_set_logical_size = nullptr;
    decltype(&SDL_SetRenderDrawColor) set_render_draw_color = nullptr;
    decltype(&SDL_RenderClear) render_clear = nullptr;
    decltype(&SDL_RenderPresent) render_present = nullptr;
    decltype(&SDL_DestroyTexture) destroy_texture = nullptr;
    decltype(&SDL_DestroyRenderer) destroy_renderer = nullptr;
    decltype(&SDL_DestroyWindow) destroy_window = nullptr;
    decltype(&SDL_WasInit) was_init = nullptr;
    decltype(&SDL_Quit) quit = nullptr;
    decltype(&SDL_PollEvent) poll_event = nullptr;
    decltype(&SDL_LockTexture) lock_texture = nullptr;
    decltype(&SDL_UnlockTexture) unlock_texture = nullptr;
    decltype(&SDL_RenderCopy) render_copy = nullptr;
    std::string missing;  // why it could not be loaded; empty when it was
};

// window_close and window_pump test this flag instead of calling sdl(), which would load the
// library just to find that there is nothing to do.
bool sdl_opened = false;  // loaded, so there may be something to close

// The first call does the loading and later ones return the same table, so a load that failed is
// not tried again.
const sdl_library& sdl() {
    static const sdl_library loaded = [] {
        sdl_library l;
        // The pointers are used long after this object is gone, so they depend on the library
        // staying mapped when it is destroyed.
        loaded_library library("libSDL2-2.0.so.0");
        library.take(l.get_error, "SDL_GetError");
        library.take(l.num_video_drivers, "SDL_GetNumVideoDrivers");
        library.take(l.video_driver, "SDL_GetVideoDriver");
        library.take(l.set_hint, "SDL_SetHint");
        library.take(l.init_subsystem, "SDL_InitSubSystem");
        library.take(l.current_video_driver, "SDL_GetCurrentVideoDriver");
        library.take(l.create_window, "SDL_CreateWindow");
        library.take(l.create_renderer, "SDL_CreateRenderer");
        library.take(l.create_texture, "SDL_CreateTexture");
        library.take(l.render_set_logical_size, "SDL_RenderSetLogicalSize");
        library.take(l.set_render_draw_color, "SDL_SetRenderDrawColor");
        library.take(l.render_clear, "SDL_RenderClear");
        library.take(l.render_present, "SDL_RenderPresent");
        library.take(l.destroy_texture, "SDL_DestroyTexture");
        library.take(l.destroy_renderer, "SDL_DestroyRenderer");
        library.take(l.destroy_window, "SDL_DestroyWindow");
        library.take(l.was_init, "SDL_WasInit");
        library.take(l.quit, "SDL_Quit");
        library.take(l.poll_event, "SDL_PollEvent");
        library.take(l.lock_texture, "SDL_LockTexture");
        library.take(l.unlock_texture, "SDL_UnlockTexture");
        library.take(l.render_copy, "SDL_RenderCopy");
        l.missing = library.missing();
        // One missing function is enough to count the whole library as not loaded.
        sdl_opened = l.missing.empty();
        return l;
    }();
    return loaded;
}

bool sdl_loaded() { return sdl().missing.empty(); }

// After a successful window_open all three handles are set, and after a failed one all are null,
// so testing window alone is enough in window_present.
SDL_Window* window = nullptr;
SDL_Renderer* renderer = nullptr;
SDL_Texture* texture = nullptr;
// Set by window_open and by expose and size events, cleared once a picture has been presented.
bool redraw_needed = false;
std::deque<uint16_t> keys;

constexpr size_t key_buffer_size = 15;
// Laid out as the texture's ARGB8888 format wants it: FF for opaque, then red, green and blue.
constexpr uint32_t lit = 0xFFE6E6E6;
constexpr uint32_t dark = 0xFF000000;

// 0 is not queued, because take_window_key returns 0 to say that no key is waiting.
void deliver(uint16_t code) {
    if (code != 0 && keys.size() < key_buffer_size) keys.push_back(code);
}

// A variable that is set but empty counts as not set.
bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Asks for read and write access, so a device this user may not open does not count as present.
bool drm_device_present() {
    for (int i = 0; i < 8; ++i) {
        std::string device = "/dev/dri/card" + std::to_string(i);
        if (access(device.c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

// The error text is copied into the message before window_close, whose own SDL calls could replace
// it.
std::string failure(const char* what) {
    std::string message = std::string("cannot open the screen window: ") + what + ": " + sdl().get_error();
    window_close();
    return message;
}

// The US layout's keys of digits and punctuation: scan code, plain and
// shifted character.
struct typing_key {
    char plain;
    uint8_t scan;
    char shifted;
};
constexpr typing_key typing_keys[] = {
    {'1', 0x02, '!'}, {'2', 0x03, '@'}, {'3', 0x04, '#'}, {'4', 0x05, '$'},  {'5', 0x06, '%'},
    {'6', 0x07, '^'}, {'7', 0x08, '&'}, {'8', 0x09, '*'}, {'9', 0x0A, '('},  {'0', 0x0B, ')'},
    {'-', 0x0C, '_'}, {'=', 0x0D, '+'}, {'[', 0x1A, '{'}, {']', 0x1B, '}'},  {';', 0x27, ':'},
    {'\'', 0x28, '"'}, {'`', 0x29, '~'}, {'\\', 0x2B, '|'}, {',', 0x33, '<'}, {'.', 0x34, '>'},
    {'/', 0x35, '?'},
};

// The scan code goes in the high byte, the character in the low one: scan 0x02 with '1' gives
// 0x0231.
uint16_t code(uint8_t scan, uint8_t character) { return static_cast<uint16_t>(scan << 8 | character); }

}  // namespace

// Tries function keys, then named keys, letters, and last digits and punctuation. CTRL is tested
// before ALT, so it wins when both are held.
uint16_t bios_code_of_sdl_key(int32_t sym, uint16_t mod) {
    const bool ctrl = (mod & KMOD_CTRL) != 0;
    const bool alt = (mod & KMOD_ALT) != 0;
    const bool shift = (mod & KMOD_SHIFT) != 0;
    const bool caps = (mod & KMOD_CAPS) != 0;
    // F1 gives 0x3B00 and F10 0x4400, with the modifiers ignored.
    if (sym >= SDLK_F1 && sym <= SDLK_F10) return code(static_cast<uint8_t>(0x3B + (sym - SDLK_F1)), 0);
    switch (sym) {
        case SDLK_UP: return ctrl ? 0x8D00 : 0x4800;
        case SDLK_DOWN: return ctrl ? 0x9100 : 0x5000;
        case SDLK_LEFT: return ctrl ? 0x7300 : 0x4B00;
        case SDLK_RIGHT: return ctrl ? 0x7400 : 0x4D00;
        case SDLK_PAGEDOWN: return ctrl ? 0x7600 : 0x5100;
        case SDLK_PAGEUP: return ctrl ? 0x8400 : 0x4900;
        case SDLK_HOME: return ctrl ? 0x7700 : 0x4700;
        case SDLK_END: return ctrl ? 0x7500 : 0x4F00;
        case SDLK_INSERT: return 0x5200;
        case SDLK_DELETE: return 0x5300;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return ctrl ? 0x1C0A : 0x1C0D;
        case SDLK_ESCAPE: return 0x011B;
        case SDLK_BACKSPACE: return ctrl ? 0x0E7F : 0x0E08;
        case SDLK_TAB: return 0x0F09;
        case SDLK_SPACE: return 0x3920;
        default: break;
    }
    if (sym >= SDLK_a && sym <= SDLK_z) {
        const char letter = static_cast<char>(sym);
        // key_code_of is used for its scan code alone; the character byte is worked out below from
        // the modifiers.
        const uint8_t scan = static_cast<uint8_t>(key_code_of(std::string(1, letter)) >> 8);
        // CTRL with a letter gives its place in the alphabet: for l that is 12, and with scan code
        // 0x26 the code is 0x260C, which the terminal view also tests for.
        if (ctrl) return code(scan, static_cast<uint8_t>(letter - 'a' + 1));
        if (alt) return code(scan, 0);
        // SHIFT and caps lock cancel each other, so both together give a small letter.
        const bool upper = shift != caps;
        return code(scan, static_cast<uint8_t>(upper ? std::toupper(letter) : letter));
    }
    if (ctrl || alt) return 0;
    // SDL's codes for these keys are their unshifted ASCII characters, so sym compares directly
    // with plain. SHIFT and 5 give 0x0625, the percent sign; caps lock has no effect here.
    for (const typing_key& k : typing_keys)
        if (sym == k.plain) return code(k.scan, static_cast<uint8_t>(shift ? k.shifted : k.plain));
    return 0;
}

uint16_t take_window_key() {
    if (keys.empty()) return 0;
    uint16_t key = keys.front();
    keys.pop_front();
    return key;
}

bool window_is_open() { return window != nullptr; }

// The environment is asked first, so that a desktop is recognised without loading SDL. True means
// that a window is worth trying, not that it will open.
bool window_display_available() {
    if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return true;
    if (!sdl_loaded()) return false;
    for (int i = 0; i < sdl().num_video_drivers(); ++i)
        if (std::strcmp(sdl().video_driver(i), "KMSDRM") == 0) return drm_device_present();
    return false;
}

// Returns an empty string when the window is up. Each way of failing closes what was already made,
// so the caller has nothing to undo.
std::string window_open(int window_height) {
    window_close();
    if (!sdl_loaded()) return "cannot open the screen window: " + sdl().missing;
    // The keyboard layer owns the quit signals.
    sdl().set_hint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // SDL reads this hint when a texture is created, so it has to be set before create_texture.
    sdl().set_hint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    if (sdl().init_subsystem(SDL_INIT_VIDEO) != 0) return failure("video");
    // Without a display SDL settles for a driver that shows nothing: a window
    // there would leave the monitor dark while the run seemed to be watched.
    const char* driver = sdl().current_video_driver();
    if (driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
        std::string message = std::string("cannot open the screen window: there is no display (SDL offers only its ") +
                              driver + " video driver)";
        window_close();
        return message;
    }
    // The program ends with exit(); on the console the display must be given back.
    static bool closed_at_exit = false;
    if (!closed_at_exit) {
        // Registered once, however often the window is opened. sdl() has built its static table by
        // now, so at exit the handler runs before that table is destroyed.
        std::atexit(window_close);
        closed_at_exit = true;
    }
    // Multiplied before dividing, as 4 / 3 alone would be 1 in integers: a height of 600 gives a
    // width of 800.
    const int window_width = window_height * 4 / 3;
    window = sdl().create_window("QUAKREC", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, window_width, window_height,
                              SDL_WINDOW_RESIZABLE);
    if (window == nullptr) return failure("window");
    // No vertical sync: presenting must never hold acquisition up.
    renderer = sdl().create_renderer(window, -1, 0);
    if (renderer == nullptr) return failure("renderer");
    // The texture keeps the card's own size; the stretching to 4:3 happens when it is copied to
    // the renderer.
    texture = sdl().create_texture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, screen_width,
                                screen_height);
    if (texture == nullptr) return failure("texture");
    // SDL fits this logical area into a resized window at its own ratio, leaving bars at the sides
    // or above and below.
    sdl().render_set_logical_size(renderer, window_width, window_height);
    sdl().set_render_draw_color(renderer, 0, 0, 0, 255);
    // Shows a black window straight away instead of undefined contents until the first picture
    // comes.
    sdl().render_clear(renderer);
    sdl().render_present(renderer);
    redraw_needed = true;
    return {};
}

// May be called at any time and repeatedly: by window_open before it starts, after a failure, and
// again at exit. Texture, renderer and window go in the reverse order of their making, since each
// depends on the next.
void window_close() {
    if (!sdl_opened) return;
    if (texture != nullptr) sdl().destroy_texture(texture);
    if (renderer != nullptr) sdl().destroy_renderer(renderer);
    if (window != nullptr) sdl().destroy_window(window);
    // Video can be running without a window, after a failed open for example, so SDL is asked and
    // not the handles.
    if (sdl().was_init(SDL_INIT_VIDEO) != 0) sdl().quit();
    texture = nullptr;
    renderer = nullptr;
    window = nullptr;
    redraw_needed = false;
    keys.clear();
}

// Empties SDL's event queue without waiting. The repeats of a held key arrive as further key-down
// events and are queued like presses.
void window_pump() {
    if (!sdl_opened) return;
    SDL_Event event;
    while (sdl().poll_event(&event)) {
        switch (event.type) {
            case SDL_KEYDOWN: deliver(bios_code_of_sdl_key(event.key.keysym.sym, event.key.keysym.mod)); break;
            // Closing the window does not destroy it here; the request reaches the program as a
            // key.
            case SDL_QUIT: deliver(key_ctrl_q); break;
            case SDL_WINDOWEVENT:
                if (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
                    event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                    redraw_needed = true;
                break;
            default: break;
        }
    }
}

bool window_needs_redraw() { return redraw_needed; }

void window_present(const uint8_t* picture) {
    if (window == nullptr) return;
    void* pixels = nullptr;
    int pitch = 0;
    // On failure redraw_needed stays as it was, so a redraw asked for is tried again next cycle.
    if (sdl().lock_texture(texture, nullptr, &pixels, &pitch) != 0) return;
    for (int y = 0; y < screen_height; ++y) {
        // The pitch is in bytes and may exceed the 2880 that 720 pixels take, so rows are stepped
        // by it before the cast.
        auto* line = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + static_cast<ptrdiff_t>(y) * pitch);
        const uint8_t* bits = picture + y * screen_bytes_per_row;
        // The highest bit is the leftmost pixel: x = 10 reads byte 1 with mask 0x20.
        for (int x = 0; x < screen_width; ++x) line[x] = (bits[x >> 3] & (0x80 >> (x & 7))) ? lit : dark;
    }
    sdl().unlock_texture(texture);
    // The copy covers just the logical area, so the clear is what keeps the bars around it black.
    sdl().render_clear(renderer);
    sdl().render_copy(renderer, texture, nullptr, nullptr);
    sdl().render_present(renderer);
    redraw_needed = false;
}

}  // namespace platform
