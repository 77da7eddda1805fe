// "VaskFolders Preferences": the program-wide settings (start mode, download redirection, music
// port) and the settings of each shared folder, edited and applied together. The values it reads
// and writes are in preferences_values; the access list page is access_list_page.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <QDialog>

#include "explorer/library_calls.h"
#include "explorer/preferences_values.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace qx::explorer
{

class TAccessListPage;

inline constexpr std::string_view PreferencesCaption = "VaskFolders Preferences";
inline constexpr std::string_view SaveChangesCaption = "Save changes";
inline constexpr std::string_view SaveChangesText = "Do you want to apply changes to current VaskFolder?";
inline constexpr std::string_view ConfirmDeleteCaption = "Confirm Delete";
inline constexpr std::string_view ConfirmDeleteText = "Are you sure you want to delete the VaskFolder?";
inline constexpr std::string_view ConfirmChangesCaption = "Confirm changes";
inline constexpr std::string_view RenameAttributeText = "Do you want to rename this attribute?";

enum class TSaveChangesAnswer
{
    Yes,
    No,
    Cancel,
};

struct PreferencesContext
{
    ComPtr<IQxFolders> Folders;
    // The name of the item selected in the explorer's tree; empty for none.
    std::string ExplorerSelection;
    // QxServer calls; empty: the session bus.
    std::function<void(std::string const& folder_id)> ReloadFolder;
    std::function<void()> ReloadPolicies;
    // The questions; empty: message boxes.
    std::function<TSaveChangesAnswer()> AskSaveChanges;
    std::function<bool()> AskDelete;
    std::function<bool()> AskRename;
    // The standard error box; empty: ShowErrorBox.
    std::function<void(std::string const& text)> ShowError;
};

class TPreferenceForm : public QDialog
{
    Q_OBJECT

public:
    explicit TPreferenceForm(PreferencesContext context, QWidget* parent = nullptr);
    ~TPreferenceForm() override;

    // Set by an Apply that changed a folder's name, gateway or home path.
    bool FoldersChanged = false;
    bool Changed() const;

    void FormShow();
    void LoadFolderValues();
    void bApplyClick();
    void bOkClick();
    void bDeleteVaskFolderClick();
    void bUpdateClick();
    void bDeleteClick();
    void cbAttributesSelect(int index);
    void bAddHostClick();
    void bReplaceHostClick();
    void bDeleteHostClick();

    QTreeWidget* tvGeneral = nullptr;
    QTreeWidget* tvFolders = nullptr;
    QStackedWidget* Pages = nullptr;
    QTabWidget* pcFolder = nullptr;
    QWidget* tsAccessList = nullptr;
    QCheckBox* chkAutoRun = nullptr;
    QRadioButton* rbP2PGateway = nullptr;
    QRadioButton* rbP2PDirect = nullptr;
    QRadioButton* rbP2PProxy = nullptr;
    QLabel* lbProxyHost = nullptr;
    QLineEdit* edProxyHost = nullptr;
    QCheckBox* chkProxyDefaultPort = nullptr;
    QLabel* lbProxyPort = nullptr;
    QLineEdit* edProxyPort = nullptr;
    QCheckBox* chkMp3DefaultPort = nullptr;
    QLabel* lbMp3Port = nullptr;
    QLineEdit* edMp3Port = nullptr;
    QLineEdit* edFolderName = nullptr;
    QPushButton* bDeleteVaskFolder = nullptr;
    QLineEdit* edHost = nullptr;
    QCheckBox* chkDefaultPort = nullptr;
    QLabel* lbPort = nullptr;
    QLineEdit* edPort = nullptr;
    QCheckBox* chkEncrypted = nullptr;
    QLineEdit* edHosts = nullptr;
    QCheckBox* chkDefaultPorts = nullptr;
    QLabel* lbPorts = nullptr;
    QLineEdit* edPorts = nullptr;
    QTreeWidget* lvHosts = nullptr;
    QPushButton* bAddHost = nullptr;
    QPushButton* bReplaceHost = nullptr;
    QPushButton* bDeleteHost = nullptr;
    QLineEdit* edHomePath = nullptr;
    QLabel* lbPassivePassword = nullptr;
    QCheckBox* chkPassivePassword = nullptr;
    QLabel* lbPassivePasswordField = nullptr; // "Password:"
    QLineEdit* edPassivePassword = nullptr;
    QLabel* lbPassiveScheme = nullptr;
    QWidget* rgPassiveAuthorizationMode = nullptr;
    QButtonGroup* PassiveSchemes = nullptr;
    QLabel* lbActivePassword = nullptr;
    QCheckBox* chkActivePassword = nullptr;
    QLabel* lbActivePasswordField = nullptr; // "Password:"
    QLineEdit* edActivePassword = nullptr;
    QLabel* lbActiveScheme = nullptr;
    QWidget* rgActiveAuthorizationMode = nullptr;
    QButtonGroup* ActiveSchemes = nullptr;
    TAccessListPage* AccessList = nullptr;
    QComboBox* cbAttributes = nullptr;
    QPushButton* bUpdate = nullptr;
    QPushButton* bDelete = nullptr;
    QPlainTextEdit* edValues = nullptr;
    QCheckBox* chkWorkflowFolder = nullptr;
    QPushButton* bOk = nullptr;
    QPushButton* bCancel = nullptr;
    QPushButton* bApply = nullptr;

private:
    void BuildGeneralPages();
    void BuildFolderPages();
    ComPtr<IQxFolder> CurrentFolder() const;
    void SetChanged(bool changed);
    void MarkChanged();
    void FolderNodeChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void ShowAttributes();
    std::vector<std::string> ShownValues() const;
    // The values the pages show, as Apply writes them (the attribute lines as stored).
    TFolderEdit ShownFolderEdit() const;
    TProgramSettings ShownProgramSettings() const;
    void FollowPortBox(QCheckBox* box, QLabel* label, QLineEdit* edit, char const* port);
    void ProxyChoiceChanged();
    void HostFieldsChanged();
    THostRow HostRowOfFields();
    bool Owner() const;
    // Runs a handler's body; a failure (a library call, mostly) goes to the error box and the
    // window stays as it is.
    template<typename Call>
    void Guarded(Call&& call)
    {
        try
        {
            call();
        }
        catch (std::exception const& error)
        {
            context_.ShowError(error.what());
        }
    }

    PreferencesContext context_;
    ComPtr<IQxFiles> list_;
    TAttributeLines attributes_;
    int folder_index_ = -1; // the list index of the folder the pages show
    int loading_ = 0; // edits made while filling the pages do not count as changes
};

} // namespace qx::explorer
