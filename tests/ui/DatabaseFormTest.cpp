// The "База данных" dialog and the database copy the main window runs.
#include "AppTexts.h"
#include "DatabaseForm.h"
#include "Dialogs.h"
#include "MainForm.h"
#include "UiSupport.h"

#include "common/DataRoot.h"
#include "common/ProfileFile.h"
#include "notify/MqttPublisher.h"
#include "notify/NotifySettings.h"
#include "registry/Registry.h"
#include "storage/RecordFeed.h"
#include "replication/DatabaseSettings.h"
#include "replication/Outbox.h"
#include "replication/PgConnection.h"
#include "replication/Replicator.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace qst;
using qst::test::OnModal;
using qst::test::ReadAll;
using qst::test::TempDataRoot;

namespace {

// No server listens there: libpq fails at once with its own text naming the socket.
const QString kUnreachable = QStringLiteral("host=/nonexistent-socket-dir port=1 user=x dbname=x");

void Configure(const QString &dataRoot, const QString &url, const QString &node = QString())
{
    Registry registry(TreeIniPath(dataRoot));
    WriteDatabaseSettings(registry, {url, node});
}

QString DatabaseLog(TMainForm &form)
{
    QPlainTextEdit *page = form.log().Page(ui::kDatabaseLogPage);
    return page ? page->toPlainText() : QString();
}

} // namespace

TEST(DatabaseForm, RefusedSettingsKeepTreeIniAndTheDialogOpen)
{
    TempDataRoot root;
    qst::test::CopyFixtureTree(root);
    const QByteArray before = ReadAll(TreeIniPath(root.path()));
    const struct {
        const char16_t *url;
        const char16_t *node;
        const char *reason; // a word of the message
    } cases[] = {
        {u"postgresql://qst:secret@server:5432/heat", u"", "password"},
        {u"host=server dbname=heat user=qst password=secret", u"", "password"},
        {u"postgresql://qst@server/heat?password=secret", u"", "password"},
        {u"   ", u"", "empty"},
        {u"postgresql://qst@server/heat", u"узел\u4e2d", "node"}, // no Windows-1251 byte for it
    };
    Registry registry(TreeIniPath(root.path()));
    TMsgForm msg;
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.url).toStdString());
        TDatabaseForm form(root.path(), registry, nullptr, &msg);
        form.Load();
        form.show();
        form.UrlEdit->setText(QString::fromUtf16(c.url));
        form.NodeEdit->setText(QString::fromUtf16(c.node));
        QString shown;
        OnModal(QStringLiteral("MsgForm"), [&shown](QWidget *w) {
            auto *box = static_cast<TMsgForm *>(w);
            shown = box->Memo->toPlainText();
            box->OkBtn->click();
        });
        form.OkBtn->click();
        EXPECT_TRUE(shown.startsWith(ui::kDatabaseNotSaved.arg(QString()))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QLatin1String(c.reason))) << shown.toStdString();
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(form.SettingsChanged());
        EXPECT_EQ(ReadAll(TreeIniPath(root.path())), before);
    }
}

TEST(DatabaseForm, OkWritesCancelKeepsOffErases)
{
    TempDataRoot root;
    qst::test::CopyFixtureTree(root);
    const QString ini = TreeIniPath(root.path());
    Registry registry(ini);
    {
        TDatabaseForm form(root.path(), registry);
        form.Load();
        EXPECT_TRUE(form.UrlEdit->text().isEmpty());
        EXPECT_EQ(form.NodeEdit->placeholderText(), DefaultNodeName());
        EXPECT_EQ(form.EnabledLabel->text(), ui::kDatabaseDisabled);
        form.show();
        form.UrlEdit->setText(QStringLiteral("  postgresql://qst@server:5432/heat "));
        form.NodeEdit->setText(QStringLiteral("Район-2"));
        form.OkBtn->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_TRUE(form.SettingsChanged());
    }
    ProfileFile file(ini);
    EXPECT_EQ(file.ReadString(reg::kDatabase, reg::kUrl), QStringLiteral("postgresql://qst@server:5432/heat"));
    EXPECT_EQ(file.ReadString(reg::kDatabase, reg::kNode), QStringLiteral("Район-2"));
    const QByteArray saved = ReadAll(ini);

    {
        TDatabaseForm form(root.path(), registry);
        form.Load();
        EXPECT_EQ(form.UrlEdit->text(), QStringLiteral("postgresql://qst@server:5432/heat"));
        EXPECT_EQ(form.NodeEdit->text(), QStringLiteral("Район-2"));
        EXPECT_EQ(form.EnabledLabel->text(), ui::kDatabaseEnabled);
        form.show();
        form.UrlEdit->setText(QStringLiteral("host=elsewhere dbname=x"));
        form.CancelBtn->click();
        EXPECT_EQ(form.result(), QDialog::Rejected);
        EXPECT_FALSE(form.SettingsChanged());
    }
    EXPECT_EQ(ReadAll(ini), saved);

    {
        TDatabaseForm form(root.path(), registry);
        form.Load();
        form.show();
        form.OffBtn->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_TRUE(form.SettingsChanged());
    }
    EXPECT_FALSE(ReadAll(ini).contains("[DATABASE]"));
    EXPECT_FALSE(ReadDatabaseSettings(registry).enabled());
    // Everything else of the file is as it was before the dialog.
    EXPECT_EQ(ReadAll(ini), ReadAll(QStringLiteral(QST_TEST_DATA_DIR "/Tree.ini")));
}

