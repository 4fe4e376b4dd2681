#include "shell/main_window.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QThread>
#include <QWidget>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace quorvel {

QLineEdit* entry = nullptr;
QPlainTextEdit* output_box = nullptr;

// Named fonts with a style hint, so that a machine without them falls back to a font
// of the same kind.
QFont interface_font(int points) {
  QFont font(QStringLiteral("Microsoft YaHei"), points);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

namespace {

QFont log_font() {
  QFont font(QStringLiteral("Consolas"), 10);
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  return font;
}

// Widths count characters of the widget's own font, one being the digit zero; heights
// count its lines. Advances are fractional, so the sum is rounded up: the last
// character or line must fit whole.
int chars(const QWidget& widget, int count) {
  return static_cast<int>(
      std::ceil(count * QFontMetricsF(widget.font()).horizontalAdvance(QLatin1Char('0'))));
}
int lines(const QWidget& widget, int count) {
  return static_cast<int>(std::ceil(count * QFontMetricsF(widget.font()).lineSpacing()));
}

// QLineEdit adds this much room on each side of its text inside the frame, and wants
// one pixel past the text for the cursor; without it the last character scrolls.
constexpr int kLineEditTextMargin = 2;
constexpr int kLineEditCursorRoom = 1;

QSize entry_size(QLineEdit& edit, int width_chars) {
  QStyleOptionFrame option;
  option.initFrom(&edit);
  option.lineWidth = edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit);
  option.features = QStyleOptionFrame::None;
  const QMargins text = edit.textMargins();
  const QMargins content = edit.contentsMargins();
  const QSize inner(chars(edit, width_chars) + kLineEditCursorRoom + 2 * kLineEditTextMargin +
                        text.left() + text.right() + content.left() + content.right(),
                    edit.sizeHint().height());
  return {edit.style()->sizeFromContents(QStyle::CT_LineEdit, &option, inner, &edit).width(),
          edit.sizeHint().height()};
}

QSize button_size(QPushButton& button, int width_chars) {
  QStyleOptionButton option;
  option.initFrom(&button);
  option.text = button.text();
  return button.style()->sizeFromContents(
      QStyle::CT_PushButton, &option, QSize(chars(button, width_chars), lines(button, 1)), &button);
}

// The text area holds the given characters and lines inside the document's margins;
// the frame and the always-shown scroll bar come on top.
QSize log_size(QPlainTextEdit& log, int width_chars, int height_lines) {
  const int margin = static_cast<int>(log.document()->documentMargin());
  const int frame = log.frameWidth();
  const int bar = log.verticalScrollBar()->sizeHint().width();
  return {chars(log, width_chars) + 2 * margin + 2 * frame + bar,
          lines(log, height_lines) + 2 * margin + 2 * frame};
}

// The log's document keeps its text in one buffer that doubles as it grows. glibc
// serves a buffer of up to 32 MiB from the heap once the program has freed a big one,
// and growing it there copies it: 19 MB took 50 ms at about 230,000 lines. Mapped on
// its own, a buffer grows by remapping its pages instead.
void grow_big_buffers_by_remapping() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

// The log's size in characters and lines. In a window too short for all its lines it
// gets shorter, down to a few lines, so that its newest lines and the scroll bar's
// lower end stay inside the window.
constexpr int kLogChars = 110;
constexpr int kLogLines = 35;
constexpr int kLogFewestLines = 5;

// The log's height within `room`: as many whole lines as fit, within its bounds.
int log_height_for(QPlainTextEdit& log, int room) {
  int count = kLogLines;
  while (count > kLogFewestLines && log_size(log, kLogChars, count).height() > room) --count;
  return log_size(log, kLogChars, count).height();
}

// One widget of the stack with its space above and below. `height_for` gives the
// height of a widget that may shrink, for the room from its top to the window's bottom
// edge; a widget without one keeps its size.
struct Band {
  QWidget* widget;
  int above;
  int below;
  std::function<int(int room)> height_for = {};
};

// Re-stacks the widgets whenever the window's size changes: from the top edge down at
// their fixed sizes, centred across the width. A window narrower than a widget keeps
// the widget against its left edge, so the start of its text stays in view.
class Stack : public QObject {
 public:
  Stack(QWidget& window, std::vector<Band> bands) : QObject(&window), bands_(std::move(bands)) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) place(static_cast<QWidget*>(watched)->size());
    return false;
  }

 private:
  void place(QSize window_size) const {
    int y = 0;
    for (const Band& band : bands_) {
      y += band.above;
      if (band.height_for) {
        fit_height(*band.widget, band.height_for(window_size.height() - y - band.below));
      }
      const QSize size = band.widget->size();
      band.widget->move(std::max(0, (window_size.width() - size.width()) / 2), y);
      y += size.height() + band.below;
    }
  }

  // A log scrolled to its end stays there when it gets shorter.
  static void fit_height(QWidget& widget, int height) {
    if (widget.height() == height) return;
    auto* area = qobject_cast<QAbstractScrollArea*>(&widget);
    QScrollBar* bar = area != nullptr ? area->verticalScrollBar() : nullptr;
    const bool at_end = bar != nullptr && bar->value() == bar->maximum();
    widget.setFixedHeight(height);
    if (at_end) bar->setValue(bar->maximum());
  }

  std::vector<Band> bands_;
};

}  // namespace

