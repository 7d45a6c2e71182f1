#include "screen_reader.h"

#include <cstdint>
#include <cstring>

#include "platform/hercules/card.h"
#include "platform/hercules/font.h"

namespace testing_support {

bool lit(int y, int x) {
    const uint8_t byte = platform::frame_buffer()[(y % 4) * 8192 + (y / 4) * 90 + x / 8];
    return (byte & (0x80 >> (x % 8))) != 0;
}

std::string screen_text(int y, int x, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        uint8_t cell[8] = {};
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                if (lit(y + r, x + 8 * i + c)) cell[r] = static_cast<uint8_t>(cell[r] | (0x80 >> c));
        char found = '?';
        for (int code = 32; code < 127 && found == '?'; ++code)
            if (std::memcmp(platform::glyph(static_cast<uint8_t>(code)), cell, 8) == 0) found = static_cast<char>(code);
        text += found;
    }
    return text;
}

}  // namespace testing_support
