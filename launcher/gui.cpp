// KovrinPanel window: layout, field checks, model list, file choice and engine run.
#include "gui.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QThread>
#include <iostream>

namespace {

// Only the file name of the engine; run_engine joins it to the folder that the engineFolder seam
// returns, which by default is the launcher's own folder.
const char* const kEngineProgram = "Kovrin_v1.0";
const char* const kFileFilter = "Kovrin (*.txt *.dat *.csv)";

// Alpha fields: "0", "0." followed by digits, "1", or "1." followed by zeros.
bool alpha_key_check(const QString& text) {
  // anchoredPattern makes the whole text match, not just a part of it. "0.05", "0", "1" and "1.00"
  // pass, while "1.5", "0." and the empty text fail. The expression is static, so it is built
  // once.
  static const QRegularExpression re(
      QRegularExpression::anchoredPattern(QStringLiteral("0(\\.[0-9]+)?|1(\\.0+)?")));
  return re.match(text).hasMatch();
}

bool alpha_full_check(const QString& text) {
  if (!GUI::is_float(text)) return false;
  const double v = text.toDouble();
  return v >= 0.0 && v <= 1.0;
}

// Iterations: digits without a leading zero, at most 10,000,000.
bool iter_key_check(const QString& text) {
  static const QRegularExpression re(
      QRegularExpression::anchoredPattern(QStringLiteral("[1-9][0-9]*")));
  // The pattern rules out signs and leading zeros. is_int rules out a digit run too long for a
  // qlonglong, which toLongLong could not read. The cap then refuses "10000001" but takes
  // "10000000".
  return re.match(text).hasMatch() && GUI::is_int(text) && text.toLongLong() <= 10000000;
}

bool iter_full_check(const QString& text) {
  // Unlike the key check, this accepts any text that toLongLong reads as 1 to 10,000,000. For
  // example, "007" reads as 7 and passes.
  if (!GUI::is_int(text)) return false;
  const qlonglong v = text.toLongLong();
  return v >= 1 && v <= 10000000;
}

// IC may hold any text of up to three characters while it is typed.
bool ic_key_check(const QString& text) { return text.size() <= 3; }

bool ic_full_check(const QString& text) {
  // The comparison ignores case, so "bic" passes. The key check only limits the length, so a text
  // like "xyz" is typed freely and is only refused by this check.
  const QString upper = text.toUpper();
  return upper == QLatin1String("AIC") || upper == QLatin1String("KIC") ||
         upper == QLatin1String("BIC");
}

// Wraps w in a layout with px pixels of padding left and right and py above and below.
QLayout* padded(QWidget* w, int px, int py) {
  // The layout has no parent; the grid's addLayout call takes it over.
  auto* box = new QHBoxLayout;
  box->setContentsMargins(px, py, px, py);
  box->addWidget(w);
  return box;
}

// Makes an entry as wide as chars digits of its font, frame included.
void set_width_in_chars(QLineEdit* entry, int chars) {
  // Measures chars zero digits in the entry's font, adds the text margins, then asks the style to
  // add its frame. For example, the start text "0.05" is passed as 5 chars by make_field.
  QStyleOptionFrame opt;
  opt.initFrom(entry);
  opt.lineWidth = entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, entry);
  const QMargins tm = entry->textMargins();
  const int text_width = entry->fontMetrics().horizontalAdvance(QString(chars, QLatin1Char('0'))) +
                         4 + tm.left() + tm.right();  // 4: QLineEdit's inner margin, 2 a side
  const QSize size = entry->style()->sizeFromContents(
      QStyle::CT_LineEdit, &opt, QSize(text_width, entry->sizeHint().height()), entry);
  entry->setFixedWidth(size.width());
}

QGroupBox* make_group(const QString& caption, QWidget* parent) {
  auto* group = new QGroupBox(caption, parent);
  group->setStyleSheet(
      QStringLiteral("QGroupBox { border: 1px solid black; margin-top: 1.5ex; font: bold 9pt; }"
                     "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                     " left: 4px; padding: 0 2px; }"));
  return group;
}

}  // namespace

KeyCheckValidator::KeyCheckValidator(std::function<bool(const QString&)> keycheck, QObject* parent)
    : QValidator(parent), keycheck_(std::move(keycheck)) {}

