// Tests of the launcher window: layout, field checks on key edits and focus changes, RUN state,
// model switches, file choice, the engine's argument vector and the handling of its outcome.
// The engine is a recording fake, or a small shell script started for real.
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "gui.h"
#include "panel_test_util.h"

using panel_test::Capture;
using panel_test::CwdGuard;
using panel_test::FakeWorld;

namespace {

const QString kPopFile = QStringLiteral("/data/mating/pop.txt");

// The 34 items after the program for pop.txt, nothing edited and the start selection.
QStringList start_args(const QString& path, const QString& input) {
  // clang-format off
  return {"-path",    path,   "-input",    input, "-SL",        "0.05", "-SLmodel", "0.05",
          "-numiter", "10000", "-IC",      "AIC", "-normalize", "0",    "-rdistrib", "0",
          "-zeros",   "1e-06", "-models_choice", "1", "-models_bias", "1",
          "-models_femcompet", "1", "-models_malecompet", "1", "-models_seppar", "1",
          "-models_double", "0", "-models_all", "0", "-models_none", "0"};
  // clang-format on
}

bool is_red(QLabel* label) {
  label->ensurePolished();
  return label->palette().color(QPalette::WindowText) == QColor(Qt::red);
}

Field& field_of(GUI& gui, const QString& name) {
  if (name == "alpha") return gui.alpha;
  if (name == "alphaM") return gui.alphaM;
  if (name == "iter") return gui.iter;
  return gui.ic;
}

// Records every change of a widget's enabled state.
class EnabledHistory : public QObject {
 public:
  explicit EnabledHistory(QWidget* w) : w_(w) { w->installEventFilter(this); }
  std::vector<bool> states;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == w_ && e->type() == QEvent::EnabledChange) states.push_back(w_->isEnabled());
    return false;
  }

 private:
  QWidget* w_;
};

void click_row(QListWidget* list, const QString& text, Qt::KeyboardModifiers mods) {
  QListWidgetItem* item = list->findItems(text, Qt::MatchExactly).value(0);
  QVERIFY(item != nullptr);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, mods, list->visualItemRect(item).center());
}

// A stand-in engine: records its working directory and its arguments (NUL-separated, so that
// any character survives), writes some output and ends as `ending` says.
void write_script(const QString& file, const QString& ending, bool executable = true) {
  QFile f(file);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(
      "#!/bin/sh\n"
      "pwd > cwd.txt\n"
      "printf '%s\\0' \"$0\" \"$@\" > args.bin\n"
      "i=0; while [ $i -lt 2000 ]; do echo 'engine output line'; echo 'engine error' >&2;"
      " i=$((i+1)); done\n");
  f.write(ending.toUtf8() + "\n");
  f.close();
  QFile::Permissions p = QFile::ReadOwner | QFile::WriteOwner;
  if (executable) p |= QFile::ExeOwner;
  QVERIFY(f.setPermissions(p));
}

QStringList read_args(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QByteArray all = f.readAll();
  QStringList out;
  for (const QByteArray& a : all.split('\0')) out << QString::fromUtf8(a);
  out.removeLast();  // after the last NUL
  return out;
}

}  // namespace

class PanelTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void startWindow();
  void keyEdits_data();
  void keyEdits();
  void keyChecksOfUntypableTexts();
  void focusOutMarksInvalidIC();
  void runFollowsLastFieldChecked();
  void clickingRunLeavesAnInvalidField();
  void returnMovesFocus();
  void modelSwitches_data();
  void modelSwitches();
  void argumentVectorAndConsole();
  void editedFieldsReachTheEngine();
  void cancelKeepsFirstChoice();
  void fileInRootFolder();
  void engineOutcome_data();
  void engineOutcome();
  void engineNotStarted_data();
  void engineNotStarted();
  void realBoxWhenEngineMissing();
  void scriptEngine_data();
  void scriptEngine();
  void scriptEngineCannotStart_data();
  void scriptEngineCannotStart();
  void runProcessContract();
};

// The offscreen platform warns about every window it shows; other messages pass on.
QtMessageHandler previous_handler = nullptr;

void drop_offscreen_noise(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  if (msg.contains(QLatin1String("does not support propagateSizeHints()"))) return;
  previous_handler(type, context, msg);
}

void PanelTest::initTestCase() { previous_handler = qInstallMessageHandler(drop_offscreen_noise); }

