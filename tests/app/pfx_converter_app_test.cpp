/*
 * Drives the converter's window against scripted dialogs and real bundles on disk, then checks the
 * files written, the status line and the message boxes. initTestCase makes the input bundles in a
 * shared temporary folder before the tests run, together with the PEM text that a good conversion
 * must give. A test fills the form, queues the dialogs' answers and starts an action; the action
 * runs its long work outside the call, so the test must run the event loop until the converter is
 * no longer busy before it checks results.
 */
#include <algorithm>

#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QtTest>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "fake_dialogs.h"
#include "files/file_io.h"
#include "native_path.h"
#include "pem/pem_bundle.h"
#include "pfx_converter_app.h"
#include "pkcs12/pfx_open.h"
#include "qt_fixtures.h"

namespace pfx {

using test::FakeDialogs;

// The platform's own pattern for every file.
#ifdef _WIN32
const QString all_files = QStringLiteral("All Files (*.*)");
#else
const QString all_files = QStringLiteral("All Files (*)");
#endif

// One window per test, with scripted dialogs, and a few bundles on disk to convert.
class PfxConverterAppTest : public QObject {
    Q_OBJECT

private:
    // The order of the members matters: converter is built from references to root and dialogs, so
    // both must exist before it and outlive it. C++ constructs members from top to bottom and
    // destroys them from bottom to top, which gives just that.
    struct Window {
        QWidget root;
        FakeDialogs dialogs;
        PfxConverterApp converter{root, dialogs};

        // Looks a widget up by the object name the form gives it. findChild returns null when no
        // child has both that name and that type, and the callers use the pointer unchecked, so a
        // name changed in the form must change in these tests too.
        template <typename T>
        T* child(const char* name)
        {
            return root.findChild<T*>(QString::fromLatin1(name));
        }
        QLineEdit* path_entry() { return child<QLineEdit>("pfx_entry"); }
        QLineEdit* password_entry() { return child<QLineEdit>("pass_entry"); }
        QString status() { return child<QLabel>("status_label")->text(); }
        // Only fills the two fields; nothing is read from disk until an action starts. Dialog
        // answers can therefore still be queued after this call.
        void open(const QString& path, const QString& password)
        {
            path_entry()->setText(path);
            password_entry()->setText(password);
        }
        // A press of the button, and the event loop run until the action has ended.
        void convert_to_pem()
        {
            converter.convert_to_pem();
            test::wait_until([this] { return !converter.busy(); });
        }
        // Waits in the same way as convert_to_pem above. A test that wants to act while the work
        // is under way must call the converter's own method instead, because this one returns only
        // after the busy time is over.
        void convert_to_v3()
        {
            converter.convert_to_v3();
            test::wait_until([this] { return !converter.busy(); });
        }
    };

    // Files written here stay from one test to the next. A test that checks that a file was not
    // made, such as never.pem or new.pfx, needs a name that no other test writes.
    QString directory;
    QString bundle_path;       // key, its certificate and two more, password "secret"
    QString no_key_path;       // certificates only
    QString utf8_path;         // password "pässwörd"
    QString unprotected_path;  // no password at all
    // Comes from the test chain and not from the converter's own code, so a mistake in the
    // conversion can't hide in the expected value as well.
    QByteArray expected_pem;   // what "Convert to PEM" must write for bundle_path

