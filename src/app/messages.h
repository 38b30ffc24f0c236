// The window's words: its dialogs' filters and suffixes, and what its message boxes and status line say.
#pragma once

#include <QString>

#include "pipeline/conversion.h"

namespace pfx::messages {

inline const QString invalid_path = QStringLiteral("Please select a valid PFX file.");

// What a failure of the load step itself adds to its reason, on lines of its own.
inline const QString legacy_note =
    QStringLiteral("\n\nNote: If this is a very old legacy format, ensure OpenSSL legacy provider is active.");

// What the save dialog offers, what a failure, a success and the status line say, for a kind of output.
struct OutputWords {
    QString name_filter;     // the save dialog's one filter
    QString default_suffix;  // added to a name chosen without one (no dot)
    QString failed_prefix;   // + the reason: the error box
    QString succeeded;       // the information box
    QString status_prefix;   // + the file's name: the status line
};

inline OutputWords words_for(OutputForm form)
{
    if (form == OutputForm::pem) {
        return {QStringLiteral("PEM Files (*.pem)"), QStringLiteral("pem"), QStringLiteral("Failed to save PEM: "),
                QStringLiteral("PEM Conversion Successful!"), QStringLiteral("Successfully converted to ")};
    }
    return {QStringLiteral("PFX Files (*.pfx)"), QStringLiteral("pfx"), QStringLiteral("Failed to save PFX v3: "),
            QStringLiteral("PFX v3 Conversion Successful!"), QStringLiteral("Successfully upgraded to ")};
}

// The error box's text for a load that failed; empty when nothing is to be shown (the user cancelled).
inline QString load_failed(const LoadFailure& failure)
{
    const QString detail = QString::fromStdString(failure.detail);
    switch (failure.kind) {
    case LoadFailure::Kind::invalid_path: return invalid_path;
    case LoadFailure::Kind::wrong_password: return QStringLiteral("Invalid Password.");
    // The reader's refusal, and the program's own (a limit): both are the load step's failures, said alike.
    case LoadFailure::Kind::rejected:
    case LoadFailure::Kind::refused: return QStringLiteral("Failed to load PFX: ") + detail + legacy_note;
    case LoadFailure::Kind::cancelled: return {};
    case LoadFailure::Kind::unexpected:
    case LoadFailure::Kind::no_key: break;
    }
    return QStringLiteral("An unexpected error occurred: ") + detail;
}

}  // namespace pfx::messages
