/*
 * Provides the Qt side of logging on: TQxLoginForm is the password dialog, and QtLoginUi
 * implements LoginUi with message boxes and that dialog. A file-level pointer tracks the single
 * live form. That pointer lets LoginDialogOpen see a dialog already open and parents errors to the
 * form while it is shown. The OK button runs LogonFolder again through the same LoginUi and closes
 * the form only when that logon succeeded.
 */
#include "explorer/login_form.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace qx::explorer
{
namespace
{

// The one login dialog of the process; set while it exists.
TQxLoginForm* open_form = nullptr;

void ShowBox(QWidget* parent, QMessageBox::Icon icon, QString const& caption, std::string const& text)
{
    QMessageBox box(icon, caption, QString::fromStdString(text), QMessageBox::Ok, parent);
    // Plain text, so a library message is not read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

TQxLoginForm::TQxLoginForm(ComPtr<IQxFolder> folder, std::string const& password, LoginUi& ui, QWidget* parent)
    : QDialog(parent)
    , folder_(std::move(folder))
    , ui_(ui)
{
    // Registers as the live form; the destructor clears the pointer only if it still names this
    // form.
    open_form = this;
    setObjectName("TQxLoginForm");
    setWindowTitle("Login");
    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel("Enter the VaskFolder's password for browsing access:", this);
    prompt->setTextFormat(Qt::PlainText);
    layout->addWidget(prompt);
    auto* label = new QLabel("Password:", this);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    edPassword = new QLineEdit(QString::fromStdString(password), this);
    edPassword->setObjectName("edPassword");
    edPassword->setEchoMode(QLineEdit::Password);
    layout->addWidget(edPassword);
    chkDontask = new QCheckBox("Don't ask again", this);
    chkDontask->setObjectName("chkDontask");
    layout->addWidget(chkDontask);
    auto* buttons = new QDialogButtonBox(this);
    bOk = buttons->addButton("Ok", QDialogButtonBox::AcceptRole);
    bOk->setObjectName("bOk");
    bOk->setDefault(true);
    bCancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    bCancel->setObjectName("bCancel");
    layout->addWidget(buttons);
    connect(bOk, &QPushButton::clicked, this, &TQxLoginForm::bOkClick);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
    edPassword->setFocus();
}

TQxLoginForm::~TQxLoginForm()
{
    if (open_form == this)
    {
        open_form = nullptr;
    }
}

TQxLoginForm* TQxLoginForm::Open()
{
    return open_form;
}

void TQxLoginForm::bOkClick()
{
    try
    {
        std::string const password = edPassword->text().toStdString();
        // A failed logon leaves the dialog open; because the form is registered, LogonFolder shows
        // the reason over it instead of opening another dialog.
        if (!LogonFolder(*folder_, password, ui_))
        {
            return;
        }
        if (chkDontask->isChecked())
        {
            // Stored only after this logon succeeded.
            StorePassiveLogon(*folder_, password);
        }
        accept();
    }
    catch (std::exception const& error)
    {
        // A library error from either call is shown over the form, which stays open.
        ShowErrorBox(this, error.what());
    }
}

QtLoginUi::QtLoginUi(QWidget* parent)
    : parent_(parent)
{
}

void QtLoginUi::ShowOpenError(std::string const& text)
{
    // Errors go over the login form while it exists, otherwise over the parent given to this
    // object.
    ShowBox(
        TQxLoginForm::Open() != nullptr ? TQxLoginForm::Open() : parent_,
        QMessageBox::Critical,
        QString::fromUtf8(OpenErrorCaption.data(), OpenErrorCaption.size()),
        text);
}

bool QtLoginUi::LoginDialogOpen() const
{
    return TQxLoginForm::Open() != nullptr;
}

void QtLoginUi::ShowLoginDialog(ComPtr<IQxFolder> folder, std::string const& refused_password)
{
    // Modal on the stack: exec returns once the form closes, and its destructor then clears the
    // open-form pointer.
    TQxLoginForm form(std::move(folder), refused_password, *this, parent_);
    form.exec();
}

void ShowErrorBox(QWidget* parent, std::string const& text)
{
    ShowBox(parent, QMessageBox::Critical, "VaskFolders Explorer", text);
}

} // namespace qx::explorer