TEST(DatabaseForm, StatusBlockShowsOutboxAndLastState)
{
    TempDataRoot root;
    Configure(root.path(), kUnreachable);
    Outbox outbox(root.path());
    outbox.Append({{FedKind::Hourly, 17, QStringLiteral("a")}, {FedKind::Daily, 17, QStringLiteral("b")}});
    outbox.Reject({0, {FedKind::Monthly, 17, QStringLiteral("c")}}, QStringLiteral("value out of range"));
    ReplicationState state;
    state.lastCommit = QDateTime(QDate(2026, 12, 1), QTime(10, 5, 7));
    state.lastCommitRecords = 12;
    state.lastError = QStringLiteral("connection refused");
    state.lastErrorAt = QDateTime(QDate(2026, 12, 2), QTime(8, 0, 1));
    state.notQueued = 3;
    WriteReplicationState(root.path(), state);

    Registry registry(TreeIniPath(root.path()));
    TDatabaseForm form(root.path(), registry);
    form.Load();
    qst::test::Screenshot(&form, QStringLiteral("DatabaseForm"));
    EXPECT_EQ(form.PendingLabel->text(), ui::kDatabasePending.arg(2));
    EXPECT_TRUE(form.LagLabel->text().startsWith(ui::kDatabaseLag.arg(QString())))
        << form.LagLabel->text().toStdString();
    EXPECT_EQ(form.LastCommitLabel->text(), ui::kDatabaseLastCommit.arg(QStringLiteral("01.12.2026 10:05:07")).arg(12));
    EXPECT_EQ(form.LastErrorLabel->text(),
              ui::kDatabaseLastError.arg(QStringLiteral("connection refused"), QStringLiteral("02.12.2026 8:00:01")));
    EXPECT_EQ(form.RejectedLabel->text(), ui::kDatabaseRejected.arg(1));
    EXPECT_EQ(form.NotQueuedLabel->text(), ui::kDatabaseNotQueued.arg(3));
    EXPECT_FALSE(form.NotQueuedLabel->isHidden());

    // A data root that never replicated.
    TempDataRoot fresh;
    Registry freshRegistry(TreeIniPath(fresh.path()));
    TDatabaseForm empty(fresh.path(), freshRegistry);
    empty.Load();
    EXPECT_EQ(empty.PendingLabel->text(), ui::kDatabasePending.arg(0));
    EXPECT_EQ(empty.LagLabel->text(), ui::kDatabaseNoLag);
    EXPECT_EQ(empty.LastCommitLabel->text(), ui::kDatabaseNoCommit);
    EXPECT_EQ(empty.LastErrorLabel->text(), ui::kDatabaseNoError);
    EXPECT_TRUE(empty.NotQueuedLabel->isHidden());
    EXPECT_TRUE(empty.SyncLabel->isHidden());
    EXPECT_FALSE(QDir(Outbox::FolderPath(fresh.path())).exists());
}

// An empty queue after a damaged outbox is no "no lag": the dialog says a sync is needed.
TEST(DatabaseForm, ADamagedOutboxAsksForASyncInsteadOfSayingNoLag)
{
    TempDataRoot root;
    Configure(root.path(), kUnreachable);
    ReplicationState state;
    state.resyncNeeded = true;
    state.resyncAt = QDateTime::currentDateTime();
    state.resyncReason = QStringLiteral("entry checksum");
    WriteReplicationState(root.path(), state);
    Registry registry(TreeIniPath(root.path()));
    TDatabaseForm form(root.path(), registry);
    form.Load();
    EXPECT_EQ(form.PendingLabel->text(), ui::kDatabasePending.arg(0));
    EXPECT_EQ(form.LagLabel->text(), ui::kDatabaseLagUnknown);
    EXPECT_FALSE(form.SyncLabel->isHidden());
    EXPECT_TRUE(form.SyncLabel->text().contains(QStringLiteral("entry checksum"))) << form.SyncLabel->text().toStdString();
}

