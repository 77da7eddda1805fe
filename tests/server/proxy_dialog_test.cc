/*
 * Checks the proxy dialog TQxProperties against the registry: how the three product key values
 * fill its fields and enable its controls on opening, when Apply is enabled, that Ok and Apply
 * write all three only after a change, and how ParseProxyPort judges port text. Each test runs in
 * a fresh test::Sandbox, whose registry starts without the product key. Dialog wraps the form and
 * records each message it reports, while ReadStored and Store reach the registry directly to set
 * up and verify what the form reads and writes.
 */
#include "server/proxy_dialog.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "platform/registry.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using platform::ProductKeyPath;
using platform::RegistryKey;

// Throws instead of returning null, so a missing control fails the test with its name.
template<typename T>
T* Child(QWidget& form, char const* name)
{
    auto* child = form.findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr)
    {
        throw std::runtime_error(std::string("no control ") + name);
    }
    return child;
}

// What the product key holds of the three values.
struct Stored
{
    // An empty optional means the value is missing or of another type, since ReadStored only fills
    // it when the read succeeds.
    std::optional<std::string> Host;
    std::optional<std::int32_t> Port;
    std::optional<std::int32_t> Type;

    // Comparing whole structs includes absence, so Stored{} means none of the three values exists.
    friend bool operator==(Stored const&, Stored const&) = default;
};

// Lets gtest print both sides readably when a Stored comparison fails.
std::ostream& operator<<(std::ostream& out, Stored const& stored)
{
    out << "{" << stored.Host.value_or("(absent)") << ", ";
    out << (stored.Port ? std::to_string(*stored.Port) : "(absent)") << ", ";
    return out << (stored.Type ? std::to_string(*stored.Type) : "(absent)") << "}";
}

Stored ReadStored()
{
    Stored stored;
    // Opened read-only so that checking does not create the key; a missing key leaves all three
    // absent.
    auto const key = RegistryKey::OpenReadOnly(ProductKeyPath);
    if (!key)
    {
        return stored;
    }
    if (auto const host = key->ReadString(ProxyHostValue); host.Ok())
    {
        stored.Host = host.Value;
    }
    if (auto const port = key->ReadInteger(ProxyPortValue); port.Ok())
    {
        stored.Port = port.Value;
    }
    if (auto const type = key->ReadInteger(ProxyTypeValue); type.Ok())
    {
        stored.Type = type.Value;
    }
    return stored;
}

// A failing ASSERT here returns only from this helper, not from the calling test, which then goes
// on.
void Store(std::string const& host, std::int32_t port, std::int32_t type)
{
    auto key = RegistryKey::Open(ProductKeyPath, true);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(key->WriteString(ProxyHostValue, host));
    ASSERT_TRUE(key->WriteInteger(ProxyPortValue, port));
    ASSERT_TRUE(key->WriteInteger(ProxyTypeValue, type));
}

// The dialog with its controls at hand and its messages recorded.
class Dialog
{
public:
    // Members are built in declaration order: messages exists before form, whose callback fills
    // it, and each control pointer is looked up after form is built.
    Dialog()
        : form(nullptr, [this](QWidget*, QString const& text) { messages.push_back(text.toStdString()); })
        , edHost(Child<QLineEdit>(form, "edHost"))
        , edPort(Child<QLineEdit>(form, "edPort"))
        , chkDefaultPort(Child<QCheckBox>(form, "chkDefaultPort"))
        , lblHost(Child<QLabel>(form, "lblHost"))
        , lblPort(Child<QLabel>(form, "lblPort"))
        , bOk(Child<QPushButton>(form, "bOk"))
        , bCancel(Child<QPushButton>(form, "bCancel"))
        , bApply(Child<QPushButton>(form, "bApply"))
        , items(Child<QGroupBox>(form, "rgProxy")->findChildren<QRadioButton*>())
    {
        // Chosen's index 0 to 2 is compared with the stored type, so exactly three items are
        // required.
        if (items.size() != 3)
        {
            throw std::runtime_error("rgProxy does not have three items");
        }
    }

    // Returns -1 when no item is checked.
    int Chosen() const
    {
        for (int index = 0; index < items.size(); ++index)
        {
            if (items[index]->isChecked())
            {
                return index;
            }
        }
        return -1;
    }

