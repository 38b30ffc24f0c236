// The program's single window: the form, the Browse action and the two conversions.
#pragma once

#include <memory>
#include <optional>

#include <QString>

#include "crypto/secret_bytes.h"
#include "dialogs.h"
#include "file_drop.h"
#include "pipeline/conversion.h"
#include "pkcs12/pfx_contents.h"
#include "text_var.h"

class QFrame;
class QLineEdit;
class QPushButton;
class QStyle;
class QWidget;

namespace pfx {

// Builds the fixed form on `root` (which the caller owns and keeps alive for as long as this object) and wires
// its buttons. Every action runs to its end on the event-loop thread; its dialogs and message boxes are modal
// and go through `dialogs`, which must outlive this object too.
class PfxConverterApp {
public:
    PfxConverterApp(QWidget& root, Dialogs& dialogs);
    ~PfxConverterApp();
    PfxConverterApp(const PfxConverterApp&) = delete;
    PfxConverterApp& operator=(const PfxConverterApp&) = delete;

    // Browse: fills the path field from an open-file dialog; a cancelled dialog leaves it as it was.
    void browse_file();

    // "Convert to PEM": loads the bundle and writes its key and certificates to a PEM file chosen in a save
    // dialog.
    void convert_to_pem();

    // "Convert to PFX v3": loads the bundle and writes it again as a new PKCS#12 file under the same password,
    // with the strongest protection the readers of such files accept.
    void convert_to_v3();

    // The password field as UTF-8 bytes, exactly as typed; nothing when the field is empty.
    std::optional<SecretBytes> get_password_bytes() const;

    // Reads the path and password fields and opens the named file as PKCS#12. On failure shows one error box
    // and returns contents without a key, on which callers stop without a further message.
    PfxContents load_pfx();

private:
    void create_widgets();
    void show_error(const QString& text);
    // What both conversions do once the save dialog has named the output: load, ask for the output, convert, and
    // report as `conversion` says.
    void run_conversion(const Conversion& conversion);

    QWidget& root;
    Dialogs& dialogs;
    QStyle* style = nullptr;
    QFrame* main_frame = nullptr;
    TextVar pfx_path_var;
    QLineEdit* pfx_entry = nullptr;
    TextVar password_var;
    QLineEdit* pass_entry = nullptr;
    QPushButton* btn_pem = nullptr;
    QPushButton* btn_v3 = nullptr;
    TextVar status_var;
    std::unique_ptr<FileDropTarget> file_drop;
};

}  // namespace pfx