void PanelTest::startWindow() {
  FakeWorld world;
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));

  QCOMPARE(gui.windowTitle(), QString("KOVRIN"));
  QCOMPARE(gui.size(), QSize(600, 600));
  QStringList captions;
  for (QGroupBox* g : gui.findChildren<QGroupBox*>()) captions << g->title();
  captions.sort();
  QCOMPARE(captions, QStringList({"MODELS", "PARAMETERS"}));
  QCOMPARE(gui.input_button->text(), QString("INPUT"));
  QCOMPARE(gui.run_button->text(), QString("RUN"));
  QVERIFY(!gui.run_button->isEnabled());
  QVERIFY(gui.run_button->font().bold());

  const std::pair<Field*, const char*> fields[] = {
      {&gui.alpha, "0.05"}, {&gui.alphaM, "0.05"}, {&gui.iter, "10000"}, {&gui.ic, "AIC"}};
  const QStringList names = {"Alpha", "Model's Alpha", "Iterations", "IC"};
  for (int i = 0; i < 4; ++i) {
    QCOMPARE(fields[i].first->label->text(), names[i]);
    QCOMPARE(fields[i].first->entry->text(), QString(fields[i].second));
    QVERIFY(!is_red(fields[i].first->label));
  }

  QStringList rows, selected;
  for (int i = 0; i < gui.models->count(); ++i) {
    rows << gui.models->item(i)->text();
    if (gui.models->item(i)->isSelected()) selected << gui.models->item(i)->text();
  }
  QCOMPARE(rows, QStringList({"Choice", "Bias", "FCompetition", "MCompetition", "Seppar", "Double",
                              "All", "None"}));
  QCOMPARE(selected, QStringList({"Choice", "Bias", "FCompetition", "MCompetition", "Seppar"}));
  QCOMPARE(gui.models->selectionMode(), QAbstractItemView::ExtendedSelection);
  // All eight rows visible at once.
  QVERIFY(gui.models->visualItemRect(gui.models->item(7)).bottom() <
          gui.models->viewport()->height());

  QVERIFY(!gui.pb->isVisible());
  QCOMPARE(gui.pb->minimum(), 0);
  QCOMPARE(gui.pb->maximum(), 100);
  QCOMPARE(gui.pb->width(), 200);

  // The hidden bar keeps its place: showing it moves nothing.
  const QRect run_place = gui.run_button->geometry();
  const QRect params_place = gui.alpha.entry->parentWidget()->geometry();
  const QString png = QStringLiteral(KVX_SCREENSHOT_DIR "/kovrinpanel.png");
  QVERIFY(gui.grab().save(png));
  gui.pb->show();
  gui.pb->setValue(50);
  QCoreApplication::processEvents();
  QCOMPARE(gui.run_button->geometry(), run_place);
  QCOMPARE(gui.alpha.entry->parentWidget()->geometry(), params_place);
  QVERIFY(!gui.pb->geometry().intersects(run_place));
  qInfo("screenshot written to %s", qPrintable(png));

  // A second picture for the reviewer: the bar at 50 and IC left with an invalid text.
  gui.ic.entry->setFocus();
  gui.ic.entry->selectAll();
  QTest::keyClicks(gui.ic.entry, "abc");
  gui.alpha.entry->setFocus();
  gui.pb->show();                     // the edit hid it
  QCoreApplication::processEvents();  // the longer label text asks for a new layout
  QVERIFY(gui.ic.label->width() >= gui.ic.label->sizeHint().width());
  const QString png2 = QStringLiteral(KVX_SCREENSHOT_DIR "/kovrinpanel_bar_and_message.png");
  QVERIFY(gui.grab().save(png2));
  qInfo("screenshot written to %s", qPrintable(png2));
}