// Keeps the offered text in candidate, so that eventFilter can judge it even when Invalid makes
// the QLineEdit drop the edit.
QValidator::State KeyCheckValidator::validate(QString& input, int&) const {
  candidate = input;
  return keycheck_(input) ? Acceptable : Invalid;
}

GUISeams default_seams() {
  // The window reaches dialogs, the engine and the engine folder only through these members, so a
  // different GUISeams can replace any of them.
  GUISeams s;
  s.chooseFile = [](QWidget* parent, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
  };
  s.info = [](QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
  };
  s.error = [](QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
  };
  s.runEngine = run_process;
  s.engineFolder = [] { return QCoreApplication::applicationDirPath(); };
  return s;
}

EngineOutcome run_process(const QString& program, const QStringList& args) {
  QProcess proc;
  // All three streams go to the null device, so the engine's console output is discarded.
  proc.setStandardInputFile(QProcess::nullDevice());
  proc.setStandardOutputFile(QProcess::nullDevice());
  proc.setStandardErrorFile(QProcess::nullDevice());
  proc.start(program, args);
  // A timeout of -1 waits without limit, so the window's thread is blocked until the engine ends.
  // A start failure returns started false with Qt's error text.
  if (!proc.waitForStarted(-1)) return {false, -1, proc.errorString()};
  proc.waitForFinished(-1);
  // A crash reports exit code -1, which run_engine treats as a failed analysis because it is not
  // 0.
  if (proc.exitStatus() != QProcess::NormalExit) return {true, -1, QString()};
  return {true, proc.exitCode(), QString()};
}

bool GUI::is_float(const QString& text) {
  bool ok = false;
  text.toDouble(&ok);
  return ok;
}

bool GUI::is_int(const QString& text) {
  bool ok = false;
  // Base 10, so a text like "0x10" is not an integer here.
  text.toLongLong(&ok, 10);
  return ok;
}

void GUI::make_red(QLabel* label) { label->setStyleSheet(QStringLiteral("color: red;")); }

// An empty style sheet returns the label to the window's default colour.
void GUI::make_default(QLabel* label) { label->setStyleSheet(QString()); }