void build_main_ui(QWidget& window, std::function<void()> on_start) {
  window.setWindowTitle(QStringLiteral("🔍 Quorvel"));
  window.resize(950, 780);

  auto* prompt = new QLabel(QStringLiteral("请输入 URL（支持 http/https/ftp）:"), &window);
  prompt->setFont(interface_font(12));
  prompt->ensurePolished();
  prompt->setFixedSize(prompt->sizeHint());

  entry = new QLineEdit(&window);
  entry->setFont(interface_font(12));
  entry->ensurePolished();
  entry->setFixedSize(entry_size(*entry, 80));

  auto* button = new QPushButton(QStringLiteral("开始扫描"), &window);
  button->setFont(interface_font(12));
  // A border of its own, so the style draws the colour flat instead of its own bevel.
  // The style's focus frame, a faint tint, hardly shows on that blue: with the focus
  // the border turns dark and twice as wide instead, taking its extra pixel from the
  // padding so that the text stays put, and the tint is left out.
  button->setStyleSheet(QStringLiteral(
      "QPushButton { background-color: #3e8ef7; color: white; border: 1px solid #2f6fc0;"
      " border-radius: 3px; padding: 3px 6px; }"
      "QPushButton:focus { border: 2px solid #0b2a66; padding: 2px 5px; outline: none; }"
      "QPushButton:pressed { background-color: #2f78d8; }"));
  button->ensurePolished();
  button->setFixedSize(button_size(*button, 18));
  QObject::connect(button, &QPushButton::clicked, [on_start = std::move(on_start)] { on_start(); });

  grow_big_buffers_by_remapping();
  output_box = new QPlainTextEdit(&window);
  output_box->setFont(log_font());
  output_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  output_box->setWordWrapMode(QTextOption::WrapAnywhere);
  output_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  output_box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Scans add a line at a time, up to millions: an undo step for each would double
  // the memory and slow every append.
  output_box->setUndoRedoEnabled(false);
  output_box->ensurePolished();
  output_box->setFixedSize(log_size(*output_box, kLogChars, kLogLines));

  new Stack(window, {{prompt, 10, 10},
                     {entry, 0, 0},
                     {button, 12, 12},
                     {output_box, 0, 0,
                      [log = output_box](int room) { return log_height_for(*log, room); }}});
  // The window itself holds the focus, so that no widget has it at start.
  window.setFocus();
}

void append_to_log(const QString& text) {
  // A cursor of our own: the widget's cursor and view stay where the user left them.
  QTextCursor end(output_box->document());
  end.movePosition(QTextCursor::End);
  end.insertText(text);
}

namespace {

// Below this many blocks a document is deleted at once (10 ms for 100,000): its memory
// then serves the next lines at once. A bigger one, which takes up to a tenth of a
// second, is deleted on a short-lived thread of its own; no widget uses it any more,
// and a document may live on any one thread at a time.
constexpr int kDeleteInPlaceBlocks = 200000;

void dispose(QTextDocument* document) {
  if (document->blockCount() < kDeleteInPlaceBlocks) {
    delete document;
    return;
  }
  QThread* disposer = QThread::create([document] { delete document; });
  document->moveToThread(disposer);
  QObject::connect(disposer, &QThread::finished, disposer, &QObject::deleteLater);
  disposer->start(QThread::LowPriority);
}

}  // namespace

void clear_log() {
  // Emptying a document of a million lines takes tens of milliseconds: the view gets
  // a fresh document of the same kind instead, and the old one goes away elsewhere.
  QTextDocument* old = output_box->document();
  auto* fresh = new QTextDocument(output_box);
  fresh->setDocumentLayout(new QPlainTextDocumentLayout(fresh));
  fresh->setDefaultFont(old->defaultFont());
  fresh->setDefaultTextOption(old->defaultTextOption());
  fresh->setDocumentMargin(old->documentMargin());
  fresh->setUndoRedoEnabled(false);
  old->setParent(nullptr);  // else the view deletes it here
  output_box->setDocument(fresh);
  dispose(old);
}

void scroll_log_to_end() {
  QScrollBar* bar = output_box->verticalScrollBar();
  bar->setValue(bar->maximum());
}

}  // namespace quorvel
