// QxServer's proxy settings dialog: how download requests for this machine's files are to be
// redirected (directly, through a proxy, or through the folder's gateway). It edits ProxyHost,
// ProxyPort and ProxyType of the product key, which the folder model and the folder servers read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <QDialog>
#include <QString>

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace qx
{

// ProxyType as this dialog numbers it (QxExplorer's preferences number the same choices
// otherwise).
enum class TQxProxyType : std::int32_t
{
    ptDirect = 0,
    ptProxy = 1,
    ptGateway = 2,
};

inline constexpr std::string_view ProxyHostValue = "ProxyHost";
inline constexpr std::string_view ProxyPortValue = "ProxyPort";
inline constexpr std::string_view ProxyTypeValue = "ProxyType";
inline constexpr std::int32_t DefaultProxyPort = 3215;

// The port of a port text: decimal digits (blanks around them ignored) for a value from 1 to
// 65535; nullopt for anything else.
std::optional<std::int32_t> ParseProxyPort(QString const& text);

class TQxProperties : public QDialog
{
    Q_OBJECT

public:
    // Shows a message about a value the user has to correct. The default shows a message box;
    // tests pass a recorder, since a modal box would wait for a user.
    using ErrorReporter = std::function<void(QWidget* parent, QString const& text)>;

    // Builds the form and fills it from the registry (FormCreate).
    explicit TQxProperties(QWidget* parent = nullptr, ErrorReporter report_error = {});

    // Saves the three values: all of them or, when the port is not valid (a message says so) or
    // the registry cannot be written, none. True when they were written; Apply is then disabled.
    bool Save();

private:
    void FormCreate();
    void edHostChange();
    void edPortChange();
    void chkDefaultPortClick();
    void rgProxyClick();
    void bApplyClick();
    void bOkClick();

    // The chosen item of rgProxy (one always is).
    int ProxyIndex() const;
    void SetProxyIndex(int index);

    ErrorReporter report_error_;
    QTabWidget* pcProxy_ = nullptr;
    QLabel* lblPort_ = nullptr;
    QLineEdit* edPort_ = nullptr;
    QCheckBox* chkDefaultPort_ = nullptr;
    QLabel* lblHost_ = nullptr;
    QLineEdit* edHost_ = nullptr;
    QGroupBox* rgProxy_ = nullptr;
    QButtonGroup* rgProxyItems_ = nullptr;
    QPushButton* bOk_ = nullptr;
    QPushButton* bCancel_ = nullptr;
    QPushButton* bApply_ = nullptr;
};

} // namespace qx
