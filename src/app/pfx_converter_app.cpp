#include "pfx_converter_app.h"

#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "native_path.h"
#include "status_label.h"

namespace pfx {

namespace {

// Qt's counterpart of a width given in average characters of the widget's font.
int characters_wide(const QWidget& widget, int characters)
{
    return widget.fontMetrics().averageCharWidth() * characters;
}

}  // namespace

PfxConverterApp::PfxConverterApp(QWidget& root, Dialogs& dialogs) : root(root), dialogs(dialogs)
{
    root.setWindowTitle(QStringLiteral("PFX Converter Tool"));
    // A fixed size is also what switches resizing off in both directions.
    root.setFixedSize(500, 350);

    main_frame = new QFrame(&root);
    main_frame->setObjectName(QStringLiteral("main_frame"));
    auto* root_layout = new QVBoxLayout(&root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->addWidget(main_frame);

    create_widgets();
    // A bundle dropped anywhere on the window fills the path field. The entries leave drops to the window, so
    // that a file dropped on them is taken as a path rather than pasted as a web address.
    pfx_entry->setAcceptDrops(false);
    pass_entry->setAcceptDrops(false);
    file_drop = std::make_unique<FileDropTarget>(root, pfx_path_var);
    pfx_entry->setFocus();
}

PfxConverterApp::~PfxConverterApp() = default;

void PfxConverterApp::create_widgets()
{
    // Rows are stacked from the top in creation order. The gap between two rows is the space below the upper
    // one plus the space above the lower one; spare height is left below the status line.
    auto* form = new QVBoxLayout(main_frame);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(0);

    auto* header_label = new QLabel(QStringLiteral("PFX Certificate Converter"), main_frame);
    header_label->setObjectName(QStringLiteral("header_label"));
    header_label->setFont(QFont(QStringLiteral("Helvetica"), 14, QFont::Bold));
    form->addWidget(header_label, 0, Qt::AlignHCenter);
    form->addSpacing(20 + 5);

    auto* file_frame = new QGroupBox(QStringLiteral("Select PFX File"), main_frame);
    file_frame->setObjectName(QStringLiteral("file_frame"));
    auto* file_row = new QHBoxLayout(file_frame);
    file_row->setContentsMargins(10, 10, 10, 10);
    file_row->setSpacing(0);
    pfx_entry = new QLineEdit(file_frame);
    pfx_entry->setObjectName(QStringLiteral("pfx_entry"));
    pfx_entry->setAccessibleName(file_frame->title());
    pfx_entry->setMinimumWidth(characters_wide(*pfx_entry, 40));
    // A path's length costs the entry a little on each change (its text laid out again): held at one character
    // more than the longest path the system opens, so that a longer text pasted in is held at that length, never
    // a path, and refused by the load step, rather than cut to a path that might name another file.
    pfx_entry->setMaxLength(longest_path + 1);
    pfx_path_var.bind(*pfx_entry);
    auto* browse_btn = new QPushButton(QStringLiteral("Browse"), file_frame);
    browse_btn->setObjectName(QStringLiteral("browse_btn"));
    QObject::connect(browse_btn, &QPushButton::clicked, &root, [this] { browse_file(); });
    file_row->addWidget(pfx_entry, 1);
    file_row->addSpacing(10);
    file_row->addWidget(browse_btn);
    form->addWidget(file_frame);
    form->addSpacing(5 + 10);

    auto* pass_frame = new QGroupBox(QStringLiteral("PFX Password"), main_frame);
    pass_frame->setObjectName(QStringLiteral("pass_frame"));
    auto* pass_row = new QVBoxLayout(pass_frame);
    pass_row->setContentsMargins(10, 10, 10, 10);
    pass_entry = new QLineEdit(pass_frame);
    pass_entry->setObjectName(QStringLiteral("pass_entry"));
    pass_entry->setAccessibleName(pass_frame->title());
    pass_entry->setEchoMode(QLineEdit::Password);
    // Qt masks with a style-dependent bullet; the form shows one "*" (code point 42) per character.
    pass_entry->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    pass_entry->setMinimumWidth(characters_wide(*pass_entry, 40));
    password_var.bind(*pass_entry);
    pass_row->addWidget(pass_entry);
    form->addWidget(pass_frame);
    form->addSpacing(10 + 20);

    auto* btn_frame = new QFrame(main_frame);
    btn_frame->setObjectName(QStringLiteral("btn_frame"));
    auto* button_row = new QHBoxLayout(btn_frame);
    button_row->setContentsMargins(0, 0, 0, 0);
    button_row->setSpacing(0);
    btn_pem = new QPushButton(QStringLiteral("Convert to PEM"), btn_frame);
    btn_pem->setObjectName(QStringLiteral("btn_pem"));
    btn_pem->setMinimumWidth(characters_wide(*btn_pem, 20));
    QObject::connect(btn_pem, &QPushButton::clicked, &root, [this] { convert_to_pem(); });
    btn_v3 = new QPushButton(QStringLiteral("Convert to PFX v3"), btn_frame);
    btn_v3->setObjectName(QStringLiteral("btn_v3"));
    btn_v3->setMinimumWidth(characters_wide(*btn_v3, 20));
    QObject::connect(btn_v3, &QPushButton::clicked, &root, [this] { convert_to_v3(); });
    // Equal stretch gives the two buttons equal halves of the row.
    button_row->addSpacing(10);
    button_row->addWidget(btn_pem, 1);
    button_row->addSpacing(10 + 10);
    button_row->addWidget(btn_v3, 1);
    button_row->addSpacing(10);
    form->addWidget(btn_frame);
    form->addSpacing(20 + 5);

    // The form's width inside its padding is what the status line has.
    auto* status_label = new StatusLabel(main_frame, root.width() - 2 * 20);
    status_label->setObjectName(QStringLiteral("status_label"));
    QPalette status_palette = status_label->palette();
    status_palette.setColor(QPalette::WindowText, Qt::blue);
    status_label->setPalette(status_palette);
    // One line tall even while empty, so that the first status text does not move anything.
    status_label->setMinimumHeight(status_label->fontMetrics().height());
    status_var.bind(*status_label);
    form->addWidget(status_label, 0, Qt::AlignHCenter);
    form->addSpacing(5);
    form->addStretch(1);
}

void PfxConverterApp::browse_file()
{
    if (busy())
        return;
        // The platform's own pattern for every file: "*.*" is Windows', where it matches every name; elsewhere it
        // would hide the names without a dot.
#ifdef _WIN32
    const QString all_files = QStringLiteral("All Files (*.*)");
#else
    const QString all_files = QStringLiteral("All Files (*)");
#endif
    const std::optional<QString> path = dialogs.open_file_name(
        &root, {QStringLiteral("PFX Files (*.pfx)"), QStringLiteral("P12 Files (*.p12)"), all_files});
    if (path)
        pfx_path_var.set(*path);
}

void PfxConverterApp::show_error(const QString& text)
{
    dialogs.show_error(&root, text);
}

}  // namespace pfx
