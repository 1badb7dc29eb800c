// Decodes a 32 x 32 PNG into RGBA and writes it as the C++ constant
// parlowen::config::kDefaultWindowIconRgba. Any other size fails.
//
//   parlowen_icon_pixels <icon.png> <out.cpp>

#include <png.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <icon.png> <out.cpp>\n", argv[0]);
    return 2;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, argv[1])) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.message);
    return 1;
  }
  if (image.width != 32 || image.height != 32) {
    std::fprintf(stderr, "%s: the default window icon must be 32 x 32 pixels, not %u x %u\n", argv[1], image.width,
                 image.height);
    png_image_free(&image);
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.message);
    return 1;
  }
  std::string out =
      "// Generated from the default window icon; do not edit.\n"
      "namespace parlowen::config {\n"
      "extern const unsigned char kDefaultWindowIconRgba[4096];\n"
      "alignas(4) const unsigned char kDefaultWindowIconRgba[4096] = {";
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (i % 16 == 0) out += "\n   ";
    out += " " + std::to_string(pixels[i]) + ",";
  }
  out += "\n};\n}  // namespace parlowen::config\n";
  std::ofstream f(argv[2], std::ios::binary);
  f << out;
  return f.good() ? 0 : 1;
}
