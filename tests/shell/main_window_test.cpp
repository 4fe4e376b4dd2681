// The main window as built: structure, texts, fonts, sizes, layout and the output log's
// two operations, on the offscreen platform.
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolBar>
#include <cmath>
#include <vector>

#include "tests/shell/window_fixture.h"

namespace quorvel {
namespace {

using test::pump_until;
using test::WindowFixture;

qreal zero_width(const QWidget* w) {
  return QFontMetricsF(w->font()).horizontalAdvance(QLatin1Char('0'));
}
qreal line_height(const QWidget* w) {
  return QFontMetricsF(w->font()).lineSpacing();
}

class MainWindowTest : public ::testing::Test, public WindowFixture {
 protected:
  // The window's widgets, top to bottom.
  std::vector<QWidget*> stack() const {
    const QList<QWidget*> children = window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    return {children.begin(), children.end()};
  }
  QLabel* prompt() const { return window.findChild<QLabel*>(); }
  QPushButton* button() const { return window.findChild<QPushButton*>(); }
};

TEST_F(MainWindowTest, HoldsTheFourWidgetsWithTheirTextsAndNothingElse) {
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("🔍 Quorvel"));
  EXPECT_EQ(window.size(), QSize(950, 780));
  EXPECT_EQ(window.minimumSize(), QSize(0, 0));
  EXPECT_EQ(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

  const std::vector<QWidget*> widgets = stack();
  ASSERT_EQ(widgets.size(), 4u);
  EXPECT_EQ(widgets[0], prompt());
  EXPECT_EQ(widgets[1], entry);
  EXPECT_EQ(widgets[2], button());
  EXPECT_EQ(widgets[3], output_box);
  EXPECT_TRUE(window.findChildren<QMenuBar*>().isEmpty());
  EXPECT_TRUE(window.findChildren<QToolBar*>().isEmpty());
  EXPECT_TRUE(window.findChildren<QStatusBar*>().isEmpty());

  EXPECT_EQ(prompt()->text(), QString::fromUtf8("请输入 URL（支持 http/https/ftp）:"));
  EXPECT_EQ(entry->text(), QString());
  EXPECT_EQ(button()->text(), QString::fromUtf8("开始扫描"));
  EXPECT_EQ(output_box->toPlainText(), QString());
  EXPECT_FALSE(output_box->isReadOnly());
  for (QWidget* w : widgets) EXPECT_TRUE(w->isVisible() && w->isEnabled());
}

TEST_F(MainWindowTest, GivesNoWidgetTheFocusAtStart) {
  window.activateWindow();
  ASSERT_TRUE(pump_until([this] { return QApplication::activeWindow() == &window; }));
  for (QWidget* w : stack()) EXPECT_FALSE(w->hasFocus()) << w->metaObject()->className();
}

TEST_F(MainWindowTest, UsesTheNamedFontsOrStandInsOfTheSameKind) {
  for (QWidget* w : {static_cast<QWidget*>(prompt()), static_cast<QWidget*>(entry),
                     static_cast<QWidget*>(button())}) {
    EXPECT_EQ(w->font().family(), "Microsoft YaHei");
    EXPECT_EQ(w->font().pointSize(), 12);
    EXPECT_EQ(w->font().weight(), QFont::Normal);
    EXPECT_FALSE(QFontInfo(w->font()).fixedPitch());
  }
  EXPECT_EQ(output_box->font().family(), "Consolas");
  EXPECT_EQ(output_box->font().pointSize(), 10);
  EXPECT_TRUE(QFontInfo(output_box->font()).fixedPitch());
}

TEST_F(MainWindowTest, DrawsTheButtonWhiteOnBlue) {
  const QImage image = button()->grab().toImage();
  const QPoint left_of_text(4, image.height() / 2);
  EXPECT_EQ(image.pixelColor(left_of_text), QColor("#3e8ef7"));
  EXPECT_EQ(button()->palette().color(QPalette::ButtonText), QColor(Qt::white));
}

TEST_F(MainWindowTest, SizesWidgetsInCharactersAndLinesOfTheirOwnFonts) {
  // The entry shows 80 zeros whole: moving the cursor to their end scrolls nothing.
  // 84 zeros do scroll, which shows the comparison can see it.
  const auto scrolls_for = [](int zeros) {
    entry->setText(QString(zeros, QLatin1Char('0')));
    entry->setCursorPosition(0);
    const QImage at_start = entry->grab().toImage();
    entry->setCursorPosition(zeros);
    return entry->grab().toImage() != at_start;
  };
  EXPECT_FALSE(scrolls_for(80));
  EXPECT_TRUE(scrolls_for(81));
  entry->clear();

  EXPECT_GE(button()->width(), 18 * zero_width(button()));
  EXPECT_LT(button()->width(), 18 * zero_width(button()) + 40);
  EXPECT_GE(button()->height(), line_height(button()));
  EXPECT_LT(button()->height(), 2 * line_height(button()));

  // The log's text area: 110 zeros fit on one screen line, the 111th wraps; 35 lines.
  const int margin = static_cast<int>(output_box->document()->documentMargin());
  EXPECT_EQ(output_box->viewport()->height(), std::ceil(35 * line_height(output_box)) + 2 * margin);
  for (const auto& [length, screen_lines] : {std::pair{110, 1}, {111, 2}, {330, 3}}) {
    output_box->setPlainText(QString(length, QLatin1Char('0')));
    pump_until([] { return output_box->document()->firstBlock().layout()->lineCount() > 0; });
    EXPECT_EQ(output_box->document()->firstBlock().layout()->lineCount(), screen_lines) << length;
  }
  EXPECT_TRUE(output_box->verticalScrollBar()->isVisible());
  EXPECT_FALSE(output_box->horizontalScrollBar()->isVisible());
  const QScrollBar* bar = output_box->verticalScrollBar();
  EXPECT_EQ(bar->mapTo(output_box, QPoint(bar->width(), 0)).x(),
            output_box->width() - output_box->frameWidth());
  EXPECT_EQ(bar->height(), output_box->viewport()->height());
}

TEST_F(MainWindowTest, StacksWidgetsFromTheTopCentredAndUnstretchedAtAnySize) {
  const std::vector<QWidget*> widgets = stack();
  std::vector<QSize> sizes;
  for (QWidget* w : widgets) sizes.push_back(w->size());
  const int spaces_above[] = {10, 0, 12, 0};
  const int spaces_below[] = {10, 0, 12, 0};

  for (const QSize window_size : {QSize(950, 780), QSize(1400, 1000), QSize(951, 781)}) {
    window.resize(window_size);
    pump_until([&] { return window.size() == window_size; });
    int y = 0;
    for (std::size_t i = 0; i < widgets.size(); ++i) {
      y += spaces_above[i];
      EXPECT_EQ(widgets[i]->size(), sizes[i]) << i;
      EXPECT_EQ(widgets[i]->pos(), QPoint((window_size.width() - sizes[i].width()) / 2, y))
          << i << " at " << window_size.width() << "x" << window_size.height();
      y += sizes[i].height() + spaces_below[i];
    }
    EXPECT_LE(y, 780);  // the natural height fits the start size
  }

  // Narrower than the log: the log keeps its size, against the left edge.
  window.resize(600, 400);
  pump_until([&] { return window.width() == 600; });
  EXPECT_EQ(output_box->size(), sizes[3]);
  EXPECT_EQ(output_box->x(), 0);
}

TEST_F(MainWindowTest, EnterInTheEntryStartsNothing) {
  entry->setFocus();
  QTest::keyClicks(entry, "http://127.0.0.1:9/");
  QTest::keyClick(entry, Qt::Key_Return);
  QTest::keyClick(entry, Qt::Key_Enter);
  QCoreApplication::processEvents();
  EXPECT_FALSE(scan_running());
  EXPECT_EQ(entry->text(), "http://127.0.0.1:9/");
  EXPECT_EQ(output_box->toPlainText(), QString());
}

TEST_F(MainWindowTest, AppendsAtTheEndWithoutMovingTheViewOrTheUsersCursor) {
  append_to_log("ab");
  append_to_log("c\n");
  append_to_log("\n");
  EXPECT_EQ(output_box->toPlainText(), "abc\n\n");

  output_box->clear();
  for (int i = 0; i < 500; ++i) append_to_log(QString("line %1\n").arg(i));
  QScrollBar* bar = output_box->verticalScrollBar();
  QTextCursor user = output_box->textCursor();
  user.setPosition(3);
  output_box->setTextCursor(user);

  // The view at the top, then in the middle, then at the very end: it stays each time.
  for (const int start : {0, 200, bar->maximum()}) {
    bar->setValue(start);
    for (int i = 0; i < 100; ++i) append_to_log(QString::fromUtf8("更多 %1\n").arg(i));
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), start);
    EXPECT_EQ(output_box->textCursor().position(), 3);
  }

