// GoogleTest main for the window's tests: one QApplication for the whole run, on the
// offscreen platform unless another one is asked for, with Qt's texts in Chinese as in
// the program.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "shell/qt_translation.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  quorvel::install_qt_chinese(app);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // As in the program itself: no static destructors behind a worker's back.
  std::fflush(nullptr);
  std::_Exit(result);
}
