/*
 * A preferences dialog that edits program-wide settings and the settings of one shared folder. Two
 * trees choose what a stacked widget shows: two general pages, or one tabbed page for the folder
 * picked in the folder tree. FormShow fills the folder list from context_.Folders and loads the
 * program settings. Picking a folder loads it through LoadFolderValues. Edits call MarkChanged,
 * which enables Apply, and that enabled state is the form's only changed flag. loading_ counts the
 * fills in progress so that the form's own setText and setChecked calls mark nothing. Apply writes
 * the shown folder and the program settings; Ok applies and then closes, unless Apply failed.
 */
#include "explorer/preferences_form.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/shellutils.h"
#include "explorer/access_list_page.h"
#include "explorer/explorer_bus.h"
#include "explorer/login_form.h"
#include "explorer/qt_text.h"
#include "explorer/wizard_flow.h"
#include "platform/text.h"

namespace qx::explorer
{
namespace
{

// A checked default box writes its text into the port edit. A loaded port equal to it checks the
// box.
constexpr char DefaultPortText[] = "3215";
constexpr char DefaultMp3PortText[] = "4771";

// The values are indices into Pages. They match because the start page, the communication page and
// pcFolder are added in that order.
enum PageSet
{
    psStartOptions,
    psCommunication,
    psFolder,
};

// A page of a tab set with a vertical layout.
QWidget* AddTab(QTabWidget* tabs, QString const& caption)
{
    // Every page gets a QVBoxLayout, which LayoutOf relies on.
    auto* page = new QWidget(tabs);
    new QVBoxLayout(page);
    tabs->addTab(page, caption);
    return page;
}

QVBoxLayout* LayoutOf(QWidget* widget)
{
    // The static_cast holds only for widgets laid out vertically: AddTab pages, and group boxes
    // given a QVBoxLayout before their first LabelledEdit.
    return static_cast<QVBoxLayout*>(widget->layout());
}

// A label and its edit in one row.
QLineEdit* LabelledEdit(QWidget* page, QString const& caption, QLabel** label = nullptr)
{
    auto* row = new QHBoxLayout;
    auto* text = new QLabel(caption, page);
    auto* edit = new QLineEdit(page);
    text->setBuddy(edit);
    row->addWidget(text);
    row->addWidget(edit);
    LayoutOf(page)->addLayout(row);
    if (label != nullptr)
    {
        *label = text;
    }
    return edit;
}

// The four authorization schemes; item i stands for the policy access level i + 1.
QButtonGroup* SchemeGroup(QWidget* page, QWidget** box)
{
    auto* group_box = new QGroupBox("Authorization Scheme ", page);
    auto* layout = new QVBoxLayout(group_box);
    auto* group = new QButtonGroup(group_box);
    int index = 0;
    for (char const* text : { "Deny all", "Leave all pending", "Prompt per request", "Allow all" })
    {
        auto* button = new QRadioButton(text, group_box);
        layout->addWidget(button);
        // The ids run from 0 to 3. checkedId gives -1 while none is checked.
        group->addButton(button, index++);
    }
    LayoutOf(page)->addWidget(group_box);
    *box = group_box;
    return group;
}

void CheckScheme(QButtonGroup* group, int index)
{
    // An index with no button, such as -1 or 4, leaves the current check as it stands.
    if (QAbstractButton* button = group->button(index))
    {
        button->setChecked(true);
    }
}

// A port's label and edit are shown while its default box is not checked.
void ShowPortUnlessDefault(QCheckBox* box, QLabel* label, QLineEdit* edit)
{
    label->setVisible(!box->isChecked());
    edit->setVisible(!box->isChecked());
}

std::vector<std::string> Lines(QString const& text)
{
    // Empty text gives no lines, not one empty line. Text "a\nb\n" gives "a", "b" and "".
    std::vector<std::string> lines;
    if (text.isEmpty())
    {
        return lines;
    }
    for (QString const& line : text.split('\n'))
    {
        lines.push_back(StdText(line));
    }
    return lines;
}

} // namespace

TPreferenceForm::TPreferenceForm(PreferencesContext context, QWidget* parent)
    : QDialog(parent)
    , context_(std::move(context))
{
    setObjectName("PreferenceForm");
    setWindowTitle(QText(PreferencesCaption));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    // Each default is set only when the caller left that callback empty, so a caller's own
    // callback is kept.
    if (!context_.ReloadFolder)
    {
        context_.ReloadFolder = [](std::string const& id)
        {
            ReloadServerFolder(id);
        };
    }
    if (!context_.ReloadPolicies)
    {
        context_.ReloadPolicies = []
        {
            ReloadServerPolicies();
        };
    }
    if (!context_.ShowError)
    {
        context_.ShowError = [this](std::string const& text)
        {
            ShowErrorBox(this, text);
        };
    }
    if (!context_.AskSaveChanges)
    {
        context_.AskSaveChanges = [this]
        {
            switch (QMessageBox::warning(
                this,
                QText(SaveChangesCaption),
                QText(SaveChangesText),
                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel))
            {
            case QMessageBox::Yes:
                return TSaveChangesAnswer::Yes;
            case QMessageBox::No:
                return TSaveChangesAnswer::No;
            // Any result but Yes or No, including closing the box, counts as Cancel.
            default:
                return TSaveChangesAnswer::Cancel;
            }
        };
    }
    if (!context_.AskDelete)
    {
        context_.AskDelete = [this]
        {
            return QMessageBox::warning(
                       this,
                       QText(ConfirmDeleteCaption),
                       QText(ConfirmDeleteText),
                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        };
    }
    if (!context_.AskRename)
    {
        context_.AskRename = [this]
        {
            return QMessageBox::question(
                       this,
                       QText(ConfirmChangesCaption),
                       QText(RenameAttributeText),
                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        };
    }

    auto* layout = new QVBoxLayout(this);
    auto* body = new QHBoxLayout;
    auto* trees = new QVBoxLayout;
    tvGeneral = new QTreeWidget(this);
    tvGeneral->setObjectName("tvGeneral");
    tvGeneral->setHeaderLabels({ "General" });
    tvGeneral->setRootIsDecorated(false);
    tvGeneral->addTopLevelItems(
        { new QTreeWidgetItem(QStringList{ "Start Options" }), new QTreeWidgetItem(QStringList{ "Communication" }) });
    tvFolders = new QTreeWidget(this);
    tvFolders->setObjectName("tvFolders");
    tvFolders->setHeaderLabels({ "VaskFolders" });
    tvFolders->setRootIsDecorated(false);
    trees->addWidget(tvGeneral);
    trees->addWidget(tvFolders);
    // The trees' own captions show whole beside the pages, however narrow the window is made.
    int const caption = tvGeneral->fontMetrics().horizontalAdvance("Communication");
    for (QTreeWidget* tree : { tvGeneral, tvFolders })
    {
        // The width of the longest caption plus four average characters.
        tree->setMinimumWidth(caption + 4 * tree->fontMetrics().averageCharWidth());
    }
    body->addLayout(trees);
    Pages = new QStackedWidget(this);
    body->addWidget(Pages, 1);
    layout->addLayout(body);
    BuildGeneralPages();
    // Must follow BuildGeneralPages, so that pcFolder is the third page and matches psFolder. The
    // width below reads pcFolder, so it must also come after this call.
    BuildFolderPages();
    // Every page of a folder keeps its tab in sight: the pages are never narrower than the row
    // of tabs (with the tab widget's frame), whatever the window's first size.
    Pages->setMinimumWidth(
        pcFolder->tabBar()->sizeHint().width() + 2 * pcFolder->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 4);

    auto* buttons = new QHBoxLayout;
    bOk = new QPushButton("Ok", this);
    bCancel = new QPushButton("Cancel", this);
    bApply = new QPushButton("Apply", this);
    // Starts disabled because its enabled state is the changed flag that Changed and SetChanged
    // use.
    bApply->setEnabled(false);
    buttons->addStretch();
    buttons->addWidget(bOk);
    buttons->addWidget(bCancel);
    buttons->addWidget(bApply);
    layout->addLayout(buttons);
    connect(bOk, &QPushButton::clicked, this, &TPreferenceForm::bOkClick);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(bApply, &QPushButton::clicked, this, &TPreferenceForm::bApplyClick);

    // The two trees show one highlighted node between them: the one whose pages are shown.
    auto show_general = [this](QTreeWidgetItem* item)
    {
        if (item != nullptr)
        {
            Pages->setCurrentIndex(tvGeneral->indexOfTopLevelItem(item) == 0 ? psStartOptions : psCommunication);
            tvGeneral->setCurrentItem(item);
            tvFolders->clearSelection();
        }
    };
    connect(tvGeneral, &QTreeWidget::currentItemChanged, this, show_general);
    // Clicking the general node that is still current after a folder was shown does not change the
    // current item. itemClicked is what switches back in that case.
    connect(tvGeneral, &QTreeWidget::itemClicked, this, show_general);
    connect(tvFolders, &QTreeWidget::currentItemChanged, this, &TPreferenceForm::FolderNodeChanged);
    // Choosing the folder shown again loads it again, as choosing another one would.
    connect(
        tvFolders,
        &QTreeWidget::itemClicked,
        this,
        [this](QTreeWidgetItem* item)
        {
            if (item != nullptr && item == tvFolders->currentItem())
            {
                // The item is passed as both current and previous. If the save question is
                // cancelled, the selection is put back on the same item.
                FolderNodeChanged(item, item);
            }
        });
}

TPreferenceForm::~TPreferenceForm() = default;

void TPreferenceForm::BuildGeneralPages()
{
    auto* start = new QTabWidget(this);
    auto* start_page = AddTab(start, "Start Options");
    chkAutoRun = new QCheckBox("Run VaskFolders in Collaboration mode", start_page);
    LayoutOf(start_page)->addWidget(chkAutoRun);
    LayoutOf(start_page)->addStretch();
    Pages->addWidget(start);

    auto* communication = new QTabWidget(this);
    auto* p2p = AddTab(communication, "Peer-to-Peer Download");
    auto* redirect = new QGroupBox("Redirect Download Request", p2p);
    auto* redirect_layout = new QVBoxLayout(redirect);
    rbP2PGateway = new QRadioButton("Use folder's gateway", redirect);
    rbP2PDirect = new QRadioButton("Direct to my computer", redirect);
    rbP2PProxy = new QRadioButton("Through a VaskFolders' proxy", redirect);
    // Gives the group a checked button before any settings are read.
    rbP2PDirect->setChecked(true);
    redirect_layout->addWidget(rbP2PGateway);
    redirect_layout->addWidget(rbP2PDirect);
    redirect_layout->addWidget(rbP2PProxy);
    LayoutOf(p2p)->addWidget(redirect);
    edProxyHost = LabelledEdit(p2p, "Host:", &lbProxyHost);
    chkProxyDefaultPort = new QCheckBox("Use default port", p2p);
    LayoutOf(p2p)->addWidget(chkProxyDefaultPort);
    edProxyPort = LabelledEdit(p2p, "Port:", &lbProxyPort);
    LayoutOf(p2p)->addStretch();
    auto* music = AddTab(communication, "Music");
    chkMp3DefaultPort = new QCheckBox("Use default port", music);
    LayoutOf(music)->addWidget(chkMp3DefaultPort);
    edMp3Port = LabelledEdit(music, "Port:", &lbMp3Port);
    LayoutOf(music)->addStretch();
    Pages->addWidget(communication);

    for (QRadioButton* button : { rbP2PGateway, rbP2PDirect, rbP2PProxy })
    {
        connect(button, &QRadioButton::toggled, this, &TPreferenceForm::ProxyChoiceChanged);
        connect(button, &QRadioButton::toggled, this, &TPreferenceForm::MarkChanged);
    }
    // The lambda reads chkDefaultPorts when it runs, not now, so it does not matter that the
    // folder pages do not exist yet.
    FollowPortBox(chkProxyDefaultPort, lbProxyPort, edProxyPort, DefaultPortText);
    FollowPortBox(chkMp3DefaultPort, lbMp3Port, edMp3Port, DefaultMp3PortText);
    connect(chkAutoRun, &QCheckBox::toggled, this, &TPreferenceForm::MarkChanged);
    for (QLineEdit* edit : { edProxyHost, edProxyPort, edMp3Port })
    {
        connect(edit, &QLineEdit::textChanged, this, &TPreferenceForm::MarkChanged);
    }
}

// Checking the box puts the default port into the edit. Unchecking leaves the text as it is, and
// the box's state decides whether label and edit are shown.
void TPreferenceForm::FollowPortBox(QCheckBox* box, QLabel* label, QLineEdit* edit, char const* port)
{
    connect(
        box,
        &QCheckBox::toggled,
        this,
        [this, box, label, edit, port](bool checked)
        {
            if (checked)
            {
                edit->setText(port);
            }
            ShowPortUnlessDefault(box, label, edit);
            if (box != chkDefaultPorts)
            {
                // The alternatives' box is left out because its fields only stage a row for Add or
                // Replace. What gets saved is lvHosts.
                MarkChanged();
            }
        });
}

void TPreferenceForm::ProxyChoiceChanged()
{
    // As in QxServer's proxy dialog: the host is the proxy's, the port is not used when the
    // folder's gateway takes the requests.
    bool const host = rbP2PProxy->isChecked();
    // Only the proxy choice uses the host. Every choice but the gateway uses the port.
    bool const port = !rbP2PGateway->isChecked();
    lbProxyHost->setEnabled(host);
    edProxyHost->setEnabled(host);
    lbProxyPort->setEnabled(port);
    edProxyPort->setEnabled(port);
    chkProxyDefaultPort->setEnabled(port);
}

void TPreferenceForm::BuildFolderPages()
{
    pcFolder = new QTabWidget(this);
    pcFolder->setObjectName("pcFolder");

    auto* general = AddTab(pcFolder, "General");
    edFolderName = LabelledEdit(general, "VaskFolder's name:");
    bDeleteVaskFolder = new QPushButton("Delete", general);
    LayoutOf(general)->addWidget(bDeleteVaskFolder, 0, Qt::AlignLeft);
    LayoutOf(general)->addStretch();
    connect(bDeleteVaskFolder, &QPushButton::clicked, this, &TPreferenceForm::bDeleteVaskFolderClick);

    auto* servers = AddTab(pcFolder, "Directory Servers");
    auto* primary = new QGroupBox("Primary", servers);
    LayoutOf(servers)->addWidget(primary);
    new QVBoxLayout(primary);
    edHost = LabelledEdit(primary, "Host:");
    chkDefaultPort = new QCheckBox("Default Port", primary);
    LayoutOf(primary)->addWidget(chkDefaultPort);
    edPort = LabelledEdit(primary, "Port:", &lbPort);
    chkEncrypted = new QCheckBox("Encrypted", primary);
    LayoutOf(primary)->addWidget(chkEncrypted);
    auto* alternatives = new QGroupBox("Alternatives", servers);
    LayoutOf(servers)->addWidget(alternatives);
    new QVBoxLayout(alternatives);
    edHosts = LabelledEdit(alternatives, "Host:");
    chkDefaultPorts = new QCheckBox("Default Port", alternatives);
    LayoutOf(alternatives)->addWidget(chkDefaultPorts);
    edPorts = LabelledEdit(alternatives, "Port:", &lbPorts);
    lvHosts = new QTreeWidget(alternatives);
    lvHosts->setRootIsDecorated(false);
    lvHosts->setHeaderLabels({ "Host", "Port" });
    LayoutOf(alternatives)->addWidget(lvHosts);
    auto* host_buttons = new QHBoxLayout;
    bAddHost = new QPushButton("Add", alternatives);
    bReplaceHost = new QPushButton("Replace", alternatives);
    bDeleteHost = new QPushButton("Delete", alternatives);
    bReplaceHost->setEnabled(false);
    bDeleteHost->setEnabled(false);
    host_buttons->addWidget(bAddHost);
    host_buttons->addWidget(bReplaceHost);
    host_buttons->addWidget(bDeleteHost);
    LayoutOf(alternatives)->addLayout(host_buttons);
    FollowPortBox(chkDefaultPort, lbPort, edPort, DefaultPortText);
    FollowPortBox(chkDefaultPorts, lbPorts, edPorts, DefaultPortText);
    for (QLineEdit* edit : { edHost, edPort, edHosts, edPorts })
    {
        // Each of the four edits keeps the default boxes, port visibility and Add/Replace buttons
        // in step.
        connect(edit, &QLineEdit::textChanged, this, &TPreferenceForm::HostFieldsChanged);
    }
    // Only the primary host and port mark a change. The alternatives' fields do not, as they are
    // not written themselves.
    connect(edHost, &QLineEdit::textChanged, this, &TPreferenceForm::MarkChanged);
    connect(edPort, &QLineEdit::textChanged, this, &TPreferenceForm::MarkChanged);
    connect(chkEncrypted, &QCheckBox::toggled, this, &TPreferenceForm::MarkChanged);
    connect(bAddHost, &QPushButton::clicked, this, &TPreferenceForm::bAddHostClick);
    connect(bReplaceHost, &QPushButton::clicked, this, &TPreferenceForm::bReplaceHostClick);
    connect(bDeleteHost, &QPushButton::clicked, this, &TPreferenceForm::bDeleteHostClick);
    connect(
        lvHosts,
        &QTreeWidget::itemSelectionChanged,
        this,
        [this]
        {
            QTreeWidgetItem* item = lvHosts->currentItem();
            bool const selected = item != nullptr && item->isSelected();
            bDeleteHost->setEnabled(selected);
            // Replace needs Add to be enabled as well.
            bReplaceHost->setEnabled(selected && bAddHost->isEnabled());
            if (selected)
            {
                edHosts->setText(item->text(0));
                edPorts->setText(item->text(1));
                // A row whose port is the default also checks the default box, which hides the
                // port field.
                if (item->text(1) == DefaultPortText)
                {
                    chkDefaultPorts->setChecked(true);
                }
            }
        });

    auto* home = AddTab(pcFolder, "Home Path");
    edHomePath = LabelledEdit(home, "Path:");
    LayoutOf(home)->addStretch();

    // Builds one password page and hands its widgets back through the references. It returns the
    // page's scheme group for ShownFolderEdit and LoadFolderValues.
    auto password_page = [this](
                             QString const& caption,
                             QLabel*& label,
                             QCheckBox*& box,
                             QLabel*& field_label,
                             QLineEdit*& edit,
                             QLabel*& scheme_label,
                             QWidget*& scheme_box)
    {
        auto* page = AddTab(pcFolder, caption);
        label = new QLabel(page);
        label->setWordWrap(true);
        box = new QCheckBox(page);
        LayoutOf(page)->addWidget(label);
        LayoutOf(page)->addWidget(box);
        edit = LabelledEdit(page, "Password:", &field_label);
        edit->setEchoMode(QLineEdit::Password);
        scheme_label = new QLabel(page);
        scheme_label->setWordWrap(true);
        LayoutOf(page)->addWidget(scheme_label);
        QButtonGroup* group = SchemeGroup(page, &scheme_box);
        LayoutOf(page)->addStretch();
        QLineEdit* password = edit;
        // The box shows or hides the password edit and its label as it toggles.
        connect(box, &QCheckBox::toggled, password, &QLineEdit::setVisible);
        connect(box, &QCheckBox::toggled, field_label, &QLabel::setVisible);
        connect(box, &QCheckBox::toggled, this, &TPreferenceForm::MarkChanged);
        connect(edit, &QLineEdit::textChanged, this, &TPreferenceForm::MarkChanged);
        connect(group, &QButtonGroup::idToggled, this, &TPreferenceForm::MarkChanged);
        return group;
    };
    PassiveSchemes = password_page(
        "Browse Access",
        lbPassivePassword,
        chkPassivePassword,
        lbPassivePasswordField,
        edPassivePassword,
        lbPassiveScheme,
        rgPassiveAuthorizationMode);
    // Allow all for browsing and Prompt per request for collaboration, until a folder's own
    // schemes are loaded.
    CheckScheme(PassiveSchemes, 3);
    ActiveSchemes = password_page(
        "Collaboration Access",
        lbActivePassword,
        chkActivePassword,
        lbActivePasswordField,
        edActivePassword,
        lbActiveScheme,
        rgActiveAuthorizationMode);
    CheckScheme(ActiveSchemes, 2);

    AccessList = new TAccessListPage(pcFolder);
    // The same widget under a second pointer; its tab index is found through it.
    tsAccessList = AccessList;
    pcFolder->addTab(AccessList, "Access List");

    auto* workflow = AddTab(pcFolder, "Workflow");
    auto* attribute_row = new QHBoxLayout;
    cbAttributes = new QComboBox(workflow);
    cbAttributes->setEditable(true);
    // Typed names are not added to the list; they reach attributes_ only through Update.
    cbAttributes->setInsertPolicy(QComboBox::NoInsert);
    bUpdate = new QPushButton("Update", workflow);
    bDelete = new QPushButton("Delete", workflow);
    attribute_row->addWidget(new QLabel("Attribute:", workflow));
    attribute_row->addWidget(cbAttributes, 1);
    attribute_row->addWidget(bUpdate);
    attribute_row->addWidget(bDelete);
    LayoutOf(workflow)->addLayout(attribute_row);
    LayoutOf(workflow)->addWidget(new QLabel("Values:", workflow));
    edValues = new QPlainTextEdit(workflow);
    LayoutOf(workflow)->addWidget(edValues);
    chkWorkflowFolder = new QCheckBox("Enable Workflow Attributes for this Folder", workflow);
    LayoutOf(workflow)->addWidget(chkWorkflowFolder);
    connect(cbAttributes, &QComboBox::activated, this, &TPreferenceForm::cbAttributesSelect);
    connect(bUpdate, &QPushButton::clicked, this, &TPreferenceForm::bUpdateClick);
    connect(bDelete, &QPushButton::clicked, this, &TPreferenceForm::bDeleteClick);
    auto owner_edit = [this]
    {
        // Owner queries the library, so it runs inside Guarded. Attribute edits mark a change only
        // for a folder the user owns.
        Guarded(
            [&]
            {
                if (Owner())
                {
                    MarkChanged();
                }
            });
    };
    connect(cbAttributes, &QComboBox::editTextChanged, this, owner_edit);
    connect(edValues, &QPlainTextEdit::textChanged, this, owner_edit);
    connect(chkWorkflowFolder, &QCheckBox::toggled, this, &TPreferenceForm::MarkChanged);
    connect(edFolderName, &QLineEdit::textChanged, this, &TPreferenceForm::MarkChanged);
    connect(edHomePath, &QLineEdit::textChanged, this, &TPreferenceForm::MarkChanged);

    Pages->addWidget(pcFolder);
}

bool TPreferenceForm::Changed() const
{
    // Apply is null only while the pages are being built, and then the form counts as unchanged.
    return bApply != nullptr && bApply->isEnabled();
}

void TPreferenceForm::SetChanged(bool changed)
{
    if (bApply != nullptr) // null while the pages are built
    {
        bApply->setEnabled(changed);
    }
}

void TPreferenceForm::MarkChanged()
{
    // A counter rather than a flag: ShowAttributes nests inside LoadFolderValues, and a flag would
    // end the suppression when the inner fill finished.
    if (loading_ == 0)
    {
        SetChanged(true);
    }
}

bool TPreferenceForm::Owner() const
{
    ComPtr<IQxFolder> folder = CurrentFolder();
    bool owner = false;
    // False when no folder is shown, when the call fails, or when the folder says it is not the
    // owner.
    return folder && platform::Succeeded(folder->get_FolderOwner(&owner)) && owner;
}

ComPtr<IQxFolder> TPreferenceForm::CurrentFolder() const
{
    if (!list_)
    {
        return {};
    }
    // No folder shown (none chosen yet, or the list changed): the folder pages hold nothing of
    // any folder, so nothing of them may be written to one.
    if (folder_index_ < 0 || folder_index_ >= Get(*list_, &IQxFiles::get_Count))
    {
        return {};
    }
    ComPtr<IQxFile> file;
    Check(list_->get_Items(folder_index_, file.Put()));
    // Check throws on a failed call. A null file gives no folder.
    return file ? GetObject(*file, &IQxFile::get_VaskFolder) : ComPtr<IQxFolder>();
}

void TPreferenceForm::FormShow()
{
    ++loading_;
    // The folder pages open on their first tab, and no folder is shown until one is chosen.
    pcFolder->setCurrentIndex(0);
    folder_index_ = -1;
    {
        // Blocked so that clearing and refilling the tree does not run FolderNodeChanged.
        QSignalBlocker blocker(tvFolders);
        tvFolders->clear();
        list_.Reset();
        // Without the folder list the window still edits the program-wide settings.
        Guarded(
            [&]
            {
                if (!context_.Folders)
                {
                    // Raises the missing object as a library error, like any failed call.
                    throw ELibraryError(platform::E_UNEXPECTED, "No QxFolders object could be made");
                }
                ComPtr<IQxFiles> list;
                Check(context_.Folders->Populate("", list.Put()));
                QStringList names;
                std::int32_t const count = list ? Get(*list, &IQxFiles::get_Count) : 0;
                for (std::int32_t i = 0; i < count; ++i)
                {
                    ComPtr<IQxFile> file;
                    Check(list->get_Items(i, file.Put()));
                    names.push_back(file ? QText(Get(*file, &IQxFile::get_name)) : QString());
                }
                // list_ and the tree change only after every name was read. If a read fails, both
                // stay empty.
                list_ = std::move(list);
                for (QString const& name : names)
                {
                    tvFolders->addTopLevelItem(new QTreeWidgetItem(QStringList{ name }));
                }
            });
    }
    tvGeneral->setCurrentItem(tvGeneral->topLevelItem(0));
    Pages->setCurrentIndex(psStartOptions);
    --loading_;

    // The tree's signals are no longer blocked, so choosing the explorer's folder runs
    // FolderNodeChanged, which shows and loads it. The loop does not break, so the last matching
    // name is the one shown.
    if (!context_.ExplorerSelection.empty())
    {
        for (int i = 0; i < tvFolders->topLevelItemCount(); ++i)
        {
            if (platform::SameText(StdText(tvFolders->topLevelItem(i)->text(0)), context_.ExplorerSelection))
            {
                tvFolders->setCurrentItem(tvFolders->topLevelItem(i));
            }
        }
    }

    ++loading_;
    TProgramSettings const settings = ReadProgramSettings();
    chkAutoRun->setChecked(settings.Collaboration);
    edProxyHost->setText(QText(settings.ProxyHost));
    edProxyPort->setText(QText(settings.ProxyPort));
    (settings.ProxyChoice == pcGateway   ? rbP2PGateway :
         settings.ProxyChoice == pcProxy ? rbP2PProxy :
                                           rbP2PDirect)
        ->setChecked(true);
    // Called directly because toggled does not fire when the right button was already checked.
    ProxyChoiceChanged();
    chkProxyDefaultPort->setChecked(settings.ProxyPort == DefaultPortText);
    // The box's toggled lambda runs only if its state changed, so visibility is set here as well.
    ShowPortUnlessDefault(chkProxyDefaultPort, lbProxyPort, edProxyPort);
    edMp3Port->setText(QText(settings.Mp3Port));
    chkMp3DefaultPort->setChecked(settings.Mp3Port == DefaultMp3PortText);
    ShowPortUnlessDefault(chkMp3DefaultPort, lbMp3Port, edMp3Port);
    --loading_;
    // The settings and the folder just loaded are the baseline; nothing counts as changed.
    SetChanged(false);
}

void TPreferenceForm::FolderNodeChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    if (current == nullptr)
    {
        return;
    }
    // Yes applies, No drops the edits and Cancel keeps them.
    if (Changed())
    {
        switch (context_.AskSaveChanges())
        {
        case TSaveChangesAnswer::Yes:
            bApplyClick();
            break;
        case TSaveChangesAnswer::No:
            SetChanged(false);
            break;
        case TSaveChangesAnswer::Cancel:
            break;
        }
        // Still changed after Cancel or a failed Apply. The selection goes back to the previous
        // folder, with signals blocked so that this handler does not run again, and the pages keep
        // what they show.
        if (Changed())
        {
            QSignalBlocker blocker(tvFolders);
            tvFolders->setCurrentItem(previous);
            return;
        }
    }
    // The tree's rows are in list_ order, so the row is also the list index.
    folder_index_ = tvFolders->indexOfTopLevelItem(current);
    current->setSelected(true);
    tvGeneral->clearSelection();
    Pages->setCurrentIndex(psFolder);
    Guarded([&] { LoadFolderValues(); });
}

// With no folder shown, nothing is touched.
void TPreferenceForm::LoadFolderValues()
{
    ComPtr<IQxFolder> folder = CurrentFolder();
    if (!folder)
    {
        return;
    }
    // Everything up to the matching decrement fills controls, and MarkChanged ignores the signals
    // that filling sends.
    ++loading_;
    TFolderEdit const edit = ReadFolderEdit(*folder);
    edFolderName->setText(QText(edit.Name));
    edHomePath->setText(QText(edit.HomePath));
    edPassivePassword->setText(QText(edit.BrowsePassword));
    chkPassivePassword->setChecked(edit.BrowsePasswordOn);
    // Set directly because setChecked emits toggled only when the state changes.
    edPassivePassword->setVisible(edit.BrowsePasswordOn);
    lbPassivePasswordField->setVisible(edit.BrowsePasswordOn);
    edActivePassword->setText(QText(edit.CollaborationPassword));
    chkActivePassword->setChecked(edit.CollaborationPasswordOn);
    edActivePassword->setVisible(edit.CollaborationPasswordOn);
    lbActivePasswordField->setVisible(edit.CollaborationPasswordOn);
    chkEncrypted->setChecked(edit.Encrypted);
    chkWorkflowFolder->setChecked(edit.Workflow);
    CheckScheme(PassiveSchemes, edit.BrowseScheme);
    CheckScheme(ActiveSchemes, edit.CollaborationScheme);
    edHost->setText(QText(edit.Host));
    edPort->setText(QText(edit.Port));
    chkDefaultPort->setChecked(edit.Port == DefaultPortText);
    // The alternatives' fields are emptied and set back to the default port, as they only stage
    // rows for Add and Replace.
    edHosts->clear();
    edPorts->setText(DefaultPortText);
    chkDefaultPorts->setChecked(edit.Port == DefaultPortText);
    // As with the toggles above, visibility is set directly in case no box changed state.
    ShowPortUnlessDefault(chkDefaultPort, lbPort, edPort);
    ShowPortUnlessDefault(chkDefaultPorts, lbPorts, edPorts);
    lvHosts->clear();
    for (auto const& row : edit.Hosts)
    {
        lvHosts->addTopLevelItem(new QTreeWidgetItem({ QText(row.Host), QText(row.Port) }));
    }

    // Owners get the protect wording, the schemes, the Access List tab and editable workflow
    // controls. Other users get the save-password wording, and the rest is hidden or disabled.
    bool const owner = edit.Owner;
    lbPassivePassword->setText(
        owner ? "You can specify a password to protect the access to this VaskFolder in browse mode." :
                "You can save the browsing password to avoid being prompted upon VaskFolder access.");
    lbActivePassword->setText(
        owner ? "You can specify a password to protect the access to this VaskFolder in collaboration mode." :
                "You can save the collaboration password to avoid being prompted upon VaskFolder access.");
    lbPassiveScheme->setText("Specify the way you want to authorize user access in browse mode.");
    lbActiveScheme->setText("Specify the way you want to authorize user access in collaboration mode.");
    chkPassivePassword->setText(owner ? "Password protect" : "Save password");
    chkActivePassword->setText(owner ? "Password protect" : "Save password");
    for (QWidget* widget : { static_cast<QWidget*>(lbPassiveScheme),
                             rgPassiveAuthorizationMode,
                             static_cast<QWidget*>(lbActiveScheme),
                             rgActiveAuthorizationMode })
    {
        widget->setVisible(owner);
    }
    pcFolder->setTabVisible(pcFolder->indexOf(tsAccessList), owner);
    // The access list gets the folder and the reload callback for every user; PermissionTabShow
    // runs only for owners.
    AccessList->SetFolder(Get(*folder, &IQxFolder::get_Id), context_.ReloadPolicies);
    if (owner)
    {
        AccessList->PermissionTabShow();
    }

    bUpdate->setEnabled(owner);
    bDelete->setEnabled(owner);
    chkWorkflowFolder->setEnabled(owner);
    edValues->setEnabled(owner);
    cbAttributes->setEditable(owner);
    // Rebuilt from the folder's attribute text, which ShownFolderEdit writes back through Text.
    attributes_ = TAttributeLines(edit.Attributes);
    ShowAttributes();
    --loading_;
    SetChanged(false);
}

std::vector<std::string> TPreferenceForm::ShownValues() const
{
    return Lines(edValues->toPlainText());
}

void TPreferenceForm::ShowAttributes()
{
    // clear, addItem and setPlainText emit editTextChanged and textChanged, which the counter
    // keeps from marking a change.
    ++loading_;
    cbAttributes->clear();
    for (auto const& name : attributes_.Names())
    {
        cbAttributes->addItem(QText(name));
    }
    cbAttributes->setCurrentIndex(attributes_.Current());
    QStringList values;
    for (auto const& value : attributes_.CurrentValues())
    {
        values.push_back(QText(value));
    }
    edValues->setPlainText(values.join('\n'));
    --loading_;
}

void TPreferenceForm::cbAttributesSelect(int index)
{
    // Select also gets the values shown, which still belong to the attribute shown before.
    attributes_.Select(index, ShownValues());
    ShowAttributes();
}

void TPreferenceForm::bUpdateClick()
{
    int const selected = cbAttributes->currentIndex();
    // Typed means no entry is selected or its text was edited. Selecting "Status" and editing it
    // to "State" counts as typed. With a current attribute, the rename question then decides
    // replace.
    bool const typed = selected < 0 || cbAttributes->currentText() != cbAttributes->itemText(selected);
    bool replace = !typed;
    if (typed && attributes_.Current() >= 0)
    {
        replace = context_.AskRename();
    }
    attributes_.Update(StdText(cbAttributes->currentText()), ShownValues(), replace);
    ShowAttributes();
    // A user action, so the flag is set directly rather than through MarkChanged.
    SetChanged(true);
}

void TPreferenceForm::bDeleteClick()
{
    attributes_.Delete(cbAttributes->currentIndex());
    ShowAttributes();
    SetChanged(true);
}

void TPreferenceForm::HostFieldsChanged()
{
    for (auto [box, label, port] :
         { std::tuple{ chkDefaultPort, lbPort, edPort }, { chkDefaultPorts, lbPorts, edPorts } })
    {
        // Editing a port while its default box is checked puts the default back. That setText
        // emits textChanged again, and the second pass finds the default text and stops.
        if (box->isChecked() && port->text() != DefaultPortText)
        {
            port->setText(DefaultPortText);
        }
        ShowPortUnlessDefault(box, label, port);
    }
    bAddHost->setEnabled(!edPort->text().isEmpty());
    QTreeWidgetItem* item = lvHosts->currentItem();
    bReplaceHost->setEnabled(bAddHost->isEnabled() && item != nullptr && item->isSelected());
}

THostRow TPreferenceForm::HostRowOfFields()
{
    // The port goes through PortOr, with DefaultGatewayPort as the other value. The edit is
    // rewritten with the number, so the row and the field show the same port.
    std::string const port = std::to_string(PortOr(StdText(edPorts->text()), DefaultGatewayPort));
    edPorts->setText(QText(port));
    return { StdText(edHosts->text()), port };
}

void TPreferenceForm::bAddHostClick()
{
    THostRow const row = HostRowOfFields();
    lvHosts->addTopLevelItem(new QTreeWidgetItem({ QText(row.Host), QText(row.Port) }));
    SetChanged(true);
}

void TPreferenceForm::bReplaceHostClick()
{
    QTreeWidgetItem* item = lvHosts->currentItem();
    if (item == nullptr)
    {
        return;
    }
    THostRow const row = HostRowOfFields();
    item->setText(0, QText(row.Host));
    item->setText(1, QText(row.Port));
    SetChanged(true);
}

void TPreferenceForm::bDeleteHostClick()
{
    QTreeWidgetItem* item = lvHosts->currentItem();
    if (item != nullptr)
    {
        // Taking the item out of the tree hands it to unique_ptr, which deletes it.
        std::unique_ptr<QTreeWidgetItem> removed(lvHosts->takeTopLevelItem(lvHosts->indexOfTopLevelItem(item)));
        SetChanged(true);
    }
}

TFolderEdit TPreferenceForm::ShownFolderEdit() const
{
    TFolderEdit edit;
    edit.Name = StdText(edFolderName->text());
    edit.HomePath = StdText(edHomePath->text());
    edit.Host = StdText(edHost->text());
    edit.Port = StdText(edPort->text());
    edit.Encrypted = chkEncrypted->isChecked();
    edit.Workflow = chkWorkflowFolder->isChecked();
    edit.BrowsePasswordOn = chkPassivePassword->isChecked();
    edit.BrowsePassword = StdText(edPassivePassword->text());
    edit.CollaborationPasswordOn = chkActivePassword->isChecked();
    edit.CollaborationPassword = StdText(edActivePassword->text());
    // -1 when no scheme button is checked.
    edit.BrowseScheme = PassiveSchemes->checkedId();
    edit.CollaborationScheme = ActiveSchemes->checkedId();
    for (int i = 0; i < lvHosts->topLevelItemCount(); ++i)
    {
        edit.Hosts.push_back(
            { StdText(lvHosts->topLevelItem(i)->text(0)), StdText(lvHosts->topLevelItem(i)->text(1)) });
    }
    edit.Attributes = attributes_.Text();
    return edit;
}

TProgramSettings TPreferenceForm::ShownProgramSettings() const
{
    TProgramSettings settings;
    settings.Collaboration = chkAutoRun->isChecked();
    settings.Mp3Port = StdText(edMp3Port->text());
    settings.ProxyHost = StdText(edProxyHost->text());
    settings.ProxyPort = StdText(edProxyPort->text());
    settings.ProxyChoice = rbP2PGateway->isChecked() ? pcGateway : rbP2PProxy->isChecked() ? pcProxy : pcDirect;
    return settings;
}

void TPreferenceForm::bApplyClick()
{
    try
    {
        // The folder part runs only while a folder is shown; the program settings are written
        // either way.
        if (ComPtr<IQxFolder> folder = CurrentFolder())
        {
            // The name is the folder's directory below the junction root, which two folders
            // cannot share.
            std::int32_t const named = IndexOfName(*list_, StdText(edFolderName->text()));
            // The folder's own index is allowed, so an unchanged name applies.
            if (named >= 0 && named != folder_index_)
            {
                throw std::invalid_argument(std::string(FolderExistsText));
            }
            // The values shown for the current attribute are part of what is applied.
            attributes_.StoreCurrent(ShownValues());
            if (WriteFolderEdit(*folder, ShownFolderEdit()))
            {
                // Set only when WriteFolderEdit reports a write. The reloads below run either way.
                FoldersChanged = true;
            }
            // Saving wrote the folder's default access levels: QxServer reloads the folder and
            // its policies, or its next save of the policies would restore the old levels.
            context_.ReloadFolder(Get(*folder, &IQxFolder::get_Id));
            context_.ReloadPolicies();
        }
        // Reached only if the folder part did not throw. On false the changed flag stays set, as
        // it does after an exception, which Ok and FolderNodeChanged read as a failed Apply.
        if (!WriteProgramSettings(ShownProgramSettings()))
        {
            return;
        }
        SetChanged(false);
    }
    catch (std::exception const& error)
    {
        context_.ShowError(error.what());
    }
}

void TPreferenceForm::bOkClick()
{
    if (Changed())
    {
        bApplyClick();
        // A failed Apply keeps the window and its edits: closing would drop them unsaved.
        if (Changed())
        {
            return;
        }
    }
    accept();
}

void TPreferenceForm::bDeleteVaskFolderClick()
{
    try
    {
        ComPtr<IQxFolder> folder = CurrentFolder();
        if (!folder || !context_.AskDelete())
        {
            return;
        }
        std::string const id = Get(*folder, &IQxFolder::get_Id);
        // context_.Folders cannot be null here: a folder exists only when list_ was filled from
        // it.
        Check(context_.Folders->RemoveFolder(id));
        // QxServer stops publishing the folder and drops its access entries, as the context
        // menu's Delete has it do; the explorer's tree loses the folder.
        context_.ReloadFolder(id);
        context_.ReloadPolicies();
        FoldersChanged = true;
        // The edits shown were the deleted folder's: nothing is left to apply them to.
        SetChanged(false);
        // Rebuilds the list without the deleted folder and resets folder_index_. The explorer's
        // selection is chosen again if it still names a folder.
        FormShow();
    }
    catch (std::exception const& error)
    {
        context_.ShowError(error.what());
    }
}

} // namespace qx::explorer
