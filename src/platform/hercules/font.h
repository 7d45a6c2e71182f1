#pragma once
// The 8 x 8 character set that stands in for the one in the PC's BIOS ROM:
// shapes of our own for codes 0 to 127, 8 bytes per character, top row first,
// the leftmost pixel in the most significant bit. Printable characters use
// columns 0 to 6 (column 7 keeps them apart), capitals and digits rows 0 to 6,
// descenders row 7. Control codes (1 to 31, and 127) show a small box; code 0
// is blank.
#include <cstdint>

namespace platform {

// The shape of a character; codes 128 to 255, which the ROM table does not
// hold, are blank.
const uint8_t* glyph(uint8_t code);

}  // namespace platform
