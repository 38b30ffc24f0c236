// The window with Qt's own file dialogs and message boxes, driven as a user would drive them.
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpontaneKeyEvent>
#include <QtTest>

#include "hostile_shapes.h"
#include "modal_script.h"
#include "pfx_converter_app.h"
#include "qt_fixtures.h"

namespace pfx {

using test::ModalScript;

namespace {

// The platform's own pattern for every file.
#ifdef _WIN32
const QString all_files = QStringLiteral("All Files (*.*)");
#else
const QString all_files = QStringLiteral("All Files (*)");
#endif

struct SeenBox {
    QString title;
    QString text;
};

ModalScript::Step choose_file(const QString& path, QStringList* filters_seen = nullptr)
{
    return [path, filters_seen](QWidget& dialog) {
        auto* file_dialog = qobject_cast<QFileDialog*>(&dialog);
        QVERIFY(file_dialog != nullptr);
        if (filters_seen != nullptr)
            *filters_seen = file_dialog->nameFilters();
        // Typed into the name field, as a user would: selectFile() leaves the field alone while it has focus.
        auto* name = file_dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name != nullptr);
        name->setText(path);
        static_cast<QDialog*>(file_dialog)->accept();  // QFileDialog::accept() checks the name as a user press would
    };
}

ModalScript::Step close_box(SeenBox* seen)
{
    return [seen](QWidget& dialog) {
        auto* box = qobject_cast<QMessageBox*>(&dialog);
        QVERIFY(box != nullptr);
        *seen = {box->windowTitle(), box->text()};
        box->accept();
    };
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

    QWidget* root = nullptr;
    QtDialogs* dialogs = nullptr;
    PfxConverterApp* converter = nullptr;
    QString directory;
    QString bundle_path;
    QByteArray expected_pem;

    template <typename T>
    T* child(const char* name)
    {
        return root->findChild<T*>(QString::fromLatin1(name));
    }

    // Clicks the button, and runs the event loop until the action has ended.
    void press(const char* button)
    {
        QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton);
        test::wait_until([this] { return !converter->busy(); });
    }

    // The progress dialog over the window, while it shows.
    QProgressDialog* shown_progress()
    {
        for (QProgressDialog* progress : root->findChildren<QProgressDialog*>()) {
            if (progress->isVisible())
                return progress;
        }
        return nullptr;
    }

    // Clicks the button and runs the event loop until the progress dialog shows; null when the action ended first.
    QProgressDialog* press_until_progress_shows(const char* button)
    {
        QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton);
        QProgressDialog* progress = nullptr;
        test::wait_until([&] {
            progress = shown_progress();
            return progress != nullptr || !converter->busy();
        });
        return progress;
    }

    // A bundle whose load is one key derivation of ten million iterations, for a SHA-512 MAC (within the bound on
    // one derivation, which weighs it at 2.5 s): over 3 s here, and far more than the progress dialog's 0.8 s on any
    // processor without SHA-512 instructions (which OpenSSL 3.0 does not use). The key and the certificate are not
    // encrypted, so that the derivation is the whole of the work, and making the bundle costs that one derivation
    // too: made once.
    const QString& slow_bundle()
    {
        if (slow_bundle_path.isEmpty()) {
            const EvpPkeyPtr key = test::make_key(test::KeyType::ec_p256);
            const X509Ptr certificate = test::make_certificate("slow", key.get());
            test::BundleRecipe recipe;
            recipe.key = key.get();
            recipe.certificate = certificate.get();
            recipe.key_cipher = -1;
            recipe.certificate_cipher = -1;
            recipe.iterations = 10'000'000;
            recipe.mac_digest = "SHA512";
            slow_bundle_path = directory + "/slow.pfx";
            test::write_bytes(slow_bundle_path, test::make_bundle(recipe));
        }
        return slow_bundle_path;
    }

    QString slow_bundle_path;

