// The real tavro-backup on a private X display with a tray host: the tray icon appears, a
// second start shows the six-line message and leaves the first running, a job due at the next
// tick runs and its archive appears while the window keeps answering, and a lock left by a
// killed instance does not refuse the next start. Skips only when Xvfb is not installed.
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

bool Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Every file below `folder` with its size and modification time, to see that nothing changed.
QStringList Snapshot(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo i = it.fileInfo();
        out << i.filePath() +
                   QStringLiteral(" %1 %2").arg(i.size()).arg(i.lastModified().toMSecsSinceEpoch());
    }
    out.sort();
    return out;
}

} // namespace

class TestDesktop : public QObject {
    Q_OBJECT

    QString display_;
    QProcess xvfb_, tray_;
    QTemporaryDir runtime_, config_;

    QProcessEnvironment Env() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_SCALE_FACTOR");
        env.insert("DISPLAY", display_);
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        env.insert("XDG_CONFIG_HOME", config_.path());
        return env;
    }
    // Runs an X tool on the private display and returns its standard output.
    QString X(const QString& program, const QStringList& args) const {
        QProcess p;
        p.setProcessEnvironment(Env());
        p.start(program, args);
        p.waitForFinished(10000);
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }
    // True when a window of tavro-backup sits inside the tray host's panel.
    bool TrayIconShown() const {
        const QStringList lines = X("xwininfo", {"-root", "-tree"}).split('\n');
        int panelIndent = -1;
        for (const QString& line : lines) {
            const int indent = int(line.size() - line.trimmed().size());
            if (panelIndent >= 0 && indent <= panelIndent && !line.trimmed().isEmpty())
                panelIndent = -1;
            if (line.contains("(\"panel\" \"trayer\")"))
                panelIndent = indent;
            else if (panelIndent >= 0 && line.contains("(\"tavro-backup\" \"tavro-backup\")"))
                return true;
        }
        return false;
    }
    int VisibleWindows() const {
        return int(X("xdotool", {"search", "--onlyvisible", "--class", "tavro-backup"})
                       .split('\n', Qt::SkipEmptyParts)
                       .size());
    }

