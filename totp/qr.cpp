/*
 * Turns text into a square matrix of dark and light modules and draws that matrix as a PNG or as
 * terminal text. EncodeQR makes the QRMatrix; both drawing functions read it through at(), which
 * answers light outside the code, so the terminal border needs no special case.
 * ReadTerminalDrawing undoes DrawForTerminal and relies on the same colour codes, block characters
 * and two-module border, so the two must change together.
 */
#include "totp/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace totp {

namespace {

constexpr int kQuietZone = 4;
constexpr std::string_view kLineStart = "\x1b[30;47m";
constexpr std::string_view kLineEnd = "\x1b[0m";
constexpr std::string_view kUpper = "\u2580", kLower = "\u2584", kFull = "\u2588";

struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
// A string has nothing to flush, but a null callback would make libpng use its stdio flush on a
// pointer that is no FILE.
void NoFlush(png_structp) {}

}  // namespace

lumet::Result<QRMatrix> EncodeQR(std::string_view text) {
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeData(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
      QR_ECLEVEL_M));
  if (!code) return lumet::Status::Errorf("fail to encode QR code, {}", std::strerror(errno));
  QRMatrix m;
  m.width = code->width;
  m.dark.resize(static_cast<size_t>(m.width) * static_cast<size_t>(m.width));
  // Bit 0 of a module byte is its colour; the higher bits tell which part of the symbol it belongs
  // to and are masked off.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

lumet::Result<std::string> RenderPNG(const QRMatrix& qr, int size) {
  const int span = qr.width + 2 * kQuietZone;
  if (qr.width <= 0 || size < span) return lumet::Status::Error("picture too small for the code");
  // Rounding down keeps the modules equal in size and leaves the rest to the margin: width 41 and
  // size 200 give span 49, scale 4 and margin (200 - 164) / 2 = 18, which is no less than the 16
  // pixels of four modules.
  const int scale = size / span;
  const int margin = (size - qr.width * scale) / 2;
  std::vector<png_byte> pixels(static_cast<size_t>(size) * static_cast<size_t>(size), 255);
  for (int y = 0; y < qr.width; ++y)
    for (int x = 0; x < qr.width; ++x) {
      if (!qr.at(x, y)) continue;
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
          pixels[static_cast<size_t>((margin + y * scale + dy) * size + margin + x * scale + dx)] =
              0;
    }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return lumet::Status::Error("fail to create png writer");
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here with a non-zero value. pixels and out are built
  // before this point, so the jump skips no destructor of theirs, and png and info do not change
  // after it, so their values still hold.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return lumet::Status::Error("fail to write png");
  }
  png_set_write_fn(png, &out, AppendToString, NoFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, &pixels[static_cast<size_t>(y * size)]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string DrawForTerminal(const QRMatrix& qr) {
  const int lo = -2, hi = qr.width + 2;  // a two-module quiet zone
  std::string out;
  for (int y = lo; y < hi; y += 2) {
    out += kLineStart;
    for (int x = lo; x < hi; ++x) {
      // A QR width is odd, so the last text line has a top row only: width 21 gives rows -2 to 22,
      // and the line at y = 22 has no row 23.
      bool top = qr.at(x, y), bottom = y + 1 < hi && qr.at(x, y + 1);
      out += top && bottom ? kFull : top ? kUpper : bottom ? kLower : " ";
    }
    out += kLineEnd;
    out += '\n';
  }
  return out;
}

QRMatrix ReadTerminalDrawing(std::string_view drawing) {
  std::vector<std::vector<bool>> rows;
  size_t pos = 0;
  while (pos < drawing.size()) {
    size_t end = drawing.find('\n', pos);
    if (end == std::string_view::npos) end = drawing.size();
    std::string_view line = drawing.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, kLineStart.size()) == kLineStart) line.remove_prefix(kLineStart.size());
    if (line.size() >= kLineEnd.size() &&
        line.substr(line.size() - kLineEnd.size()) == kLineEnd)
      line.remove_suffix(kLineEnd.size());
    std::vector<bool> top, bottom;
    while (!line.empty()) {
      bool t = false, b = false;
      if (line.substr(0, kFull.size()) == kFull) {
        t = b = true;
        line.remove_prefix(kFull.size());
      } else if (line.substr(0, kUpper.size()) == kUpper) {
        t = true;
        line.remove_prefix(kUpper.size());
      } else if (line.substr(0, kLower.size()) == kLower) {
        b = true;
        line.remove_prefix(kLower.size());
      } else {
        line.remove_prefix(1);
      }
      top.push_back(t);
      bottom.push_back(b);
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  // Drop the quiet zone: two modules on every side.
  QRMatrix m;
  if (rows.size() < 4 || rows[0].size() < 4) return m;
  // The width comes from the columns, since the rows are rounded up to an even number: width 21 is
  // drawn as 13 lines and read as 26 rows of 25 columns.
  m.width = static_cast<int>(rows[0].size()) - 4;
  m.dark.assign(static_cast<size_t>(m.width) * static_cast<size_t>(m.width), false);
  for (int y = 0; y < m.width; ++y)
    for (int x = 0; x < m.width; ++x)
      if (static_cast<size_t>(y + 2) < rows.size() &&
          static_cast<size_t>(x + 2) < rows[static_cast<size_t>(y + 2)].size())
        m.dark[static_cast<size_t>(y * m.width + x)] =
            rows[static_cast<size_t>(y + 2)][static_cast<size_t>(x + 2)];
  return m;
}

}  // namespace totp
