// KovrinPanel: the window from which a user runs the engine Kovrin_v1.0 on one data file.
// GUI lays out the window, checks the four option fields on every key edit and focus change,
// keeps the options and model-family switches, lets the user choose the data file and starts
// the engine that lies beside the launcher's executable as a child process (an argument vector,
// never a shell) in the launcher's working directory, reporting success or failure in a message
// box. The file dialog, the message boxes and the process runner sit
// behind GUISeams so that tests can stand in for them.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QValidator>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

// How one start of the engine ended.
struct EngineOutcome {
  bool started = false;  // false: the program could not be started at all (missing, not executable)
  int exitStatus = -1;   // its exit code after a normal end; -1 after an abnormal end (a signal)
  QString error;         // why it could not be started, when started is false
};

// The launcher's contacts with the world outside the window. default_seams() fills every member
// with the real thing; tests replace some with recording fakes.
struct GUISeams {
  // Shows a file-open dialog with the given filter; returns the chosen file's full path, or an
  // empty text when the user cancelled.
  std::function<QString(QWidget* parent, const QString& filter)> chooseFile;
  // Shows an information box and returns when the user has closed it.
  std::function<void(QWidget* parent, const QString& title, const QString& text)> info;
  // Shows an error box and returns when the user has closed it.
  std::function<void(QWidget* parent, const QString& title, const QString& text)> error;
  // Starts program with args in the current working directory, waits for its end and returns
  // how it ended. The program's output is thrown away.
  std::function<EngineOutcome(const QString& program, const QStringList& args)> runEngine;
  // The folder that holds the engine Kovrin_v1.0.
  std::function<QString()> engineFolder;
};

// The real seams: QFileDialog, QMessageBox, run_process, and the folder of the launcher's own
// executable as the engine's folder, so that the engine is found whatever the working directory
// (a launcher started from a desktop menu runs in the home folder).
GUISeams default_seams();

// Starts program with the argument vector args (no shell: every item reaches the program as one
// argument, whatever characters it holds), standard input, output and error on the null device,
// and blocks until it ends. Never throws.
EngineOutcome run_process(const QString& program, const QStringList& args);

// The kind of event a field validator judges.
enum class FieldEvent { key, focusin, focusout };

// A QValidator that accepts exactly the texts passing keycheck and remembers the last text it
// was offered, so that the window can judge a refused edit by the text it would have produced.
class KeyCheckValidator : public QValidator {
 public:
  KeyCheckValidator(std::function<bool(const QString&)> keycheck, QObject* parent);
  State validate(QString& input, int& pos) const override;

  // The last text offered since it was reset; empty when none was.
  mutable std::optional<QString> candidate;

 private:
  std::function<bool(const QString&)> keycheck_;
};

// One option field: its label, its entry and the texts the label shows.
struct Field {
  QLabel* label = nullptr;
  QLineEdit* entry = nullptr;
  KeyCheckValidator* validator = nullptr;
  QString name;     // the label's own text
  QString message;  // the label's text, in red, while the field's text is not acceptable
};

// The launcher window. The program creates one; it lives until the user closes it.
class GUI : public QMainWindow {
  Q_OBJECT

 public:
  explicit GUI(GUISeams seams = default_seams(), QWidget* parent = nullptr);

  // The options sent to the engine, in the order sent; "-SL", "-SLmodel", "-numiter" and "-IC"
  // hold the last accepted texts of their fields, the other three never change.
  std::vector<std::pair<QString, QString>> dic;
  // The model-family switches sent to the engine, in the order sent, each 1 or 0.
  std::vector<std::pair<QString, int>> modeltypes;
  QString path;         // the chosen file's folder, ending in the path separator
  QString filename;     // the chosen file's name without its folder
  bool isfile = false;  // a data file has been chosen; never returns to false

  QPushButton* input_button = nullptr;
  QProgressBar* pb = nullptr;  // hidden except during a run; keeps its place while hidden
  QPushButton* run_button = nullptr;
  QListWidget* models = nullptr;
  Field alpha, alphaM, iter, ic;

  // True when the whole text reads as a floating-point number (whole number) for QString.
  static bool is_float(const QString& text);
  static bool is_int(const QString& text);
  static void make_red(QLabel* label);
  static void make_default(QLabel* label);

  // Judge the text that the field would hold after event. They reset the label, enable RUN
  // when a file is chosen and the full check passes (disable it otherwise), and show the red
  // message on a failed key check (key) or a failed full check (focusout). Return the key
  // check for key, the full check otherwise.
  bool validate_alpha(const QString& text, FieldEvent event);
  bool validate_alphaM(const QString& text, FieldEvent event);
  bool validate_iter(const QString& text, FieldEvent event);
  bool validate_IC(const QString& text, FieldEvent event);

  // Run after every change of their field's text: hide the bar and store the text in dic.
  void alpha_callback();
  void alphaM_callback();
  void iter_callback();
  void ic_callback();

  // Return in an entry: move the focus to the next control in the focus order.
  void entry_next(QKeyEvent* event);
  // After every change of the list's selection: modeltypes follows the selected rows.
  void selectedmodels();

  // INPUT: choose the data file. A cancelled dialog keeps the previous choice.
  void open();
  // RUN: start the engine on the chosen file with the window's settings, wait, report. An
  // engine that cannot be started is reported in an error box naming the program and the
  // reason; the bar is hidden and RUN keeps its state.
  void run_engine();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool check_field(Field& field, FieldEvent event, bool valid, bool keyok);
  bool validate_for(QObject* entry, const QString& text, FieldEvent event);
  void set_option(const QString& option, const QString& value);
  void show_progress(int value);

  GUISeams seams_;
};