// Each row starts from the start window, places the cursor, types, and looks at the result.
void PanelTest::keyEdits_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("cursor");  // "all": text selected, "end", "home", or a position
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("then");    // "", "backspace" or "delete": the key pressed last
  QTest::addColumn<QString>("text");    // the entry's text afterwards
  QTest::addColumn<bool>("red");        // the label shows the message in red
  QTest::addColumn<QString>("stored");  // the option value kept for the engine

  // clang-format off
  QTest::newRow("alpha 2 over all refused") << "alpha" << "all" << "2" << "" << "0.05" << true << "0.05";
  QTest::newRow("alpha 0.05 to 0.055") << "alpha" << "end" << "5" << "" << "0.055" << false << "0.055";
  QTest::newRow("alpha 0.05 to 0.5 by deleting") << "alpha" << "2" << "" << "delete" << "0.5" << false << "0.5";
  QTest::newRow("alpha 0 accepted") << "alpha" << "all" << "0" << "" << "0" << false << "0";
  QTest::newRow("alpha lone point refused") << "alpha" << "all" << "1." << "" << "1" << true << "1";
  QTest::newRow("alpha last digit not deleted") << "alpha" << "all" << "1" << "backspace" << "1" << true << "1";
  QTest::newRow("alphaM letter refused") << "alphaM" << "end" << "a" << "" << "0.05" << true << "0.05";
  QTest::newRow("iter 10000001 refused at last digit") << "iter" << "all" << "10000001" << "" << "1000000" << true << "1000000";
  QTest::newRow("iter 10000000 accepted") << "iter" << "all" << "10000000" << "" << "10000000" << false << "10000000";
  QTest::newRow("iter 0 refused") << "iter" << "all" << "0" << "" << "10000" << true << "10000";
  QTest::newRow("iter leading zero refused") << "iter" << "home" << "0" << "" << "10000" << true << "10000";
  QTest::newRow("iter last digit not deleted") << "iter" << "all" << "5" << "backspace" << "5" << true << "5";
  QTest::newRow("ic bic") << "ic" << "all" << "bic" << "" << "bic" << false << "bic";
  QTest::newRow("ic abc while typing") << "ic" << "all" << "abc" << "" << "abc" << false << "abc";
  QTest::newRow("ic AICc refused") << "ic" << "end" << "c" << "" << "AIC" << true << "AIC";
  // clang-format on
}

void PanelTest::keyEdits() {
  QFETCH(QString, field);
  QFETCH(QString, cursor);
  QFETCH(QString, typed);
  QFETCH(QString, then);
  QFETCH(QString, text);
  QFETCH(bool, red);
  QFETCH(QString, stored);

  FakeWorld world;
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));
  Field& f = field_of(gui, field);
  f.entry->setFocus();
  if (cursor == "all")
    f.entry->selectAll();
  else if (cursor == "end")
    f.entry->end(false);
  else if (cursor == "home")
    f.entry->home(false);
  else
    f.entry->setCursorPosition(cursor.toInt());
  QTest::keyClicks(f.entry, typed);
  if (then == "backspace") QTest::keyClick(f.entry, Qt::Key_Backspace);
  if (then == "delete") QTest::keyClick(f.entry, Qt::Key_Delete);

  QCOMPARE(f.entry->text(), text);
  QCOMPARE(f.label->text(), red ? f.message : f.name);
  QCOMPARE(is_red(f.label), red);
  const QString key = field == "alpha"    ? "-SL"
                      : field == "alphaM" ? "-SLmodel"
                      : field == "iter"   ? "-numiter"
                                          : "-IC";
  for (const auto& [option, value] : gui.dic)
    if (option == key) QCOMPARE(value, stored);
}

// Texts that no key can produce from a valid text, judged as key edits.
void PanelTest::keyChecksOfUntypableTexts() {
  FakeWorld world;
  GUI gui(world.seams());
  struct Case {
    bool (GUI::*validate)(const QString&, FieldEvent);
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {&GUI::validate_iter, "00", false},
      {&GUI::validate_iter, "", false},
      {&GUI::validate_iter, "99999999999999999999", false},
      {&GUI::validate_alpha, "", false},
      {&GUI::validate_alpha, "0.", false},
      {&GUI::validate_alpha, "1.", false},
      {&GUI::validate_alpha, ".5", false},
      {&GUI::validate_alpha, "0.05\n", false},
      {&GUI::validate_alpha, "1.000", true},
      {&GUI::validate_IC, "", true},
      {&GUI::validate_IC, "aicc", false},
  };
  for (const Case& c : cases) {
    const bool got = (gui.*c.validate)(QString::fromLatin1(c.text), FieldEvent::key);
    QVERIFY2(got == c.accepted, c.text);
  }
}