    // Opens `path` with `password` through the core, as the load step does, and returns its PEM form.
    static QByteArray reopened_pem(const QString& path, const char* password)
    {
        // The caller compares PEM text and not the bytes of the PFX file, because an upgraded
        // bundle has other bytes than its input while its key and certificates must be the same.
        const QByteArray der = test::read_bytes(path);
        // The temporary string passed to as_bytes lives until the end of this statement, so its
        // bytes stay valid for the whole open_pfx call.
        const PfxContents contents = open_pfx(test::as_bytes(der.toStdString()), SecretBytes(password));
        const SecretBytes pem = pem_bundle(contents);
        // QByteArray copies the bytes, so the result remains valid after pem is destroyed on
        // return.
        return QByteArray(pem.data(), static_cast<qsizetype>(pem.size()));
    }

private slots:
    // Qt Test calls this slot once, before the first test. If a check fails in here, the tests are
    // not run.
    void initTestCase()
    {
        // The look the program sets in main.cpp, on which the layout's sizes depend.
        QApplication::setStyle(QStringLiteral("Fusion"));
        directory = test::temporary_folder();
        const test::KeyAndChain& chain = test::key_and_chain();
        // One recipe makes three bundles, and only its password changes between them. Their key
        // and certificates are therefore the same, and expected_pem holds for the UTF-8 bundle
        // too.
        test::BundleRecipe recipe = chain.bundle();
        bundle_path = directory + "/bundle.pfx";
        test::write_bytes(bundle_path, test::make_bundle(recipe));
        expected_pem = QByteArray::fromStdString(chain.pem());

        // The escapes are the UTF-8 bytes of ä (C3 A4) and ö (C3 B6), written out so that the
        // password does not depend on the encoding the compiler assumes for the source.
        recipe.password = "p\xC3\xA4ssw\xC3\xB6rd";
        utf8_path = directory + "/utf8.p12";
        test::write_bytes(utf8_path, test::make_bundle(recipe));

        recipe.password.reset();
        unprotected_path = directory + "/unprotected.pfx";
        test::write_bytes(unprotected_path, test::make_bundle(recipe));

        // Starts from a new recipe, not from the one above, so that the key and its certificate
        // are not carried over.
        test::BundleRecipe certificates_only;
        certificates_only.additional_certificates = {chain.intermediate.get(), chain.root.get()};
        no_key_path = directory + "/no-key.pfx";
        test::write_bytes(no_key_path, test::make_bundle(certificates_only));
        // The file is readable and holds proper PEM text, so loading it fails on its format and
        // not on reading it.
        test::write_bytes(directory + "/not-a-bundle.pfx", expected_pem);
#ifndef _WIN32
        // A plain open of a FIFO for reading blocks until something opens it for writing, and
        // nothing here does. A load that did not refuse it first would hang the test.
        QVERIFY(::mkfifo(QFile::encodeName(directory + "/fifo.pfx").constData(), 0600) == 0);
#endif
    }

    void window_is_fixed_and_starts_empty()
    {
        Window window;
        QCOMPARE(window.root.windowTitle(), QStringLiteral("PFX Converter Tool"));
        // A window can't be resized when its minimum and maximum sizes are equal. Both are
        // checked, since either one alone would still leave it free to grow or to shrink.
        QCOMPARE(window.root.minimumSize(), QSize(500, 350));
        QCOMPARE(window.root.maximumSize(), QSize(500, 350));
        QVERIFY(window.path_entry()->text().isEmpty());
        QVERIFY(window.password_entry()->text().isEmpty());
        QVERIFY(window.status().isEmpty());
        QCOMPARE(window.child<QLabel>("header_label")->text(), QStringLiteral("PFX Certificate Converter"));
        QCOMPARE(window.child<QGroupBox>("file_frame")->title(), QStringLiteral("Select PFX File"));
        QCOMPARE(window.child<QGroupBox>("pass_frame")->title(), QStringLiteral("PFX Password"));
        // A line edit has no caption of its own. Its accessible name repeats the title of the
        // group box around it, so that a screen reader can tell the two fields apart.
        QCOMPARE(window.path_entry()->accessibleName(), QStringLiteral("Select PFX File"));
        QCOMPARE(window.password_entry()->accessibleName(), QStringLiteral("PFX Password"));
        QCOMPARE(window.child<QPushButton>("btn_pem")->text(), QStringLiteral("Convert to PEM"));
        QCOMPARE(window.child<QPushButton>("btn_v3")->text(), QStringLiteral("Convert to PFX v3"));
    }