private slots:
    void withoutADisplay() {
        // No display at all: one line that says so and points to tavro-cli, no crash, no hang.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QString(TAVRO_BIN_DIR "/tavro-backup"), {});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY(p.exitCode() != 0);
        const QStringList lines =
            QString::fromLocal8Bit(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().contains("display"));
        QVERIFY(lines.first().contains("tavro-cli"));
    }

    void initTestCase() {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty())
            return; // the test on a display skips
        for (const char* tool : {"trayer", "xwininfo", "xdotool"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                     qPrintable(QString("%1 is missing: run scripts/setup").arg(tool)));
        for (int d = 150; d < 250; ++d) {
            if (!QFileInfo::exists(QString("/tmp/.X11-unix/X%1").arg(d)) &&
                !QFileInfo::exists(QString("/tmp/.X%1-lock").arg(d))) {
                display_ = QString(":%1").arg(d);
                break;
            }
        }
        QVERIFY(!display_.isEmpty());
        xvfb_.start("Xvfb", {display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        QVERIFY(xvfb_.waitForStarted());
        const QString socket = "/tmp/.X11-unix/X" + display_.mid(1);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
        tray_.setProcessEnvironment(Env());
        tray_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "24", "--SetDockType", "true"});
        QVERIFY(tray_.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(X("xwininfo", {"-root", "-tree"}).contains("\"panel\""), 10000);
    }
    void cleanupTestCase() {
        for (QProcess* p : {&tray_, &xvfb_}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000))
                    p->kill();
                p->waitForFinished(3000);
            }
        }
    }

    void programOnADisplay() {
        if (display_.isEmpty())
            QSKIP("Xvfb is not installed (scripts/setup installs it)");
        // A portable program folder: the program and its libraries, the state files beside.
        QTemporaryDir home, data;
        for (const char* file :
             {"tavro-backup", "libunlha32.so", "libcab32.so", "lib7-zip32.so", "libhourdial.so"})
            QVERIFY2(QFile::copy(QString(TAVRO_BIN_DIR "/") + file, home.filePath(file)), file);
        QFile::setPermissions(home.filePath("tavro-backup"),
                              QFile::permissions(home.filePath("tavro-backup")) |
                                  QFileDevice::ExeOwner);
        // Enough data that a 7Z maximum run lasts a few seconds.
        QRandomGenerator random(12345);
        const QList<QByteArray> words = {"backup ", "archive ", "schedule ", "tray ", "window ",
                                         "folder ", "history ", "restore ",  "\n"};
        for (int f = 0; f < 3; ++f) {
            QByteArray text;
            while (text.size() < 1024 * 1024)
                text += words[int(random.bounded(words.size()))] +
                        QByteArray::number(random.bounded(100000));
            QVERIFY(Write(data.filePath(QString("part%1.txt").arg(f)), text));
        }
        QDir().mkpath(home.filePath("out"));
        QVERIFY(Write(home.filePath("tavro.ini"), "[Config]\nStartup=1\nDelRecycle=2\n"));
        QVERIFY(Write(home.filePath("Jobs/desk.tvj"),
                      QString("[Config]\nJobFileName=desk\nJobName=Desktop run\nEnabled=1\n"
                              "Frequency=1\nTime=0000\nEndTime=2359\nRepeatFreq=0\n"
                              "Targetdir=%1/out/\nLzhfile=desk\nFileType=7Z\nFileSubType=LZMA\n"
                              "AddMethod=A\nSolid=1\nMaxCopies=0\n[Files]\nFile1=%2/*.*\n")
                          .arg(home.path(), data.path())
                          .toUtf8()));

        QProcess first;
        first.setProcessEnvironment(Env());
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(home.filePath("tavro-backup"), {});
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(TrayIconShown(), 15000);

        // The job is due at the first tick: while its archive is being written (the temporary
        // file is there, the archive not yet) the window opens its Options menu at once.
        const QString archive = home.filePath("out/desk.7Z");
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(home.filePath("out")).isEmpty(QDir::Files | QDir::Hidden) ||
                                     QFileInfo::exists(archive),
                                 20000);
        const bool running = !QFileInfo::exists(archive);
        if (running) {
            const QString main =
                X("xdotool", {"search", "--onlyvisible", "--pid",
                              QString::number(first.processId()), "--name", "^Tavro Backup$"})
                    .split('\n', Qt::SkipEmptyParts)
                    .value(0);
            QVERIFY(!main.isEmpty());
            const int windows = VisibleWindows();
            X("xdotool", {"windowfocus", "--sync", main});
            QElapsedTimer answer;
            answer.start();
            X("xdotool", {"key", "alt+o"});
            QTRY_VERIFY_WITH_TIMEOUT(VisibleWindows() > windows, 2000);
            qInfo("the menu opened %lld ms after the key, during the run", answer.elapsed());
            QVERIFY2(!QFileInfo::exists(archive), "the run ended before the window answered");
            X("xdotool", {"key", "Escape"});
        } else {
            qWarning("the run ended before it could be watched; only its result is checked");
        }
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(archive), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(QFile(home.filePath("jobslog.txt")).size() > 0, 10000);
        QFile log(home.filePath("jobslog.txt"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("Desktop run"));
        QCOMPARE(first.state(), QProcess::Running);

        // A second start (the first is idle now): the six lines, the first untouched, no file
        // of the program changed.
        // The run's last writes (the job saved after it) are over once nothing changes for a
        // second.
        QStringList before = Snapshot(home.path());
        for (int i = 0; i < 20; ++i) {
            QTest::qWait(1000);
            const QStringList now = Snapshot(home.path());
            if (now == before)
                break;
            before = now;
        }
        QProcess second;
        second.setProcessEnvironment(Env());
        second.start(home.filePath("tavro-backup"), {});
        QVERIFY(second.waitForStarted());
        const QString pid = QString::number(second.processId());
        QTRY_VERIFY_WITH_TIMEOUT(
            !X("xdotool", {"search", "--onlyvisible", "--pid", pid}).trimmed().isEmpty(), 15000);
        const QString box =
            X("xdotool", {"search", "--onlyvisible", "--pid", pid}).split('\n').first();
        X("xdotool", {"windowfocus", "--sync", box});
        X("xdotool", {"key", "Return"});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        const QStringList lines =
            QString::fromLocal8Bit(second.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        const QStringList expected = {"A previous instance of Tavro Backup is already running...",
                                      "If you don't see the Tavro Backup icon in the taskbar",
                                      "may be hidden by windows, this normally occurs when",
                                      "windows restart by it self.",
                                      "Please press Ctrl+Alt+Del once and terminate the",
                                      "Tavro Backup process and run it again."};
        QCOMPARE(lines.mid(lines.size() - 6), expected);
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(Snapshot(home.path()), before);

        // Killed outright, it leaves its lock behind; the next start is not refused.
        ::kill(pid_t(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(!TrayIconShown(), 10000);
        QProcess again;
        again.setProcessEnvironment(Env());
        again.start(home.filePath("tavro-backup"), {});
        QVERIFY(again.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(TrayIconShown(), 15000);
        QCOMPARE(again.state(), QProcess::Running);
        again.terminate();
        if (!again.waitForFinished(5000))
            again.kill();
    }
};

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