GUI::GUI(GUISeams seams, QWidget* parent) : QMainWindow(parent), seams_(std::move(seams)) {
  // Each pair is passed to the engine as option and value, in this order. The first four defaults
  // equal the start texts of the entries. -normalize, -rdistrib and -zeros have no field and are
  // always sent as they stand here.
  dic = {{"-SL", "0.05"},     {"-SLmodel", "0.05"}, {"-numiter", "10000"}, {"-IC", "AIC"},
         {"-normalize", "0"}, {"-rdistrib", "0"},   {"-zeros", "1e-06"}};
  // The order must match the rows added to models, because selectedmodels indexes this vector by
  // row. The five 1s match the five rows selected at start.
  modeltypes = {{"-models_choice", 1},     {"-models_bias", 1},   {"-models_femcompet", 1},
                {"-models_malecompet", 1}, {"-models_seppar", 1}, {"-models_double", 0},
                {"-models_all", 0},        {"-models_none", 0}};
  // A relative folder until open replaces it; it keeps the trailing separator that open also
  // keeps.
  path = QStringLiteral(".") + QDir::separator();

  setWindowTitle(QStringLiteral("KOVRIN"));
  resize(600, 600);

  auto* central = new QWidget;
  auto* outer = new QGridLayout(central);
  outer->setContentsMargins(25, 25, 25, 25);
  auto* frame = new QFrame(central);
  frame->setFrameStyle(QFrame::Box | QFrame::Plain);
  frame->setLineWidth(1);
  outer->addWidget(frame, 0, 0);
  outer->setRowStretch(0, 1);
  outer->setColumnStretch(0, 1);

  auto* grid = new QGridLayout(frame);
  for (int i = 0; i <= 6; ++i) {
    grid->setRowStretch(i, 1);
    grid->setColumnStretch(i, 1);
  }

  // Widgets are created in focus order: INPUT, the three parameters, the list, IC, RUN.
  input_button = new QPushButton(QStringLiteral("INPUT"), frame);
  grid->addLayout(padded(input_button, 5, 5), 0, 0, Qt::AlignTop | Qt::AlignLeft);
  connect(input_button, &QPushButton::clicked, this, &GUI::open);

  QGroupBox* params = make_group(QStringLiteral("PARAMETERS"), frame);
  grid->addLayout(padded(params, 5, 0), 1, 0, 1, 3, Qt::AlignTop | Qt::AlignLeft);
  auto* pgrid = new QGridLayout(params);
  for (int i = 0; i <= 6; ++i) {
    pgrid->setRowStretch(i, 1);
    pgrid->setColumnStretch(i, 1);
  }

  // The validator is parented to the entry, so it is deleted with it. The event filter routes the
  // entry's keys and focus changes to eventFilter.
  auto make_field = [this](Field& f, QWidget* parent, const QString& name, const QString& message,
                           const QString& start, std::function<bool(const QString&)> keycheck) {
    f.name = name;
    f.message = message;
    f.label = new QLabel(name, parent);
    f.entry = new QLineEdit(start, parent);
    f.entry->setAlignment(Qt::AlignCenter);
    set_width_in_chars(f.entry, static_cast<int>(start.size()) + 1);
    f.validator = new KeyCheckValidator(std::move(keycheck), f.entry);
    f.entry->setValidator(f.validator);
    f.entry->installEventFilter(this);
  };
  const QString alpha_message = QStringLiteral("Alpha should be number between 0 and 1");
  make_field(alpha, params, QStringLiteral("Alpha"), alpha_message, QStringLiteral("0.05"),
             alpha_key_check);
  make_field(alphaM, params, QStringLiteral("Model's Alpha"), alpha_message, QStringLiteral("0.05"),
             alpha_key_check);
  make_field(iter, params, QStringLiteral("Iterations"),
             QStringLiteral("Must be an integer between 1 and 1E7"), QStringLiteral("10000"),
             iter_key_check);
  int row = 2;
  for (Field* f : {&alpha, &alphaM, &iter}) {
    pgrid->addWidget(f->label, row, 0, Qt::AlignLeft);
    pgrid->addWidget(f->entry, row, 1);
    ++row;
  }

  QGroupBox* modelbox = make_group(QStringLiteral("MODELS"), frame);
  grid->addLayout(padded(modelbox, 10, 0), 1, 7, Qt::AlignTop | Qt::AlignRight);
  auto* mgrid = new QGridLayout(modelbox);
  models = new QListWidget(modelbox);
  models->addItems(
      {"Choice", "Bias", "FCompetition", "MCompetition", "Seppar", "Double", "All", "None"});
  models->setSelectionMode(QAbstractItemView::ExtendedSelection);
  models->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  models->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The height fits all eight rows exactly, so no scroll bar is needed.
  models->setFixedHeight(models->sizeHintForRow(0) * models->count() + 2 * models->frameWidth());
  models->setFixedWidth(models->sizeHintForColumn(0) + 2 * models->frameWidth() + 8);
  // Selected before the selection signal is connected, so selectedmodels is not called; modeltypes
  // already holds the same choice.
  for (int i = 0; i <= 4; ++i) models->item(i)->setSelected(true);
  mgrid->addWidget(models, 2, 1);
  connect(models, &QListWidget::itemSelectionChanged, this, &GUI::selectedmodels);

  make_field(ic, modelbox, QStringLiteral("IC"), QStringLiteral("AIC or KIC or BIC"),
             QStringLiteral("AIC"), ic_key_check);
  mgrid->addWidget(ic.label, 3, 0);
  mgrid->addWidget(ic.entry, 3, 1, Qt::AlignLeft);

  run_button = new QPushButton(QStringLiteral("RUN"), frame);
  QFont run_font = run_button->font();
  run_font.setBold(true);
  run_font.setPointSize(10);
  run_button->setFont(run_font);
  // RUN stays off until open has found a file.
  run_button->setEnabled(false);
  grid->addLayout(padded(run_button, 5, 7), 7, 7, Qt::AlignBottom | Qt::AlignRight);
  connect(run_button, &QPushButton::clicked, this, &GUI::run_engine);

  pb = new QProgressBar(frame);
  pb->setOrientation(Qt::Horizontal);
  pb->setRange(0, 100);
  pb->setFixedWidth(200);
  pb->setTextVisible(false);
  QSizePolicy keep = pb->sizePolicy();
  // The bar keeps its place in the layout while hidden, so showing it does not shift the other
  // widgets.
  keep.setRetainSizeWhenHidden(true);
  pb->setSizePolicy(keep);
  grid->addWidget(pb, 7, 0, Qt::AlignBottom);
  pb->hide();

  // textChanged fires only for edits the validator accepted. dic therefore holds the last accepted
  // text, even one that the full check refuses.
  connect(alpha.entry, &QLineEdit::textChanged, this, &GUI::alpha_callback);
  connect(alphaM.entry, &QLineEdit::textChanged, this, &GUI::alphaM_callback);
  connect(iter.entry, &QLineEdit::textChanged, this, &GUI::iter_callback);
  connect(ic.entry, &QLineEdit::textChanged, this, &GUI::ic_callback);

  setCentralWidget(central);
}