    void layout_fits_the_window()
    {
        Window window;
        window.root.show();
        // The layout gives the children their final places when the window is shown, so measuring
        // before this wait could read sizes that are not settled yet.
        QVERIFY(QTest::qWaitForWindowExposed(&window.root));
        const QRect inside = window.root.rect();
        for (const char* name : {"header_label", "file_frame", "pass_frame", "btn_frame", "status_label", "btn_pem",
                                 "btn_v3", "browse_btn", "pfx_entry", "pass_entry"}) {
            const QWidget* widget = window.child<QWidget>(name);
            // A widget's own position is relative to its parent, and the buttons and entries sit
            // inside frames. mapTo turns it into window coordinates. In a window 500 wide, a
            // widget at x = 400 with a width of 120 would end at pixel 519, past the last one at
            // 499, and fail the check.
            const QRect area(widget->mapTo(&window.root, QPoint(0, 0)), widget->size());
            QVERIFY2(inside.contains(area), name);
        }
        // The two conversion buttons share their row in equal halves.
        QCOMPARE(window.child<QPushButton>("btn_pem")->width(), window.child<QPushButton>("btn_v3")->width());
        // The path entry takes what Browse leaves of its row.
        QVERIFY(window.path_entry()->width() > 3 * window.child<QPushButton>("browse_btn")->width());
    }

    void password_shows_one_star_per_character()
    {
        Window window;
        window.root.show();
        QTest::keyClicks(window.password_entry(), QStringLiteral("s3 cr3t"));
        QCOMPARE(window.password_entry()->text(), QStringLiteral("s3 cr3t"));
        // displayText is what the field paints, while text still holds what was typed. The seven
        // characters, the space among them, must give seven stars.
        QCOMPARE(window.password_entry()->displayText(), QStringLiteral("*******"));
    }

    void tab_order_follows_the_form()
    {
        Window window;
        QWidget* expected[] = {window.path_entry(), window.child<QWidget>("browse_btn"), window.password_entry(),
                               window.child<QWidget>("btn_pem"), window.child<QWidget>("btn_v3")};
        // Compares neighbours, so five widgets give four pairs. The bound is written as index + 1
        // because the body reads the element after the current one.
        for (std::size_t index = 0; index + 1 < std::size(expected); ++index) {
            // The focus chain also holds widgets that take no focus, such as labels, and these are
            // stepped over. The chain is a ring and the starting widget itself accepts focus, so
            // the loop ends even if no other widget does.
            QWidget* next = expected[index]->nextInFocusChain();
            while (next->focusPolicy() == Qt::NoFocus)
                next = next->nextInFocusChain();
            QCOMPARE(next, expected[index + 1]);
        }
    }

    void focus_starts_in_the_path_field_and_space_presses_buttons()
    {
        Window window;
        window.root.show();
        // Qt reports a focus widget only once the window is active; checked earlier, focusWidget
        // could still be null.
        QVERIFY(QTest::qWaitForWindowActive(&window.root));
        QCOMPARE(QApplication::focusWidget(), window.path_entry());

        window.dialogs.open_answers = {QStringLiteral("/from/the/keyboard.pfx")};
        auto* browse = window.child<QPushButton>("browse_btn");
        browse->setFocus();
        // The key goes through the button itself, so this also proves that the button is connected
        // to the browse action. Browsing does no work in the background, and the path can be
        // checked at once.
        QTest::keyClick(browse, Qt::Key_Space);
        QCOMPARE(window.path_entry()->text(), QStringLiteral("/from/the/keyboard.pfx"));
    }

    void dropping_one_local_file_fills_the_path()
    {
        Window window;
        window.root.show();
        window.path_entry()->setText(QStringLiteral("before.pfx"));
        // Sends the drop even when the drag was refused on entry, which a real drag would not do.
        // The path that stays unchanged after the four refusals thus shows that the drop handler
        // does not rely on the earlier answer. The return value tells whether the entry was
        // accepted.
        auto drop = [&window](const QList<QUrl>& urls, const QString& text = {}) {
            QMimeData data;
            if (!urls.isEmpty())
                data.setUrls(urls);
            if (!text.isEmpty())
                data.setText(text);
            // The middle of the 500 by 350 window.
            const QPointF at(250, 175);
            QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&window.root, &enter);
            QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&window.root, &dropped);
            return enter.isAccepted();
        };

