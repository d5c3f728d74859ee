// The launcher runs the real engine, the one beside this test program (both are built into the
// same folder), from a fresh working directory that holds no engine: a bundled example chosen
// through the stand-in dialog, the real process runner and the real message boxes. The reports
// must land in the launcher's working directory, and the box must tell success from failure.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "gui.h"
#include "panel_test_util.h"

class PanelEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void runsEngineBesideTheLauncher_data();
  void runsEngineBesideTheLauncher();
};

void PanelEngineTest::runsEngineBesideTheLauncher_data() {
  QTest::addColumn<QString>("iterations");  // the Iterations text; the engine refuses below 50
  QTest::addColumn<bool>("succeeded");
  QTest::newRow("example analysed") << "10000" << true;
  QTest::newRow("20 iterations refused, status 1") << "20" << false;
}

void PanelEngineTest::runsEngineBesideTheLauncher() {
  QFETCH(QString, iterations);
  QFETCH(bool, succeeded);
  // The engine that the launcher must find lies beside this program.
  const QFileInfo engine(QStringLiteral(KVX_ENGINE_PATH));
  QCOMPARE(engine.canonicalPath(),
           QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath());

  QTemporaryDir work;
  QVERIFY(work.isValid());
  panel_test::CwdGuard cwd(work.path());
  GUISeams seams = default_seams();
  seams.chooseFile = [](QWidget*, const QString&) {
    return QStringLiteral(KVX_EXAMPLES_DIR "/example_format1.txt");
  };
  GUI gui(seams);
  QVERIFY(panel_test::show_active(gui));
  gui.open();
  gui.iter.entry->setText(iterations);
  QVERIFY(gui.run_button->isEnabled());
  panel_test::BoxCloser boxes;
  gui.run_engine();

  QCOMPARE(boxes.seen.size(), size_t(1));
  const QString report = work.filePath("Dlv_Results/Discrete_Tests_Kov_example_format1.txt.out");
  if (succeeded) {
    QCOMPARE(boxes.seen[0].title, QString("Info"));
    QCOMPARE(boxes.seen[0].text, QString("Kovrin finished!"));
    QVERIFY2(QFileInfo::exists(report), qPrintable("missing report " + report));
  } else {
    QCOMPARE(boxes.seen[0].title, QString("KovrinPanel Error"));
    QCOMPARE(boxes.seen[0].text, QString("Problem analyzing example_format1.txt"));
    QVERIFY(!QFileInfo::exists(report));
  }
  QCOMPARE(gui.run_button->isEnabled(), succeeded);
}

QTEST_MAIN(PanelEngineTest)
#include "panel_engine_e2e_test.moc"
