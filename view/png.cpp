// The PNG writer, through libpng: an indexed 8-bit image with the whole
// palette, the indices as they are. Without libpng it says so.
#include "picture.h"

#ifdef TAVIKONE_VIEW_PNG
#include <png.h>

const bool pngAvailable = true;

namespace {

struct Sink {
    std::vector<uint8_t>* out;
    std::string* why;
};

void append(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    sink->out->insert(sink->out->end(), data, data + length);
}

void noFlush(png_structp) {}

[[noreturn]] void fail(png_structp png, png_const_charp message) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    *sink->why = message;
    png_longjmp(png, 1);
}

void noWarning(png_structp, png_const_charp) {}

} // namespace

bool makePng(const Picture& picture, std::vector<uint8_t>& out, std::string& why) {
    out.clear();
    Sink sink{&out, &why};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, fail, noWarning);
    if (png == nullptr) {
        why = "libpng cannot start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        why = "libpng cannot start";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, append, noFlush);
    // libpng's default limit (a million pixels a side) is a reader's
    // safeguard; the format itself takes up to 2^31 - 1.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    if (picture.width > 0x7FFFFFFF || picture.height > 0x7FFFFFFF) {
        why = "the picture is too large for a PNG";
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colours[256];
    for (int k = 0; k < 256; ++k)
        colours[k] = {picture.palette[3 * k], picture.palette[3 * k + 1], picture.palette[3 * k + 2]};
    png_set_PLTE(png, info, colours, 256);
    png_write_info(png, info);
    for (int64_t row = 0; row < picture.height; ++row)
        png_write_row(png, const_cast<png_bytep>(picture.pixels + row * picture.width));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

#else

const bool pngAvailable = false;

// Not reached: the program refuses a .png name first, when pngAvailable
// is false.
bool makePng(const Picture&, std::vector<uint8_t>&, std::string&) { return false; }

#endif
