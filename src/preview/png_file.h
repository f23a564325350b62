// Writing a drawn picture out as a PNG file.
#ifndef MAPPRUNE_PNG_FILE_H_
#define MAPPRUNE_PNG_FILE_H_

#include <cstdint>
#include <string>

// Pixels as the drawing leaves them: `height` rows of `width` 32-bit words, each
// 0xXXRRGGBB in the machine's byte order (the top byte unused), `stride` bytes
// from one row to the next.
struct rgb32_pixels {
  const unsigned char* data = nullptr;
  int width = 0, height = 0, stride = 0;
};

// Writes the pixels to `path` as an 8-bit RGB PNG, replacing any file there.
// Returns "" on success, else a message naming the path and the cause.
std::string write_png(const rgb32_pixels& pixels, const std::string& path);

#endif  // MAPPRUNE_PNG_FILE_H_
