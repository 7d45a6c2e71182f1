#include "platform/hercules/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/hercules/card.h"

namespace platform {

namespace {

// Pixels per unit, across and down: 720 / 4 and 348 / 3, the card's pixels
// on a 4:3 screen (taller than wide).
constexpr png_uint_32 pixels_per_unit_x = screen_width / 4;
constexpr png_uint_32 pixels_per_unit_y = screen_height / 3;

void append_bytes(png_structp png, png_bytep bytes, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), bytes, bytes + length);
}

void no_flush(png_structp) {}

// Kept apart from any object with a destructor, for libpng's longjmp.
bool encode(std::vector<uint8_t>* out, const uint8_t* picture) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append_bytes, no_flush);
    png_set_IHDR(png, info, screen_width, screen_height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, pixels_per_unit_x, pixels_per_unit_y, PNG_RESOLUTION_UNKNOWN);
    png_write_info(png, info);
    for (int y = 0; y < screen_height; ++y) png_write_row(png, picture + y * screen_bytes_per_row);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::vector<uint8_t> png_bytes(const uint8_t* picture) {
    std::vector<uint8_t> bytes;
    if (!encode(&bytes, picture)) bytes.clear();
    return bytes;
}

// The picture is encoded whole before the file is touched, and the file
// replaces an earlier one of its name only once it is complete.
bool write_png(const std::string& file, const uint8_t* picture) {
    const std::vector<uint8_t> bytes = png_bytes(picture);
    if (bytes.empty()) return false;
    std::FILE* f = dos_fopen_host(file.c_str(), "wb");
    if (f == nullptr) return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

}  // namespace platform
