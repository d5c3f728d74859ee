// The launcher runs the real engine: a copy of Kovrin_v1.0 in a fresh working directory, a
// bundled example chosen through the stand-in dialog, the real process runner. The reports
// must land in the launcher's working directory and the success box must follow.
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "gui.h"
#include "panel_test_util.h"

class PanelEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void runsEngineOnExample();
};

void PanelEngineTest::runsEngineOnExample() {
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  const QString engine = tmp.filePath("Kovrin_v1.0");
  QVERIFY(QFile::copy(QStringLiteral(KVX_ENGINE_PATH), engine));
  QVERIFY(QFile::setPermissions(engine, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

  panel_test::FakeWorld world;
  world.real_engine = true;
  world.answers = {QStringLiteral(KVX_EXAMPLES_DIR "/example_format1.txt")};
  panel_test::CwdGuard cwd(tmp.path());
  GUI gui(world.seams());
  gui.open();
  QVERIFY(gui.run_button->isEnabled());
  gui.run_engine();

  QCOMPARE(world.errors.size(), size_t(0));
  QCOMPARE(world.infos.size(), size_t(1));
  QVERIFY(gui.run_button->isEnabled());
  const QString report = tmp.filePath("Dlv_Results/Discrete_Tests_Kov_example_format1.txt.out");
  QVERIFY2(QFileInfo::exists(report), qPrintable("missing report " + report));
}

QTEST_MAIN(PanelEngineTest)
#include "panel_engine_e2e_test.moc"