void PanelTest::focusOutMarksInvalidIC() {
  FakeWorld world;
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));
  for (const char* typed : {"abc", "ai"}) {
    gui.ic.entry->setFocus();
    gui.ic.entry->selectAll();
    QTest::keyClicks(gui.ic.entry, typed);
    QVERIFY(!is_red(gui.ic.label));
    gui.alpha.entry->setFocus();  // leave IC
    QCOMPARE(gui.ic.entry->text(), QString(typed));
    QCOMPARE(gui.ic.label->text(), QString("AIC or KIC or BIC"));
    QVERIFY(is_red(gui.ic.label));
  }
  // Deleting the whole IC text is allowed while typing; on leaving it is marked.
  gui.ic.entry->setFocus();
  gui.ic.entry->selectAll();
  QTest::keyClick(gui.ic.entry, Qt::Key_Backspace);
  QCOMPARE(gui.ic.entry->text(), QString());
  QCOMPARE(gui.ic.label->text(), QString("IC"));  // gaining the focus reset it
  gui.alpha.entry->setFocus();
  QVERIFY(is_red(gui.ic.label));
  // A valid field left is not marked.
  gui.iter.entry->setFocus();
  QTest::keyClicks(gui.iter.entry, "0");  // 100000
  gui.alpha.entry->setFocus();
  QCOMPARE(gui.iter.label->text(), QString("Iterations"));
  QVERIFY(!is_red(gui.iter.label));
}

void PanelTest::runFollowsLastFieldChecked() {
  FakeWorld world;
  world.answers = {kPopFile, ""};
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));

  // Without a file the fields never enable RUN.
  gui.alpha.entry->setFocus();
  gui.alphaM.entry->setFocus();
  QVERIFY(!gui.run_button->isEnabled());

  gui.open();
  QVERIFY(gui.run_button->isEnabled());
  gui.ic.entry->setFocus();
  gui.ic.entry->selectAll();
  QTest::keyClicks(gui.ic.entry, "abc");
  QVERIFY(!gui.run_button->isEnabled());  // each key edit judged abc and its prefixes invalid
  gui.open();                             // cancelled: RUN enabled whatever the fields hold
  QVERIFY(gui.run_button->isEnabled());

  // Leaving the invalid IC for Alpha: IC's check disables RUN, Alpha's enables it again.
  EnabledHistory history(gui.run_button);
  gui.alpha.entry->setFocus();
  QCOMPARE(history.states, std::vector<bool>({false, true}));

  // A refused letter in the valid Alpha: the text stays, RUN follows the refused text.
  history.states.clear();
  gui.alpha.entry->end(false);
  QTest::keyClicks(gui.alpha.entry, "a");
  QCOMPARE(gui.alpha.entry->text(), QString("0.05"));
  QVERIFY(is_red(gui.alpha.label));
  QCOMPARE(history.states, std::vector<bool>({false}));
  // The next validation of a valid field (Alpha losing the focus) enables it again.
  gui.iter.entry->setFocus();
  QCOMPARE(history.states, std::vector<bool>({false, true}));
}

// Clicking RUN takes the focus from the entry, so the field is checked before the click:
// an invalid IC turns red and the run does not start.
void PanelTest::clickingRunLeavesAnInvalidField() {
  FakeWorld world;
  world.answers = {kPopFile, ""};
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));
  gui.open();
  gui.ic.entry->setFocus();
  gui.ic.entry->selectAll();
  QTest::keyClicks(gui.ic.entry, "abc");
  gui.open();  // cancelled: RUN enabled again while IC holds abc
  QVERIFY(gui.run_button->isEnabled());
  Capture out(std::cout);
  QTest::mouseClick(gui.run_button, Qt::LeftButton);
  QVERIFY(world.calls.empty());
  QVERIFY(is_red(gui.ic.label));
  QVERIFY(!gui.run_button->isEnabled());
}

void PanelTest::returnMovesFocus() {
  FakeWorld world;
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));
  gui.alpha.entry->setFocus();
  QTest::keyClick(gui.alpha.entry, Qt::Key_Return);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(gui.alphaM.entry));
  QCOMPARE(gui.alpha.entry->text(), QString("0.05"));
  QTest::keyClick(gui.alphaM.entry, Qt::Key_Return);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(gui.iter.entry));
  QTest::keyClick(gui.iter.entry, Qt::Key_Return);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(gui.models));
}

