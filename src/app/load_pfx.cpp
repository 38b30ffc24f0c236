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

void PfxConverterApp::load_pfx(std::function<void(LoadedInput)> loaded)
{
    // Taken verbatim: a path with a stray space names another file. An empty field names nothing, and neither does
    // a text longer than the system's paths (the field holds one character more, whatever was pasted).
    const QString text = pfx_path_var.get();
    const bool too_long = text.size() > longest_path;
    const std::filesystem::path path = text.isEmpty() || too_long ? std::filesystem::path() : native_path(text);
    // The password is not read for a path that names nothing.
    if (!path_exists(path)) {
        show_error(messages::invalid_path);
        return;
    }
    work.start(
        QStringLiteral("Opening the bundle..."),
        [path, password = get_password_bytes()](WorkProgress& progress) mutable {
            // Only a regular file: a FIFO named here would leave the work waiting for a writer.
            return load_input(path, std::move(password), &progress, default_work_limits, InputKind::regular_only);
        },
        [this, loaded = std::move(loaded)](std::variant<LoadedInput, LoadFailure> result) {
            if (const auto* failure = std::get_if<LoadFailure>(&result)) {
                // A cancelled load ends the action silently, like a cancelled dialog: load_failed says nothing.
                const QString message = messages::load_failed(*failure);
                if (!message.isEmpty())
                    show_error(message);
                return;
            }
            loaded(std::move(std::get<LoadedInput>(result)));
        });
}

}  // namespace pfx