TEST(DatabaseForm, CheckRunsOffTheWindowAndShowsLibpqText)
{
    TempDataRoot root;
    Registry registry(TreeIniPath(root.path()));
    TDatabaseForm form(root.path(), registry);
    form.Load();
    form.show();
    form.UrlEdit->setText(kUnreachable);
    form.CheckBtn->click();
    // The answer comes through the event loop, never inside the click.
    EXPECT_TRUE(form.CheckRunning());
    EXPECT_FALSE(form.CheckBtn->isEnabled());
    EXPECT_EQ(form.CheckLabel->text(), ui::kDatabaseChecking);
    QTRY_VERIFY_WITH_TIMEOUT(!form.CheckRunning(), 10000);
    EXPECT_TRUE(form.CheckBtn->isEnabled());
    EXPECT_TRUE(form.CheckLabel->text().contains(QStringLiteral("/nonexistent-socket-dir")))
        << form.CheckLabel->text().toStdString();
    // Russian first, what to check; libpq's own words after.
    EXPECT_TRUE(form.CheckLabel->text().startsWith(ui::kDatabaseConnectFailed + u'\n'))
        << form.CheckLabel->text().toStdString();
    // Checking writes nothing.
    EXPECT_FALSE(ReadDatabaseSettings(registry).enabled());

    // A url that may not be stored is not tried either.
    form.UrlEdit->setText(QStringLiteral("host=server password=secret dbname=heat"));
    form.CheckBtn->click();
    EXPECT_FALSE(form.CheckRunning());
    EXPECT_TRUE(form.CheckLabel->text().contains(QStringLiteral("password")));
}

// A server that takes the connection and says nothing holds the check inside libpq for as
// long as the test wants: the window keeps running meanwhile, and may even be closed.
TEST(DatabaseForm, CheckHeldByASilentServer)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const QString url = QStringLiteral("host=127.0.0.1 port=%1 user=x dbname=x sslmode=disable gssencmode=disable "
                                       "connect_timeout=30")
                            .arg(server.serverPort());
    TempDataRoot root;
    Registry registry(TreeIniPath(root.path()));

    {
        TDatabaseForm form(root.path(), registry);
        form.Load();
        form.show();
        form.UrlEdit->setText(url);
        form.CheckBtn->click();
        // This loop accepts the connection, so the window is not waiting for the database.
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 10000);
        QTcpSocket *peer = server.nextPendingConnection();
        QTest::qWait(200);
        EXPECT_TRUE(form.CheckRunning());
        EXPECT_FALSE(form.CheckBtn->isEnabled());
        form.CheckBtn->click(); // disabled: no second attempt
        QTest::qWait(100);
        EXPECT_FALSE(server.hasPendingConnections());
        peer->close();
        QTRY_VERIFY_WITH_TIMEOUT(!form.CheckRunning(), 10000);
        EXPECT_TRUE(form.CheckBtn->isEnabled());
        EXPECT_FALSE(form.CheckLabel->text().isEmpty());
        EXPECT_NE(form.CheckLabel->text(), ui::kDatabaseConnected);
        EXPECT_NE(form.CheckLabel->text(), ui::kDatabaseChecking);
    }

    // Closed and deleted while the check waits: the late answer finds no dialog.
    auto *form = new TDatabaseForm(root.path(), registry);
    form->Load();
    form->show();
    form->UrlEdit->setText(url);
    bool answered = false;
    QObject::connect(form, &TDatabaseForm::CheckFinished, [&answered] { answered = true; });
    form->CheckBtn->click();
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 10000);
    QTcpSocket *peer = server.nextPendingConnection();
    form->close();
    delete form;
    peer->close();
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
}

