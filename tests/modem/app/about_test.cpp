#include "ax25_about.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

extern const unsigned char AboutPictureJpeg[];
extern const std::size_t AboutPictureJpegSize;

namespace {

class About : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "about_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
  }
};

TEST_F(About, WindowShowsItsPictureTitleAndVersion) {
  TForm2 form;
  EXPECT_EQ(form.windowTitle(), "About");
  EXPECT_EQ(form.size(), QSize(380, 170));
  EXPECT_EQ(form.Picture().size(), QSize(160, 160));
  EXPECT_EQ(form.VersionText(), "Version 0.03b");
  bool title = false;
  for (auto* l : form.findChildren<QLabel*>())
    title |= l->text() == "High-Speed AX.25 Modem";
  EXPECT_TRUE(title);
  // OK closes the window with the result OK.
  form.show();
  auto* ok = form.findChild<QPushButton*>();
  ASSERT_NE(ok, nullptr);
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_FALSE(form.isVisible());
}

TEST_F(About, DecodesThePictureAndRefusesWhatIsNone) {
  const QImage img = DecodeJpeg(AboutPictureJpeg, AboutPictureJpegSize);
  ASSERT_FALSE(img.isNull());
  // The dish in the middle is light, the sky at the top dark.
  EXPECT_GT(qGray(img.pixel(60, 100)), 150);
  EXPECT_LT(qGray(img.pixel(10, 5)), 60);
  const std::vector<unsigned char> junk(500, 0x41);
  EXPECT_TRUE(DecodeJpeg(junk.data(), junk.size()).isNull());
  // A picture cut short decodes as far as it goes or not at all, but never crashes.
  DecodeJpeg(AboutPictureJpeg, AboutPictureJpegSize / 2);
  EXPECT_TRUE(DecodeJpeg(nullptr, 0).isNull());
}

} // namespace
