// The publish-and-join wizard: a local folder published as a new VaskFolder, or a remote one
// joined, page by page; and the "Confirm password" dialog it uses. The steps that talk to QxLib
// are in wizard_flow; this is the window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QDialog>
#include <QWizard>
#include <QWizardPage>

#include "explorer/browse_for_folder.h"
#include "explorer/wizard_flow.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace qx::explorer
{

inline constexpr std::string_view WizardDesignCaption = "VaskFolders Publishing Wizard";
inline constexpr std::string_view SelectFolderTitle = "Select folder to browse";
// The side of the wizard's picture, in pixels.
inline constexpr int WizardPictureSize = 64;

// "Confirm password": Ok closes with OK only when the retyped password matches exactly.
class TfrmPassword : public QDialog
{
    Q_OBJECT

public:
    TfrmPassword(std::string password, QWidget* parent = nullptr);

    QLineEdit* edPassword = nullptr;
    QPushButton* bOk = nullptr;
    QPushButton* bCancel = nullptr;
    // The mismatch message ("Invalid input", error icon); tests answer it themselves.
    std::function<void(QWidget* parent)> ShowMismatch;

    void bOkClick();

private:
    std::string password_;
};

// One page: its Next or Finish is enabled while Complete holds; Validate may keep the page;
// Enter runs when the page is entered going forward.
class TWizPage : public QWizardPage
{
    Q_OBJECT

public:
    using QWizardPage::QWizardPage;

    std::function<bool()> Complete;
    std::function<bool()> Validate;
    std::function<void()> Enter;

    bool isComplete() const override;
    bool validatePage() override;
    void initializePage() override;
    // Asks the wizard to look at Complete again.
    void Recheck();
};

// The message boxes of the wizard, with the application's title as caption.
class QtWizardUi : public WizardUi
{
public:
    explicit QtWizardUi(QWidget* parent);
    void ShowError(std::string const& text) override;
    bool AskYesNo(std::string const& text) override;
    void ShowInformation(std::string const& text) override;

private:
    QWidget* parent_;
};

struct WizardContext
{
    ComPtr<IQxFolders> Folders;
    WizardUi* Ui = nullptr; // null: message boxes
    FolderDialog* Folder = nullptr; // null: the directory chooser
    TWizardFlow::ReloadFolder Reload; // empty: ReloadServerFolder and ReloadServerPolicies on the session bus
    TWizardFlow::ShareExists ShareExists; // empty: ShareKeyExists
    // Confirms a password; empty: the "Confirm password" dialog.
    std::function<bool(QWidget* parent, std::string const& password)> ConfirmPassword;
};

class TWizForm : public QWizard
{
    Q_OBJECT

public:
    enum PageId
    {
        KWWelcome,
        KWizardMain,
        KWIPDefineSourcePath,
        KWIPDefineSecurity,
        KWIPDefineSecurity2,
        KWIPDefineVaskFolderName,
        KRWizardSourceAddress,
        KRWizardSelectingSource,
        KRWizardSecurity1,
        KRWizardSecurity2,
        KRWizardAddPaths,
        KRWizardVaskFolderName,
    };

    explicit TWizForm(WizardContext context, QWidget* parent = nullptr);
    ~TWizForm() override;

    int nextId() const override;
    // Cancel asks first; while a request runs, nothing happens.
    void reject() override;
    // No page is left while a request runs.
    bool validateCurrentPage() override;

    // True while a find or logon request runs.
    bool Busy() const
    {
        return busy_;
    }

    TWizPage* Page(PageId id) const;
    TWizardFlow& Flow()
    {
        return *flow_;
    }

    QRadioButton* tbCreateVaskFolder = nullptr;
    QRadioButton* rbJoinToVaskFolder = nullptr;
    QLineEdit* edHomePath = nullptr;
    QRadioButton* rbReaderUnrestricted = nullptr;
    QRadioButton* rbReaderPassword = nullptr;
    QLineEdit* edPasswordReader = nullptr;
    QRadioButton* rbWriterUnrestricted = nullptr;
    QRadioButton* rbWriterPassword = nullptr;
    QLineEdit* edPasswordWriter = nullptr;
    QLineEdit* edName = nullptr;
    QLineEdit* edHostAddress = nullptr;
    QCheckBox* chkDefaultPort = nullptr;
    QLabel* lbHostPort = nullptr;
    QLineEdit* edHostPort = nullptr;
    QLineEdit* edSourceVaskFolderName = nullptr;
    QCheckBox* chkVaskFolderSource = nullptr;
    QLabel* lbComputerSource = nullptr;
    QLineEdit* edComputerSource = nullptr;
    QLineEdit* edPassivePassword = nullptr;
    QCheckBox* chEnableCollaboration = nullptr;
    QLineEdit* edActivePassword = nullptr;
    QLineEdit* edHomePath2 = nullptr;
    QLineEdit* edConnectionName = nullptr;

private:
    TWizPage* AddPage(PageId id, char const* title, char const* subtitle, char const* text);
    void BuildPublishPages();
    void BuildJoinPages();
    void AddressChanged();
    void PortChanged();
    bool SecurityNext(QRadioButton* with_password, QLineEdit* password, std::int32_t& method);
    bool Confirm(std::string const& password);
    QString ChooseFolder(QString const& current);
    // Runs a request of the flow off the window's thread, with the page, Back, Next, Finish and
    // Cancel disabled and the wait cursor shown until it ended.
    void RunRequest(std::function<void()> const& request);

    WizardContext context_;
    std::unique_ptr<QtWizardUi> own_ui_;
    std::unique_ptr<TWizardFlow> flow_;
    bool busy_ = false;
    bool add_paths_ = false;
    bool port_valid_ = true;
    std::int32_t browse_method_ = 0;
    std::int32_t collaboration_method_ = 0;
};

} // namespace qx::explorer