void PanelTest::modelSwitches_data() {
  QTest::addColumn<QStringList>("clicks");  // a leading "+" means Ctrl+click
  QTest::addColumn<QStringList>("on");      // the switches sent as 1

  QTest::newRow("only None") << QStringList{"None"} << QStringList{"-models_none"};
  QTest::newRow("All and None") << QStringList{"None", "+All"}
                                << QStringList{"-models_all", "-models_none"};
  QTest::newRow("nothing selected") << QStringList{"Double", "+Double"} << QStringList{};
  QTest::newRow("Bias and Double")
      << QStringList{"Bias", "+Double"} << QStringList{"-models_bias", "-models_double"};
}

void PanelTest::modelSwitches() {
  QFETCH(QStringList, clicks);
  QFETCH(QStringList, on);
  FakeWorld world;
  world.answers = {kPopFile};
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));
  gui.open();
  for (const QString& c : clicks) {
    const bool ctrl = c.startsWith('+');
    click_row(gui.models, ctrl ? c.mid(1) : c, ctrl ? Qt::ControlModifier : Qt::NoModifier);
  }
  Capture out(std::cout);
  gui.run_engine();
  QCOMPARE(world.calls.size(), size_t(1));
  const QStringList& args = world.calls[0].args;
  QCOMPARE(args.size(), 34);
  const QStringList switches = {"-models_choice",     "-models_bias",   "-models_femcompet",
                                "-models_malecompet", "-models_seppar", "-models_double",
                                "-models_all",        "-models_none"};
  for (int i = 0; i < 8; ++i) {
    QCOMPARE(args[18 + 2 * i], switches[i]);
    QCOMPARE(args[19 + 2 * i], QString(on.contains(switches[i]) ? "1" : "0"));
  }
}

void PanelTest::argumentVectorAndConsole() {
  QTemporaryDir elsewhere;  // a working directory with no engine in it
  QVERIFY(elsewhere.isValid());
  CwdGuard cwd(elsewhere.path());
  FakeWorld world;
  world.answers = {kPopFile};
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));
  std::vector<int> values;
  connect(gui.pb, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
  bool bar_at_50 = false;
  world.during_run = [&] { bar_at_50 = gui.pb->isVisible() && gui.pb->value() == 50; };

  gui.open();
  QCOMPARE(world.filters, std::vector<QString>({"Kovrin (*.txt *.dat *.csv)"}));
  QCOMPARE(gui.path, QString("/data/mating/"));
  QCOMPARE(gui.filename, QString("pop.txt"));
  QVERIFY(gui.isfile);
  QVERIFY(gui.run_button->isEnabled());

  Capture out(std::cout);
  Capture err(std::cerr);
  QTest::mouseClick(gui.run_button, Qt::LeftButton);
  QCOMPARE(world.calls.size(), size_t(1));
  // The engine beside the launcher's own executable, wherever the launcher was started.
  QCOMPARE(world.calls[0].program, QCoreApplication::applicationDirPath() + "/Kovrin_v1.0");
  QCOMPARE(world.calls[0].args, start_args("/data/mating/", "pop.txt"));
  QCOMPARE(QString::fromStdString(out.text()),
           QString("-SL 0.05 -SLmodel 0.05 -numiter 10000 -IC AIC -normalize 0 -rdistrib 0 "
                   "-zeros 1e-06 -models_choice 1 -models_bias 1 -models_femcompet 1 "
                   "-models_malecompet 1 -models_seppar 1 -models_double 0 -models_all 0 "
                   "-models_none 0 \n/data/mating/ pop.txt\n"));
  QCOMPARE(err.text(), std::string());
  QVERIFY(bar_at_50);
  QCOMPARE(values, std::vector<int>({20, 50, 70, 100}));
  QVERIFY(!gui.pb->isVisible());
}

