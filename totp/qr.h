// QR pictures of key URIs: the module matrix (libqrencode, error correction
// level M), a PNG of it scaled into a square (libpng), and a drawing for a
// text terminal. Thread-safe (libqrencode is built thread-safe on Debian;
// every call keeps its own state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumet/status.h"

namespace totp {

inline constexpr int kQRPictureSize = 200;

struct QRMatrix {
  int width = 0;           // modules per side
  std::vector<bool> dark;  // row by row
  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < width &&
           dark[static_cast<size_t>(y * width + x)];
  }
};

// The QR code of the text, level M, in byte mode.
lumet::Result<QRMatrix> EncodeQR(std::string_view text);

// A size × size 8-bit greyscale PNG: the code with a four-module quiet zone,
// each module a whole number of pixels, centred on white.
lumet::Result<std::string> RenderPNG(const QRMatrix& qr, int size = kQRPictureSize);

// The code for a terminal: black modules on a white ground with a quiet zone,
// two module rows per text line in half-block characters, each line set in
// ANSI black on white so it reads on dark and light terminals alike.
std::string DrawForTerminal(const QRMatrix& qr);

// The module matrix back from a drawing (tests).
QRMatrix ReadTerminalDrawing(std::string_view drawing);

}  // namespace totp
