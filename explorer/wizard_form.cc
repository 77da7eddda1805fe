/*
 * Builds the wizard window and its pages, and ties each page's entry, completeness and validation
 * hooks to the value checks and to TWizardFlow, which makes the library calls. Two branches share
 * the start. Publishing a local folder runs source path, two access steps and name. Joining a
 * remote one runs address, source name, two logons, an optional local path and name. nextId picks
 * each next page from the current one and the choices made. Find and logon calls go through
 * RunRequest, which runs them on a worker thread under a local event loop. While it runs, busy_
 * holds off Next, Finish, Cancel and closing.
 */
#include "explorer/wizard_form.h"

#include <exception>
#include <filesystem>
#include <stop_token>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "core/shellutils.h"
#include "explorer/explorer_bus.h"
#include "explorer/ns_utilities.h"
#include "explorer/preferences_values.h"
#include "explorer/qt_text.h"
#include "explorer/value_checks.h"
#include "explorer/wait_cursor.h"
#include "platform/owned_thread.h"
#include "platform/text.h"

namespace qx::explorer
{
namespace
{

bool IsDirectory(QString const& path)
{
    // Empty text is refused before any file system call; with the error_code overload a failing
    // check reads as not a directory instead of throwing.
    std::error_code error;
    return !path.isEmpty() && std::filesystem::is_directory(std::filesystem::path(StdText(path)), error);
}

// The wizard's picture: a shared folder, a second one joined to it. Shown at this size.
QPixmap WizardPicture()
{
    // Drawn square at WizardPictureSize on a transparent background, so one drawing serves both
    // the header logo and the welcome page's watermark.
    QPixmap picture(WizardPictureSize, WizardPictureSize);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // Draws one folder with origin at its top left: the tab-shaped outline filled in the tab
    // colour, then the front as a rounded rectangle from y+10 to y+32 in the body colour, 40 wide
    // in all.
    auto const folder = [&painter](QPointF origin, QColor body, QColor tab)
    {
        QPainterPath path;
        path.moveTo(origin + QPointF(0, 6));
        path.lineTo(origin + QPointF(0, 2));
        path.quadTo(origin, origin + QPointF(2, 0));
        path.lineTo(origin + QPointF(14, 0));
        path.lineTo(origin + QPointF(18, 5));
        path.lineTo(origin + QPointF(40, 5));
        path.lineTo(origin + QPointF(40, 32));
        path.lineTo(origin + QPointF(0, 32));
        path.closeSubpath();
        painter.setPen(QPen(tab.darker(160), 1.5));
        painter.setBrush(tab);
        painter.drawPath(path);
        painter.setBrush(body);
        painter.drawRoundedRect(QRectF(origin + QPointF(0, 10), QSizeF(40, 22)), 2, 2);
    };
    folder(QPointF(4, 8), QColor(0x5a, 0x9b, 0xd8), QColor(0x3c, 0x7d, 0xbd));
    // The second folder is offset by 16 and 20 from the first, so it overlaps the first one's
    // lower right.
    folder(QPointF(20, 28), QColor(0xf2, 0xc1, 0x4e), QColor(0xd9, 0xa4, 0x2a));
    // The link between the two.
    painter.setPen(QPen(QColor(0x2e, 0x7d, 0x32), 3, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree. The first arc starts at 90 degrees and sweeps 180, a
    // left half circle. The second starts at -90 and sweeps 180, a right half circle.
    painter.drawArc(QRectF(8, 34, 20, 20), 90 * 16, 180 * 16);
    painter.drawArc(QRectF(36, 10, 20, 20), -90 * 16, 180 * 16);
    return picture;
}

QLineEdit* PasswordEdit(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    // Every password field of the wizard is made here, so each one hides what is typed.
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// Field, and its label in Form, are enabled only while Toggle is checked.
void EnableWhileChecked(QAbstractButton* toggle, QFormLayout* form, QWidget* field)
{
    // The label and the field each take the toggle's current state at once and then follow its
    // toggled signal; labelForField finds the label only when the field is already a row of Form.
    for (QWidget* widget : { form->labelForField(field), field })
    {
        widget->setEnabled(toggle->isChecked());
        QObject::connect(toggle, &QAbstractButton::toggled, widget, &QWidget::setEnabled);
    }
}

int MessageBox(
    QWidget* parent,
    QMessageBox::Icon icon,
    QString const& caption,
    std::string const& text,
    QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, caption, QText(text), buttons, parent);
    // Plain text keeps a message such as a library error with angle brackets from being read as
    // markup; the result is the button exec reports.
    box.setTextFormat(Qt::PlainText);
    return box.exec();
}

} // namespace

// ---- TfrmPassword

TfrmPassword::TfrmPassword(std::string password, QWidget* parent)
    : QDialog(parent)
    , password_(std::move(password))
{
    setObjectName("frmPassword");
    setWindowTitle("Confirm password");
    auto* layout = new QFormLayout(this);
    edPassword = PasswordEdit(this);
    edPassword->setObjectName("edPassword");
    layout->addRow("Re-type password:", edPassword);
    auto* buttons = new QHBoxLayout;
    bOk = new QPushButton("Ok", this);
    bOk->setObjectName("bOk");
    // As the default button, Ok is pressed by Return.
    bOk->setDefault(true);
    bCancel = new QPushButton("Cancel", this);
    bCancel->setObjectName("bCancel");
    buttons->addStretch();
    buttons->addWidget(bOk);
    buttons->addWidget(bCancel);
    layout->addRow(buttons);
    connect(bOk, &QPushButton::clicked, this, &TfrmPassword::bOkClick);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The mismatch message is a replaceable function member; by default it is a critical box with
    // the invalid-input caption and an Ok button.
    ShowMismatch = [](QWidget* owner)
    {
        MessageBox(
            owner,
            QMessageBox::Critical,
            QText(InvalidInputCaption),
            std::string(RetypedPasswordText),
            QMessageBox::Ok);
    };
}

void TfrmPassword::bOkClick()
{
    // The dialog accepts only when the retyped text equals the password given at construction.
    // Otherwise it shows the message and stays open for another try.
    if (StdText(edPassword->text()) == password_)
    {
        accept();
        return;
    }
    ShowMismatch(this);
}

// ---- TWizPage

bool TWizPage::isComplete() const
{
    // A page without a Complete hook always counts as complete, so its Next is enabled.
    return Complete ? Complete() : true;
}

bool TWizPage::validatePage()
{
    // Without a Validate hook, Next always moves on.
    return Validate ? Validate() : true;
}

void TWizPage::initializePage()
{
    // Enter runs before Recheck, so defaults it sets, such as checking the unrestricted button,
    // are already counted when completeness is reported.
    if (Enter)
    {
        Enter();
    }
    Recheck();
}

void TWizPage::Recheck()
{
    // Makes the wizard ask isComplete again, which enables or disables Next or Finish; it is
    // connected to each field that a Complete hook reads.
    emit completeChanged();
}

// ---- QtWizardUi

QtWizardUi::QtWizardUi(QWidget* parent)
    : parent_(parent)
{
}

void QtWizardUi::ShowError(std::string const& text)
{
    // Each box is captioned with the application name and parented to the widget given at
    // construction.
    MessageBox(parent_, QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok);
}

bool QtWizardUi::AskYesNo(std::string const& text)
{
    return MessageBox(
               parent_,
               QMessageBox::Question,
               QApplication::applicationName(),
               text,
               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void QtWizardUi::ShowInformation(std::string const& text)
{
    MessageBox(parent_, QMessageBox::Information, QApplication::applicationName(), text, QMessageBox::Ok);
}

// ---- TWizForm

TWizForm::TWizForm(WizardContext context, QWidget* parent)
    : QWizard(parent)
    , context_(std::move(context))
{
    setObjectName("WizForm");
    setWindowTitle(QText(WizardDesignCaption));
    setWindowTitle(QApplication::applicationName());
    setWizardStyle(QWizard::ModernStyle);
    // One picture on every page.
    setPixmap(QWizard::LogoPixmap, WizardPicture());
    // Without a supplied Ui the form uses Qt message boxes of its own; own_ui_ keeps them alive as
    // long as the flow holds its reference.
    if (context_.Ui == nullptr)
    {
        own_ui_ = std::make_unique<QtWizardUi>(this);
        context_.Ui = own_ui_.get();
    }
    if (!context_.Reload)
    {
        // Saving the folder also wrote its default access levels: QxServer reloads its policies too.
        context_.Reload = [](std::string const& id)
        {
            ReloadServerFolder(id);
            ReloadServerPolicies();
        };
    }
    if (!context_.ShareExists)
    {
        // By default a found folder already exists when its share key does.
        context_.ShareExists = [](std::string_view id)
        {
            return ShareKeyExists(id);
        };
    }
    // The flow is built from the completed context, so the defaults set above reach it; it holds
    // the Ui by reference.
    flow_ = std::make_unique<TWizardFlow>(context_.Folders, *context_.Ui, context_.Reload, context_.ShareExists);
    // The flow's find and logon calls go through RunRequest, so they run off the window's thread
    // while the buttons are locked.
    flow_->SetRequestRunner([this](std::function<void()> const& request) { RunRequest(request); });

    auto* welcome = AddPage(
        KWWelcome,
        "",
        "",
        "This wizard will help you in the process of creating a new VaskFolder on your computer. \n\n"
        "Click Next to start creation, or Cancel to exit Wizard.");
    // The welcome page has no header to carry the picture: it stands beside the text instead.
    welcome->setPixmap(QWizard::WatermarkPixmap, WizardPicture());

    auto* main = AddPage(
        KWizardMain,
        "Add VaskFolder",
        "What type of VaskFolder do you want to add?",
        "To start sharing your files and folders, select \"Create a new Local VaskFolder\". To "
        "access an already created VaskFolder on a remote computer, select \"Join a Remote "
        "VaskFolder\".");
    tbCreateVaskFolder = new QRadioButton("Create a new Local VaskFolder", main);
    tbCreateVaskFolder->setObjectName("tbCreateVaskFolder");
    // Create starts checked, so Next without a choice leads into the publish pages.
    tbCreateVaskFolder->setChecked(true);
    rbJoinToVaskFolder = new QRadioButton("Join a Remote VaskFolder", main);
    rbJoinToVaskFolder->setObjectName("rbJoinToVaskFolder");
    main->layout()->addWidget(tbCreateVaskFolder);
    main->layout()->addWidget(rbJoinToVaskFolder);

    // Both branches are built up front; nextId decides which one the user walks.
    BuildPublishPages();
    BuildJoinPages();
    setStartId(KWWelcome);
}

TWizForm::~TWizForm() = default;

TWizPage* TWizForm::AddPage(PageId id, char const* title, char const* subtitle, char const* text)
{
    auto* page = new TWizPage(this);
    // The object name carries the numeric page id, for example WizPage3 for id 3.
    page->setObjectName(QString("WizPage%1").arg(static_cast<int>(id)));
    page->setTitle(title);
    page->setSubTitle(subtitle);
    auto* layout = new QVBoxLayout(page);
    // An empty text adds no label, and the vertical layout is left for the caller to fill.
    if (*text != '\0')
    {
        auto* label = new QLabel(text, page);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    setPage(id, page);
    return page;
}

TWizPage* TWizForm::Page(PageId id) const
{
    // AddPage makes every page, so the cast holds for each id it registered.
    return static_cast<TWizPage*>(page(id));
}

QString TWizForm::ChooseFolder(QString const& current)
{
    QtFolderDialog qt_dialog;
    // The context's folder dialog is used when one is given, otherwise a Qt one on the stack.
    FolderDialog& dialog = context_.Folder != nullptr ? *context_.Folder : qt_dialog;
    std::string path;
    // Browsing starts at c:\; a cancelled browse returns the current text unchanged.
    if (BrowseForFolder(dialog, std::string(SelectFolderTitle), "c:\\", "", path, false))
    {
        return QText(path);
    }
    return current;
}

bool TWizForm::Confirm(std::string const& password)
{
    if (context_.ConfirmPassword)
    {
        // A supplied confirm hook replaces the retype dialog.
        return context_.ConfirmPassword(this, password);
    }
    TfrmPassword dialog(password, this);
    return dialog.exec() == QDialog::Accepted;
}

bool TWizForm::SecurityNext(QRadioButton* with_password, QLineEdit* password, std::int32_t& method)
{
    // The method is recorded even when validation then fails: 1 for the password button, else 0.
    method = with_password->isChecked() ? 1 : 0;
    // Only an odd method needs a password, so 0 moves on at once.
    if (!MethodNeedsPassword(method))
    {
        return true;
    }
    // Example: abc fails with a message, while abcd goes on to the retype dialog, whose answer
    // decides whether Next moves.
    if (!IsValidPassword(StdText(password->text())))
    {
        context_.Ui->ShowError(std::string(InvalidPasswordValueText));
        return false;
    }
    return Confirm(StdText(password->text()));
}

void TWizForm::BuildPublishPages()
{
    auto* source = AddPage(
        KWIPDefineSourcePath,
        "Add Folder to Share",
        "What folder do you want to share through this VaskFolder?",
        "Specify the path to the local folder you want to share");
    edHomePath = new QLineEdit(source);
    edHomePath->setObjectName("edHomePath");
    auto* browse = new QPushButton("...", source);
    auto* row = new QHBoxLayout;
    row->addWidget(edHomePath);
    row->addWidget(browse);
    static_cast<QVBoxLayout*>(source->layout())->addLayout(row);
    // The browse button changes the text only when a folder was chosen.
    connect(browse, &QPushButton::clicked, this, [this] { edHomePath->setText(ChooseFolder(edHomePath->text())); });
    // Each edit rechecks completeness, so Next follows whether the path is an existing directory.
    connect(edHomePath, &QLineEdit::textChanged, source, &TWizPage::Recheck);
    source->Complete = [this]
    {
        return IsDirectory(edHomePath->text());
    };
    source->Validate = [this]
    {
        // Checked again at Next, since the directory may have gone after completeness was last
        // reported.
        if (!IsDirectory(edHomePath->text()))
        {
            context_.Ui->ShowError(std::string(FolderNotExistText));
            return false;
        }
        return true;
    };

    // Builds one access page and points the member widgets and method field, passed by reference,
    // at it; both the browse and the collaboration step are made here.
    auto security_page = [this](
                             PageId id,
                             char const* title,
                             char const* subtitle,
                             char const* text,
                             QRadioButton*& unrestricted,
                             QRadioButton*& restricted,
                             QLineEdit*& password,
                             std::int32_t& method)
    {
        auto* page = AddPage(id, title, subtitle, text);
        auto* group = new QGroupBox("Access type", page);
        auto* group_layout = new QVBoxLayout(group);
        unrestricted = new QRadioButton("Unrestricted ", group);
        restricted = new QRadioButton("Password restricted", group);
        group_layout->addWidget(unrestricted);
        group_layout->addWidget(restricted);
        page->layout()->addWidget(group);
        password = PasswordEdit(page);
        auto* form = new QFormLayout;
        form->addRow("Password:", password);
        static_cast<QVBoxLayout*>(page->layout())->addLayout(form);
        // The hooks capture plain pointer copies of the widgets just stored in the members.
        QRadioButton* with_password = restricted;
        QRadioButton* without = unrestricted;
        QLineEdit* edit = password;
        // The password and its label are there to fill in only while a password is asked.
        EnableWhileChecked(with_password, form, edit);
        connect(with_password, &QRadioButton::toggled, page, &TWizPage::Recheck);
        connect(edit, &QLineEdit::textChanged, page, &TWizPage::Recheck);
        page->Enter = [without, with_password]
        {
            // On first entry neither button is checked, so unrestricted is chosen; a choice made
            // before is kept when the user comes back.
            if (!without->isChecked() && !with_password->isChecked())
            {
                without->setChecked(true);
            }
        };
        // Unrestricted access is always complete; password access needs more than 3 characters
        // before Next is enabled.
        page->Complete = [with_password, edit]
        {
            return !with_password->isChecked() || IsValidPassword(StdText(edit->text()));
        };
        // Validate writes the chosen method through this pointer into browse_method_ or
        // collaboration_method_, which the name page's FinishPublish reads.
        std::int32_t* kept = &method;
        page->Validate = [this, without, with_password, edit, kept]
        {
            if (!without->isChecked() && !with_password->isChecked())
            {
                // With no choice made, Next stays on the page without a message.
                return false;
            }
            return SecurityNext(with_password, edit, *kept);
        };
    };
    security_page(
        KWIPDefineSecurity,
        "Add Security - Step 1",
        "How will users get access to your files?",
        "Choose how remote users will get access to the content published in this VaskFolder.",
        rbReaderUnrestricted,
        rbReaderPassword,
        edPasswordReader,
        browse_method_);
    security_page(
        KWIPDefineSecurity2,
        "Add Security - Step 2",
        "How will collaborators get access to this new VaskFolder?",
        "Choose how remote users will get access to this VaskFolder to collaborate with their own files "
        "and folders.",
        rbWriterUnrestricted,
        rbWriterPassword,
        edPasswordWriter,
        collaboration_method_);

    auto* name = AddPage(
        KWIPDefineVaskFolderName,
        "Naming the VaskFolder ",
        "What is the public name for this VaskFolder?",
        "To complete this wizard you must enter a name for this VaskFolder.");
    edName = new QLineEdit(name);
    edName->setObjectName("edName");
    name->layout()->addWidget(edName);
    name->setFinalPage(true);
    connect(edName, &QLineEdit::textChanged, name, &TWizPage::Recheck);
    name->Enter = [this]
    {
        // Each entry overwrites the name with the chosen path's last part, trailing slashes
        // removed first. Example: /data/photos/ becomes photos. The size test keeps a lone slash
        // from being emptied.
        std::string path = StdText(edHomePath->text());
        while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        {
            path.pop_back();
        }
        edName->setText(QText(std::filesystem::path(path).filename().string()));
    };
    name->Complete = [this]
    {
        // Only the name is checked here; the library calls wait for Finish.
        return IsValidFolderName(StdText(edName->text()));
    };
    name->Validate = [this]
    {
        // The braces follow PublishValues in order: path, browse method and password,
        // collaboration method and password, name. A false result keeps the page open.
        return flow_->FinishPublish({ StdText(edHomePath->text()),
                                      browse_method_,
                                      StdText(edPasswordReader->text()),
                                      collaboration_method_,
                                      StdText(edPasswordWriter->text()),
                                      StdText(edName->text()) });
    };
}

void TWizForm::AddressChanged()
{
    // With Default Port checked, any port text is forced back to 3215 before validation.
    if (chkDefaultPort->isChecked() && edHostPort->text() != "3215")
    {
        edHostPort->setText("3215");
    }
    // port_valid_ is what the address page's completeness reads; an invalid port leaves the
    // checkbox as it was.
    port_valid_ = IsValidPort(StdText(edHostPort->text()));
    if (port_valid_)
    {
        chkDefaultPort->setChecked(PortOr(StdText(edHostPort->text()), 0) == DefaultGatewayPort);
    }
    Page(KRWizardSourceAddress)->Recheck();
}

// Connected to textEdited, so it runs for the user's typing but not for the setText calls
// elsewhere; it sets the checkbox by comparing the text with 3215.
void TWizForm::PortChanged()
{
    port_valid_ = IsValidPort(StdText(edHostPort->text()));
    if (port_valid_)
    {
        chkDefaultPort->setChecked(edHostPort->text() == "3215");
    }
    Page(KRWizardSourceAddress)->Recheck();
}

void TWizForm::BuildJoinPages()
{
    auto* address = AddPage(
        KRWizardSourceAddress,
        "Source Address",
        "What is the address of the source computer?",
        "Type the host name or IP address of the computer where the VaskFolder is published.");
    edHostAddress = new QLineEdit(address);
    edHostAddress->setObjectName("edHostAddress");
    chkDefaultPort = new QCheckBox("Default Port", address);
    chkDefaultPort->setObjectName("chkDefaultPort");
    chkDefaultPort->setChecked(true);
    edHostPort = new QLineEdit("3215", address);
    edHostPort->setObjectName("edHostPort");
    // Any TCP port: five digits, IsValidPort refusing what lies above 65535.
    edHostPort->setMaxLength(5);
    // Only digits can be typed, and empty text is allowed while editing; empty text then fails
    // IsValidPort and keeps Next disabled.
    edHostPort->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), edHostPort));
    lbHostPort = new QLabel("Port:", address);
    address->layout()->addWidget(edHostAddress);
    address->layout()->addWidget(chkDefaultPort);
    auto* port_row = new QHBoxLayout;
    port_row->addWidget(lbHostPort);
    port_row->addWidget(edHostPort);
    static_cast<QVBoxLayout*>(address->layout())->addLayout(port_row);
    // The port row starts hidden because Default Port starts checked; the toggled handler below
    // shows it only while the box is unchecked.
    lbHostPort->setVisible(false);
    edHostPort->setVisible(false);
    connect(edHostAddress, &QLineEdit::textChanged, this, &TWizForm::AddressChanged);
    connect(edHostPort, &QLineEdit::textEdited, this, &TWizForm::PortChanged);
    connect(
        chkDefaultPort,
        &QCheckBox::clicked,
        this,
        [this](bool checked)
        {
            // clicked fires only for the user's clicks. Checking restores 3215 and revalidates,
            // while unchecking leaves the port text for the user to change.
            if (checked)
            {
                edHostPort->setText("3215");
                PortChanged();
            }
        });
    connect(
        chkDefaultPort,
        &QCheckBox::toggled,
        this,
        [this](bool checked)
        {
            lbHostPort->setVisible(!checked);
            edHostPort->setVisible(!checked);
        });
    address->Enter = [this]
    {
        // Entry revalidates, so completeness reflects the fields as they stand when the page
        // shows.
        AddressChanged();
    };
    address->Complete = [this]
    {
        // Next needs a host that is not blank after trimming and a valid port.
        return !platform::Trim(StdText(edHostAddress->text())).empty() && port_valid_;
    };

    auto* source = AddPage(
        KRWizardSelectingSource,
        "Selecting Source",
        "Which VaskFolder do you want to join?",
        "Specify the name of the VaskFolder you want to join and its source computer.");
    edSourceVaskFolderName = new QLineEdit(source);
    edSourceVaskFolderName->setObjectName("edSourceVaskFolderName");
    chkVaskFolderSource = new QCheckBox(
        "The VaskFolder belongs to a different computer than the one publishing it",
        source);
    chkVaskFolderSource->setObjectName("chkVaskFolderSource");
    edComputerSource = new QLineEdit(source);
    edComputerSource->setObjectName("edComputerSource");
    lbComputerSource = new QLabel("Computer:", source);
    auto* source_form = new QFormLayout;
    source_form->addRow("Name:", edSourceVaskFolderName);
    static_cast<QVBoxLayout*>(source->layout())->addLayout(source_form);
    source->layout()->addWidget(chkVaskFolderSource);
    auto* computer_row = new QHBoxLayout;
    computer_row->addWidget(lbComputerSource);
    computer_row->addWidget(edComputerSource);
    static_cast<QVBoxLayout*>(source->layout())->addLayout(computer_row);
    lbComputerSource->setVisible(false);
    edComputerSource->setVisible(false);
    connect(edSourceVaskFolderName, &QLineEdit::textChanged, source, &TWizPage::Recheck);
    connect(edComputerSource, &QLineEdit::textChanged, source, &TWizPage::Recheck);
    connect(
        chkVaskFolderSource,
        &QCheckBox::toggled,
        this,
        [this, source](bool checked)
        {
            lbComputerSource->setVisible(checked);
            edComputerSource->setVisible(checked);
            source->Recheck();
        });
    source->Complete = [this]
    {
        if (platform::Trim(StdText(edSourceVaskFolderName->text())).empty())
        {
            return false;
        }
        // With the box checked, a computer name that is blank after trimming keeps Next disabled.
        return !(
            chkVaskFolderSource->isChecked() && edComputerSource->isEnabled() &&
            platform::Trim(StdText(edComputerSource->text())).empty());
    };
    source->Validate = [this]
    {
        // The name page's current text goes in first, so a name typed earlier is kept. A blank one
        // comes back as the trimmed folder name and is written into the name field.
        std::string display = StdText(edConnectionName->text());
        bool const found = flow_->FindSource(
            StdText(edHostAddress->text()),
            PortOr(StdText(edHostPort->text()), DefaultGatewayPort),
            StdText(edSourceVaskFolderName->text()),
            display);
        edConnectionName->setText(QText(display));
        return found;
    };

    auto* security1 = AddPage(
        KRWizardSecurity1,
        "Security - Step 1",
        "Security passes to access in passive mode",
        "Please fill in the following fields with the appropriate values as specified by the owner "
        "of the remote VaskFolder.");
    edPassivePassword = PasswordEdit(security1);
    edPassivePassword->setObjectName("edPassivePassword");
    auto* form1 = new QFormLayout;
    form1->addRow("Password:", edPassivePassword);
    static_cast<QVBoxLayout*>(security1->layout())->addLayout(form1);
    security1->Validate = [this]
    {
        // Next here makes the browse logon; a refusal shows its message and keeps the page.
        return flow_->LogonBrowse(
            StdText(edHostAddress->text()),
            PortOr(StdText(edHostPort->text()), DefaultGatewayPort),
            StdText(edPassivePassword->text()));
    };

    auto* security2 = AddPage(
        KRWizardSecurity2,
        "Security - Step 2",
        "Security passes to access in collaboration mode",
        "Please fill in the following fields with the appropriate values as specified by the owner "
        "of the remote VaskFolder.");
    chEnableCollaboration = new QCheckBox("Enable collaboration access", security2);
    chEnableCollaboration->setObjectName("chEnableCollaboration");
    chEnableCollaboration->setChecked(true);
    edActivePassword = PasswordEdit(security2);
    edActivePassword->setObjectName("edActivePassword");
    security2->layout()->addWidget(chEnableCollaboration);
    auto* form2 = new QFormLayout;
    form2->addRow("Password:", edActivePassword);
    static_cast<QVBoxLayout*>(security2->layout())->addLayout(form2);
    EnableWhileChecked(chEnableCollaboration, form2, edActivePassword);
    security2->Validate = [this]
    {
        bool moves = true;
        // With collaboration unchecked no logon is made, and Next always moves on.
        if (chEnableCollaboration->isChecked())
        {
            moves = flow_->LogonCollaboration(
                StdText(edHostAddress->text()),
                PortOr(StdText(edHostPort->text()), DefaultGatewayPort),
                StdText(edActivePassword->text()));
        }
        // The local path page is shown only when collaboration was granted. Example: after an
        // invalid collaboration password that the user accepts as browse-only, Next moves on, but
        // add_paths_ stays false and the path page is skipped.
        add_paths_ = chEnableCollaboration->isChecked() && flow_->CollaborationGranted();
        return moves;
    };

    auto* paths = AddPage(
        KRWizardAddPaths,
        "Share Local Folder",
        "What local folder do you want to share through this VaskFolder?",
        "Specify the path to the local folder you want to share");
    edHomePath2 = new QLineEdit(paths);
    edHomePath2->setObjectName("edHomePath2");
    auto* browse = new QPushButton("...", paths);
    auto* row = new QHBoxLayout;
    row->addWidget(edHomePath2);
    row->addWidget(browse);
    static_cast<QVBoxLayout*>(paths->layout())->addLayout(row);
    connect(browse, &QPushButton::clicked, this, [this] { edHomePath2->setText(ChooseFolder(edHomePath2->text())); });
    connect(edHomePath2, &QLineEdit::textChanged, paths, &TWizPage::Recheck);
    // The path page has no Validate, so completeness alone gates Next.
    paths->Complete = [this]
    {
        return IsDirectory(edHomePath2->text());
    };

    auto* name = AddPage(
        KRWizardVaskFolderName,
        "Naming the VaskFolder",
        "Assigning a descriptive name.",
        "To complete this wizard you must enter a name for this VaskFolder, as it will be displayed "
        "in your computer.");
    edConnectionName = new QLineEdit(name);
    edConnectionName->setObjectName("edConnectionName");
    name->layout()->addWidget(edConnectionName);
    name->setFinalPage(true);
    connect(edConnectionName, &QLineEdit::textChanged, name, &TWizPage::Recheck);
    name->Complete = [this]
    {
        return IsValidFolderName(StdText(edConnectionName->text()));
    };
    name->Validate = [this]
    {
        // The braces follow JoinValues in order: host, port, browse password, the collaboration
        // box, collaboration password, local path, display name.
        return flow_->FinishJoin({ StdText(edHostAddress->text()),
                                   PortOr(StdText(edHostPort->text()), DefaultGatewayPort),
                                   StdText(edPassivePassword->text()),
                                   chEnableCollaboration->isChecked(),
                                   StdText(edActivePassword->text()),
                                   StdText(edHomePath2->text()),
                                   StdText(edConnectionName->text()) });
    };
}

int TWizForm::nextId() const
{
    // The route is chosen here rather than by page order, and -1 ends after either name page.
    // Example: on the second join security step, add_paths_ true leads to the local path page,
    // false straight to naming.
    switch (currentId())
    {
    case KWWelcome:
        return KWizardMain;
    case KWizardMain:
        return rbJoinToVaskFolder->isChecked() ? KRWizardSourceAddress : KWIPDefineSourcePath;
    case KWIPDefineSourcePath:
        return KWIPDefineSecurity;
    case KWIPDefineSecurity:
        return KWIPDefineSecurity2;
    case KWIPDefineSecurity2:
        return KWIPDefineVaskFolderName;
    case KRWizardSourceAddress:
        return KRWizardSelectingSource;
    case KRWizardSelectingSource:
        return KRWizardSecurity1;
    case KRWizardSecurity1:
        return KRWizardSecurity2;
    case KRWizardSecurity2:
        return add_paths_ ? KRWizardAddPaths : KRWizardVaskFolderName;
    case KRWizardAddPaths:
        return KRWizardVaskFolderName;
    default:
        return -1;
    }
}

void TWizForm::reject()
{
    // Escape and closing the window wait for a running request like Cancel does.
    if (busy_)
    {
        return;
    }
    // Otherwise the user must confirm; No keeps the wizard open.
    if (context_.Ui->AskYesNo(std::string(CancelWizardText)))
    {
        QWizard::reject();
    }
}

bool TWizForm::validateCurrentPage()
{
    // While a request runs, Next and Finish do nothing.
    if (busy_)
    {
        return false;
    }
    // The pages' steps report their own failures; anything else they throw keeps the page too.
    try
    {
        return QWizard::validateCurrentPage();
    }
    catch (std::exception const& error)
    {
        context_.Ui->ShowError(error.what());
        return false;
    }
}

void TWizForm::RunRequest(std::function<void()> const& request)
{
    // The request runs on a thread of its own while the window goes on painting with the wait
    // cursor; the page and the buttons take nothing until it ended.
    QWidget* const page = currentPage();
    // QPointer drops a focused widget that was deleted meanwhile, so only a living one is
    // refocused.
    QPointer<QWidget> const focus = QApplication::focusWidget();
    std::vector<std::pair<QAbstractButton*, bool>> buttons;
    // Each button's enabled state is saved before it is disabled, so a button that was off, such
    // as Back, stays off afterwards.
    for (auto const which : { QWizard::BackButton, QWizard::NextButton, QWizard::FinishButton, QWizard::CancelButton })
    {
        QAbstractButton* const shown = button(which);
        buttons.emplace_back(shown, shown->isEnabled());
        shown->setEnabled(false);
    }
    if (page != nullptr)
    {
        page->setEnabled(false);
    }
    // busy_ stays set for the whole nested loop, so reject and validateCurrentPage refuse to act
    // while the request runs.
    busy_ = true;
    std::exception_ptr failure;
    {
        // The wait cursor lives only inside this block, so it is restored before the buttons
        // return and before any rethrow.
        WaitCursor const wait;
        QEventLoop loop;
        platform::OwnedThread worker(
            [&](std::stop_token)
            {
                try
                {
                    // An exception is caught on the worker and kept, so it never leaves the
                    // thread's function and can be rethrown on the window's thread.
                    request();
                }
                catch (...)
                {
                    failure = std::current_exception();
                }
                // Queued, so even a request that ends before loop.exec starts leaves a quit event
                // waiting, and the loop still ends.
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            });
        loop.exec();
        // Joined before the block ends, since the worker uses the loop and failure by reference.
        worker.Join();
    }
    busy_ = false;
    if (page != nullptr)
    {
        page->setEnabled(true);
    }
    for (auto const& [shown, enabled] : buttons)
    {
        shown->setEnabled(enabled);
    }
    if (focus != nullptr)
    {
        focus->setFocus();
    }
    if (failure)
    {
        // Rethrown only after the window is restored, so the caller's handler runs with the page
        // usable again.
        std::rethrow_exception(failure);
    }
}

} // namespace qx::explorer