void PanelTest::editedFieldsReachTheEngine() {
  FakeWorld world;
  world.answers = {kPopFile};
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));
  gui.open();
  gui.alpha.entry->setFocus();
  gui.alpha.entry->end(false);
  QTest::keyClicks(gui.alpha.entry, "5");  // 0.055
  gui.alphaM.entry->setFocus();
  gui.alphaM.entry->selectAll();
  QTest::keyClicks(gui.alphaM.entry, "0");  // 0: the window takes it, the engine will not
  gui.iter.entry->setFocus();
  gui.iter.entry->selectAll();
  QTest::keyClicks(gui.iter.entry, "20");
  gui.ic.entry->setFocus();
  gui.ic.entry->selectAll();
  QTest::keyClicks(gui.ic.entry, "bic");
  gui.alpha.entry->setFocus();
  QVERIFY(gui.run_button->isEnabled());

  Capture out(std::cout);
  gui.run_engine();
  QStringList expected = start_args("/data/mating/", "pop.txt");
  expected[5] = "0.055";
  expected[7] = "0";
  expected[9] = "20";
  expected[11] = "bic";  // sent as typed
  QCOMPARE(world.calls.at(0).args, expected);
  // The fields keep their values for the next run.
  QCOMPARE(gui.iter.entry->text(), QString("20"));
  gui.run_engine();
  QCOMPARE(world.calls.at(1).args, expected);
}

void PanelTest::cancelKeepsFirstChoice() {
  FakeWorld world;
  world.answers = {"", kPopFile, ""};
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));

  gui.open();  // cancelled, nothing chosen yet
  QVERIFY(!gui.isfile);
  QVERIFY(!gui.run_button->isEnabled());
  QCOMPARE(gui.path, QString("./"));
  QCOMPARE(gui.filename, QString());

  gui.open();
  QVERIFY(gui.run_button->isEnabled());
  // An invalid IC left disables RUN; a cancelled dialog enables it again, whatever the fields hold.
  gui.ic.entry->setFocus();
  gui.ic.entry->selectAll();
  QTest::keyClicks(gui.ic.entry, "x");
  gui.input_button->setFocus();
  QVERIFY(!gui.run_button->isEnabled());
  gui.open();
  QVERIFY(gui.isfile);
  QVERIFY(gui.run_button->isEnabled());
  QCOMPARE(gui.path, QString("/data/mating/"));
  QCOMPARE(gui.filename, QString("pop.txt"));

  Capture out(std::cout);
  gui.run_engine();
  QCOMPARE(world.calls.at(0).args.mid(0, 4),
           QStringList({"-path", "/data/mating/", "-input", "pop.txt"}));
}

// The root folder already ends in the separator: the path stays "/", not "//".
void PanelTest::fileInRootFolder() {
  FakeWorld world;
  world.answers = {"/pop.txt"};
  GUI gui(world.seams());
  gui.open();
  QCOMPARE(gui.path, QString("/"));
  QCOMPARE(gui.filename, QString("pop.txt"));
}

void PanelTest::engineOutcome_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("succeeded");
  QTest::newRow("status 0") << 0 << true;
  QTest::newRow("status 1 (bad option)") << 1 << false;
  QTest::newRow("status 255") << 255 << false;
  QTest::newRow("abnormal end") << -1 << false;
}

void PanelTest::engineOutcome() {
  QFETCH(int, status);
  QFETCH(bool, succeeded);
  FakeWorld world;
  world.answers = {kPopFile};
  world.outcome = {true, status, QString()};
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));
  gui.open();
  Capture out(std::cout);
  gui.run_engine();

  QCOMPARE(world.infos.size(), size_t(succeeded ? 1 : 0));
  QCOMPARE(world.errors.size(), size_t(succeeded ? 0 : 1));
  if (succeeded) {
    QCOMPARE(world.infos[0].title, QString("Info"));
    QCOMPARE(world.infos[0].text, QString("Kovrin finished!"));
  } else {
    QCOMPARE(world.errors[0].title, QString("KovrinPanel Error"));
    QCOMPARE(world.errors[0].text, QString("Problem analyzing pop.txt"));
  }
  QCOMPARE(gui.run_button->isEnabled(), succeeded);
  QVERIFY(!gui.pb->isVisible());
  QCOMPARE(gui.alpha.entry->text(), QString("0.05"));

  if (!succeeded) {
    // RUN comes back with the next validation of a valid field.
    gui.alpha.entry->setFocus();
    QVERIFY(gui.run_button->isEnabled());
  }
}

void PanelTest::engineNotStarted_data() {
  QTest::addColumn<bool>("run_enabled");
  QTest::newRow("RUN enabled") << true;
  QTest::newRow("RUN disabled") << false;
}