bool GUI::check_field(Field& field, FieldEvent event, bool valid, bool keyok) {
  // The label is reset first, so a message from an earlier check disappears once a later check
  // passes.
  field.label->setText(field.name);
  make_default(field.label);
  // RUN follows the field checked last, whatever the other fields hold.
  if (isfile) run_button->setEnabled(valid);
  // Key events report the key check and focus-out events report the full check. Focus-in shows no
  // message but still sets RUN. Example: typing "ab" into IC passes the key check, yet RUN goes
  // off, and leaving the field turns the label red.
  switch (event) {
    case FieldEvent::key:
      if (!keyok) {
        field.label->setText(field.message);
        make_red(field.label);
      }
      return keyok;
    case FieldEvent::focusout:
      if (!valid) {
        field.label->setText(field.message);
        make_red(field.label);
      }
      return valid;
    case FieldEvent::focusin:
      break;
  }
  return valid;
}

bool GUI::validate_alpha(const QString& text, FieldEvent event) {
  return check_field(alpha, event, alpha_full_check(text), alpha_key_check(text));
}

bool GUI::validate_alphaM(const QString& text, FieldEvent event) {
  return check_field(alphaM, event, alpha_full_check(text), alpha_key_check(text));
}

bool GUI::validate_iter(const QString& text, FieldEvent event) {
  return check_field(iter, event, iter_full_check(text), iter_key_check(text));
}

bool GUI::validate_IC(const QString& text, FieldEvent event) {
  return check_field(ic, event, ic_full_check(text), ic_key_check(text));
}

bool GUI::validate_for(QObject* entry, const QString& text, FieldEvent event) {
  if (entry == alpha.entry) return validate_alpha(text, event);
  if (entry == alphaM.entry) return validate_alphaM(text, event);
  if (entry == iter.entry) return validate_iter(text, event);
  // Any other entry falls to the IC check; eventFilter only passes the four field entries.
  return validate_IC(text, event);
}

// The entry's validator decides whether an edit is taken (the key check); the label and RUN
// are updated here, after the entry has handled the key, from the text the edit offered,
// so that a refused edit is judged too.
bool GUI::eventFilter(QObject* watched, QEvent* event) {
  auto* entry = qobject_cast<QLineEdit*>(watched);
  if (entry == nullptr ||
      (entry != alpha.entry && entry != alphaM.entry && entry != iter.entry && entry != ic.entry))
    return QMainWindow::eventFilter(watched, event);

  switch (event->type()) {
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      // Enter moves focus instead of reaching the entry; returning true keeps the entry from
      // seeing it.
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        entry_next(key);
        return true;
      }
      auto* validator = static_cast<const KeyCheckValidator*>(entry->validator());
      validator->candidate.reset();
      // The cast reaches QObject's public event(), since QWidget's override is protected. This
      // delivers the key now, so the validator has run before the check below. The true returned
      // afterwards stops a second delivery.
      static_cast<QObject*>(entry)->event(event);
      // The validator saw a text only when the key changed the text or tried to.
      if (validator->candidate) validate_for(entry, *validator->candidate, FieldEvent::key);
      return true;
    }
    case QEvent::FocusIn:
      validate_for(entry, entry->text(), FieldEvent::focusin);
      break;
    case QEvent::FocusOut:
      validate_for(entry, entry->text(), FieldEvent::focusout);
      break;
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}

void GUI::set_option(const QString& option, const QString& value) {
  // Only replaces the value of an option already in dic; an unknown option is ignored and never
  // added.
  for (auto& [name, v] : dic)
    if (name == option) v = value;
}

