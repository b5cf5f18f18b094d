#include "platform/qt/UiQt.h"

#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kalmora::ui {
namespace {

QString FromBytes(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The widget behind a peer; owned unless its parent window has already destroyed it.
class NativeHolder {
 public:
  explicit NativeHolder(QWidget* widget) : widget_(widget) {}
  NativeHolder(const NativeHolder&) = delete;
  NativeHolder& operator=(const NativeHolder&) = delete;
  virtual ~NativeHolder() { delete widget_.data(); }

  QWidget* widget() const { return widget_.data(); }

 private:
  QPointer<QWidget> widget_;
};

template <class Base>
class QtPeer : public Base, public NativeHolder {
 public:
  explicit QtPeer(QWidget* widget) : NativeHolder(widget) {}

  void SetBounds(int left, int top, int width, int height) override {
    widget()->setGeometry(left, top, width, height);
  }
  void SetVisible(bool visible) override { widget()->setVisible(visible); }
  void MeasureText(const std::string& text, int& width, int& height) override {
    const QFontMetrics metrics = widget()->fontMetrics();
    width = metrics.horizontalAdvance(FromBytes(text));
    height = metrics.height();
  }
};

class QtButtonPeer final : public QtPeer<Peer> {
 public:
  QtButtonPeer(QWidget* parent, EventHandler on_press) : QtPeer(new QPushButton(parent)) {
    auto* push = static_cast<QPushButton*>(widget());
    push->setFocusPolicy(Qt::StrongFocus);
    push->setAutoDefault(false);
    QObject::connect(push, &QPushButton::clicked, push, std::move(on_press));
  }
  void SetText(const std::string& text) override {
    static_cast<QPushButton*>(widget())->setText(FromBytes(text));
  }
};

class QtLabelPeer final : public QtPeer<Peer> {
 public:
  explicit QtLabelPeer(QWidget* parent) : QtPeer(new QLabel(parent)) {
    auto* label = static_cast<QLabel*>(widget());
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFocusPolicy(Qt::NoFocus);
  }
  void SetText(const std::string& text) override { static_cast<QLabel*>(widget())->setText(FromBytes(text)); }
};

class QtMemoPeer final : public QtPeer<Peer> {
 public:
  explicit QtMemoPeer(QWidget* parent) : QtPeer(new QPlainTextEdit(parent)) {
    widget()->setFocusPolicy(Qt::StrongFocus);
  }
  // The portable side joins lines with CR LF; a QPlainTextEdit breaks lines at LF alone.
  void SetText(const std::string& text) override {
    QString joined = FromBytes(text);
    joined.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    static_cast<QPlainTextEdit*>(widget())->setPlainText(joined);
  }
};

// Reports every close of the window it watches; a child of that window, so it goes with it.
class CloseWatcher final : public QObject {
 public:
  CloseWatcher(QWidget* window, EventHandler on_close) : QObject(window), on_close_(std::move(on_close)) {
    window->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && on_close_) on_close_();
    return QObject::eventFilter(watched, event);
  }

 private:
  EventHandler on_close_;
};

class QtFormPeer final : public QtPeer<FormPeer> {
 public:
  explicit QtFormPeer(EventHandler on_close) : QtPeer(new QWidget(nullptr, Qt::Window)) {
    new CloseWatcher(widget(), std::move(on_close));
  }

  // The designed size is the outer frame at 96 dpi; the client area is what a standard frame leaves of
  // it (268 x 99 gives 260 x 72), whatever frame the window manager draws. A top-level move() places
  // the frame, resize() sizes the client area.
  void SetBounds(int left, int top, int width, int height) override {
    widget()->resize(width - 2 * kFrameBorder, height - 2 * kFrameBorder - kCaptionHeight);
    widget()->move(left, top);
  }
  void SetText(const std::string& text) override { widget()->setWindowTitle(FromBytes(text)); }
  void SetFont(const TFont& font) override {
    QFont qfont(FromBytes(font.name));
    // Fontconfig picks the nearest sans-serif face where the named one is not installed.
    qfont.setStyleHint(QFont::SansSerif);
    qfont.setPixelSize(font.height < 0 ? -font.height : font.height);
    widget()->setFont(qfont);
  }
  void SetStandardFrame() override {
    widget()->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                             Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    QPalette palette = widget()->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    widget()->setPalette(palette);
    widget()->setAutoFillBackground(true);
  }
  void SetTabOrder(const std::vector<Peer*>& order) override {
    for (std::size_t i = 1; i < order.size(); ++i) {
      QWidget::setTabOrder(NativeWidget(*order[i - 1]), NativeWidget(*order[i]));
    }
  }
  void Close() override { widget()->close(); }
};

class MainWindowCloseFilter final : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) QCoreApplication::exit(0);
    return QObject::eventFilter(watched, event);
  }
};