        QVERIFY(!drop({QUrl::fromLocalFile(bundle_path), QUrl::fromLocalFile(no_key_path)}));  // two files
        QVERIFY(!drop({QUrl::fromLocalFile(directory)}));                                      // a folder
        QVERIFY(!drop({QUrl(QStringLiteral("https://example.com/bundle.pfx"))}));              // not local
        QVERIFY(!drop({}, bundle_path));                                                       // plain text
        QCOMPARE(window.path_entry()->text(), QStringLiteral("before.pfx"));

        QVERIFY(drop({QUrl::fromLocalFile(bundle_path)}));
        QCOMPARE(window.path_entry()->text(), bundle_path);
    }

    void browse_replaces_the_path_and_cancel_keeps_it()
    {
        Window window;
        window.path_entry()->setText(QStringLiteral("typed by hand.pfx"));
        // Answers are taken in order: the first browse is cancelled and must leave the typed path,
        // the second returns a path that replaces it.
        window.dialogs.open_answers = {std::nullopt, QStringLiteral("/chosen/bundle.p12")};

        window.converter.browse_file();
        QCOMPARE(window.path_entry()->text(), QStringLiteral("typed by hand.pfx"));
        window.converter.browse_file();
        QCOMPARE(window.path_entry()->text(), QStringLiteral("/chosen/bundle.p12"));

        const QStringList filters = {QStringLiteral("PFX Files (*.pfx)"), QStringLiteral("P12 Files (*.p12)"),
                                     all_files};
        QCOMPARE(window.dialogs.open_requests, QList<QStringList>({filters, filters}));
        QVERIFY(window.dialogs.boxes.isEmpty());
    }

    void load_failures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");  // exact text, or a prefix when it ends in "…"

        QTest::newRow("empty path") << QString() << "secret"
                                    << "Please select a valid PFX file.";
#ifndef _WIN32
        // Windows drops trailing spaces from file names: there this names the bundle itself.
        QTest::newRow("path with trailing space") << bundle_path + " "
                                                  << "secret"
                                                  << "Please select a valid PFX file.";
#endif
        QTest::newRow("missing file") << directory + "/missing.pfx"
                                      << "secret"
                                      << "Please select a valid PFX file.";
        // Unlike the missing file above, a directory does exist and gets the message for an
        // unexpected error. Only the start of the text is fixed; the reason after it is left open.
        QTest::newRow("directory") << directory << "secret"
                                   << "An unexpected error occurred: …";
#ifndef _WIN32
        // Refused unread, without waiting for a writer.
        QTest::newRow("fifo") << directory + "/fifo.pfx"
                              << "secret"
                              << "An unexpected error occurred: could not read \"" + directory +
                                     "/fifo.pfx\": it is not a regular file";
