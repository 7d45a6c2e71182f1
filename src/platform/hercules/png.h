#pragma once
// PNG files of the card's picture, for the presenter's snapshots.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Writes a picture in the card_picture layout as a 720 x 348 grey image of one
// bit per pixel. Returns false, and leaves any earlier file of the name as it
// was, when it cannot be written; a symbolic link in its place is not followed
// (errno ELOOP).
bool write_png(const std::string& file, const uint8_t* picture);
// The bytes of that PNG file; empty when it cannot be made.
std::vector<uint8_t> png_bytes(const uint8_t* picture);

}  // namespace platform
