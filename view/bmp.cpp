// The BMP writer: the classic layout that tavikone reads back to the same
// two files, whatever the width. The rows are read a block at a time from
// the bottom one up and go out padded, in the file's order.
#include <algorithm>
#include <vector>

#include "picture.h"

namespace {

void put16(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out + 2, value >> 16);
}

constexpr uint8_t padding[3] = {0, 0, 0};

} // namespace

bool writeBmp(const Picture& picture, const Sink& out, std::string& why) {
    constexpr int64_t pixelStart = 14 + 40 + 256 * 4;
    const int64_t stride = (picture.width + 3) / 4 * 4;
    // The file's size is a 32-bit field, and so are width and height.
    if (picture.width > INT32_MAX || picture.height > INT32_MAX || stride * picture.height > UINT32_MAX - pixelStart) {
        why = "the picture is too large for a BMP (over 4 GiB)";
        return false;
    }
    const int64_t imageBytes = stride * picture.height;
    uint8_t header[pixelStart] = {'B', 'M'};
    put32(header + 2, static_cast<uint32_t>(pixelStart + imageBytes));
    put32(header + 10, pixelStart);
    put32(header + 14, 40);
    put32(header + 18, static_cast<uint32_t>(picture.width));
    put32(header + 22, static_cast<uint32_t>(picture.height)); // above 0: bottom-up
    put16(header + 26, 1);                                     // planes
    put16(header + 28, 8);                                     // bits per pixel
    put32(header + 30, 0);                                     // no compression
    put32(header + 34, static_cast<uint32_t>(imageBytes));
    put32(header + 38, 2835); // 72 dots per inch, as pixels per metre
    put32(header + 42, 2835);
    put32(header + 46, 256); // colours used
    for (int k = 0; k < 256; ++k) {
        header[54 + 4 * k] = picture.palette[3 * k + 2];
        header[54 + 4 * k + 1] = picture.palette[3 * k + 1];
        header[54 + 4 * k + 2] = picture.palette[3 * k];
    }
    if (!out(header, sizeof header)) return false;

    const size_t pad = static_cast<size_t>(stride - picture.width);
    std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(picture.width * picture.height, readBlock)));
    const int64_t rowsAtOnce = std::max<int64_t>(1, static_cast<int64_t>(readBlock) / picture.width);
    for (int64_t end = picture.height; end > 0;) {
        if (picture.width > static_cast<int64_t>(readBlock)) {
            // A row longer than the block, in pieces.
            const int64_t row = --end;
            for (int64_t x = 0; x < picture.width;) {
                const size_t count = static_cast<size_t>(std::min<int64_t>(picture.width - x, readBlock));
                if (!picture.read(row * picture.width + x, block.data(), count) || !out(block.data(), count)) return false;
                x += static_cast<int64_t>(count);
            }
            if (pad > 0 && !out(padding, pad)) return false;
            continue;
        }
        const int64_t first = std::max<int64_t>(0, end - rowsAtOnce);
        const size_t width = static_cast<size_t>(picture.width);
        if (!picture.read(first * picture.width, block.data(), static_cast<size_t>(end - first) * width)) return false;
        for (int64_t row = end - 1; row >= first; --row) {
            if (!out(block.data() + static_cast<size_t>(row - first) * width, width)) return false;
            if (pad > 0 && !out(padding, pad)) return false;
        }
        end = first;
    }
    return true;
}
