/*
 * Edits the proxy settings stored under the product's registry key: the redirect type, host and
 * port. The constructor builds the form, wires each control's change signal to a handler and then
 * calls FormCreate to load the stored values, which run through the same handlers. Apply and OK
 * call Save, which validates the port with ParseProxyPort before writing all three values in one
 * registry transaction, and disables Apply only once everything was committed. Errors go through
 * the reporter given to the constructor, by default a plain-text warning box.
 */
#include "server/proxy_dialog.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "platform/registry.h"

namespace qx
{

namespace
{

using platform::ProductKeyPath;
using platform::RegistryKey;

// Each text's position is both its button id and the stored type number, and rgProxyClick casts
// that index to TQxProxyType, so this order has to follow the enum's.
constexpr std::array<char const*, 3> ProxyItemTexts = {
    "Direct to my computer",
    "Through a VaskFolder's Proxy",
    "Use Folder's Gateway",
};

QString DefaultPortText()
{
    return QString::number(DefaultProxyPort);
}

QString ToQString(std::string_view text)
{
    // Uses the view's length rather than a terminator, since a string_view need not be
    // null-terminated.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void ShowErrorBox(QWidget* parent, QString const& text)
{
    // The text quotes what the user typed: shown as plain text, never as markup.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Proxy"), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

// Accepts only ASCII digits after trimming: no sign and no inner spaces. For "8080" the value runs
// 8, 80, 808, 8080; for "70000" it stops at 70000 > 65535. Checking after every digit keeps the
// value within int32 however long the text is, and "0" or "000" is refused at the end.
std::optional<std::int32_t> ParseProxyPort(QString const& text)
{
    QString const digits = text.trimmed();
    if (digits.isEmpty())
    {
        return std::nullopt;
    }
    std::int32_t value = 0;
    for (QChar const c : digits)
    {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
        {
            return std::nullopt;
        }
        value = value * 10 + (c.unicode() - u'0');
        if (value > 65535)
        {
            return std::nullopt;
        }
    }
    if (value < 1)
    {
        return std::nullopt;
    }
    return value;
}

TQxProperties::TQxProperties(QWidget* parent, ErrorReporter report_error)
    : QDialog(parent)
    , report_error_(report_error ? std::move(report_error) : ErrorReporter(ShowErrorBox))
{
    setWindowTitle(QStringLiteral("Proxy"));

    auto* page = new QWidget;
    lblPort_ = new QLabel(QStringLiteral("Port:"), page);
    lblPort_->setObjectName(QStringLiteral("lblPort"));
    edPort_ = new QLineEdit(DefaultPortText(), page);
    edPort_->setObjectName(QStringLiteral("edPort"));
    lblPort_->setBuddy(edPort_);
    chkDefaultPort_ = new QCheckBox(QStringLiteral("Default Port"), page);
    chkDefaultPort_->setObjectName(QStringLiteral("chkDefaultPort"));
    chkDefaultPort_->setChecked(true);

    lblHost_ = new QLabel(QStringLiteral("Host:"), page);
    lblHost_->setObjectName(QStringLiteral("lblHost"));
    edHost_ = new QLineEdit(page);
    edHost_->setObjectName(QStringLiteral("edHost"));
    lblHost_->setBuddy(edHost_);
    lblHost_->setEnabled(false);
    edHost_->setEnabled(false);

    rgProxy_ = new QGroupBox(QStringLiteral("Redirect Download requests"), page);
    rgProxy_->setObjectName(QStringLiteral("rgProxy"));
    rgProxyItems_ = new QButtonGroup(rgProxy_);
    auto* items = new QVBoxLayout(rgProxy_);
    for (int index = 0; index < static_cast<int>(ProxyItemTexts.size()); ++index)
    {
        auto* item = new QRadioButton(QString::fromUtf8(ProxyItemTexts[index]), rgProxy_);
        rgProxyItems_->addButton(item, index);
        items->addWidget(item);
    }
    rgProxyItems_->button(0)->setChecked(true);

    auto* fields = new QGridLayout(page);
    fields->addWidget(lblPort_, 0, 0);
    fields->addWidget(edPort_, 0, 1);
    fields->addWidget(chkDefaultPort_, 0, 2);
    fields->addWidget(lblHost_, 1, 0);
    fields->addWidget(edHost_, 1, 1, 1, 2);
    fields->addWidget(rgProxy_, 2, 0, 1, 3);

    pcProxy_ = new QTabWidget(this);
    pcProxy_->setObjectName(QStringLiteral("pcProxy"));
    pcProxy_->addTab(page, QStringLiteral("Proxy"));

    bOk_ = new QPushButton(QStringLiteral("OK"), this);
    bOk_->setObjectName(QStringLiteral("bOk"));
    bCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    bCancel_->setObjectName(QStringLiteral("bCancel"));
    bApply_ = new QPushButton(QStringLiteral("Apply"), this);
    bApply_->setObjectName(QStringLiteral("bApply"));
    bApply_->setEnabled(false);
    // Cancel is the default button, so Enter cancels as Escape does.
    bOk_->setAutoDefault(false);
    bApply_->setAutoDefault(false);
    bCancel_->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(bOk_);
    buttons->addWidget(bCancel_);
    buttons->addWidget(bApply_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pcProxy_);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Programmatic changes run the handlers too, as typing and clicking do: filling the form
    // below counts as a change.
    connect(edHost_, &QLineEdit::textChanged, this, [this] { edHostChange(); });
    connect(edPort_, &QLineEdit::textChanged, this, [this] { edPortChange(); });
    connect(chkDefaultPort_, &QCheckBox::toggled, this, [this] { chkDefaultPortClick(); });
    connect(
        rgProxyItems_,
        &QButtonGroup::idToggled,
        this,
        [this](int, bool checked)
        {
            if (checked)
            {
                rgProxyClick();
            }
        });
    connect(bOk_, &QPushButton::clicked, this, [this] { bOkClick(); });
    connect(bCancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(bApply_, &QPushButton::clicked, this, [this] { bApplyClick(); });

    FormCreate();
}

void TQxProperties::FormCreate()
{
    // Reading creates nothing; a missing key leaves the controls as they start.
    auto const key = RegistryKey::OpenReadOnly(ProductKeyPath);
    if (!key)
    {
        return;
    }
    // Values of another type count as absent.
    edHost_->setText(ToQString(key->ReadString(ProxyHostValue).ValueOr({})));
    auto const port = key->ReadInteger(ProxyPortValue);
    // A missing port shows the default, and edPortChange then checks Default Port to match.
    edPort_->setText(port.Ok() ? QString::number(port.Value) : DefaultPortText());
    auto const type = key->ReadInteger(ProxyTypeValue);
    // A missing type selects the first item; numbers outside the items are clamped by
    // SetProxyIndex.
    SetProxyIndex(type.Ok() ? type.Value : 0);
}

void TQxProperties::edHostChange()
{
    bApply_->setEnabled(true);
}

void TQxProperties::edPortChange()
{
    // Typing the default number by hand checks the box and any other text unchecks it;
    // chkDefaultPortClick then finds the text already matching and writes nothing back, so the two
    // signals do not loop.
    chkDefaultPort_->setChecked(edPort_->text() == DefaultPortText());
    bApply_->setEnabled(true);
}

void TQxProperties::chkDefaultPortClick()
{
    // Unchecking leaves the text as typed; only checking forces the default number.
    if (chkDefaultPort_->isChecked() && edPort_->text() != DefaultPortText())
    {
        edPort_->setText(DefaultPortText());
    }
    bApply_->setEnabled(true);
}

void TQxProperties::rgProxyClick()
{
    // ProxyIndex stays within 0 to 2, so the cast always names one of the three items.
    auto const type = static_cast<TQxProxyType>(ProxyIndex());
    bool const host = type == TQxProxyType::ptProxy;
    bool const port = type != TQxProxyType::ptGateway;
    lblHost_->setEnabled(host);
    edHost_->setEnabled(host);
    lblPort_->setEnabled(port);
    edPort_->setEnabled(port);
    chkDefaultPort_->setEnabled(port);
    bApply_->setEnabled(true);
}

void TQxProperties::bApplyClick()
{
    Save();
}

void TQxProperties::bOkClick()
{
    // With Apply disabled there is nothing unsaved and OK closes without writing; a failed save
    // keeps the dialog open.
    if (bApply_->isEnabled() && !Save())
    {
        return;
    }
    accept();
}

bool TQxProperties::Save()
{
    // Checked before anything is written, so that a bad port leaves every stored value as it was.
    auto const port = ParseProxyPort(edPort_->text());
    if (!port)
    {
        report_error_(
            this,
            QStringLiteral("'%1' is not a valid port. Enter a number from 1 to 65535.").arg(edPort_->text()));
        // The port is validated even while its field is disabled for the gateway choice; focus
        // moves only to an enabled field, and the message still quotes the bad text.
        if (edPort_->isEnabled())
        {
            edPort_->setFocus();
            edPort_->selectAll();
        }
        return false;
    }
    // Unlike FormCreate's read-only open, this one is for writing; if the key cannot be opened,
    // Save returns false without a report and OK keeps the dialog open.
    auto key = RegistryKey::Open(ProductKeyPath, true);
    if (!key)
    {
        return false;
    }
    // The chain stops at the first failed write and then skips Commit, so a partial set is never
    // committed and Apply stays enabled for another try.
    platform::RegistryTransaction transaction(key->Store());
    bool const written = key->WriteString(ProxyHostValue, edHost_->text().toStdString()) &&
        key->WriteInteger(ProxyPortValue, *port) && key->WriteInteger(ProxyTypeValue, ProxyIndex()) &&
        transaction.Commit();
    if (!written)
    {
        return false;
    }
    bApply_->setEnabled(false);
    return true;
}

int TQxProperties::ProxyIndex() const
{
    // checkedId gives -1 when no item is checked; max turns that into 0, the first item.
    return std::max(rgProxyItems_->checkedId(), 0);
}

void TQxProperties::SetProxyIndex(int index)
{
    // A stored number outside the items counts as the nearest item.
    int const last = static_cast<int>(ProxyItemTexts.size()) - 1;
    // For example, a stored 7 selects item 2 and -3 selects item 0; idToggled, and so
    // rgProxyClick, fires only when this changes the checked item.
    rgProxyItems_->button(std::clamp(index, 0, last))->setChecked(true);
}

} // namespace qx
