// The main window as built: structure, texts, fonts, sizes, layout, the button's focus,
// the output log in a short window, its menu and its two operations, on the offscreen
// platform.
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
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
#include <memory>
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

// Narrow and wide characters, for telling a monospaced font by what it draws: a font
// can be monospaced without being flagged fixed pitch (Noto Sans Mono is not).
const char16_t kNarrowAndWide[] = u"il.WM0";

// The log's text area height for `count` lines.
int text_area_height(int count) {
  return static_cast<int>(std::ceil(count * line_height(output_box))) +
         2 * static_cast<int>(output_box->document()->documentMargin());
}

// Whether the last line holding text, and the end of the log, are fully in the log's view.
bool end_in_view() {
  QTextCursor end(output_box->document());
  end.movePosition(QTextCursor::End);
  QTextBlock last = output_box->document()->lastBlock();
  while (last.isValid() && last.text().isEmpty()) last = last.previous();
  QTextCursor last_line(last);
  const QRect view = output_box->viewport()->rect();
  return view.contains(output_box->cursorRect(end)) &&
         view.contains(output_box->cursorRect(last_line));
}

// Whether the widget lies wholly inside the window.
bool inside(const QWidget& window, const QWidget* w) {
  return window.rect().contains(QRect(w->mapTo(&window, QPoint(0, 0)), w->size()));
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
    // Proportional, as drawn: "i" is narrower than "W".
    const QFontMetricsF metrics(w->font());
    EXPECT_LT(metrics.horizontalAdvance(QLatin1Char('i')),
              metrics.horizontalAdvance(QLatin1Char('W')))
        << QFontInfo(w->font()).family().toStdString();
  }
  EXPECT_EQ(output_box->font().family(), "Consolas");
  EXPECT_EQ(output_box->font().pointSize(), 10);
  // Monospaced, as drawn: every character as wide as the zero.
  const QFontMetricsF metrics(output_box->font());
  for (const QChar c : QString::fromUtf16(kNarrowAndWide)) {
    EXPECT_EQ(metrics.horizontalAdvance(c), zero_width(output_box))
        << QString(c).toStdString() << " in "
        << QFontInfo(output_box->font()).family().toStdString();
  }
}

TEST_F(MainWindowTest, DrawsTheButtonWhiteOnBlue) {
  const QImage image = button()->grab().toImage();
  const QPoint left_of_text(4, image.height() / 2);
  EXPECT_EQ(image.pixelColor(left_of_text), QColor("#3e8ef7"));
  EXPECT_EQ(button()->palette().color(QPalette::ButtonText), QColor(Qt::white));
}

