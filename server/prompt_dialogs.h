// The two confirmation dialogs with which this machine's user answers another machine: whether it
// may have access to a shared folder (TPolicyDialog), and whether it may register a folder here
// (TRemoteDialog). The names shown come from the other machine and are shown as plain text.
#pragma once

#include <QDialog>
#include <QString>

#include "core/policies.h"
#include "server/remotes.h"

class QButtonGroup;
class QLabel;
class QPushButton;

namespace qx
{

// The dialogs' results: "Ok", and "Leave pending" (also Escape and closing the window).
inline constexpr int ModalResultOk = 1;
inline constexpr int ModalResultPending = 2;

// The shape both dialogs share: caption "Confirmation", a first line, the requester's computer
// and user name and the folder's name, a group of choices (the first one chosen), "Ok" and
// "Leave pending".
class TConfirmationDialog : public QDialog
{
    Q_OBJECT

public:
    // Fills the three value labels from the request.
    void SetRequest(TQxPolicyRequest const& request);

    // The chosen answer's index.
    int SelectedIndex() const;
    void SetSelectedIndex(int index);

    // Any way of leaving without "Ok" leaves the request pending.
    void reject() override;

protected:
    TConfirmationDialog(
        QWidget* parent,
        QString const& first_line,
        QString const& question,
        QStringList const& choices);

private:
    QLabel* lblComputerName_ = nullptr;
    QLabel* lblUserName_ = nullptr;
    QLabel* lblFolderName_ = nullptr;
    QButtonGroup* choices_ = nullptr;
    QPushButton* bOk_ = nullptr;
    QPushButton* bPending_ = nullptr;
};

class TPolicyDialog : public TConfirmationDialog
{
    Q_OBJECT

public:
    explicit TPolicyDialog(QWidget* parent = nullptr);

    // 0 "No Access", 1 "Read", 2 "Read & Collaboration".
    int SelectedAccess() const
    {
        return SelectedIndex();
    }
};

// The answer that a choice of the access prompt stands for.
PolicyAnswer PolicyAnswerOf(int selected_access);

class TRemoteDialog : public TConfirmationDialog
{
    Q_OBJECT

public:
    explicit TRemoteDialog(QWidget* parent = nullptr);

    // "Yes" (the second choice) is chosen.
    bool RemoteAllowed() const
    {
        return SelectedIndex() == 1;
    }
};

} // namespace qx