  scroll_log_to_end();
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), bar->maximum());
  QTextCursor end(output_box->document());
  end.movePosition(QTextCursor::End);
  EXPECT_TRUE(output_box->viewport()->rect().contains(output_box->cursorRect(end)));
}

TEST_F(MainWindowTest, ClearingEmptiesTheLogOfAnySizeAndKeepsItsLook) {
  const QFont font = output_box->font();
  // A short log, and one big enough to be disposed of away from the UI thread.
  for (const int lines : {3, 250000}) {
    QString text;
    for (int i = 0; i < lines; ++i) text += QString("line %1\n").arg(i);
    append_to_log(text);
    clear_log();
    EXPECT_EQ(output_box->toPlainText(), QString()) << lines;
    EXPECT_EQ(output_box->document()->blockCount(), 1);
    EXPECT_EQ(output_box->verticalScrollBar()->value(), 0);
  }
  EXPECT_EQ(output_box->font(), font);
  EXPECT_EQ(output_box->document()->defaultFont(), font);
  EXPECT_FALSE(output_box->document()->isUndoRedoEnabled());

  // The fresh log wraps and appends as before: 110 zeros fit one screen line, 111 wrap.
  append_to_log(QString(110, QLatin1Char('0')) + "\n" + QString(111, QLatin1Char('0')));
  pump_until([] { return output_box->document()->lastBlock().layout()->lineCount() > 0; });
  EXPECT_EQ(output_box->document()->firstBlock().layout()->lineCount(), 1);
  EXPECT_EQ(output_box->document()->lastBlock().layout()->lineCount(), 2);
  EXPECT_EQ(output_box->textCursor().document(), output_box->document());
}

}  // namespace
}  // namespace quorvel