    std::vector<std::string> messages;
    TQxProperties form;
    QLineEdit* edHost;
    QLineEdit* edPort;
    QCheckBox* chkDefaultPort;
    QLabel* lblHost;
    QLabel* lblPort;
    QPushButton* bOk;
    QPushButton* bCancel;
    QPushButton* bApply;
    QList<QRadioButton*> items;
};

class ProxyDialog : public ::testing::Test
{
protected:
    // A member of the fixture, so each test gets its own sandbox.
    test::Sandbox sandbox_;
};

TEST_F(ProxyDialog, EmptyRegistryShowsTheDefaults)
{
    Dialog dialog;
    EXPECT_EQ(dialog.form.windowTitle(), "Proxy");
    EXPECT_EQ(Child<QTabWidget>(dialog.form, "pcProxy")->tabText(0), "Proxy");
    EXPECT_EQ(Child<QGroupBox>(dialog.form, "rgProxy")->title(), "Redirect Download requests");
    QStringList item_texts;
    for (auto* item : dialog.items)
    {
        item_texts << item->text();
    }
    EXPECT_EQ(
        item_texts,
        (QStringList{ "Direct to my computer", "Through a VaskFolder's Proxy", "Use Folder's Gateway" }));

    EXPECT_EQ(dialog.edHost->text(), "");
    // The port starts at 3215 with the default box checked, and Apply is off because nothing
    // differs yet.
    EXPECT_EQ(dialog.edPort->text(), "3215");
    EXPECT_TRUE(dialog.chkDefaultPort->isChecked());
    EXPECT_EQ(dialog.Chosen(), 0);
    EXPECT_FALSE(dialog.edHost->isEnabled());
    EXPECT_FALSE(dialog.lblHost->isEnabled());
    EXPECT_TRUE(dialog.edPort->isEnabled());
    EXPECT_FALSE(dialog.bApply->isEnabled());
    // Cancel is the default button, which is why Enter cancels in
    // EnterAndEscapeCancelWithoutSaving.
    EXPECT_TRUE(dialog.bCancel->isDefault());
    EXPECT_FALSE(dialog.bOk->isDefault());
    // Opening reads and creates nothing.
    EXPECT_FALSE(RegistryKey::OpenReadOnly(ProductKeyPath).has_value());
}

TEST_F(ProxyDialog, StoredValuesFillTheFormAsIfTyped)
{
    struct Case
    {
        std::string Host;
        std::int32_t Port;
        std::int32_t Type;
        char const* PortText;
        bool DefaultPort;
        int Chosen;
        bool HostEnabled;
        bool PortEnabled;
        bool Apply;
    };
    // Columns after the stored values are the expected form: only type 1 enables the host, type 2
    // disables the port too. Type 9 shows item 2, and -4 shows item 0; with an empty host and 3215
    // that equals the starting form, so Apply stays off although the stored type is -4.
    Case const cases[] = {
        // Nothing differs from how the form starts: nothing to apply.
        { "", 3215, 0, "3215", true, 0, false, true, false },
        { "relay.example", 8080, 1, "8080", false, 1, true, true, true },
        { "", 3215, 1, "3215", true, 1, true, true, true },
        { "relay.example", 3216, 0, "3216", false, 0, false, true, true },
        { "", 3215, 2, "3215", true, 2, false, false, true },
        // Numbers outside the items count as the nearest one.
        { "", 3215, 9, "3215", true, 2, false, false, true },
        { "", 3215, -4, "3215", true, 0, false, true, false },
    };
    for (auto const& c : cases)
    {
        // Store rewrites all three values before each case, so no case depends on the previous
        // one.
        Store(c.Host, c.Port, c.Type);
        Dialog dialog;
        SCOPED_TRACE(c.Host + " " + std::to_string(c.Port) + " " + std::to_string(c.Type));
        EXPECT_EQ(dialog.edHost->text().toStdString(), c.Host);
        EXPECT_EQ(dialog.edPort->text(), c.PortText);
        EXPECT_EQ(dialog.chkDefaultPort->isChecked(), c.DefaultPort);
        EXPECT_EQ(dialog.Chosen(), c.Chosen);
        EXPECT_EQ(dialog.edHost->isEnabled(), c.HostEnabled);
        EXPECT_EQ(dialog.lblHost->isEnabled(), c.HostEnabled);
        EXPECT_EQ(dialog.edPort->isEnabled(), c.PortEnabled);
        EXPECT_EQ(dialog.lblPort->isEnabled(), c.PortEnabled);
        EXPECT_EQ(dialog.chkDefaultPort->isEnabled(), c.PortEnabled);
        EXPECT_EQ(dialog.bApply->isEnabled(), c.Apply);
    }
}

