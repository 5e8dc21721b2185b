/*
 * Builds the About dialog: the picture compiled in as JPEG bytes is decoded with libjpeg into a
 * QImage. It is shown in a sunken 164 x 164 frame beside the title, the version label and OK.
 * DecodeJpeg turns libjpeg's fatal errors into a longjmp back to its own setjmp, so a bad picture
 * gives a null image instead of ending the program.
 */
#include "ax25_about.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

extern const unsigned char AboutPictureJpeg[];
extern const std::size_t AboutPictureJpegSize;

TForm2* Form2 = nullptr;

namespace {

struct TJpegError {
  jpeg_error_mgr Mgr;
  std::jmp_buf Jump;
};

// Replaces libjpeg's exit-on-error handler with a jump back into DecodeJpeg; Mgr is the first
// member, so c->err points at the whole TJpegError.
void OnJpegError(j_common_ptr c) {
  std::longjmp(reinterpret_cast<TJpegError*>(c->err)->Jump, 1);
}

} // namespace

QImage DecodeJpeg(const unsigned char* data, std::size_t size) {
  if (!data || size == 0) return {};
  jpeg_decompress_struct c;
  TJpegError err;
  c.err = jpeg_std_error(&err.Mgr);
  err.Mgr.error_exit = OnJpegError;
  // Warnings are dropped instead of printed.
  err.Mgr.output_message = [](j_common_ptr) {};
  QImage image;
  if (setjmp(err.Jump)) {
    jpeg_destroy_decompress(&c);
    return {};
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&c);
    return {};
  }
  // RGB output gives 3 bytes a pixel, the layout of Format_RGB888, so each scanline is decoded
  // straight into the image's own row.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  image = QImage(static_cast<int>(c.output_width), static_cast<int>(c.output_height),
                 QImage::Format_RGB888);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = image.scanLine(static_cast<int>(c.output_scanline));
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return image;
}

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About");
  setFixedSize(380, 170);
  Image = DecodeJpeg(AboutPictureJpeg, AboutPictureJpegSize);

  auto* panel = new QFrame(this);
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setFixedSize(164, 164);
  auto* picture = new QLabel(panel);
  // The frame keeps 2 pixels on each side of the 160 x 160 picture.
  picture->setGeometry(2, 2, 160, 160);
  picture->setPixmap(QPixmap::fromImage(Image));

  auto* title = new QLabel("High-Speed AX.25 Modem", this);
  QFont f("Arial");
  f.setPixelSize(16);
  f.setBold(true);
  title->setFont(f);
  title->setAlignment(Qt::AlignCenter);
  // Where Arial is missing a wider face takes its place: the title then breaks, not clips.
  title->setWordWrap(true);
  Version = new QLabel(this);
  Version->setAlignment(Qt::AlignCenter);
  auto* ok = new QPushButton("OK", this);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* right = new QVBoxLayout;
  right->addStretch();
  right->addWidget(title);
  right->addWidget(Version);
  right->addStretch();
  right->addWidget(ok, 0, Qt::AlignCenter);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(3, 3, 3, 3);
  layout->addWidget(panel);
  layout->addLayout(right);
  FormCreate();
}

void TForm2::FormCreate() {
  // Called from the constructor once Version exists; VersionText reads this text back.
  Version->setText("Version 0.03b");
}

QString TForm2::VersionText() const {
  return Version->text();
}