void GUI::alpha_callback() {
  // Any change of a setting hides the bar left from the last run.
  pb->hide();
  set_option(QStringLiteral("-SL"), alpha.entry->text());
}

void GUI::alphaM_callback() {
  pb->hide();
  set_option(QStringLiteral("-SLmodel"), alphaM.entry->text());
}

void GUI::iter_callback() {
  pb->hide();
  set_option(QStringLiteral("-numiter"), iter.entry->text());
}

void GUI::ic_callback() {
  pb->hide();
  set_option(QStringLiteral("-IC"), ic.entry->text());
}

void GUI::entry_next(QKeyEvent* event) {
  event->accept();
  // Focus goes to the next widget in focus order, which follows the order of creation.
  focusNextChild();
}

void GUI::selectedmodels() {
  pb->hide();
  // The rows stand in the order of modeltypes.
  for (int i = 0; i < models->count(); ++i)
    modeltypes[static_cast<size_t>(i)].second = models->item(i)->isSelected() ? 1 : 0;
}

void GUI::open() {
  pb->hide();
  const QString chosen = seams_.chooseFile(this, QString::fromLatin1(kFileFilter));
  // A cancelled dialog returns an empty name, which keeps the earlier filename and path.
  if (!chosen.isEmpty()) {
    const QFileInfo info(chosen);
    filename = info.fileName();
    QString folder = QDir::toNativeSeparators(info.path());
    // The root folder already ends in the separator.
    if (!folder.endsWith(QDir::separator())) folder += QDir::separator();
    path = folder;
  }
  // RUN is set from the file alone, whatever the fields hold; after a cancel that follows a good
  // choice, it stays on.
  isfile = !filename.isEmpty();
  run_button->setEnabled(isfile);
}

// Paints the bar at once (the window is not serviced while the engine runs) and pauses so the
// step can be seen.
void GUI::show_progress(int value) {
  // repaint draws the bar at once. Each step then sleeps 100 ms, so a completed run pauses about
  // 400 ms over its four steps.
  pb->setValue(value);
  pb->repaint();
  QThread::msleep(100);
}

void GUI::run_engine() {
  pb->show();
  show_progress(20);

  // The engine gets -path and -input first, then every dic pair, then every model flag as 0 or 1.
  // The same pairs are echoed to standard output, separated by spaces.
  QStringList args{QStringLiteral("-path"), path, QStringLiteral("-input"), filename};
  for (const auto& [option, value] : dic) {
    args << option << value;
    std::cout << option.toStdString() << ' ' << value.toStdString() << ' ';
  }
  for (const auto& [option, on] : modeltypes) {
    args << option << QString::number(on);
    std::cout << option.toStdString() << ' ' << on << ' ';
  }
  std::cout << std::flush;
  show_progress(50);

  // The engine beside the launcher's executable; it still runs in the working directory.
  const QString program = QDir(seams_.engineFolder()).filePath(QString::fromLatin1(kEngineProgram));
  std::cout << '\n' << path.toStdString() << ' ' << filename.toStdString() << '\n' << std::flush;

  // Blocks until the engine ends, by default through run_process.
  const EngineOutcome outcome = seams_.runEngine(program, args);
  if (!outcome.started) {
    // Nothing ran: the run is over, so the bar goes; RUN stays as it was, for a retry once the
    // engine is in place.
    const QString shown = QDir::toNativeSeparators(program);
    std::cerr << "KovrinPanel: could not start " << shown.toStdString() << ": "
              << outcome.error.toStdString() << std::endl;
    pb->hide();
    seams_.error(this, QStringLiteral("KovrinPanel Error"),
                 QStringLiteral("Could not start ") + shown + QStringLiteral(": ") + outcome.error);
    return;
  }
  // Only exit code 0 counts as success. A crash, returned as -1, counts as failure.
  const bool succeeded = outcome.exitStatus == 0;
  if (!succeeded)
    seams_.error(this, QStringLiteral("KovrinPanel Error"),
                 QStringLiteral("Problem analyzing ") + filename);

  show_progress(70);
  show_progress(100);
  if (succeeded) seams_.info(this, QStringLiteral("Info"), QStringLiteral("Kovrin finished!"));
  pb->hide();
  // After a failure RUN stays off until open runs again, or until a field check passes while a
  // file is set.
  run_button->setEnabled(succeeded);
}
