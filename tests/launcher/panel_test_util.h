// Helpers for the launcher tests: recording stand-ins for the file dialog, the message boxes
// and the engine runner, a closer of real message boxes, a working-directory switch and a
// capture of std::cout / std::cerr.
#pragma once

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <iostream>
#include <sstream>
#include <vector>

#include "gui.h"

namespace panel_test {

struct Box {
  QString title;
  QString text;
};

struct EngineCall {
  QString program;
  QStringList args;
};

// Fakes for GUISeams. Dialog answers are taken from `answers` in turn (empty: cancelled);
// the engine either answers `outcome` or, with `real_engine`, is really started. The engine's
// folder is the real one (the test program's own folder) unless `engine_folder` is set.
struct FakeWorld {
  std::vector<QString> answers;
  std::vector<QString> filters;
  std::vector<Box> infos;
  std::vector<Box> errors;
  std::vector<EngineCall> calls;
  EngineOutcome outcome{true, 0, QString()};
  bool real_engine = false;
  std::function<void()> during_run;  // runs while the engine "runs", to look at the window
  QString engine_folder;

  GUISeams seams() {
    GUISeams s = default_seams();
    if (!engine_folder.isEmpty()) s.engineFolder = [this] { return engine_folder; };
    s.chooseFile = [this](QWidget*, const QString& filter) {
      filters.push_back(filter);
      if (answers.empty()) return QString();
      QString next = answers.front();
      answers.erase(answers.begin());
      return next;
    };
    s.info = [this](QWidget*, const QString& t, const QString& x) { infos.push_back({t, x}); };
    s.error = [this](QWidget*, const QString& t, const QString& x) { errors.push_back({t, x}); };
    s.runEngine = [this](const QString& program, const QStringList& args) {
      calls.push_back({program, args});
      if (during_run) during_run();
      return real_engine ? run_process(program, args) : outcome;
    };
    return s;
  }
};

// Makes `dir` the working directory until destruction.
class CwdGuard {
 public:
  explicit CwdGuard(const QString& dir) : old_(QDir::currentPath()) { QDir::setCurrent(dir); }
  ~CwdGuard() { QDir::setCurrent(old_); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  QString old_;
};

// Sends what is written to `stream` into a string until destruction.
class Capture {
 public:
  explicit Capture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
  ~Capture() { stream_.rdbuf(old_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::ostream& stream_;
  std::streambuf* old_;
};

// Closes every real message box as soon as it is shown, and records it: the real boxes are
// modal and would wait for a user for ever.
class BoxCloser {
 public:
  struct Seen {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QWidget* parent;
  };
  std::vector<Seen> seen;

  BoxCloser() {
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      seen.push_back({box->windowTitle(), box->text(), box->icon(), box->parentWidget()});
      box->accept();
    });
    poll_.start(10);
  }

 private:
  QTimer poll_;
};

// Shows the window and waits until it is active, so that focus changes really happen.
inline bool show_active(GUI& gui) {
  gui.show();
  gui.activateWindow();
  return QTest::qWaitForWindowActive(&gui);
}

}  // namespace panel_test