TEST_F(MainWindowTest, ShowsTheKeyboardFocusOnTheButtonWithoutChangingItsLookOtherwise) {
  // Grabs compared by their colours: a top-level widget's grab has an alpha channel.
  const auto look = [](QWidget& w) {
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  // The button as it was drawn before it showed its focus.
  QPushButton before(QString::fromUtf8("开始扫描"));
  before.setFont(interface_font(12));
  before.setStyleSheet(QStringLiteral(
      "QPushButton { background-color: #3e8ef7; color: white; border: 1px solid #2f6fc0;"
      " border-radius: 3px; padding: 3px 6px; }"
      "QPushButton:pressed { background-color: #2f78d8; }"));
  before.setFixedSize(button()->size());
  const QImage look_before = look(before);

  EXPECT_EQ(look(*button()), look_before);
  window.activateWindow();
  ASSERT_TRUE(pump_until([this] { return QApplication::activeWindow() == &window; }));
  // From the keyboard, as a user gets there: the style draws its own focus frame only
  // once keys have moved the focus.
  QTest::keyClick(&window, Qt::Key_Tab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(pump_until([this] { return button()->hasFocus(); }));
  const QImage focused = look(*button());

  // A dark border two pixels wide, all round; inside it and its rounded corners, the
  // text and ground as without the focus.
  ASSERT_EQ(focused.size(), look_before.size());
  const int w = focused.width(), h = focused.height();
  for (const QPoint edge : {QPoint(0, h / 2), QPoint(1, h / 2), QPoint(w - 2, h / 2),
                            QPoint(w - 1, h / 2), QPoint(w / 2, 0), QPoint(w / 2, h - 1)}) {
    EXPECT_EQ(focused.pixelColor(edge), QColor("#0b2a66")) << edge.x() << "," << edge.y();
  }
  const QRect inner = focused.rect().adjusted(3, 3, -3, -3);
  EXPECT_EQ(focused.copy(inner), look_before.copy(inner));

  button()->clearFocus();
  ASSERT_TRUE(pump_until([this] { return !button()->hasFocus(); }));
  EXPECT_EQ(look(*button()), look_before);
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

  // Narrower than the log: the log keeps its width, against the left edge.
  window.resize(600, 400);
  pump_until([&] { return window.width() == 600; });
  EXPECT_EQ(output_box->width(), sizes[3].width());
  EXPECT_EQ(output_box->x(), 0);

  // Back at the start size, after a short window: every widget as at the start.
  window.resize(950, 780);
  pump_until([&] { return window.height() == 780; });
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    EXPECT_EQ(widgets[i]->size(), sizes[i]) << i;
  }
  EXPECT_EQ(output_box->viewport()->height(), text_area_height(35));
}

TEST_F(MainWindowTest, ShortensTheLogInAShortWindowToKeepItsEndInside) {
  const int natural_bottom = output_box->y() + output_box->height();
  const int frames = output_box->height() - output_box->viewport()->height();
  const int least = text_area_height(5) + frames;

  // One pixel short of the log's natural bottom edge takes a line off; 950x700 fits a
  // 1366x768 screen; below the 5 lines' height the log stops shrinking.
  for (const int height : {natural_bottom - 1, 700, 600, 400, 200, 100}) {
    SCOPED_TRACE(height);
    window.resize(950, height);
    pump_until([&] { return window.height() == height; });
    const int lines = static_cast<int>(std::lround(
        (output_box->viewport()->height() - text_area_height(0)) / line_height(output_box)));
    // Whole lines, as many as fit between the log's top and the window's bottom edge.
    EXPECT_EQ(output_box->viewport()->height(), text_area_height(lines));
    EXPECT_GE(lines, 5);
    EXPECT_LE(lines, 35);
    if (output_box->y() + least <= height) {
      EXPECT_TRUE(inside(window, output_box));
      EXPECT_TRUE(inside(window, output_box->verticalScrollBar()));
      if (lines < 35) {
        EXPECT_GT(output_box->y() + text_area_height(lines + 1) + frames, height);
      }
    } else {
      EXPECT_EQ(lines, 5);
    }
  }

  // At 950x700 a long log scrolled to its end shows its newest line.
  window.resize(950, 700);
  pump_until([&] { return window.height() == 700; });
  for (int i = 0; i < 1000; ++i) append_to_log(QString::fromUtf8("[HTTP] 扫描: 第 %1 行\n").arg(i));
  scroll_log_to_end();
  QCoreApplication::processEvents();
  EXPECT_TRUE(end_in_view());
  EXPECT_TRUE(inside(window, output_box));
}

TEST_F(MainWindowTest, KeepsTheLogsViewWhereItWasWhenTheWindowGetsShorter) {
  for (int i = 0; i < 1000; ++i) append_to_log(QString("line %1\n").arg(i));
  QScrollBar* bar = output_box->verticalScrollBar();

  // At the end, the view stays at the end; elsewhere, it stays where it was.
  scroll_log_to_end();
  QCoreApplication::processEvents();
  ASSERT_TRUE(end_in_view());
  window.resize(950, 500);
  pump_until([&] { return window.height() == 500; });
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(end_in_view());

  window.resize(950, 780);
  pump_until([&] { return window.height() == 780; });
  bar->setValue(100);
  window.resize(950, 500);
  pump_until([&] { return window.height() == 500; });
  EXPECT_EQ(bar->value(), 100);
}

TEST_F(MainWindowTest, OffersTheLogsOwnMenuInChinese) {
  append_to_log("text");
  const std::unique_ptr<QMenu> menu(output_box->createStandardContextMenu());
  QStringList texts;
  for (const QAction* action : menu->actions()) {
    if (!action->isSeparator()) texts << action->text().section(QLatin1Char('\t'), 0, 0);
  }
  EXPECT_EQ(texts, QString::fromUtf8("撤消(&U) 重做(&R) 剪切(&T) 复制(&C) 粘贴(&P) 删除 全选")
                       .split(QLatin1Char(' ')));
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
