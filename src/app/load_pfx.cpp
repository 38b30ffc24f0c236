#include "busy_cursor.h"
#include "native_path.h"
#include "pfx_converter_app.h"

namespace pfx {

std::optional<SecretBytes> PfxConverterApp::get_password_bytes() const
{
    const QString password = password_var.get();
    if (password.isEmpty())
        return std::nullopt;
    QByteArray utf8 = password.toUtf8();
    SecretBytes bytes(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return bytes;
}

PfxContents PfxConverterApp::load_pfx()
{
    // Taken verbatim: a path with a stray space names another file. An empty field names nothing.
    const QString text = pfx_path_var.get();
    std::variant<LoadedInput, LoadFailure> loaded = [&] {
        const BusyCursor busy;
        const std::unique_ptr<WorkProgress> progress = dialogs.progress(&root, QStringLiteral("Opening the bundle..."));
        return load_input(
            text.isEmpty() ? std::filesystem::path() : native_path(text), [this] { return get_password_bytes(); },
            progress.get());
    }();
    if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
        // A cancelled load ends the action silently, like a cancelled dialog.
        if (failure->kind != LoadFailure::Kind::cancelled)
            show_error(QString::fromStdString(failure->message));
        return {};
    }
    return std::move(std::get<LoadedInput>(loaded).contents);
}

}  // namespace pfx
