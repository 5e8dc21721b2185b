// The About window: the program's picture, its title and version, and an OK button.
#pragma once

#include <QDialog>
#include <QImage>

#include <cstddef>

// Decodes a JPEG with libjpeg; a null image when the data is not a picture.
QImage DecodeJpeg(const unsigned char* data, std::size_t size);

class TForm2 : public QDialog {
public:
  explicit TForm2(QWidget* parent = nullptr);
  QImage Picture() const { return Image; }
  QString VersionText() const;

private:
  void FormCreate();
  QImage Image;
  class QLabel* Version = nullptr;
};

extern TForm2* Form2;