private slots:
    void initTestCase()
    {
        directory = test::temporary_folder();
        const EvpPkeyPtr key = test::make_key(test::KeyType::rsa);
        const X509Ptr certificate = test::make_certificate("end to end", key.get());
        test::BundleRecipe recipe;
        recipe.key = key.get();
        recipe.certificate = certificate.get();
        recipe.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        recipe.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
        bundle_path = directory + "/legacy export.pfx";
        test::write_bytes(bundle_path, test::make_bundle(recipe));
        expected_pem = QByteArray::fromStdString(test::key_pem(key.get()) + test::certificate_pem(certificate.get()));
    }

    void init()
    {
        root = new QWidget;
        dialogs = new QtDialogs;
        converter = new PfxConverterApp(*root, *dialogs);
        root->show();
        QVERIFY(QTest::qWaitForWindowExposed(root));
    }

    void cleanup()
    {
        delete converter;
        delete dialogs;
        delete root;
    }

    void browse_then_convert_to_pem()
    {
        QStringList filters;
        {
            ModalScript script({choose_file(bundle_path, &filters)});
            QTest::mouseClick(child<QPushButton>("browse_btn"), Qt::LeftButton);
            QVERIFY(script.finished());
        }
        QCOMPARE(filters, QStringList({"PFX Files (*.pfx)", "P12 Files (*.p12)", all_files}));
        QCOMPARE(child<QLineEdit>("pfx_entry")->text(), bundle_path);

        QTest::keyClicks(child<QLineEdit>("pass_entry"), QStringLiteral("secret"));
        SeenBox seen;
        {
            // A name typed without an extension gets ".pem".
            ModalScript script({choose_file(directory + "/exported"), close_box(&seen)});
            press("btn_pem");
            QVERIFY(script.finished());
        }
        QCOMPARE(seen.title, QStringLiteral("Success"));
        QCOMPARE(seen.text, QStringLiteral("PEM Conversion Successful!"));
        QCOMPARE(test::read_bytes(directory + "/exported.pem"), expected_pem);
#ifndef _WIN32
        QCOMPARE(test::posix_mode(directory + "/exported.pem"), 0600u);
#endif
        QCOMPARE(child<QLabel>("status_label")->text(), QStringLiteral("Successfully converted to exported.pem"));
    }

    void upgrade_of_a_legacy_bundle_gets_the_strongest_protection()
    {
        child<QLineEdit>("pfx_entry")->setText(bundle_path);
        QTest::keyClicks(child<QLineEdit>("pass_entry"), QStringLiteral("secret"));
        SeenBox seen;
        {
            ModalScript script({choose_file(directory + "/upgraded"), close_box(&seen)});
            press("btn_v3");
            QVERIFY(script.finished());
        }
        QCOMPARE(seen.title, QStringLiteral("Success"));
        QCOMPARE(seen.text, QStringLiteral("PFX v3 Conversion Successful!"));
        QCOMPARE(child<QLabel>("status_label")->text(), QStringLiteral("Successfully upgraded to upgraded.pfx"));
        QVERIFY(QGuiApplication::overrideCursor() == nullptr);

        // What OpenSSL's own tool says of the file.
        QProcess openssl;
        openssl.start("openssl",
                      {"pkcs12", "-in", directory + "/upgraded.pfx", "-info", "-noout", "-passin", "pass:secret"});
        QVERIFY(openssl.waitForFinished(60'000));
        const QString info = openssl.readAllStandardOutput() + openssl.readAllStandardError();
        QCOMPARE(openssl.exitCode(), 0);
        const QString scheme = "PBES2, PBKDF2, AES-256-CBC, Iteration 300000, PRF hmacWithSHA256";
        QVERIFY2(info.contains("PKCS7 Encrypted data: " + scheme), qPrintable(info));
        QVERIFY2(info.contains("Shrouded Keybag: " + scheme), qPrintable(info));
        QVERIFY2(info.contains("MAC: sha256, Iteration 300000"), qPrintable(info));
    }

    void wrong_password_shows_one_error_box()
    {
        child<QLineEdit>("pfx_entry")->setText(bundle_path);
        QTest::keyClicks(child<QLineEdit>("pass_entry"), QStringLiteral("wrong"));
        SeenBox seen;
        ModalScript script({close_box(&seen)});
        press("btn_pem");
        QVERIFY(script.finished());
        QCOMPARE(seen.title, QStringLiteral("Error"));
        QCOMPARE(seen.text, QStringLiteral("Invalid Password."));
        QVERIFY(child<QLabel>("status_label")->text().isEmpty());
    }

    // A bundle that takes seconds to open shows the progress dialog, and the window takes no other input meanwhile;
    // its Cancel ends the action at once, and nothing follows: no save dialog, no message, no file, the form as it
    // was.
    void cancel_while_a_slow_bundle_opens()
    {
        child<QLineEdit>("pfx_entry")->setText(slow_bundle());
        QTest::keyClicks(child<QLineEdit>("pass_entry"), QStringLiteral("secret"));
        child<QLabel>("status_label")->setText(QStringLiteral("earlier status"));
        const QStringList files = QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        ModalScript script({});

        const QPointer<QProgressDialog> progress = press_until_progress_shows("btn_pem");
        QVERIFY2(progress != nullptr, "the bundle opened before its progress dialog showed");
        QCOMPARE(progress->windowTitle(), QStringLiteral("PFX Converter Tool"));
        QCOMPARE(progress->labelText(), QStringLiteral("Opening the bundle..."));
        QVERIFY(!child<QLineEdit>("pfx_entry")->isEnabled());
        QVERIFY(!child<QPushButton>("btn_pem")->isEnabled());
        QVERIFY(!root->acceptDrops());
        auto* cancel = progress->findChild<QPushButton*>();
        QVERIFY(cancel != nullptr);
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QTest::mouseClick(cancel, Qt::LeftButton);

        // The window stops waiting at once; the work's thread stops after its derivation, and what it finished
        // is thrown away.
        QVERIFY(!converter->busy());
        QVERIFY(progress.isNull() || !progress->isVisible());
        test::wait_until([this] { return !converter->work_running(); });
        QCoreApplication::processEvents();
        QCOMPARE(script.unexpected(), QStringList());
        QCOMPARE(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), files);
        QCOMPARE(child<QLabel>("status_label")->text(), QStringLiteral("earlier status"));
        QCOMPARE(child<QLineEdit>("pfx_entry")->text(), slow_bundle());
        QCOMPARE(child<QLineEdit>("pass_entry")->text(), QStringLiteral("secret"));
        QVERIFY(child<QLineEdit>("pfx_entry")->isEnabled());
        QVERIFY(child<QPushButton>("btn_pem")->isEnabled());
        QVERIFY(root->acceptDrops());
        QCOMPARE(root->cursor().shape(), Qt::ArrowCursor);
    }

    // Closing the window while the progress dialog shows ends the program at once, whichever the user closes, the
    // window or the dialog itself: the dialog is not modal, so that the system's close reaches the window; the
    // event loop ends (main.cpp then ends the program without waiting for the work, removing the temporary file
    // of any write begun), the work is told to stop, and nothing is left in the folder.
    void closing_during_work_ends_the_program_data()
    {
        QTest::addColumn<bool>("close_the_dialog");
        QTest::newRow("the window") << false;
        QTest::newRow("the progress dialog") << true;
    }

    void closing_during_work_ends_the_program()
    {
        QFETCH(bool, close_the_dialog);
        child<QLineEdit>("pfx_entry")->setText(slow_bundle());
        QTest::keyClicks(child<QLineEdit>("pass_entry"), QStringLiteral("secret"));
        const QStringList files = QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        ModalScript script({});

        const QPointer<QProgressDialog> progress = press_until_progress_shows("btn_v3");
        QVERIFY2(progress != nullptr, "the bundle opened before its progress dialog showed");
        QCOMPARE(QGuiApplication::modalWindow(), nullptr);
        // The close as the system delivers it to a window that no modal one blocks, from within the event loop.
        QWindow* closed = close_the_dialog ? progress->windowHandle() : root->windowHandle();
        QVERIFY(closed != nullptr);
        QTimer::singleShot(0, closed, [closed] {
            QCloseEvent close;
            QSpontaneKeyEvent::setSpontaneous(&close);
            QCoreApplication::sendEvent(closed, &close);
        });
        QCOMPARE(QApplication::exec(), 0);

        QVERIFY(!root->isVisible());
        QVERIFY(!converter->busy());
        QVERIFY(progress.isNull() || !progress->isVisible());
        test::wait_until([this] { return !converter->work_running(); });
        QCoreApplication::processEvents();
        QCOMPARE(script.unexpected(), QStringList());
        QCOMPARE(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), files);
    }

    // Cancel pressed four times on a bundle whose work is long derivations (8 parts of 5,000,000 iterations, each
    // over a second here, so that the progress dialog shows whatever the number of cores): each time the work's threads
    // stop with the derivations in hand, and none goes on computing once its action is cancelled.
    void cancel_stops_the_work_each_time()
    {
#ifdef _WIN32
        // The Windows build's derivations run many times slower (under Wine more still): the threads' ends, each
        // after the derivations in hand, take longer than the whole program's test may.
        QSKIP("too slow in the Windows build");
#endif
        const QString many_parts = directory + "/many-parts.pfx";
        test::write_bytes(many_parts, test::repeated_encrypted_parts_bundle(8, 5'000'000));
        child<QLineEdit>("pfx_entry")->setText(many_parts);
        child<QLineEdit>("pass_entry")->setText(QString::fromLatin1(test::hostile_password.data()));
        const QStringList files = QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        ModalScript script({});
        for (int time = 0; time < 4; ++time) {
            QProgressDialog* progress = press_until_progress_shows("btn_pem");
            QVERIFY2(progress != nullptr, "the bundle opened before its progress dialog showed");
            auto* cancel = progress->findChild<QPushButton*>();
            QVERIFY(cancel != nullptr);
            QTest::mouseClick(cancel, Qt::LeftButton);
            QVERIFY(!converter->busy());
        }
        test::wait_until([this] { return !converter->work_running(); });
        QCoreApplication::processEvents();
        QCOMPARE(script.unexpected(), QStringList());
        QCOMPARE(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), files);
    }
};

}  // namespace pfx

int main(int argc, char* argv[])
{
    // Qt's own widget-based dialogs, the same on every platform, so the test can drive them.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    pfx::EndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "end_to_end_test.moc"
