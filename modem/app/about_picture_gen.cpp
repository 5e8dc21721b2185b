// Build-time tool: draws the About window's 160 x 160 picture (a dish under radio waves) and
// writes it, JPEG-encoded with libjpeg, as a C++ byte array into the file named on the
// command line.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  const int size = 160;
  std::vector<unsigned char> rgb(size * size * 3);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      unsigned char* p = &rgb[(y * size + x) * 3];
      // Night sky fading to the horizon.
      p[0] = static_cast<unsigned char>(10 + y / 4);
      p[1] = static_cast<unsigned char>(20 + y / 3);
      p[2] = static_cast<unsigned char>(60 + y / 2);
      // Three wave arcs from the top right.
      const double r = std::hypot(x - 140.0, y - 20.0);
      for (double arc : {30.0, 50.0, 70.0})
        if (std::fabs(r - arc) < 2.5 && x < 140 && y > 20) p[0] = p[1] = 230, p[2] = 120;
      // The dish: an ellipse on a mast.
      const double dx = (x - 60.0) / 38.0, dy = (y - 100.0) / 16.0;
      if (dx * dx + dy * dy < 1.0) p[0] = p[1] = p[2] = 210;
      if (x >= 57 && x <= 63 && y > 105 && y < 150) p[0] = p[1] = p[2] = 160;
      if (y >= 150) p[0] = 40, p[1] = 90, p[2] = 40;
    }
  }

  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = size;
  c.image_height = size;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &rgb[c.next_scanline * size * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);

  FILE* f = std::fopen(argv[1], "w");
  if (!f) return 1;
  std::fprintf(f, "// Made at build time by about_picture_gen.\n#include <cstddef>\n"
                  "extern const unsigned char AboutPictureJpeg[];\nextern const std::size_t "
                  "AboutPictureJpegSize;\nconst unsigned char AboutPictureJpeg[] = {");
  for (unsigned long i = 0; i < outSize; ++i)
    std::fprintf(f, "%s%u", i % 20 == 0 ? "\n" : "", out[i]), std::fputc(',', f);
  std::fprintf(f, "\n};\nconst std::size_t AboutPictureJpegSize = %lu;\n", outSize);
  std::free(out);
  return std::fclose(f) == 0 ? 0 : 1;
}
