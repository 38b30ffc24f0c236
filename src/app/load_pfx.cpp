#include "busy_cursor.h"
#include "messages.h"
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
    const std::filesystem::path path = text.isEmpty() ? std::filesystem::path() : native_path(text);
    // The password is not read for a path that names nothing.
    if (!path_exists(path)) {
        show_error(messages::invalid_path);
        return {};
    }
    std::variant<LoadedInput, LoadFailure> loaded = [&] {
        const BusyCursor busy;
        const std::unique_ptr<WorkProgress> progress = dialogs.progress(&root, QStringLiteral("Opening the bundle..."));
        return load_input(path, get_password_bytes(), progress.get());
    }();
    if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
        // A cancelled load ends the action silently, like a cancelled dialog.
        const QString text = messages::load_failed(*failure);
        if (!text.isEmpty())
            show_error(text);
        return {};
    }
    return std::move(std::get<LoadedInput>(loaded).contents);
}

}  // namespace pfx
