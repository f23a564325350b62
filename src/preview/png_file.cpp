#include "preview/png_file.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/quote.h"

std::string write_png(const rgb32_pixels& pixels, const std::string& path) {
  const std::size_t width = static_cast<std::size_t>(pixels.width);
  const std::size_t height = static_cast<std::size_t>(pixels.height);
  std::vector<unsigned char> rgb(width * height * 3);
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* row = pixels.data + y * static_cast<std::size_t>(pixels.stride);
    unsigned char* out = rgb.data() + y * width * 3;
    for (std::size_t x = 0; x < width; ++x) {
      std::uint32_t p;
      std::memcpy(&p, row + 4 * x, sizeof p);
      out[3 * x] = static_cast<unsigned char>(p >> 16);
      out[3 * x + 1] = static_cast<unsigned char>(p >> 8);
      out[3 * x + 2] = static_cast<unsigned char>(p);
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  // The picture is large flat areas of a few colours, which the fastest
  // compression still packs well: a file of a few hundred KB at most either way
  // (7% smaller than the default's on a 300,000-block map, 40% larger on a
  // 5,000-block one), written in a quarter of the time. That time was a tenth of
  // the whole preview on a big map.
  image.flags = PNG_IMAGE_FLAG_FAST;
  // Encoded into memory, then written here, so that a failed write is reported
  // with its own cause. The buffer is the library's bound for any such image;
  // only what the encoder writes is ever touched.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  const std::unique_ptr<unsigned char[]> png(new (std::nothrow) unsigned char[size]);
  if (!png) return "cannot write " + quote_text(path) + ": " + std::strerror(ENOMEM);
  const bool encoded = png_image_write_to_memory(&image, png.get(), &size, 0, rgb.data(),
                                                 static_cast<png_int_32>(width * 3), nullptr) != 0;
  const std::string cause = encoded ? "" : image.message;
  png_image_free(&image);
  if (!encoded) return "cannot write " + quote_text(path) + ": " + cause;

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + quote_text(path) + ": " + std::strerror(errno);
  const unsigned char* at = png.get();
  for (png_alloc_size_t left = size; left > 0;) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return "cannot write " + quote_text(path) + ": " + std::strerror(error);
    }
    at += n;
    left -= static_cast<png_alloc_size_t>(n);
  }
  if (::close(fd) != 0) return "cannot write " + quote_text(path) + ": " + std::strerror(errno);
  return {};
}