TEST(DatabaseCopy, WindowRunsTheCopyAndRestartsItFromTheDialog)
{
    TempDataRoot root;
    qst::test::CopyFixtureTree(root);
    Configure(root.path(), kUnreachable, QStringLiteral("пульт"));
    TMainForm form(root.path(), TMainForm::Access::ReadWrite, false);
    form.show();
    ASSERT_NE(form.replicator(), nullptr);
    EXPECT_TRUE(form.DatabaseTB->isEnabled());
    EXPECT_EQ(form.DatabaseTB->text(), ui::kDatabaseButton);
    // The replicator's thread says the database cannot be reached; the line reaches the
    // window's log through its event loop, stamped as the exchange lines are.
    QTRY_VERIFY_WITH_TIMEOUT(DatabaseLog(form).contains(QStringLiteral("/nonexistent-socket-dir")), 10000);
    const QString first = DatabaseLog(form).section(u'\n', 0, 0);
    EXPECT_TRUE(first.startsWith(ui::kDatabaseLogPrefix + u'[')) << first.toStdString();
    EXPECT_TRUE(first.contains(QStringLiteral("] База данных недоступна"))) << first.toStdString();

    // "Отключить" stops the copy.
    OnModal(QStringLiteral("DatabaseForm"), [](QWidget *w) {
        auto *dialog = static_cast<TDatabaseForm *>(w);
        EXPECT_EQ(dialog->UrlEdit->text(), kUnreachable);
        EXPECT_EQ(dialog->NodeEdit->text(), QStringLiteral("пульт"));
        dialog->OffBtn->click();
    });
    form.DatabaseTB->trigger();
    EXPECT_EQ(form.replicator(), nullptr);
    EXPECT_FALSE(ReadDatabaseSettings(form.registry()).enabled());

    // Cancel leaves it off.
    OnModal(QStringLiteral("DatabaseForm"), [](QWidget *w) {
        auto *dialog = static_cast<TDatabaseForm *>(w);
        dialog->UrlEdit->setText(kUnreachable);
        dialog->CancelBtn->click();
    });
    form.DatabaseTB->trigger();
    EXPECT_EQ(form.replicator(), nullptr);

    // OK with a url starts it again.
    OnModal(QStringLiteral("DatabaseForm"), [](QWidget *w) {
        auto *dialog = static_cast<TDatabaseForm *>(w);
        dialog->UrlEdit->setText(QStringLiteral("host=/nonexistent-other-dir port=1 user=x dbname=x"));
        dialog->OkBtn->click();
    });
    form.DatabaseTB->trigger();
    ASSERT_NE(form.replicator(), nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(DatabaseLog(form).contains(QStringLiteral("/nonexistent-other-dir")), 10000);
    form.close();
}

TEST(DatabaseCopy, ReadOnlyWindowRunsNoCopy)
{
    TempDataRoot root;
    qst::test::CopyFixtureTree(root);
    Configure(root.path(), kUnreachable);
    {
        TMainForm form(root.path(), TMainForm::Access::ReadOnly);
        form.show();
        QCoreApplication::processEvents();
        EXPECT_FALSE(form.DatabaseTB->isEnabled());
        EXPECT_EQ(form.replicator(), nullptr);
        form.DatabaseClick(); // a stray call opens nothing
        QTest::qWait(300);
        EXPECT_TRUE(DatabaseLog(form).isEmpty());
        form.close();
    }
    // A running copy would have written its state there.
    EXPECT_FALSE(QDir(Outbox::FolderPath(root.path())).exists());
}

namespace {

// A PostgreSQL server of the test's own, in a temporary folder, reached by its socket.
class TempPostgres
{
public:
    TempPostgres()
    {
        QProcess p;
        p.start(QStringLiteral("bash"), {QStringLiteral(QST_PG_TEMP), QStringLiteral("start"), m_dir.path()});
        if (!p.waitForFinished(120000) || p.exitCode() != 0) {
            m_error = QString::fromLocal8Bit(p.readAllStandardError());
            return;
        }
        m_url = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }
    ~TempPostgres()
    {
        QProcess p;
        p.start(QStringLiteral("bash"), {QStringLiteral(QST_PG_TEMP), QStringLiteral("stop"), m_dir.path()});
        p.waitForFinished(120000);
    }
    const QString &url() const { return m_url; }
    const QString &error() const { return m_error; }

private:
    QTemporaryDir m_dir;
    QString m_url;
    QString m_error;
};

qint64 JournalRows(const QString &url, int serial)
{
    PgConnection c;
    QString error;
    if (!c.Open(url, &error))
        return -1;
    const PgResult r = c.Exec("SELECT count(*) FROM journal WHERE serial = $1", {QByteArray::number(serial)});
    return r.ok() ? r.text(0, 0).toLongLong() : -1;
}

FedRecord JournalRecord(int serial, const QString &time, const QString &text)
{
    return {FedKind::Journal, quint16(serial), time + u'\t' + text + QStringLiteral("\t1\t2\t")};
}

} // namespace

TEST(DatabaseCopy, ReachableDatabase)
{
    TempPostgres pg;
    if (pg.url().isEmpty() && pg.error().contains(QStringLiteral("not found")))
        GTEST_SKIP() << pg.error().toStdString();
    ASSERT_FALSE(pg.url().isEmpty()) << pg.error().toStdString();
    TempDataRoot root;
    qst::test::CopyFixtureTree(root);

    // "Проверить" connects and leaves the schema behind.
    {
        Registry registry(TreeIniPath(root.path()));
        TDatabaseForm form(root.path(), registry);
        form.Load();
        form.show();
        form.UrlEdit->setText(pg.url());
        form.CheckBtn->click();
        QTRY_VERIFY_WITH_TIMEOUT(!form.CheckRunning(), 15000);
        EXPECT_EQ(form.CheckLabel->text(), ui::kDatabaseConnected);
        EXPECT_EQ(JournalRows(pg.url(), 17), 0);
    }

    Configure(root.path(), pg.url(), QStringLiteral("пульт"));
    {
        TMainForm form(root.path(), TMainForm::Access::ReadWrite, false);
        form.show();
        QTRY_VERIFY_WITH_TIMEOUT(DatabaseLog(form).contains(QStringLiteral("] База данных подключена")), 15000);
        FeedStored(root.path(), {JournalRecord(17, QStringLiteral("46000,5"), QStringLiteral("Первая"))});
        QTRY_COMPARE_WITH_TIMEOUT(JournalRows(pg.url(), 17), qint64(1), 15000);

        // The dialog shows the commit the copy made.
        Registry registry(TreeIniPath(root.path()));
        TDatabaseForm status(root.path(), registry);
        QTRY_VERIFY_WITH_TIMEOUT((status.Load(), status.LastCommitLabel->text() != ui::kDatabaseNoCommit), 5000);
        EXPECT_TRUE(status.LastCommitLabel->text().endsWith(QStringLiteral("(записей: 1)")))
            << status.LastCommitLabel->text().toStdString();
        EXPECT_EQ(status.PendingLabel->text(), ui::kDatabasePending.arg(0));
        EXPECT_EQ(status.LastErrorLabel->text(), ui::kDatabaseNoError);

        // Stored just before the window closes, more than one batch: the close sends it all
        // while the database answers.
        QList<FedRecord> late;
        for (int i = 0; i < 5000; ++i)
            late.append(JournalRecord(17, QStringLiteral("46001,5"), QStringLiteral("Запись %1").arg(i)));
        FeedStored(root.path(), late);
        form.close();
    }
    EXPECT_EQ(JournalRows(pg.url(), 17), 5001);
    EXPECT_EQ(Outbox(root.path()).Summary().pending, 0);
}

TEST(DatabaseCopy, WindowQueuesWhatItStoresForMqttAndTheReadOnlyOneDoesNot)
{
    TempDataRoot root;
    qst::test::CopyFixtureTree(root);
    QTcpServer closed; // a port nobody answers on once the server is gone
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    {
        Registry registry(TreeIniPath(root.path()));
        MqttSettings settings;
        settings.url = QStringLiteral("mqtt://127.0.0.1:%1").arg(port);
        settings.node = QStringLiteral("пульт");
        WriteMqttSettings(registry.file(), settings);
    }
    const FedRecord record{FedKind::Hourly, 100, QStringLiteral("45000.5 1 2 3")};
    {
        TMainForm form(root.path(), TMainForm::Access::ReadOnly);
        EXPECT_EQ(form.publisher(), nullptr);
        FeedStored(root.path(), {record});
        form.close();
    }
    EXPECT_FALSE(QDir(root.path() + u'/' + MqttPublisher::FolderName()).exists());

    TMainForm form(root.path(), TMainForm::Access::ReadWrite, false);
    form.show();
    ASSERT_NE(form.publisher(), nullptr);
    // What the window's polls store goes through the same feed as the engine's writers.
    FeedStored(root.path(), {record});
    QTRY_VERIFY_WITH_TIMEOUT(DatabaseLog(form).contains(ui::kMqttLogPrefix + u'['), 10000);
    EXPECT_TRUE(DatabaseLog(form).contains(QStringLiteral("Нет связи с брокером MQTT"))) << DatabaseLog(form).toStdString();
    form.close();
    const OutboxBatch waiting = Outbox(root.path(), MqttPublisher::FolderName()).ReadPending(10);
    ASSERT_EQ(waiting.entries.size(), 1);
    EXPECT_EQ(waiting.entries.first().record.line, record.line);
    EXPECT_EQ(waiting.entries.first().record.serial, 100);
}
