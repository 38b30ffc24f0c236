// The window given a very long path, as a user pastes one: how long the paste takes to show, a keystroke at its end,
// the click on Convert until its error box has shown, and the box's closing. Run on a real display
// (bench/window_long_path.sh runs it under Xvfb), or under QT_QPA_PLATFORM=offscreen:
//   window_long_path SHAPE [CHARACTERS] [--qt-default]
// SHAPE is "unbroken" (one name of CHARACTERS letters after "/tmp/"), "folders" (names of eight letters, "/"
// between them) or "words" (words of eight letters, spaces between them); CHARACTERS is 30,000 unless told. With
// "folders" of at most 4,000 characters, the folders are made and the path names a file in them that is no bundle
// (a folder), so that the error box is the load step's own, whose text holds the path. Prints one line of figures in
// milliseconds (`bytes` is the path's length in UTF-8, `kept` the characters the field holds). With --qt-default the
// path field holds as many characters as a QLineEdit does unless told (32,767), as the window did before it held one
// more than the longest path: what the bound saves.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "dialogs.h"
#include "fixtures.h"
#include "pfx_converter_app.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

std::string long_path(const std::string& shape, std::size_t characters, const std::filesystem::path& folder)
{
    if (shape == "unbroken")
        return "/tmp/" + std::string(characters > 5 ? characters - 5 : 0, 'a');
    if (shape == "scripts") {
        // Latin, Hebrew, Arabic, Han, an emoji and a combining accent in turn: a script run, a direction change and
        // a font fallback at every character.
        static const char* const letters[] = {"a",        "\xD7\x90", "\xD8\xA7", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80",
                                              "e\xCC\x81"};
        std::string path = "/tmp/";
        for (std::size_t count = 5; count < characters; ++count)
            path += letters[count % 6];
        return path;
    }
    const char separator = shape == "words" ? ' ' : '/';
    std::string path = shape == "words" ? folder.string() + "/" : folder.string();
    while (path.size() + 9 <= characters) {
        path += separator;
        path += "abcdefgh";
    }
    return path;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const std::string shape = argc > 1 ? argv[1] : "unbroken";
    const std::size_t characters = argc > 2 ? std::stoul(argv[2]) : 30'000;
    const bool qt_default = argc > 3 && std::string(argv[3]) == "--qt-default";
    if (shape != "unbroken" && shape != "folders" && shape != "words" && shape != "scripts") {
        std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
        return 2;
    }
    const std::filesystem::path folder = pfx::test::temporary_directory();
    const std::string path = long_path(shape, characters, folder);
    if (shape == "folders" && path.size() < 4'000) {
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
    }

    QWidget root;
    pfx::QtDialogs dialogs;
    pfx::PfxConverterApp converter(root, dialogs);
    root.show();
    QCoreApplication::processEvents();
    auto* entry = root.findChild<QLineEdit*>(QStringLiteral("pfx_entry"));
    root.findChild<QLineEdit*>(QStringLiteral("pass_entry"))->setText(QStringLiteral("secret"));
    if (qt_default)
        entry->setMaxLength(32'767);
    entry->setFocus();

    const auto key = [&](Qt::Key code, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, code, modifiers, text);
        QCoreApplication::sendEvent(entry, &press);
        QKeyEvent release(QEvent::KeyRelease, code, modifiers, text);
        QCoreApplication::sendEvent(entry, &release);
    };
    // Each step drawn before the next: its time is what the user waits.
    const auto timed = [&](const auto& step) {
        const Clock::time_point start = Clock::now();
        step();
        root.repaint();
        QCoreApplication::processEvents();
        return milliseconds(Clock::now() - start);
    };
    // The paste, as Ctrl+V inserts the clipboard.
    QGuiApplication::clipboard()->setText(QString::fromStdString(path));
    const double paste = timed([&] { key(Qt::Key_V, {}, Qt::ControlModifier); });
    const std::size_t kept = static_cast<std::size_t>(entry->text().size());
    const double keystroke = timed([&] { key(Qt::Key_X, QStringLiteral("x")); });
    const double backspace = timed([&] { key(Qt::Key_Backspace, {}); });
    const double home = timed([&] { key(Qt::Key_Home, {}); });
    const double keystroke_at_start = timed([&] { key(Qt::Key_X, QStringLiteral("x")); });
    key(Qt::Key_Delete, {});
    key(Qt::Key_Backspace, {});
    const double select_all = timed([&] { key(Qt::Key_A, {}, Qt::ControlModifier); });
    key(Qt::Key_End, {});
    // A thousand more characters typed at the end, as a tool types a path key by key, each drawn.
    const double typed = timed([&] {
        for (int count = 0; count < 1'000; ++count) {
            key(Qt::Key_A, QStringLiteral("a"));
            root.repaint();
        }
    });
    entry->setText(entry->text().left(static_cast<qsizetype>(kept)));

    // Convert, until its error box has been drawn; then the box is closed.
    std::optional<Clock::time_point> box_shown;
    std::optional<Clock::time_point> box_closed;
    std::size_t box_text = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr && !box_shown) {
            box->repaint();
            box_shown = Clock::now();
            box_text = static_cast<std::size_t>(box->text().size());
            box->accept();
            box_closed = Clock::now();
        }
    });
    watch.start(1);
    const Clock::time_point start = Clock::now();
    QTimer::singleShot(0, [&] { root.findChild<QPushButton*>(QStringLiteral("btn_pem"))->click(); });
    QTimer::singleShot(0, [&] {
        // The click's box is modal: its own event loop runs until it is closed.
        while (!box_closed && converter.busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        QTimer::singleShot(0, &application, &QApplication::quit);
    });
    QApplication::exec();
    // The box may still be open when the action ended in one without the watch seeing it (it never does).
    std::printf("shape=%s bytes=%zu kept=%zu paste=%.1f keystroke=%.1f backspace=%.1f home=%.1f "
                "keystroke_at_start=%.1f select_all=%.1f typed_1000=%.0f convert_to_box=%s box_text=%zu\n",
                shape.c_str(), path.size(), kept, paste, keystroke, backspace, home, keystroke_at_start, select_all,
                typed, box_shown ? std::to_string(static_cast<long>(milliseconds(*box_shown - start))).c_str() : "-",
                box_text);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
