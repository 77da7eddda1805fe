// The "Access List" page of the preferences window and its "Add/Modify Remote Computer" form:
// the remote computers of a folder this machine publishes, each with its access, stored at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QDialog>
#include <QIcon>
#include <QWidget>

#include "explorer/access_list.h"

class QButtonGroup;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace qx::explorer
{

inline constexpr std::string_view MachineIdFormCaption = "Add/Modify Remote Computer";

// The three choices as the radio groups show them ("&&" shows one "&").
QStringList AccessChoiceTexts();

// The list's picture of a row with access Choice: each choice its own, "Denied" included.
QIcon AccessIcon(std::int32_t choice);

class TQxMachineIdForm : public QDialog
{
    Q_OBJECT

public:
    TQxMachineIdForm(TAccessList& list, QWidget* parent = nullptr);

    QLineEdit* edMachineId = nullptr;
    QLineEdit* edComputerName = nullptr;
    QButtonGroup* rgAccess = nullptr;
    QPushButton* bOk = nullptr;
    QPushButton* bCancel = nullptr;
    // "Invalid input" with the stop icon; tests answer it themselves.
    std::function<void(QWidget* parent)> ShowInvalidInput;

    void bOkClick();

private:
    TAccessList& list_;
};

class TAccessListPage : public QWidget
{
    Q_OBJECT

public:
    explicit TAccessListPage(QWidget* parent = nullptr);

    // The folder whose entries the page shows; reload_policies runs after every write.
    void SetFolder(std::string folder_id, std::function<void()> reload_policies);
    // Fills the list again and selects its first row.
    void PermissionTabShow();

    QTreeWidget* suiListView1 = nullptr;
    QButtonGroup* suiRadioGroup1 = nullptr;
    QPushButton* bAddMachineId = nullptr;
    QPushButton* bModifyMachineId = nullptr;
    QPushButton* bDeleteMachineId = nullptr;
    // Shows the form modally; true when it closed with OK. Tests answer it themselves.
    std::function<bool(TQxMachineIdForm& form)> RunForm;

    void suiListView1SelectItem();
    void suiRadioGroup1Click(int choice);
    void bAddMachineIdClick();
    void bModifyMachineIdClick();
    void bDeleteMachineIdClick();

protected:
    // Each showing of the page lists what the registry holds now: QxServer and other windows
    // write there too.
    void showEvent(QShowEvent* event) override;

private:
    void OpenForm(bool modify);
    void SetRowIcon(int row, std::int32_t choice);
    // The Id column as wide as a whole machine id needs; the Computer column has the rest.
    void FitIdColumn();

    std::unique_ptr<TAccessList> list_;
    QIcon icons_[3]; // by choice
};

} // namespace qx::explorer
