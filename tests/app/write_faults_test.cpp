// Conversions that fail on real file systems: no permission, a full disk. The message is the program's, the
// status line stays, and every file that existed before is byte for byte as it was.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QtTest>

#include "fake_dialogs.h"
#include "pfx_converter_app.h"
#include "qt_fixtures.h"

namespace pfx {

namespace {

constexpr uid_t nobody = 65534;

// Permissions do not bind root, who runs the tests in CI: there the tests act as the unprivileged user nobody, to
// whom root's files are "others". An ordinary user stays itself and takes the permissions away from its own files.
const bool running_as_root = ::geteuid() == 0;

// Acts as an unprivileged user until destroyed, when running as root.
class ActAsNobody {
public:
    ActAsNobody() : active_(::geteuid() == 0 && ::seteuid(nobody) == 0) {}
    ~ActAsNobody()
    {
        if (active_)
            (void)::seteuid(0);
    }
    ActAsNobody(const ActAsNobody&) = delete;
    ActAsNobody& operator=(const ActAsNobody&) = delete;

private:
    bool active_;
};

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

bool set_mode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Whether the permissions let this process create a file in `folder` (the file is removed again).
bool may_create_in(const QString& folder)
{
    const QByteArray probe = QFile::encodeName(folder + "/write-probe");
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.constData());
    return true;
}

bool may_read(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace

class WriteFaultsTest : public QObject {
    Q_OBJECT

    QString folder;  // readable by everyone, writable by its owner alone
    QString bundle_path;

    struct Window {
        QWidget root;
        test::FakeDialogs dialogs;
        PfxConverterApp converter{root, dialogs};

        explicit Window(const QString& input)
        {
            root.findChild<QLineEdit*>("pfx_entry")->setText(input);
            root.findChild<QLineEdit*>("pass_entry")->setText("secret");
            root.findChild<QLabel*>("status_label")->setText("earlier status");
        }
        QString status() { return root.findChild<QLabel*>("status_label")->text(); }
        // A press of the button, and the event loop run until the action has ended.
        void convert(bool upgrade)
        {
            upgrade ? converter.convert_to_v3() : converter.convert_to_pem();
            test::wait_until([this] { return !converter.busy(); });
        }
    };

private slots:
    void initTestCase()
    {
        folder = test::temporary_folder();
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        const EvpPkeyPtr key = test::make_key(test::KeyType::ec_p256);
        const X509Ptr certificate = test::make_certificate("faults", key.get());
        test::BundleRecipe recipe;
        recipe.key = key.get();
        recipe.certificate = certificate.get();
        bundle_path = folder + "/bundle.pfx";
        test::write_bytes(bundle_path, test::make_bundle(recipe));
        QVERIFY(::chmod(QFile::encodeName(bundle_path).constData(), 0644) == 0);
    }

    void folder_without_write_permission()
    {
        const QString existing = folder + "/existing.pem";
        test::write_bytes(existing, "old contents");
        QVERIFY(::chmod(QFile::encodeName(existing).constData(), 0644) == 0);
        const QStringList before = entries(folder);

        // As nobody, the folder (0755) and the file (0644) are read-only; an ordinary user makes them so for itself.
        const auto restore = qScopeGuard([&] {
            if (!running_as_root) {
                set_mode(folder, 0755);
                set_mode(existing, 0644);
            }
        });
        if (!running_as_root)
            QVERIFY(set_mode(folder, 0555) && set_mode(existing, 0444));
        {
            const ActAsNobody unprivileged;
            if (may_create_in(folder))
                QSKIP(running_as_root
                          ? "cannot act as an unprivileged user here; writing without permission is not tested"
                          : "permissions do not bind this user; writing without permission is not tested");
        }

        for (const QString& target : {existing, folder + "/new.pem", folder + "/new.pfx"}) {
            Window window(bundle_path);
            window.dialogs.save_answers = {target};
            {
                // The effective user is the whole process's, the work's thread included, which does all its
                // work before the action ends.
                const ActAsNobody unprivileged;
                window.convert(target.endsWith(".pfx"));
            }
            QCOMPARE(window.dialogs.boxes.size(), 1);
            QCOMPARE(window.dialogs.boxes[0].title, QStringLiteral("Error"));
            const QString prefix = target.endsWith(".pfx") ? "Failed to save PFX v3: " : "Failed to save PEM: ";
            QVERIFY2(window.dialogs.boxes[0].text.startsWith(prefix), qPrintable(window.dialogs.boxes[0].text));
            QCOMPARE(window.status(), QStringLiteral("earlier status"));
        }
        QCOMPARE(entries(folder), before);
        QCOMPARE(test::read_bytes(existing), QByteArray("old contents"));
    }

    void input_the_user_may_not_read()
    {
        const QString secret_input = folder + "/private.pfx";
        QVERIFY(QFile::copy(bundle_path, secret_input));
        // Root's file with mode 0600 is unreadable to nobody; an ordinary user's with mode 0000 to itself.
        QVERIFY(set_mode(secret_input, running_as_root ? 0600 : 0000));
        Window window(secret_input);
        {
            const ActAsNobody unprivileged;
            if (may_read(secret_input))
                QSKIP(running_as_root ? "cannot act as an unprivileged user here; an unreadable input is not tested"
                                      : "permissions do not bind this user; an unreadable input is not tested");
            window.convert(false);
        }
        QCOMPARE(window.dialogs.boxes.size(), 1);
        QVERIFY2(window.dialogs.boxes[0].text.startsWith("An unexpected error occurred: "),
                 qPrintable(window.dialogs.boxes[0].text));
        QVERIFY(window.dialogs.save_requests.isEmpty());
    }

    void full_disk()
    {
        const QString disk = test::temporary_folder();
        if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP(qPrintable("cannot mount a small tmpfs here (" + QString::fromLocal8Bit(std::strerror(errno)) +
                             (running_as_root ? "" : "; mounting needs root") + "); a full disk is not tested"));
        const auto unmount = qScopeGuard([&] { ::umount(QFile::encodeName(disk).constData()); });

        const QString existing = disk + "/existing.pem";
        test::write_bytes(existing, "old contents");
        // Fill the disk to the last byte.
        QFile filler(disk + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(512, 'x');
        while (filler.write(block) == block.size()) {}
        while (filler.write("x", 1) == 1) {}
        filler.close();
        const QStringList before = entries(disk);

        for (const QString& target : {existing, disk + "/new.pem", disk + "/new.pfx"}) {
            Window window(bundle_path);
            window.dialogs.save_answers = {target};
            window.convert(target.endsWith(".pfx"));
            QCOMPARE(window.dialogs.boxes.size(), 1);
            QVERIFY2(window.dialogs.boxes[0].text.startsWith("Failed to save "),
                     qPrintable(window.dialogs.boxes[0].text));
            QCOMPARE(window.status(), QStringLiteral("earlier status"));
        }
        QCOMPARE(entries(disk), before);
        QCOMPARE(test::read_bytes(existing), QByteArray("old contents"));
    }
};

}  // namespace pfx

QTEST_MAIN(pfx::WriteFaultsTest)
#include "write_faults_test.moc"