#endif
        // Differs from the right password only in the case of its first letter.
        QTest::newRow("wrong password") << bundle_path << "Secret"
                                        << "Invalid Password.";
        // An empty field is tried as a password, not refused beforehand: the same empty field
        // opens the unprotected bundle in upgrade_without_password_refuses_and_touches_nothing.
        QTest::newRow("empty password field") << bundle_path << ""
                                              << "Invalid Password.";
        QTest::newRow("not a bundle") << directory + "/not-a-bundle.pfx"
                                      << "secret"
                                      << "Failed to load PFX: …";
    }

    void load_failures()
    {
        QFETCH(QString, path);
        QFETCH(QString, password);
        QFETCH(QString, message);
        Window window;
        window.child<QLabel>("status_label")->setText(QStringLiteral("earlier status"));
        window.open(path, password);
        // No save dialog should open, but an answer is queued all the same. An action that wrongly
        // went on would then write never.pem and be caught below, instead of ending quietly as if
        // the user had cancelled.
        window.dialogs.save_answers = {directory + "/never.pem"};

        window.convert_to_pem();

        QCOMPARE(window.dialogs.boxes.size(), 1);
        QCOMPARE(window.dialogs.boxes[0].title, QStringLiteral("Error"));
        // U+2026 is the "…" that marks a prefix in the table. chopped(1) removes it, so "Failed to
        // load PFX: …" matches any text that starts with "Failed to load PFX: ".
        if (message.endsWith(QChar(0x2026)))
            QVERIFY2(window.dialogs.boxes[0].text.startsWith(message.chopped(1)),
                     qPrintable(window.dialogs.boxes[0].text));
        else
            QCOMPARE(window.dialogs.boxes[0].text, message);
        QVERIFY(window.dialogs.save_requests.isEmpty());
        QCOMPARE(window.status(), QStringLiteral("earlier status"));
        QVERIFY(!QFileInfo::exists(directory + "/never.pem"));
        // The empty password is left out because every text contains the empty string, and the
        // check would always fail.
        if (!password.isEmpty())
            QVERIFY2(!window.dialogs.boxes[0].text.contains(password, Qt::CaseInsensitive), "the password leaked");
    }

    // The longest path the system opens converts like any other; a longer text pasted into the field is held at
    // one character more and refused as naming no file, never cut to a shorter path that could name another one.
    void path_as_long_as_the_system_allows()
    {
#ifdef _WIN32
        QSKIP("Windows opens its long paths only where the system's long-path setting is on");
#else
        QString folder = directory + "/long";
        // Adds folders until at most 250 characters are left for the file. Names stay at 200
        // letters or fewer, since common file systems allow 255 bytes for one name. With 300
        // characters left, a round adds a slash and 50 letters and leaves 249.
        while (longest_path - folder.size() > 250)
            folder += "/" + QString(std::min(200, longest_path - static_cast<int>(folder.size()) - 250), QChar('d'));
        QVERIFY(QDir().mkpath(folder));
        // Fills the rest exactly: with 249 characters left, a slash, 244 letters and the four of
        // ".pfx".
        const QString bundle = folder + "/" + QString(longest_path - folder.size() - 1 - 4, QChar('b')) + ".pfx";
        QCOMPARE(bundle.size(), longest_path);
        test::write_bytes(bundle, test::read_bytes(bundle_path));

        Window window;
        window.open(bundle, QStringLiteral("secret"));
        window.dialogs.save_answers = {directory + "/long.pem"};
        window.convert_to_pem();
        QCOMPARE(window.dialogs.boxes.size(), 1);
        QCOMPARE(window.dialogs.boxes[0].title, QStringLiteral("Success"));
        QCOMPARE(test::read_bytes(directory + "/long.pem"), expected_pem);

        // The field is already full with the first path, so the insert below would find no room
        // without this.
        window.path_entry()->clear();
        // The bundle's path has exactly the longest length. A field that held one character less
        // would keep that path alone and convert the bundle; with one more it keeps the slash
        // after it, and the text names no file.
        window.path_entry()->insert(bundle + "/" + QString(40'000, QChar('a')));
        QCOMPARE(window.path_entry()->text().size(), longest_path + 1);
        window.convert_to_pem();
        QCOMPARE(window.dialogs.boxes.size(), 2);
        QCOMPARE(window.dialogs.boxes[1].text, QStringLiteral("Please select a valid PFX file."));
        QVERIFY(QDir(directory + "/long").removeRecursively());
        QVERIFY(QFile::remove(directory + "/long.pem"));
#endif
    }

    void not_a_bundle_names_the_legacy_provider()
    {
        // The "not a bundle" row of load_failures fixes the start of this message and this test
        // its end; the reason in between is left open.
        Window window;
        window.open(directory + "/not-a-bundle.pfx", QStringLiteral("secret"));
        window.convert_to_pem();
        QCOMPARE(window.dialogs.boxes.size(), 1);
        QVERIFY(window.dialogs.boxes[0].text.endsWith(
            "\n\nNote: If this is a very old legacy format, ensure OpenSSL legacy provider is active."));
    }

    void pem_conversion_writes_the_bundle_and_reports_it()
    {
        Window window;
        window.open(bundle_path, QStringLiteral("secret"));
        const QString first = directory + "/first.pem";
        const QString second = directory + "/second.pem";
        // Two answers for two conversions from the same window: the first must leave the form
        // filled and the window ready for the next.
        window.dialogs.save_answers = {first, second};

        window.convert_to_pem();
        QCOMPARE(test::read_bytes(first), expected_pem);
#ifndef _WIN32
        // The PEM file holds the private key, so only its owner may read or write it.
        QCOMPARE(test::posix_mode(first), 0600u);
#endif
        QCOMPARE(window.status(), QStringLiteral("Successfully converted to first.pem"));
        QCOMPARE(window.dialogs.boxes.size(), 1);
        QCOMPARE(window.dialogs.boxes[0].title, QStringLiteral("Success"));
        QCOMPARE(window.dialogs.boxes[0].text, QStringLiteral("PEM Conversion Successful!"));
        QCOMPARE(window.dialogs.save_requests[0].name_filter, QStringLiteral("PEM Files (*.pem)"));
        QCOMPARE(window.dialogs.save_requests[0].default_suffix, QStringLiteral("pem"));

        window.convert_to_pem();
        QCOMPARE(test::read_bytes(second), expected_pem);
        QCOMPARE(window.status(), QStringLiteral("Successfully converted to second.pem"));
    }

    // What the write noticed follows the fixed text of the success box: here, that another hard link of the
    // replaced file still holds its old contents.
    void success_box_adds_what_the_write_noticed()
    {
        Window window;
        window.open(bundle_path, QStringLiteral("secret"));
        const QString output = directory + "/linked.pem";
        test::write_bytes(output, "old key");
        // The file now has two names. The save puts a new file under linked.pem and does not write
        // into the old one, so other-name.pem keeps the old bytes and the message counts 2 - 1 = 1
        // other name.
        std::filesystem::create_hard_link(native_path(output), native_path(directory + "/other-name.pem"));
        window.dialogs.save_answers = {output};

        window.convert_to_pem();

        QCOMPARE(window.dialogs.boxes.size(), 1);
        QCOMPARE(window.dialogs.boxes[0].title, QStringLiteral("Success"));
        QCOMPARE(window.dialogs.boxes[0].text,
                 QStringLiteral("PEM Conversion Successful!\n\n\"") +
                     QString::fromStdString(path_text(native_path(output))) +
                     QStringLiteral("\" was replaced, but it had 1 other name (hard links), which still show the old "
                                    "contents"));
        QCOMPARE(test::read_bytes(directory + "/other-name.pem"), QByteArray("old key"));
    }

    void password_reaches_openssl_as_utf8()
    {
        Window window;
        // The field holds ä as one character, U+00E4, while the bundle was made with its two UTF-8
        // bytes. A conversion to Latin-1 would give the single byte E4 and the bundle would not
        // open.
        window.open(utf8_path, QStringLiteral("p\u00e4ssw\u00f6rd"));
        window.dialogs.save_answers = {directory + "/utf8.pem"};
        window.convert_to_pem();
        QCOMPARE(window.status(), QStringLiteral("Successfully converted to utf8.pem"));
        QCOMPARE(test::read_bytes(directory + "/utf8.pem"), expected_pem);
    }

    void failed_save_keeps_status_and_existing_file()
    {
        Window window;
        window.child<QLabel>("status_label")->setText(QStringLiteral("earlier status"));
        window.open(bundle_path, QStringLiteral("secret"));
        window.dialogs.save_answers = {directory};  // a directory cannot be replaced by a file

        window.convert_to_pem();

        QCOMPARE(window.dialogs.boxes.size(), 1);
        QCOMPARE(window.dialogs.boxes[0].title, QStringLiteral("Error"));
        QVERIFY2(window.dialogs.boxes[0].text.startsWith("Failed to save PEM: "),
                 qPrintable(window.dialogs.boxes[0].text));
        QCOMPARE(window.status(), QStringLiteral("earlier status"));
        QVERIFY(QFileInfo(directory).isDir());
        QVERIFY(QFileInfo::exists(bundle_path));
    }

    // The same password as the one that opened the input, also when the field has changed meanwhile: it is read
    // once.
    void upgrade_writes_a_bundle_that_reopens_with_the_same_password()
    {
        Window window;
        window.open(bundle_path, QStringLiteral("secret"));
        const QString upgraded = directory + "/upgraded.pfx";
        window.dialogs.save_answers = {upgraded};
        // Runs inside the save dialog, after the input was opened and before the output is
        // written. If the action read the field again for the output, the new bundle would need
        // "changed", and reopening it with "secret" below would fail.
        window.dialogs.while_saving = [&window] { window.password_entry()->setText(QStringLiteral("changed")); };

        window.convert_to_v3();

        QCOMPARE(window.dialogs.save_requests.size(), 1);
        QCOMPARE(window.dialogs.save_requests[0].name_filter, QStringLiteral("PFX Files (*.pfx)"));
        QCOMPARE(window.dialogs.save_requests[0].default_suffix, QStringLiteral("pfx"));
        QCOMPARE(window.dialogs.boxes.size(), 1);
        QCOMPARE(window.dialogs.boxes[0].title, QStringLiteral("Success"));
        QCOMPARE(window.dialogs.boxes[0].text, QStringLiteral("PFX v3 Conversion Successful!"));
        QCOMPARE(window.status(), QStringLiteral("Successfully upgraded to upgraded.pfx"));
        QCOMPARE(reopened_pem(upgraded, "secret"), expected_pem);
    }

    // No second action starts while one waits for its work, and the presses are not kept for later either.
    void presses_while_working_do_nothing()
    {
        Window window;
        window.open(bundle_path, QStringLiteral("secret"));
        // A second save name and an open answer are queued so that a wrongly started action would
        // leave a trace: another save request, another progress label or a changed path.
        window.dialogs.save_answers = {directory + "/once.pem", directory + "/twice.pfx"};
        window.dialogs.open_answers = {QStringLiteral("/never/chosen.pfx")};

        // Calls the converter directly, since the Window helper would wait until the work is over
        // and the presses below would then be allowed.
        window.converter.convert_to_pem();
        QVERIFY(window.converter.busy());
        window.converter.convert_to_v3();
        window.converter.browse_file();
        test::wait_until([&] { return !window.converter.busy(); });

        QCOMPARE(window.dialogs.progress_labels, QStringList({"Opening the bundle...", "Writing the file..."}));
        QCOMPARE(window.dialogs.save_requests.size(), 1);
        QVERIFY(window.dialogs.open_requests.isEmpty());
        QCOMPARE(window.path_entry()->text(), bundle_path);
        QCOMPARE(window.status(), QStringLiteral("Successfully converted to once.pem"));
    }

    void upgrade_over_its_own_input_replaces_it()
    {
        const QString path = directory + "/in-place.pfx";
        // Works on a copy, because the action overwrites its input and other tests still need
        // bundle_path as it was made.
        QVERIFY(QFile::copy(bundle_path, path));
        Window window;
        window.open(path, QStringLiteral("secret"));
        window.dialogs.save_answers = {path};

        window.convert_to_v3();

        QCOMPARE(window.status(), QStringLiteral("Successfully upgraded to in-place.pfx"));
        // Different bytes prove that the file was really rewritten; the PEM comparison after it
        // proves that the contents and the password survived.
        QVERIFY(test::read_bytes(path) != test::read_bytes(bundle_path));
        QCOMPARE(reopened_pem(path, "secret"), expected_pem);
    }

    void upgrade_without_password_refuses_and_touches_nothing()
    {
        Window window;
        window.child<QLabel>("status_label")->setText(QStringLiteral("earlier status"));
        window.open(unprotected_path, QString());
        const QString existing = directory + "/existing.pfx";
        test::write_bytes(existing, "keep me");
        // The first run is given a name that does not exist and the second a file that does, so
        // that the refusal is seen both to create nothing and to overwrite nothing.
        window.dialogs.save_answers = {directory + "/new.pfx", existing};

        window.convert_to_v3();
        window.convert_to_v3();

        QCOMPARE(window.dialogs.save_requests.size(), 2);  // the unprotected input opened both times
        QCOMPARE(window.dialogs.boxes.size(), 2);
        for (const auto& box : window.dialogs.boxes) {
            QCOMPARE(box.title, QStringLiteral("Error"));
            QVERIFY2(box.text.startsWith("Failed to save PFX v3: ") && box.text.contains("password"),
                     qPrintable(box.text));
        }
        QVERIFY(!QFileInfo::exists(directory + "/new.pfx"));
        QCOMPARE(test::read_bytes(existing), QByteArray("keep me"));
        QCOMPARE(window.status(), QStringLiteral("earlier status"));
    }

    // Each way an action ends without a word: the save dialog cancelled, a bundle without a key, Cancel pressed
    // while the bundle opens or while the upgrade derives its keys (a PEM file needs no long work). No message,
    // the status line as it was, nothing written.
    void ends_silently_data()
    {
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<QString>("way");
        // Two actions with four endings each, less the one skipped below, make seven rows, with
        // names such as "pem, save dialog cancelled".
        for (const bool upgrade : {false, true}) {
            for (const char* way : {"save dialog cancelled", "bundle without a key", "cancelled while opening",
                                    "cancelled while converting"}) {
                // way is a plain character pointer; through string_view the texts are compared and
                // not the addresses.
                if (!upgrade && std::string_view(way) == "cancelled while converting")
                    continue;
                QTest::addRow("%s, %s", upgrade ? "upgrade" : "pem", way) << upgrade << QString::fromLatin1(way);
            }
        }
    }
    void ends_silently()
    {
        QFETCH(bool, upgrade);
        QFETCH(QString, way);
        Window window;
        window.child<QLabel>("status_label")->setText(QStringLiteral("earlier status"));
        const QString existing = directory + "/existing-output";
        test::write_bytes(existing, "keep me");
        window.open(way == "bundle without a key" ? no_key_path : bundle_path, QStringLiteral("secret"));
        window.dialogs.save_answers = {way == "save dialog cancelled" ? std::nullopt : std::optional(existing)};
        // Counts the progress dialogs of one action: opening the bundle is the first piece of work
        // and the upgrade the second. 0 presses Cancel in none of them.
        window.dialogs.cancel_work_number = way == "cancelled while opening"      ? 1
                                            : way == "cancelled while converting" ? 2
                                                                                  : 0;

        upgrade ? window.convert_to_v3() : window.convert_to_pem();
        // A cancelled thread may go on to the end of its step: what it does then must not show either.
        test::wait_until([&] { return !window.converter.work_running(); });
        // Delivers what the finished thread may still have queued for the window, so that a late
        // message or status would show up in the checks below.
        QCoreApplication::processEvents();

        // The save dialog comes between the two pieces of work. A missing key or a cancel during
        // opening ends the action before it, giving 0 requests; the other two ways end at it or
        // after it, giving 1.
        QCOMPARE(window.dialogs.save_requests.size(),
                 way == "bundle without a key" || way == "cancelled while opening" ? 0 : 1);
        QVERIFY(window.dialogs.boxes.isEmpty());
        QCOMPARE(window.status(), QStringLiteral("earlier status"));
        QCOMPARE(test::read_bytes(existing), QByteArray("keep me"));
    }

    // A long output name is cut in the middle, so that the extension, which tells which conversion ran, stays in
    // view; the whole name is the tooltip.
    void long_output_name_keeps_its_extension_in_view()
    {
        Window window;
        window.open(bundle_path, QStringLiteral("secret"));
        // 204 characters: short enough for a file name on common file systems, too wide for the
        // status line.
        const QString name = QString(200, QChar('n')) + QStringLiteral(".pem");
        window.dialogs.save_answers = {directory + "/" + name};
        window.convert_to_pem();

        auto* label = window.child<QLabel>("status_label");
        QVERIFY2(label->text().endsWith(".pem") && label->text().contains(QChar(0x2026)), qPrintable(label->text()));
        // Measured with the label's own font, because the limit is a width in pixels and not a
        // number of characters.
        QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= 460);
        QCOMPARE(label->toolTip(), QStringLiteral("Successfully converted to ") + name);
    }
};

}  // namespace pfx

// Supplies main() with the QApplication that widgets need. The .moc file is included after it
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(pfx::PfxConverterAppTest)
#include "pfx_converter_app_test.moc"