void PanelTest::engineNotStarted() {
  QFETCH(bool, run_enabled);
  FakeWorld world;
  world.answers = {kPopFile};
  world.outcome = {false, -1, QStringLiteral("execvp: No such file or directory")};
  GUI gui(world.seams());
  QVERIFY(panel_test::show_active(gui));
  gui.open();
  gui.run_button->setEnabled(run_enabled);
  Capture out(std::cout);
  Capture err(std::cerr);
  gui.run_engine();

  const QString program = QCoreApplication::applicationDirPath() + "/Kovrin_v1.0";
  QCOMPARE(world.calls.size(), size_t(1));
  QVERIFY(world.infos.empty());
  QCOMPARE(world.errors.size(), size_t(1));
  QCOMPARE(world.errors[0].title, QString("KovrinPanel Error"));
  QCOMPARE(world.errors[0].text,
           "Could not start " + program + ": execvp: No such file or directory");
  QCOMPARE(QString::fromStdString(err.text()),
           "KovrinPanel: could not start " + program + ": execvp: No such file or directory\n");
  QVERIFY(!gui.pb->isVisible());
  QCOMPARE(gui.run_button->isEnabled(), run_enabled);

  // The window goes on working: an edit is taken, and the next run that starts succeeds.
  gui.iter.entry->end(false);
  QTest::keyClicks(gui.iter.entry, "0");
  QCOMPARE(gui.dic[2].second, QString("100000"));  // -numiter
  world.outcome = {true, 0, QString()};
  gui.run_engine();
  QCOMPARE(world.infos.size(), size_t(1));
  QCOMPARE(world.errors.size(), size_t(1));
  QCOMPARE(world.calls.at(1).args[9], QString("100000"));  // after -numiter
}

// The real error box: shown over the window, naming the program and the reason.
void PanelTest::realBoxWhenEngineMissing() {
  QTemporaryDir empty;
  QVERIFY(empty.isValid());
  GUISeams seams = default_seams();
  seams.chooseFile = [](QWidget*, const QString&) { return kPopFile; };
  seams.engineFolder = [&] { return empty.path(); };
  GUI gui(seams);
  QVERIFY(panel_test::show_active(gui));
  gui.open();
  Capture out(std::cout);
  Capture err(std::cerr);
  panel_test::BoxCloser boxes;
  gui.run_engine();

  QCOMPARE(boxes.seen.size(), size_t(1));
  QCOMPARE(boxes.seen[0].title, QString("KovrinPanel Error"));
  QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
  QCOMPARE(boxes.seen[0].parent, static_cast<QWidget*>(&gui));
  const QString prefix = "Could not start " + empty.filePath("Kovrin_v1.0") + ": ";
  QVERIFY2(boxes.seen[0].text.startsWith(prefix), qPrintable(boxes.seen[0].text));
  QVERIFY2(boxes.seen[0].text.contains("No such file or directory"),
           qPrintable(boxes.seen[0].text));
  QVERIFY(gui.isVisible());
  QVERIFY(gui.run_button->isEnabled());
}

// A real child process: the argument vector arrives item for item, without a shell, in the
// launcher's working directory, and the exit status decides the box.
void PanelTest::scriptEngine_data() {
  QTest::addColumn<QString>("ending");
  QTest::addColumn<bool>("succeeded");
  QTest::newRow("exit 0") << "exit 0" << true;
  QTest::newRow("exit 1 (refused input, lost report)") << "exit 1" << false;
  QTest::newRow("exit 3") << "exit 3" << false;
  QTest::newRow("killed by a signal") << "kill -SEGV $$" << false;
}

