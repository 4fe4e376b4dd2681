#include "shell/qt_translation.h"

#include <QCoreApplication>
#include <QTranslator>

namespace quorvel {

bool install_qt_chinese(QCoreApplication& app, const QString& directory) {
  // qtbase holds every text of Qt's widgets; the "qt" catalogue would also ask for
  // modules the window does not use.
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), directory) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  return true;
}

}  // namespace quorvel
