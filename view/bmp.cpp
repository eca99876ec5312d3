// The BMP writer: the classic layout that tavikone reads back to the same
// two files, whatever the width.
#include "picture.h"

namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    put16(out, at, value & 0xFFFF);
    put16(out, at + 2, value >> 16);
}

} // namespace

bool makeBmp(const Picture& picture, std::vector<uint8_t>& out, std::string& why) {
    constexpr int64_t pixelStart = 14 + 40 + 256 * 4;
    const int64_t stride = (picture.width + 3) / 4 * 4;
    // The file's size is a 32-bit field, and so are width and height.
    if (picture.width > INT32_MAX || picture.height > INT32_MAX || stride * picture.height > UINT32_MAX - pixelStart) {
        why = "the picture is too large for a BMP (over 4 GiB)";
        return false;
    }
    const int64_t imageBytes = stride * picture.height;
    out.assign(static_cast<size_t>(pixelStart + imageBytes), 0);
    out[0] = 'B';
    out[1] = 'M';
    put32(out, 2, static_cast<uint32_t>(pixelStart + imageBytes));
    put32(out, 10, pixelStart);
    put32(out, 14, 40);
    put32(out, 18, static_cast<uint32_t>(picture.width));
    put32(out, 22, static_cast<uint32_t>(picture.height)); // above 0: bottom-up
    put16(out, 26, 1);                                     // planes
    put16(out, 28, 8);                                     // bits per pixel
    put32(out, 30, 0);                                     // no compression
    put32(out, 34, static_cast<uint32_t>(imageBytes));
    put32(out, 38, 2835); // 72 dots per inch, as pixels per metre
    put32(out, 42, 2835);
    put32(out, 46, 256); // colours used
    for (int k = 0; k < 256; ++k) {
        out[54 + 4 * k] = picture.palette[3 * k + 2];
        out[54 + 4 * k + 1] = picture.palette[3 * k + 1];
        out[54 + 4 * k + 2] = picture.palette[3 * k];
    }
    for (int64_t row = 0; row < picture.height; ++row) {
        const uint8_t* from = picture.pixels + row * picture.width;
        std::copy(from, from + picture.width, out.begin() + pixelStart + (picture.height - 1 - row) * stride);
    }
    return true;
}