void PanelTest::scriptEngine() {
  QFETCH(QString, ending);
  QFETCH(bool, succeeded);
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  // An engine folder, a working directory and a data file whose names a shell would take apart.
  const QString engines = tmp.filePath("engine dir `touch PWNED`");
  const QString work = tmp.filePath("work dir; $(touch PWNED)");
  QVERIFY(QDir().mkpath(engines));
  QVERIFY(QDir().mkpath(work));
  write_script(engines + "/Kovrin_v1.0", ending);
  const QString folder = tmp.filePath("my data 'x'");
  const QString name = "pop; touch PWNED $(touch PWNED) `touch PWNED` \"q\" *|&<>.txt";

  FakeWorld world;
  world.real_engine = true;
  world.engine_folder = engines;
  world.answers = {folder + "/" + name};
  CwdGuard cwd(work);
  GUI gui(world.seams());
  gui.open();
  QCOMPARE(gui.filename, name);
  Capture out(std::cout);
  gui.run_engine();

  // The engine of its folder ran in the launcher's working directory.
  const QString program = engines + "/Kovrin_v1.0";
  QCOMPARE(read_args(work + "/args.bin"), QStringList{program} + start_args(folder + "/", name));
  QFile cwd_file(work + "/cwd.txt");
  QVERIFY(cwd_file.open(QIODevice::ReadOnly));
  QCOMPARE(QString::fromUtf8(cwd_file.readAll()).trimmed(), work);
  QVERIFY(!QFileInfo::exists(engines + "/cwd.txt"));
  QVERIFY(!QFileInfo::exists(work + "/PWNED"));
  QVERIFY(!QFileInfo::exists(tmp.filePath("PWNED")));
  // The engine's own output is thrown away.
  QVERIFY(QString::fromStdString(out.text()).indexOf("engine output") < 0);

  QCOMPARE(world.infos.size(), size_t(succeeded ? 1 : 0));
  QCOMPARE(world.errors.size(), size_t(succeeded ? 0 : 1));
  if (!succeeded) QCOMPARE(world.errors[0].text, "Problem analyzing " + name);
  QCOMPARE(gui.run_button->isEnabled(), succeeded);
}

void PanelTest::scriptEngineCannotStart_data() {
  QTest::addColumn<bool>("present");  // a Kovrin_v1.0 that is not executable, or none at all
  QTest::addColumn<QString>("reason");
  QTest::newRow("missing") << false << "No such file or directory";
  QTest::newRow("not executable") << true << "Permission denied";
}

void PanelTest::scriptEngineCannotStart() {
  QFETCH(bool, present);
  QFETCH(QString, reason);
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  const QString engines = tmp.filePath("engines");
  const QString work = tmp.filePath("work");
  QVERIFY(QDir().mkpath(engines));
  QVERIFY(QDir().mkpath(work));
  const QString program = engines + "/Kovrin_v1.0";
  if (present) write_script(program, "exit 0", false);
  // A runnable engine in the working directory must not stand in for the missing one.
  write_script(work + "/Kovrin_v1.0", "exit 0");
  FakeWorld world;
  world.real_engine = true;
  world.engine_folder = engines;
  world.answers = {kPopFile};
  CwdGuard cwd(work);
  GUI gui(world.seams());
  gui.open();
  Capture out(std::cout);
  Capture err(std::cerr);
  gui.run_engine();

  QVERIFY(!QFileInfo::exists(work + "/args.bin"));
  QVERIFY(world.infos.empty());
  QCOMPARE(world.errors.size(), size_t(1));
  QCOMPARE(world.errors[0].title, QString("KovrinPanel Error"));
  const QString prefix = "Could not start " + program + ": ";
  const QString text = world.errors[0].text;
  QVERIFY2(text.startsWith(prefix), qPrintable(text));
  const QString why = text.mid(prefix.size());
  QVERIFY2(why.contains(reason), qPrintable(text));
  QCOMPARE(QString::fromStdString(err.text()),
           "KovrinPanel: could not start " + program + ": " + why + "\n");
  QVERIFY(!gui.pb->isVisible());
  QVERIFY(gui.run_button->isEnabled());

  // Once the engine is in place, the same window runs it.
  write_script(program, "exit 0");
  gui.run_engine();
  QCOMPARE(world.infos.size(), size_t(1));
  QCOMPARE(world.errors.size(), size_t(1));
  QCOMPARE(read_args(work + "/args.bin").value(0), program);
}

// run_process on its own: the exit code after a normal end, -1 after a signal (Qt leaves the
// exit code undefined then), and a reason when nothing could be started.
void PanelTest::runProcessContract() {
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  CwdGuard cwd(tmp.path());
  const QString script = tmp.filePath("engine");
  write_script(script, "exit 7");
  EngineOutcome o = run_process(script, {"a b", ""});
  QVERIFY(o.started);
  QCOMPARE(o.exitStatus, 7);
  QCOMPARE(read_args(tmp.filePath("args.bin")), QStringList({script, "a b", ""}));
  write_script(script, "kill -KILL $$");
  o = run_process(script, {});
  QVERIFY(o.started);
  QCOMPARE(o.exitStatus, -1);
  o = run_process(tmp.filePath("absent"), {});
  QVERIFY(!o.started);
  QVERIFY(!o.error.isEmpty());
}

QTEST_MAIN(PanelTest)
#include "panel_test.moc"
