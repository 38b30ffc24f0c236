// The window while a slow bundle opens, as a user meets it: how soon the progress dialog is drawn after the click,
// how long the event loop takes at most to answer meanwhile, how long the dialog's value sits still, and how soon
// Cancel closes the dialog. Run on a real display (bench/window_under_work.sh runs it under Xvfb):
//   window_under_work SHAPE [--cancel]
// SHAPE is "mac" (one SHA-512 MAC derivation of 10,000,000 iterations, key and certificate unencrypted), "key"
// (the key under PBKDF2-HMAC-SHA256 at 9,900,000 iterations, no MAC) or "three" (key, certificates and MAC at
// 5,000,000 iterations each). Without --cancel the work runs to the save dialog, which is then cancelled; with it,
// Cancel is pressed a second after the progress dialog was drawn. Prints one line of figures in milliseconds (and
// the dialog's first value in percent).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressDialog>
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

pfx::test::BundleRecipe recipe_for(const std::string& shape, EVP_PKEY* key, X509* certificate)
{
    pfx::test::BundleRecipe recipe;
    recipe.key = key;
    recipe.certificate = certificate;
    if (shape == "mac") {
        recipe.key_cipher = -1;
        recipe.certificate_cipher = -1;
        recipe.iterations = 10'000'000;
        recipe.mac_digest = "SHA512";
    } else if (shape == "key") {
        recipe.certificate_cipher = -1;
        recipe.with_mac = false;
        recipe.iterations = 9'900'000;
    } else if (shape == "three") {
        recipe.iterations = 5'000'000;
    } else {
        throw std::invalid_argument("unknown shape " + shape);
    }
    return recipe;
}

// Watches every event of the application for the progress dialog's first paint and its hiding.
class DialogWatch final : public QObject {
public:
    std::optional<Clock::time_point> first_paint;
    std::optional<Clock::time_point> hidden;
    QProgressDialog* dialog = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (auto* progress = qobject_cast<QProgressDialog*>(watched)) {
            if (event->type() == QEvent::Paint && !first_paint) {
                first_paint = Clock::now();
                dialog = progress;
            }
            if (event->type() == QEvent::Hide && first_paint && !hidden)
                hidden = Clock::now();
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const std::string shape = argc > 1 ? argv[1] : "mac";
    const bool cancel = argc > 2 && std::string(argv[2]) == "--cancel";

    const std::filesystem::path bundle = pfx::test::temporary_directory() / "slow.pfx";
    {
        const pfx::EvpPkeyPtr key = pfx::test::make_key(pfx::test::KeyType::ec_p256);
        const pfx::X509Ptr certificate = pfx::test::make_certificate("slow", key.get());
        pfx::test::write_bytes(bundle, pfx::test::make_bundle(recipe_for(shape, key.get(), certificate.get())));
    }

    QWidget root;
    pfx::QtDialogs dialogs;
    pfx::PfxConverterApp converter(root, dialogs);
    root.show();
    root.findChild<QLineEdit*>(QStringLiteral("pfx_entry"))->setText(QString::fromStdString(bundle.string()));
    root.findChild<QLineEdit*>(QStringLiteral("pass_entry"))->setText(QStringLiteral("secret"));
    DialogWatch watch;
    application.installEventFilter(&watch);

    // Another thread asks the event loop every 5 ms to answer, and keeps the longest wait for the answer.
    std::mutex mutex;
    double longest_answer = 0;
    std::atomic<bool> measuring = false;
    QObject receiver;
    std::jthread pinger([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (measuring) {
                const Clock::time_point sent = Clock::now();
                QMetaObject::invokeMethod(
                    &receiver,
                    [&, sent] {
                        const std::lock_guard lock(mutex);
                        longest_answer = std::max(longest_answer, milliseconds(Clock::now() - sent));
                    },
                    Qt::QueuedConnection);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    Clock::time_point clicked;
    std::optional<Clock::time_point> cancelled;
    std::optional<Clock::time_point> save_dialog;
    std::optional<Clock::time_point> worker_ended;
    // The value as the user sees it: sampled every 20 ms while the dialog shows; the longest stretch unchanged.
    int last_value = -1;
    Clock::time_point last_change;
    double longest_still = 0;
    QTimer sampler;
    bool dialog_closed = false;
    std::optional<double> first_value;  // percent
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        if (watch.dialog != nullptr && !dialog_closed) {
            if (watch.hidden) {
                // The last stretch ends when the dialog goes.
                longest_still = std::max(longest_still, milliseconds(*watch.hidden - last_change));
                dialog_closed = true;
            } else {
                const int value = watch.dialog->value();
                if (!first_value)
                    first_value = value / 100.0;
                if (value != last_value) {
                    if (last_value >= 0)
                        longest_still = std::max(longest_still, milliseconds(now - last_change));
                    last_value = value;
                    last_change = now;
                }
                if (cancel && !cancelled && now - *watch.first_paint >= std::chrono::seconds(1)) {
                    cancelled = Clock::now();
                    watch.dialog->findChild<QPushButton*>()->click();
                }
            }
        }
        auto* file_dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (file_dialog != nullptr && !save_dialog) {
            save_dialog = now;
            file_dialog->reject();
        }
        if ((save_dialog || cancelled) && !converter.busy() && !converter.work_running() && !worker_ended) {
            worker_ended = now;
            measuring = false;
            QTimer::singleShot(200, &application, &QApplication::quit);
        }
    });
    sampler.start(20);

    QTimer::singleShot(500, [&] {
        measuring = true;
        clicked = Clock::now();
        root.findChild<QPushButton*>(QStringLiteral("btn_pem"))->click();
    });
    QApplication::exec();
    pinger.request_stop();

    auto since_click = [&](const std::optional<Clock::time_point>& at) {
        return at ? std::to_string(static_cast<long>(milliseconds(*at - clicked))) : std::string("-");
    };
    std::printf("shape=%s dialog_drawn=%s first_value=%.1f%% longest_answer=%.0f longest_still=%.0f", shape.c_str(),
                since_click(watch.first_paint).c_str(), first_value.value_or(-1), longest_answer, longest_still);
    if (cancel) {
        std::printf(" cancel_to_hidden=%.1f worker_stopped_after_cancel=%.0f\n",
                    watch.hidden && cancelled ? milliseconds(*watch.hidden - *cancelled) : -1.0,
                    worker_ended && cancelled ? milliseconds(*worker_ended - *cancelled) : -1.0);
    } else {
        std::printf(" save_dialog=%s\n", since_click(save_dialog).c_str());
    }
    return 0;
}
