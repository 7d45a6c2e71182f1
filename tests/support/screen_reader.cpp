/*
 * Reads single pixels straight from the emulated frame buffer and leaves matching character cells
 * to the card.
 */
#include "screen_reader.h"

#include <cstdint>

#include "platform/hercules/card.h"

namespace testing_support {

bool lit(int y, int x) {
    // Rows interleave over four banks of 8192 bytes: (5, 10) is byte 8192 + 90 + 1, mask 0x20.
    const uint8_t byte = platform::frame_buffer()[(y % 4) * 8192 + (y / 4) * 90 + x / 8];
    return (byte & (0x80 >> (x % 8))) != 0;
}

std::string screen_text(int y, int x, int count) { return platform::card_text(y, x, count); }

}  // namespace testing_support