TEST_F(ProxyDialog, ValuesOfAnotherTypeCountAsAbsent)
{
    auto key = RegistryKey::Open(ProductKeyPath, true);
    ASSERT_TRUE(key.has_value());
    // An integer where a string belongs and strings where integers belong all read as absent, so
    // the form shows its defaults.
    key->WriteInteger(ProxyHostValue, 5);
    key->WriteString(ProxyPortValue, "8080");
    key->WriteString(ProxyTypeValue, "1");
    Dialog dialog;
    EXPECT_EQ(dialog.edHost->text(), "");
    EXPECT_EQ(dialog.edPort->text(), "3215");
    EXPECT_EQ(dialog.Chosen(), 0);
    EXPECT_FALSE(dialog.bApply->isEnabled());
}

TEST_F(ProxyDialog, PortTextAndDefaultPortFollowEachOther)
{
    Dialog dialog;
    dialog.edPort->setText("3216");
    EXPECT_FALSE(dialog.chkDefaultPort->isChecked());
    EXPECT_TRUE(dialog.bApply->isEnabled());

    dialog.chkDefaultPort->click();
    EXPECT_TRUE(dialog.chkDefaultPort->isChecked());
    EXPECT_EQ(dialog.edPort->text(), "3215");

    // Unchecking leaves the text; typing the default checks the box again.
    dialog.chkDefaultPort->click();
    EXPECT_EQ(dialog.edPort->text(), "3215");
    dialog.edPort->setText("321");
    // The text reaches "3215" through an edit rather than setText, showing the box follows every
    // change of the text.
    dialog.edPort->insert("5");
    EXPECT_TRUE(dialog.chkDefaultPort->isChecked());
}

TEST_F(ProxyDialog, OkWithoutChangeWritesNothing)
{
    Dialog dialog;
    dialog.form.show();
    dialog.bOk->click();
    EXPECT_FALSE(dialog.form.isVisible());
    EXPECT_EQ(dialog.form.result(), QDialog::Accepted);
    EXPECT_EQ(ReadStored(), Stored{});
    EXPECT_TRUE(dialog.messages.empty());
}

TEST_F(ProxyDialog, OkAfterAChangeWritesAllThree)
{
    Dialog dialog;
    dialog.items[1]->click();
    EXPECT_TRUE(dialog.edHost->isEnabled());
    dialog.edHost->setText("relay.example");
    dialog.edPort->setText("8080");
    dialog.form.show();
    dialog.bOk->click();
    EXPECT_FALSE(dialog.form.isVisible());
    EXPECT_EQ(dialog.form.result(), QDialog::Accepted);
    EXPECT_EQ(ReadStored(), (Stored{ "relay.example", 8080, 1 }));

    // A change of the type alone writes the other two as they stand.
    Dialog again;
    // Apply is on at opening because the stored relay values differ from the form's starting
    // state.
    EXPECT_TRUE(again.bApply->isEnabled()); // the stored values differ from the start
    again.items[0]->click();
    again.bApply->click();
    // After a successful Apply the button turns off until the next change.
    EXPECT_FALSE(again.bApply->isEnabled());
    EXPECT_EQ(ReadStored(), (Stored{ "relay.example", 8080, 0 }));
}

