#pragma once
// Reading the emulated screen back in tests: a pixel of the frame buffer, and
// the characters of a row of 8 x 8 cells matched against the font.
#include <string>

namespace testing_support {

bool lit(int y, int x);
// The characters shown in `count` cells from (y, x); '?' for a cell that is no character.
std::string screen_text(int y, int x, int count);

}  // namespace testing_support
