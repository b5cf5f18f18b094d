// The baselines of the start-up benchmark. Without arguments: the least a Qt Widgets program does to
// show a window, which draws no text and so never starts the font machinery. With --widgets: the same
// four standard widgets and texts as the main window, in Qt's default font and without an icon, so that
// only what the program itself adds is left to compare.
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
  const bool widgets = argc > 1 && std::strcmp(argv[1], "--widgets") == 0;
  QApplication application(argc, argv);
  QWidget window;
  if (!widgets) {
    window.setWindowTitle("bare");
    window.resize(400, 300);
    window.show();
    return application.exec();
  }
  window.setWindowTitle("Kalmora");
  window.setGeometry(193, 107, 260, 72);
  QLabel label(&window);
  label.setGeometry(32, 16, 3, 13);
  QPushButton action("Aktion", &window);
  action.setGeometry(96, 40, 75, 25);
  QPushButton cancel("abbrechen", &window);
  cancel.setGeometry(96, 8, 75, 25);
  QPlainTextEdit memo("Memo1", &window);
  memo.setGeometry(176, 40, 73, 25);
  memo.hide();
  window.show();
  return application.exec();
}
