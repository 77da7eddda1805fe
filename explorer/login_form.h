// The "Login" dialog that asks a shared folder's browsing password after the stored one was
// refused, and the window code's LoginUi: error boxes and that dialog, at most one at a time.
#pragma once

#include <string>

#include <QDialog>

#include "explorer/login.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace qx::explorer
{

class TQxLoginForm : public QDialog
{
    Q_OBJECT

public:
    TQxLoginForm(ComPtr<IQxFolder> folder, std::string const& password, LoginUi& ui, QWidget* parent = nullptr);
    ~TQxLoginForm() override;

    // The process's open login dialog, or null.
    static TQxLoginForm* Open();

    // OK: logs on with the typed password; an accepted one closes the dialog (and with "Don't ask
    // again" is stored); a refused one leaves it open as typed. A failing library call shows the
    // standard error box and leaves it open.
    void bOkClick();

    QLineEdit* edPassword = nullptr;
    QCheckBox* chkDontask = nullptr;
    QPushButton* bOk = nullptr;
    QPushButton* bCancel = nullptr;

private:
    ComPtr<IQxFolder> folder_;
    LoginUi& ui_;
};

// Error boxes and the login dialog as modal Qt windows over Parent.
class QtLoginUi : public LoginUi
{
public:
    explicit QtLoginUi(QWidget* parent);

    void ShowOpenError(std::string const& text) override;
    bool LoginDialogOpen() const override;
    void ShowLoginDialog(ComPtr<IQxFolder> folder, std::string const& refused_password) override;

private:
    QWidget* parent_;
};

// The application's standard error box (plain text).
void ShowErrorBox(QWidget* parent, std::string const& text);

} // namespace qx::explorer
