/*
 * Draws a greyscale label and returns it as PNG bytes. The QR code of `code` sits at the left
 * inside a white quiet zone, and each entry of `lines` is drawn to its right in a built-in 5×7
 * bitmap font. The image is a plain byte buffer that Fill blackens in rectangles; Png then frames
 * its rows, deflates them with zlib and wraps them in IHDR, IDAT and IEND chunks. On failure
 * DrawLabelPng returns an empty string and says why in `problem`, which it clears first.
 */
#include "records/labels/label_draw.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <qrencode.h>
#include <zlib.h>

namespace {

// 5×7 capitals, digits and the punctuation values carry; each row five
// bits, the leftmost the highest.
struct Glyph {
    char c;
    std::uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}}, {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}}, {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

const Glyph& GlyphOf(char c)
{
    // Lower case folds to upper case. Any other character missing from the table, non-ASCII bytes
    // included, is drawn as '?', and the recursion ends because '?' is in the table.
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    for (const Glyph& glyph : kGlyphs) {
        if (glyph.c == c)
            return glyph;
    }
    return GlyphOf('?');
}

constexpr int kTextScale = 3;                     // pixels a font dot
// At scale 3 a 5×7 glyph covers 15×21 pixels. An advance of 18 therefore leaves a 3-pixel gap, and
// a line height of 30 leaves 9 pixels between lines.
constexpr int kAdvance = 6 * kTextScale;          // a character and its gap
constexpr int kLineHeight = 10 * kTextScale;      // a line and its gap
constexpr int kModule = 6;                        // pixels a QR module
constexpr int kQuiet = 4;                         // modules of white round the code
constexpr int kMargin = 24;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> grey;  // 255 white

    // Clips the rectangle to the image, so only its part inside is painted black. A rectangle
    // wholly outside paints nothing.
    void Fill(int x, int y, int w, int h)
    {
        for (int row = std::max(0, y); row < std::min(height, y + h); ++row)
            std::fill_n(grey.begin() + row * width + std::max(0, x), std::max(0, std::min(width, x + w) - std::max(0, x)),
                        std::uint8_t{0});
    }
};

// Text is neither wrapped nor clipped here; the caller sizes the image from the longest line. Each
// set font dot becomes a kTextScale square.
void DrawText(Image& image, int x, int y, const std::string& text)
{
    for (const char c : text) {
        const Glyph& glyph = GlyphOf(c);
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                if ((glyph.rows[row] >> (4 - col)) & 1)
                    image.Fill(x + col * kTextScale, y + row * kTextScale, kTextScale, kTextScale);
            }
        }
        x += kAdvance;
    }
}

// One PNG chunk: the length counts the data only, while the CRC-32 covers the four-byte type and
// the data.
void Chunk(std::string& png, const char* type, const std::string& data)
{
    const auto size = static_cast<std::uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        png += static_cast<char>((size >> shift) & 0xFF);
    const std::string body = std::string(type, 4) + data;
    png += body;
    const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        png += static_cast<char>((crc >> shift) & 0xFF);
}

std::string BigEndian(std::uint32_t value)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

std::string Png(const Image& image)
{
    // Each row: filter type 0, then its bytes.
    std::string raw;
    raw.reserve(static_cast<std::size_t>((image.width + 1) * image.height));
    for (int row = 0; row < image.height; ++row) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(image.grey.data()) + row * image.width, image.width);
    }
    // compressBound gives the worst-case output size, so one compress2 call suffices. Its zlib
    // stream is the form IDAT carries, and the buffer is then shrunk to the size it reports.
    uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                    static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
        return {};
    packed.resize(size);
    // The fixed eight-byte signature every PNG file begins with.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // Width, height, 8 bits, grey, deflate, adaptive filtering, no interlace.
    Chunk(png, "IHDR", BigEndian(image.width) + BigEndian(image.height) + std::string("\x08\x00\x00\x00\x00", 5));
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", {});
    return png;
}

}  // namespace

std::string DrawLabelPng(const std::vector<std::string>& lines, const std::string& code, std::string& problem)
{
    problem.clear();
    // Version 0 lets libqrencode choose the smallest symbol that holds the bytes at
    // error-correction level M. It returns null when the data cannot be encoded, and the
    // unique_ptr frees the symbol on every return.
    std::unique_ptr<QRcode, void (*)(QRcode*)> qr(
        ::QRcode_encodeString8bit(code.c_str(), 0, QR_ECLEVEL_M), ::QRcode_free);
    if (!qr) {
        problem = "the QR code could not be made of " + std::to_string(code.size()) + " bytes";
        return {};
    }
    // For example, a 21-module symbol gives (21 + 8) × 6 = 174 pixels square, quiet zone included.
    const int qrSide = (qr->width + 2 * kQuiet) * kModule;
    std::size_t longest = 0;
    // Counting bytes matches DrawText, which draws one glyph per byte.
    for (const std::string& line : lines)
        longest = std::max(longest, line.size());
    Image image;
    image.width = qrSide + kMargin + static_cast<int>(longest) * kAdvance + kMargin;
    // The height is the taller of the code and the text block. Three lines need 48 + 90 = 138
    // pixels, so beside a 174-pixel code the code sets the height.
    image.height = std::max(qrSide, kMargin * 2 + static_cast<int>(lines.size()) * kLineHeight);
    image.grey.assign(static_cast<std::size_t>(image.width) * image.height, 255);
    for (int y = 0; y < qr->width; ++y) {
        for (int x = 0; x < qr->width; ++x) {
            // The low bit of each libqrencode module byte marks a dark module; the other bits are
            // ignored here.
            if (qr->data[y * qr->width + x] & 1)
                image.Fill((kQuiet + x) * kModule, (kQuiet + y) * kModule, kModule, kModule);
        }
    }
    int y = kMargin;
    for (const std::string& line : lines) {
        DrawText(image, qrSide + kMargin, y, line);
        y += kLineHeight;
    }
    std::string png = Png(image);
    // Png returns an empty string only when compression fails. The problem is then set, and the
    // empty result is still returned.
    if (png.empty())
        problem = "the label could not be compressed";
    return png;
}
