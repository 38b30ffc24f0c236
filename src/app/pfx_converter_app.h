// The program's single window: the form, the Browse action and the two conversions.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "background_work.h"
#include "crypto/secret_bytes.h"
#include "dialogs.h"
#include "file_drop.h"
#include "pipeline/conversion.h"
#include "pkcs12/pfx_contents.h"
#include "text_var.h"

class QFrame;
class QLineEdit;
class QPushButton;
class QWidget;

namespace pfx {

// Builds the fixed form on `root` (which the caller owns and keeps alive for as long as this object) and wires
// its buttons. The fields, dialogs, message boxes and status line belong to the event-loop thread; opening a
// bundle and making an output run on a thread of their own (see BackgroundWork), so that the window answers
// throughout. The dialogs and message boxes are modal and go through `dialogs`, which must outlive this object
// too.
class PfxConverterApp {
public:
    PfxConverterApp(QWidget& root, Dialogs& dialogs);
    ~PfxConverterApp();
    PfxConverterApp(const PfxConverterApp&) = delete;
    PfxConverterApp& operator=(const PfxConverterApp&) = delete;

    // The actions below start their work and return; the action goes on when the work ends. While busy(), they
    // do nothing: no second action starts while one waits for its work.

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

    // The load step of both conversions. Reads the path field and, when it names something, the password field:
    // once, so that the conversion uses the password that opened the input. Opens the file as PKCS#12 on a thread
    // of its own; then, on the event-loop thread, shows one error box on failure, or calls `loaded` with the
    // contents and that password. Cancel in the progress dialog ends the action without a word.
    void load_pfx(std::function<void(LoadedInput)> loaded);

    // Whether an action waits for its work. Its dialogs are modal, so no other action starts while one of them
    // is open either.
    bool busy() const { return work.waiting(); }

    // Whether a thread of an action's work is still running, also one whose work the user cancelled, which goes on
    // to the end of its current step before it stops.
    bool work_running() const { return work.threads_running(); }

private:
    void create_widgets();
    void show_error(const QString& text);
    // What both conversions do: load, ask for the output, convert, and report as `conversion` says.
    void run_conversion(const Conversion& conversion);

    QWidget& root;
    Dialogs& dialogs;
    QFrame* main_frame = nullptr;
    TextVar pfx_path_var;
    QLineEdit* pfx_entry = nullptr;
    TextVar password_var;
    QLineEdit* pass_entry = nullptr;
    QPushButton* btn_pem = nullptr;
    QPushButton* btn_v3 = nullptr;
    TextVar status_var;
    std::unique_ptr<FileDropTarget> file_drop;
    BackgroundWork work{root, dialogs};
};

}  // namespace pfx