TEST_F(ProxyDialog, GatewayDisablesTheFieldsAndSavingStillWritesThem)
{
    Dialog dialog;
    dialog.items[1]->click();
    dialog.edHost->setText("relay.example");
    dialog.edPort->setText("4000");
    // Switching to the gateway item disables the fields but keeps their text, which Apply still
    // writes.
    dialog.items[2]->click();
    for (QWidget* field :
         std::vector<QWidget*>{ dialog.edHost, dialog.lblHost, dialog.edPort, dialog.lblPort, dialog.chkDefaultPort })
    {
        EXPECT_FALSE(field->isEnabled()) << field->objectName().toStdString();
    }
    dialog.bApply->click();
    EXPECT_EQ(ReadStored(), (Stored{ "relay.example", 4000, 2 }));
    EXPECT_FALSE(dialog.bApply->isEnabled());

    dialog.items[0]->click();
    EXPECT_TRUE(dialog.edPort->isEnabled());
    EXPECT_FALSE(dialog.edHost->isEnabled());
    // Item 0 enables the port but not the host, and Apply is on again because the type now differs
    // from the stored 2.
    EXPECT_TRUE(dialog.bApply->isEnabled());
}

TEST_F(ProxyDialog, BadPortWritesNothingAndKeepsTheDialogOpen)
{
    // Empty text, letters, 0, values above 65535, signs, trailing letters, hex, inner spaces,
    // overflow and full-width digits must each be refused.
    for (char const* bad : { "", "abc", "0", "65536", "-1", "+80", "80x", "0x50", "8 0", "99999999999", "３２１５" })
    {
        SCOPED_TRACE(bad);
        Store("old.example", 1000, 1);
        Dialog dialog;
        dialog.form.show();
        dialog.edHost->setText("new.example");
        dialog.edPort->setText(QString::fromUtf8(bad));

        dialog.bOk->click();
        // A refused port keeps the dialog open and not accepted, and the one message must name the
        // range and quote the text.
        EXPECT_TRUE(dialog.form.isVisible());
        EXPECT_NE(dialog.form.result(), QDialog::Accepted);
        EXPECT_TRUE(dialog.bApply->isEnabled());
        ASSERT_EQ(dialog.messages.size(), 1u);
        EXPECT_NE(dialog.messages[0].find("1 to 65535"), std::string::npos) << dialog.messages[0];
        EXPECT_NE(dialog.messages[0].find(std::string("'") + bad + "'"), std::string::npos);

        dialog.bApply->click();
        // Apply refuses the same text with a second message and writes nothing.
        EXPECT_EQ(dialog.messages.size(), 2u);
        EXPECT_EQ(ReadStored(), (Stored{ "old.example", 1000, 1 }));

        // Put right, the same dialog saves all three.
        dialog.edPort->setText(" 65535 ");
        dialog.bOk->click();
        EXPECT_FALSE(dialog.form.isVisible());
        EXPECT_EQ(ReadStored(), (Stored{ "new.example", 65535, 1 }));
    }
}

TEST_F(ProxyDialog, PortTexts)
{
    struct Case
    {
        char const* Text;
        std::optional<std::int32_t> Port;
    };
    // Leading zeros and surrounding whitespace are accepted, so "08080" gives 8080 and "000001"
    // gives 1, but "00000" is still 0 and out of range; exponent and hex forms are refused.
    Case const cases[] = {
        { "1", 1 },
        { "3215", 3215 },
        { "65535", 65535 },
        { "08080", 8080 },
        { "\t443 ", 443 },
        { "0", std::nullopt },
        { "65536", std::nullopt },
        { "00000", std::nullopt },
        { "000001", 1 },
        { "", std::nullopt },
        { " ", std::nullopt },
        { "-5", std::nullopt },
        { "1e3", std::nullopt },
        { "$FF", std::nullopt },
    };
    for (auto const& [text, port] : cases)
    {
        EXPECT_EQ(ParseProxyPort(QString::fromUtf8(text)), port) << text;
    }
}

TEST_F(ProxyDialog, EnterAndEscapeCancelWithoutSaving)
{
    // Return goes to the default button Cancel, so both keys reject the dialog and write nothing
    // even after the port was changed.
    for (int const key : { Qt::Key_Return, Qt::Key_Escape })
    {
        Dialog dialog;
        dialog.form.show();
        dialog.edPort->setText("4000");
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&dialog.form, &press);
        EXPECT_FALSE(dialog.form.isVisible()) << key;
        EXPECT_EQ(dialog.form.result(), QDialog::Rejected);
        EXPECT_EQ(ReadStored(), Stored{});
    }
}

} // namespace
} // namespace qx
