#pragma once

#include <QLibraryInfo>
#include <QString>

class QCoreApplication;

namespace quorvel {

// Gives Qt's own texts (the error box's button, the log's context menu) in Simplified
// Chinese whatever the system locale, from Qt's catalogue in `directory`. When it is
// not installed, Qt's texts stay English and false is returned. The catalogue belongs
// to `app`.
bool install_qt_chinese(QCoreApplication& app, const QString& directory = QLibraryInfo::path(
                                                   QLibraryInfo::TranslationsPath));

}  // namespace quorvel