class QtBackend final : public Backend {
 public:
  QtBackend(int& argc, char** argv) : argv0_(argc > 0 && argv[0] ? argv[0] : "") {
    // A test harness may already own the application object; only one can exist.
    if (!QApplication::instance()) owned_ = std::make_unique<QApplication>(argc, argv);
  }

  std::string ExecutablePath() override {
    std::vector<char> buffer(4096);
    for (;;) {
      const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (length < 0) return argv0_;
      if (static_cast<std::size_t>(length) < buffer.size())
        return std::string(buffer.data(), std::size_t(length));
      buffer.resize(buffer.size() * 2);
    }
  }

  // Names are UTF-8 here; a character may take several bytes.
  std::string LowerCaseAfterFirst(const std::string& text) override {
    const QString name = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (name.isEmpty()) return text;
    const qsizetype first = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    const QByteArray lowered = (name.left(first) + name.mid(first).toLower()).toUtf8();
    return std::string(lowered.constData(), static_cast<std::size_t>(lowered.size()));
  }

  void SetApplication(const std::string& title, const std::string& icon_resource,
                      const TVersionInfo& version) override {
    // Not the display name: Qt would append that to every window caption.
    QCoreApplication::setApplicationName(FromBytes(title));
    QCoreApplication::setApplicationVersion(FromBytes(version.file_version));
    QGuiApplication::setDesktopFileName(QStringLiteral("kalmora"));
    QApplication::setWindowIcon(
        QIcon(QStringLiteral(":/kalmora/") + FromBytes(icon_resource) + QStringLiteral(".ico")));
  }

  std::unique_ptr<FormPeer> CreateFormPeer(EventHandler on_close) override {
    return std::make_unique<QtFormPeer>(std::move(on_close));
  }

  std::unique_ptr<Peer> CreateControlPeer(TControlKind kind, FormPeer& parent,
                                          EventHandler on_press) override {
    QWidget* host = NativeWidget(parent);
    switch (kind) {
      case TControlKind::kButton:
        return std::make_unique<QtButtonPeer>(host, std::move(on_press));
      case TControlKind::kLabel:
        return std::make_unique<QtLabelPeer>(host);
      case TControlKind::kMemo:
        return std::make_unique<QtMemoPeer>(host);
    }
    return nullptr;
  }

  int Run(FormPeer& main_form) override {
    QWidget* window = NativeWidget(main_form);
    if (!window) return 0;
    // The loop ends with the main window, however it was closed, even while another top-level
    // window is open.
    MainWindowCloseFilter filter;
    window->installEventFilter(&filter);
    window->show();
    const int code = QApplication::exec();
    window->removeEventFilter(&filter);
    return code;
  }

  void ShowErrorBox(const std::string& text, const std::string& caption) override {
    QMessageBox box(QMessageBox::Critical, FromBytes(caption), FromBytes(text), QMessageBox::Ok);
    // The text holds paths from the script; a "<b>" in one is part of the name.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  }

 private:
  std::string argv0_;
  std::unique_ptr<QApplication> owned_;
};

}  // namespace

QWidget* NativeWidget(Peer& peer) {
  auto* holder = dynamic_cast<NativeHolder*>(&peer);
  return holder ? holder->widget() : nullptr;
}

std::unique_ptr<Backend> CreateDefaultBackend(int& argc, char** argv) {
  return std::make_unique<QtBackend>(argc, argv);
}

}  // namespace kalmora::ui
