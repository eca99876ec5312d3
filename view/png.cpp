// The PNG writer, through libpng: an indexed 8-bit image with the whole
// palette, the indices as they are, read and compressed a block of rows at
// a time. Without libpng it says so.
#include "picture.h"

#ifdef TAVIKONE_VIEW_PNG
#include <algorithm>
#include <png.h>
#include <vector>
#include <zlib.h>

const bool pngAvailable = true;

namespace {

// zlib's level for a picture of indices: see doc/speed-and-memory.md.
constexpr int compressionLevel = 4;

// libpng holds a whole row (png_write_row): rows up to this long go
// through it; a longer row is compressed here a piece at a time into IDAT
// chunks that libpng frames.
constexpr int64_t longestLibpngRow = static_cast<int64_t>(readBlock);

struct Writer {
    const Sink* out;
    std::string* why;
    bool sinkFailed = false;
};

// A write that fails is noted, and what follows is dropped: the writer
// stops at its next row or chunk. No longjmp leaves from here, so none
// crosses the long rows' zlib stream.
void send(png_structp png, png_bytep data, png_size_t length) {
    auto* writer = static_cast<Writer*>(png_get_io_ptr(png));
    if (!writer->sinkFailed && !(*writer->out)(data, length)) writer->sinkFailed = true;
}

void noFlush(png_structp) {}

[[noreturn]] void fail(png_structp png, png_const_charp message) {
    auto* writer = static_cast<Writer*>(png_get_error_ptr(png));
    *writer->why = message;
    png_longjmp(png, 1);
}

void noWarning(png_structp, png_const_charp) {}

const png_byte idat[5] = {'I', 'D', 'A', 'T', '\0'};
const png_byte iend[5] = {'I', 'E', 'N', 'D', '\0'};

// The rows of a picture wider than libpng's limit: each a filter byte (0,
// none) and its indices, read a piece at a time, deflated into IDAT chunks
// of the compressed buffer's size. False when zlib fails (`why` set) or a
// read or a write fails.
bool writeLongRows(png_structp png, const Picture& picture, std::vector<uint8_t>& block, std::vector<uint8_t>& packed,
                   const Writer& writer, std::string& why) {
    z_stream z{};
    if (deflateInit(&z, compressionLevel) != Z_OK) {
        why = "zlib cannot start";
        return false;
    }
    bool ok = true;
    auto deflatePiece = [&](const uint8_t* data, size_t count, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(count);
        for (;;) {
            z.next_out = packed.data();
            z.avail_out = static_cast<uInt>(packed.size());
            const int status = deflate(&z, flush);
            if (status == Z_STREAM_ERROR) return false;
            const size_t made = packed.size() - z.avail_out;
            if (made > 0) png_write_chunk(png, idat, packed.data(), made);
            if (writer.sinkFailed) return false;
            if (flush == Z_FINISH ? status == Z_STREAM_END : z.avail_out != 0) return true;
        }
    };
    const uint8_t noFilter = 0;
    for (int64_t row = 0; ok && row < picture.height; ++row) {
        ok = deflatePiece(&noFilter, 1, Z_NO_FLUSH);
        for (int64_t x = 0; ok && x < picture.width;) {
            const size_t count = static_cast<size_t>(std::min<int64_t>(picture.width - x, readBlock));
            ok = picture.read(row * picture.width + x, block.data(), count) && deflatePiece(block.data(), count, Z_NO_FLUSH);
            x += static_cast<int64_t>(count);
        }
    }
    if (ok) ok = deflatePiece(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return ok;
}

// The picture's rows through png_write_row, a block of them read at a time.
bool writeRows(png_structp png, const Picture& picture, std::vector<uint8_t>& block, const Writer& writer) {
    const int64_t rowsAtOnce = static_cast<int64_t>(readBlock) / picture.width;
    const size_t width = static_cast<size_t>(picture.width);
    for (int64_t first = 0; first < picture.height; first += rowsAtOnce) {
        const int64_t rows = std::min(rowsAtOnce, picture.height - first);
        if (!picture.read(first * picture.width, block.data(), static_cast<size_t>(rows) * width)) return false;
        for (int64_t row = 0; row < rows; ++row) {
            png_write_row(png, block.data() + static_cast<size_t>(row) * width);
            if (writer.sinkFailed) return false;
        }
    }
    return true;
}

// The whole PNG, under libpng's error handler: an error it raises (its
// message then in `why`) comes back here through longjmp, so this frame
// holds nothing that a longjmp would have to undo.
bool writeAll(png_structp png, png_infop info, const Picture& picture, std::vector<uint8_t>& block,
              std::vector<uint8_t>& packed, Writer& writer) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &writer, send, noFlush);
    // libpng's default limit (a million pixels a side) is a reader's
    // safeguard; the format itself takes up to 2^31 - 1.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_compression_level(png, compressionLevel);
    png_set_compression_buffer_size(png, 1 << 16);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colours[256];
    for (int k = 0; k < 256; ++k)
        colours[k] = {picture.palette[3 * k], picture.palette[3 * k + 1], picture.palette[3 * k + 2]};
    png_set_PLTE(png, info, colours, 256);
    png_write_info(png, info);
    if (picture.width > longestLibpngRow) {
        if (!writeLongRows(png, picture, block, packed, writer, *writer.why)) return false;
        png_write_chunk(png, iend, nullptr, 0);
    } else {
        if (!writeRows(png, picture, block, writer)) return false;
        png_write_end(png, info);
    }
    return !writer.sinkFailed;
}

} // namespace

bool writePng(const Picture& picture, const Sink& out, std::string& why) {
    if (picture.width > 0x7FFFFFFF || picture.height > 0x7FFFFFFF) {
        why = "the picture is too large for a PNG";
        return false;
    }
    std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(picture.width * picture.height, readBlock)));
    std::vector<uint8_t> packed(picture.width > longestLibpngRow ? 1 << 16 : 0);
    Writer writer{&out, &why};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, fail, noWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        why = "libpng cannot start";
        return false;
    }
    const bool written = writeAll(png, info, picture, block, packed, writer);
    png_destroy_write_struct(&png, &info);
    return written;
}

#else

const bool pngAvailable = false;

// Not reached: the program refuses a .png name first, when pngAvailable
// is false.
bool writePng(const Picture&, const Sink&, std::string&) { return false; }

#endif
