// The main window's form: widgets by object name, tabs and pages, focus
// chain, slot binding by name, and the window's signals and shared state.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMetaMethod>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

// The form's icons live in the front end's static library.
static void initIcons()
{
    // Q_INIT_RESOURCE declares an extern function, so it has to be expanded outside any namespace;
    // that is why this helper stands above the anonymous one. A static library's resource object
    // registers itself only if the linker pulls it in, and this reference makes that happen.
    Q_INIT_RESOURCE(icons);
}

namespace {

// One expected widget. An empty string and nullptr in text are different cases: "" demands that
// the widget show no text, nullptr skips the check, as for combo boxes, line edits and containers.
struct WidgetRow {
    const char *name;
    // Compared with the exact class name from the meta-object, not by inheritance, so replacing a
    // widget by a subclass with Q_OBJECT needs a change here too.
    const char *cls;
    const char *text;  // button, check box and label text, group box title; nullptr: none to check
};

// Every widget that slots and pages reach by name.
const WidgetRow WIDGETS[] = {
    // Frame.
    {"centralWidget", "QWidget", nullptr},
    {"labelSafeMode", "QLabel", ""},
    {"labelWelcome", "QLabel", ""},
    {"curUNamelbl", "QLabel", ""},
    {"tabWidget", "QTabWidget", nullptr},
    {"powreOffButton", "QToolButton", ""},
    {"label_3", "QLabel", ""},
    {"labelSafeMode2", "QLabel", ""},
    {"labelSafeMode3", "QLabel", ""},
    // Connections tab.
    {"connectionsTab", "QWidget", nullptr},
    {"groupBox_2", "QGroupBox", ""},
    {"newConnectionButton", "QToolButton", "New"},
    {"editConnectionButton", "QToolButton", "Edit"},
    {"removeConnectionButton", "QToolButton", "Remove"},
    {"groupBox_5", "QGroupBox", "Connections"},
    {"listWidgetVM", "QListWidget", nullptr},
    {"connectButton", "QToolButton", "Connect"},
    // Users tab.
    {"UsersTab", "QWidget", nullptr},
    {"groupBox_4", "QGroupBox", ""},
    {"addUserButton", "QToolButton", "Add"},
    {"editUserButton", "QToolButton", "Edit"},
    {"removeUserButton", "QToolButton", "Remove"},
    {"groupBoxUsr", "QGroupBox", "Users"},
    {"userlistWidget", "QListWidget", nullptr},
    {"checkBoxAutoLog", "QCheckBox", "Logon"},
    {"comboBoxALogUsr", "QComboBox", nullptr},
    {"label_10", "QLabel", "after Boot"},
    {"pushButtonSaveOnPUp", "QPushButton", "Apply"},
    // Information tab.
    {"SysInfoTab", "QWidget", nullptr},
    {"groupBoxSysInfo", "QGroupBox", "Unit Information"},
    {"label_7", "QLabel", "A"},
    {"hwLabel", "QLabel", "A"},
    {"labelModelText", "QLabel", "TextLabel"},
    {"labelModelValue", "QLabel", "TextLabel"},
    {"label_4", "QLabel", "A"},
    {"snLabel", "QLabel", "A"},
    {"label_5", "QLabel", "A"},
    {"nameLabel", "QLabel", "A"},
    {"label_6", "QLabel", "A"},
    {"swLabel", "QLabel", "A"},
    {"groupBoxNetwInfo", "QGroupBox", "Network Information"},
    {"label_8", "QLabel", "A"},
    {"ipLabel", "QLabel", "A"},
    {"labelNwtMaskText", "QLabel", "TextLabel"},
    {"labelNwtMaskValue", "QLabel", "TextLabel"},
    {"labelGWText", "QLabel", "TextLabel"},
    {"labelGWValue", "QLabel", "TextLabel"},
    {"labelDNS1Text", "QLabel", "TextLabel"},
    {"labelDNS1Value", "QLabel", "TextLabel"},
    {"labelDNS2Text", "QLabel", "TextLabel"},
    {"labelDNS2Value", "QLabel", "TextLabel"},
    {"labelManagerText", "QLabel", "A"},
    {"labelManagerValue", "QLabel", "A"},
    // Control tab: button column.
    {"ContrPanTab", "QWidget", nullptr},
    {"groupBox_3", "QGroupBox", ""},
    {"toolButtonPreferences", "QToolButton", "Preferences"},
    {"networkButton", "QToolButton", "Network"},
    {"systemPageButton", "QToolButton", "System"},
    {"toolButtonMyPassCh", "QToolButton", "Password"},
    {"transmitterButton", "QToolButton", "Transmitter"},
    {"stackedWidget", "QStackedWidget", nullptr},
    // Resolution page.
    {"page_5", "QWidget", nullptr},
    {"groupBoxScRes", "QGroupBox", "Resolution"},
    {"labelRDPResolution", "QLabel", "RDP Connection Resolution"},
    {"comboBox", "QComboBox", nullptr},
    {"applyScResButton", "QPushButton", "Apply"},
    {"labelGUIResolution_2", "QLabel", "OSD Resolution"},
    {"comboBoxGUIRes", "QComboBox", nullptr},
    {"applyGUIReslButton_2", "QPushButton", "Apply"},
    // Network page.
    {"page_6", "QWidget", nullptr},
    {"groupBoxNetw", "QGroupBox", "Network"},
    {"radioButtonDHCP", "QRadioButton", "DHCP"},
    {"radioButtonStatIP", "QRadioButton", "Static IP"},
    {"ipAddrlabel", "QLabel", "IP Address"},
    {"netMasklabel", "QLabel", "Network Mask "},
    {"gatelabel", "QLabel", "Default Gateway "},
    {"DNSLabel", "QLabel", "Primary DNS"},
    {"DNS2Label", "QLabel", "Secondary DNS"},
    {"ipAddrlineEdit", "QLineEdit", nullptr},
    {"netMasklineEdit", "QLineEdit", nullptr},
    {"gatelineEdit", "QLineEdit", nullptr},
    {"DNSlineEdit", "QLineEdit", nullptr},
    {"DNS2lineEdit", "QLineEdit", nullptr},
    {"applyNetworkButton", "QPushButton", "Apply"},
    // System page.
    {"page_8", "QWidget", nullptr},
    {"groupBoxUpgrade", "QGroupBox", "System"},
    {"label", "QLabel", "System Upgrade"},
    {"startupgradeButton", "QToolButton", "Upgrade"},
    {"label_2", "QLabel", "Restore to factory default settings"},
    {"restoreButton", "QToolButton", "Restore"},
    {"label_Broker", "QLabel", "Connection Broker Settings"},
    {"brokerButton", "QToolButton", "Broker"},
    {"labelExport", "QLabel", "Export Settings"},
    {"exportButton", "QToolButton", "Export"},
    {"labelImport", "QLabel", "Import Settings"},
    {"importButton", "QToolButton", "Import"},
    {"systemDebugLabel", "QLabel", "System Diagnostics"},
    {"systemDebugButton", "QToolButton", "Diagnostics"},
    // Hot-key page.
    {"pageHotKey", "QWidget", nullptr},
    {"groupBoxHotKey", "QGroupBox", "Hot-Keys"},
    {"comboBoxHotKey", "QComboBox", nullptr},
    {"checkBoxFunctionalHotKey", "QCheckBox", "Enable Functional Key"},
    {"buttonApplyHotKey", "QPushButton", "Apply"},
    {"labelHotKey", "QLabel", "TextLabel"},
    // Power-mode page.
    {"page", "QWidget", nullptr},
    {"groupBoxPowerMode", "QGroupBox", "Power Mode"},
    {"labelPowerMode", "QLabel", "Power-Mode Setting"},
    {"comboBoxPowerMode", "QComboBox", nullptr},
    {"applyButtonPowerMode", "QPushButton", "Apply"},
    // Preferences page.
    {"pagePreferences", "QWidget", nullptr},
    {"groupBoxPreferences", "QGroupBox", "Preferences"},
    {"labelPowerModeSettings", "QLabel", "Power-Mode Settings"},
    {"toolButtonPowerMode", "QToolButton", "Power-Mode"},
    {"labelResolutionSettings", "QLabel", "Resolution Settings"},
    {"screenResButton", "QToolButton", "Resolution"},
    {"labelHotKeySettings", "QLabel", "Hot-Key Settings"},
    {"hot_keyButton", "QToolButton", "Hot-Key"},
    {"labelTimersSettings", "QLabel", "Timer Settings"},
    {"buttonTimerSettings", "QToolButton", "Timers"},
    // Timers page.
    {"pageTimers", "QWidget", nullptr},
    {"groupBoxTimers", "QGroupBox", "Timers"},
    {"checkBoxGUIInactiveTimer", "QCheckBox", "OSD Inactivity Timer"},
    {"spinBoxGUIInactiveTimer", "QSpinBox", nullptr},
    {"labelGUIInactiveTimerMinutes", "QLabel", "min"},
    {"checkBoxPreEmptInactiveTimer", "QCheckBox", "Connection Inactivity Timer"},
    {"spinBoxPreEmptInactiveTimer", "QSpinBox", nullptr},
    {"labelPreEmptTimerMinutes", "QLabel", "min"},
    {"labelPreEmptTimer", "QLabel", "     Pre-emption Timer"},
    {"spinBoxPreEmptTimer", "QSpinBox", nullptr},
    {"labelPreEmptTimersecunds", "QLabel", "sec"},
    {"buttonApplyTimers", "QPushButton", "Apply"},
    // Devices tab.
    {"ManagerTab", "QWidget", nullptr},
    {"stackedWidgetManage", "QStackedWidget", nullptr},
    {"page_2", "QWidget", nullptr},
    {"groupBox", "QGroupBox", ""},
    {"toolButtonAdvanced", "QToolButton", "Expand"},
    {"toolButtonDiscoverAll", "QToolButton", "Discover"},
    {"toolButtonAddNewDev", "QToolButton", "Add Device"},
    {"toolButtonEditDev", "QToolButton", "Edit"},
    {"toolButtonCheckDevStatus", "QToolButton", "Get Status"},
    {"toolButtonPingAll", "QToolButton", "Status All"},
    {"toolButtonSelectUpgrade", "QToolButton", "Upgrade"},
    {"toolButtonImport", "QToolButton", "Import"},
    {"toolButtonViewRelease", "QToolButton", "Releases"},
    {"groupBoxDeviceTable", "QGroupBox", "Managed Devices"},
    {"tableViewAllDevices", "QTableView", nullptr},
    {"selectAllCheckBox", "QCheckBox", "Select All"},
    {"page_3", "QWidget", nullptr},
    {"groupBox_6", "QGroupBox", ""},
    {"toolButtonDiscoveryRefresh", "QToolButton", "Refresh"},
    {"toolButtonSetIp", "QToolButton", "Configure"},
    {"toolButtonManage", "QToolButton", "Manage"},
    {"toolButtonClose", "QToolButton", "Back"},
    {"groupBoxDeviceTable_2", "QGroupBox", "Discovered Devices"},
    {"tableViewDiscovery", "QTableView", nullptr},
    {"checkBoxShowManaged", "QCheckBox", "Show Managed"},
    {"checkBoxShowUnmanaged", "QCheckBox", "Show Unmanaged"},
};

// Tool buttons with their icon; all are 110 x 36 except where given.
struct ToolButtonRow {
    // Object name, looked up in a fully constructed MainWindow rather than in the bare form.
    const char *name;
    // File name below ":/icons/icons/"; "edit.png" is loaded as ":/icons/icons/edit.png".
    const char *icon;
    // Defaults for rows that give two values. A third value replaces the width alone:
    // {"addUserButton", "add_user.ico", 100} expects 100 x 36.
    int width = 110, height = 36;
};
// powreOffButton is the one tool button of WIDGETS left out here: it is a 28 x 28 popup button,
// and the test of the frame's properties checks it instead.
const ToolButtonRow TOOL_BUTTONS[] = {
    {"newConnectionButton", "img_landscape_add.ico"}, {"editConnectionButton", "edit.png"},
    {"removeConnectionButton", "remove.ico"}, {"connectButton", "connect_creating.ico"},
    {"addUserButton", "add_user.ico", 100}, {"editUserButton", "edit.png", 100},
    {"removeUserButton", "remove.ico", 100}, {"toolButtonPreferences", "preferences_system.ico"},
    {"networkButton", "network.png"}, {"systemPageButton", "system.ico"}, {"toolButtonMyPassCh", "password.png"},
    {"transmitterButton", "Transmitter.png"}, {"startupgradeButton", "upgrade.ico"},
    {"restoreButton", "Restore.png"}, {"brokerButton", "system.ico"}, {"exportButton", "Export.png"},
    {"importButton", "import.png"}, {"systemDebugButton", "Help.png"}, {"toolButtonPowerMode", "shutdown.ico"},
    {"screenResButton", "resolution.png"}, {"hot_keyButton", "Hot_key.png"}, {"buttonTimerSettings", "Timer.png"},
    {"toolButtonAdvanced", "Export.png"}, {"toolButtonDiscoverAll", "Help.png"},
    {"toolButtonAddNewDev", "img_landscape_add.ico"}, {"toolButtonEditDev", "edit.png"},
    {"toolButtonCheckDevStatus", "connect_creating.ico"}, {"toolButtonPingAll", "connect_creating.ico"},
    {"toolButtonSelectUpgrade", "upgrade.ico"}, {"toolButtonImport", "import.png"},
    {"toolButtonViewRelease", "Info.png"}, {"toolButtonDiscoveryRefresh", "Help.png"},
    {"toolButtonSetIp", "system.ico"}, {"toolButtonManage", "img_landscape_add.ico"},
    {"toolButtonClose", "edit.png"},
};

// Widgets bound by name: widget, its signal, the slot of MainWindow.
struct Binding {
    // One connection made by name. The slot text is "on_" + widget + "_" + signal, so renaming a
    // widget in the form breaks the binding unless the slot and this row are renamed with it.
    const char *widget;
    // Signal and slot must be in Qt's normalized form, because indexOfSignal and indexOfSlot
    // compare the text as it stands: "doubleClicked(QModelIndex)", without const, reference or
    // spaces, though the signal takes a const reference.
    const char *signal;
    const char *slot;
};
// Read in both directions by the last test: each row must exist in the window, and each on_ slot
// of MainWindow must have a row. A new on_ slot therefore needs a row here. toolButtonPingAll and
// powreOffButton have none, so no slot may be named for them without adding one.
const Binding BINDINGS[] = {
    {"tabWidget", "currentChanged(int)", "on_tabWidget_currentChanged(int)"},
    {"newConnectionButton", "clicked()", "on_newConnectionButton_clicked()"},
    {"editConnectionButton", "clicked()", "on_editConnectionButton_clicked()"},
    {"removeConnectionButton", "clicked()", "on_removeConnectionButton_clicked()"},
    {"listWidgetVM", "itemDoubleClicked(QListWidgetItem*)", "on_listWidgetVM_itemDoubleClicked(QListWidgetItem*)"},
    {"connectButton", "clicked()", "on_connectButton_clicked()"},
    {"addUserButton", "clicked()", "on_addUserButton_clicked()"},
    {"editUserButton", "clicked()", "on_editUserButton_clicked()"},
    {"removeUserButton", "clicked()", "on_removeUserButton_clicked()"},
    {"pushButtonSaveOnPUp", "clicked()", "on_pushButtonSaveOnPUp_clicked()"},
    {"toolButtonAdvanced", "clicked()", "on_toolButtonAdvanced_clicked()"},
    {"toolButtonDiscoverAll", "clicked()", "on_toolButtonDiscoverAll_clicked()"},
    {"toolButtonAddNewDev", "clicked()", "on_toolButtonAddNewDev_clicked()"},
    {"toolButtonEditDev", "clicked()", "on_toolButtonEditDev_clicked()"},
    {"toolButtonCheckDevStatus", "clicked()", "on_toolButtonCheckDevStatus_clicked()"},
    {"toolButtonSelectUpgrade", "clicked()", "on_toolButtonSelectUpgrade_clicked()"},
    {"toolButtonImport", "clicked()", "on_toolButtonImport_clicked()"},
    {"toolButtonViewRelease", "clicked()", "on_toolButtonViewRelease_clicked()"},
    {"tableViewAllDevices", "doubleClicked(QModelIndex)", "on_tableViewAllDevices_doubleClicked(QModelIndex)"},
    {"selectAllCheckBox", "stateChanged(int)", "on_selectAllCheckBox_stateChanged(int)"},
    {"toolButtonDiscoveryRefresh", "clicked()", "on_toolButtonDiscoveryRefresh_clicked()"},
    {"toolButtonSetIp", "clicked()", "on_toolButtonSetIp_clicked()"},
    {"toolButtonManage", "clicked()", "on_toolButtonManage_clicked()"},
    {"toolButtonClose", "clicked()", "on_toolButtonClose_clicked()"},
    {"tableViewDiscovery", "doubleClicked(QModelIndex)", "on_tableViewDiscovery_doubleClicked(QModelIndex)"},
    {"checkBoxShowManaged", "stateChanged(int)", "on_checkBoxShowManaged_stateChanged(int)"},
    {"checkBoxShowUnmanaged", "stateChanged(int)", "on_checkBoxShowUnmanaged_stateChanged(int)"},
    {"toolButtonPreferences", "clicked()", "on_toolButtonPreferences_clicked()"},
    {"networkButton", "clicked()", "on_networkButton_clicked()"},
    {"systemPageButton", "clicked()", "on_systemPageButton_clicked()"},
    {"toolButtonMyPassCh", "clicked()", "on_toolButtonMyPassCh_clicked()"},
    {"transmitterButton", "clicked()", "on_transmitterButton_clicked()"},
    {"stackedWidget", "currentChanged(int)", "on_stackedWidget_currentChanged(int)"},
    {"applyScResButton", "clicked()", "on_applyScResButton_clicked()"},
    {"applyGUIReslButton_2", "clicked()", "on_applyGUIReslButton_2_clicked()"},
    {"radioButtonDHCP", "clicked()", "on_radioButtonDHCP_clicked()"},
    {"radioButtonStatIP", "clicked()", "on_radioButtonStatIP_clicked()"},
    {"applyNetworkButton", "clicked()", "on_applyNetworkButton_clicked()"},
    {"startupgradeButton", "clicked()", "on_startupgradeButton_clicked()"},
    {"restoreButton", "clicked()", "on_restoreButton_clicked()"},
    {"brokerButton", "clicked()", "on_brokerButton_clicked()"},
    {"exportButton", "clicked()", "on_exportButton_clicked()"},
    {"importButton", "clicked()", "on_importButton_clicked()"},
    {"systemDebugButton", "clicked()", "on_systemDebugButton_clicked()"},
    {"comboBoxHotKey", "currentIndexChanged(QString)", "on_comboBoxHotKey_currentIndexChanged(QString)"},
    {"checkBoxFunctionalHotKey", "stateChanged(int)", "on_checkBoxFunctionalHotKey_stateChanged(int)"},
    {"buttonApplyHotKey", "clicked()", "on_buttonApplyHotKey_clicked()"},
    {"applyButtonPowerMode", "clicked()", "on_applyButtonPowerMode_clicked()"},
    {"toolButtonPowerMode", "clicked()", "on_toolButtonPowerMode_clicked()"},
    {"screenResButton", "clicked()", "on_screenResButton_clicked()"},
    {"hot_keyButton", "clicked()", "on_hot_keyButton_clicked()"},
    {"buttonTimerSettings", "clicked()", "on_buttonTimerSettings_clicked()"},
    {"buttonApplyTimers", "clicked()", "on_buttonApplyTimers_clicked()"},
};

// Expected tab order from the first button of the Connections tab onwards. It is a selection:
// focusable widgets missing from it, such as toolButtonPreferences or the widgets of the Timers
// page, are skipped by the test, so their place in the chain is not checked.
const char *const FOCUS_CHAIN[] = {
    "newConnectionButton", "editConnectionButton", "removeConnectionButton", "listWidgetVM", "connectButton",
    "powreOffButton", "networkButton", "systemPageButton", "toolButtonMyPassCh", "transmitterButton", "comboBox",
    "applyScResButton", "radioButtonDHCP", "radioButtonStatIP", "ipAddrlineEdit", "netMasklineEdit", "gatelineEdit",
    "DNSlineEdit", "DNS2lineEdit", "applyNetworkButton", "startupgradeButton", "restoreButton", "brokerButton",
    "exportButton", "importButton", "systemDebugButton", "comboBoxHotKey", "buttonApplyHotKey", "comboBoxPowerMode",
    "applyButtonPowerMode", "addUserButton", "editUserButton", "removeUserButton", "userlistWidget",
    "checkBoxAutoLog", "comboBoxALogUsr", "pushButtonSaveOnPUp", "toolButtonAdvanced", "toolButtonDiscoverAll",
    "toolButtonAddNewDev", "toolButtonEditDev", "toolButtonCheckDevStatus", "toolButtonPingAll",
    "toolButtonSelectUpgrade", "toolButtonImport", "toolButtonViewRelease", "tableViewAllDevices",
    "toolButtonDiscoveryRefresh", "toolButtonSetIp", "toolButtonManage", "tableViewDiscovery", "toolButtonClose",
    "checkBoxShowManaged", "checkBoxShowUnmanaged",
};

// Gives the visible text of a widget without a cast for each class. QLabel and the button classes
// share a "text" property, while a group box keeps its caption in "title" and needs its own
// branch.
QString textOf(QWidget *w)
{
    if (auto *box = qobject_cast<QGroupBox *>(w))
        return box->title();
    // A widget without this property yields an invalid QVariant, which turns into an empty string
    // and not an error. Rows for such widgets must therefore use nullptr, since "" would match
    // whatever they show.
    return w->property("text").toString();
}

// QIcon has no equality operator, so icons are compared by the pixels they render. The size is the
// buttons' icon size, and the common format lets two images loaded by different routes be compared
// pixel by pixel.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(20, 20).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Collects the warnings of binding slots by name while a window is built
// (the construction's own file warnings are not about the form).
std::vector<std::string> *collected = nullptr;
// Qt takes a plain function pointer as message handler, so the target list has to come through the
// global "collected" rather than a capture. While this handler is installed, messages that do not
// match are dropped and not passed to the previous handler.
void collect(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Qt starts its complaint about an on_ slot without a matching widget or signal with the name
    // of this function, which tells it apart from the other warnings of the construction. A null
    // "collected" turns the collecting off.
    if (collected && type != QtDebugMsg && message.contains("connectSlotsByName"))
        collected->push_back(message.toStdString());
}

// The form as setupUi builds it, before the window's construction fills in
// texts, removes the Devices tab and makes the window frameless.
struct FormWindow : QMainWindow {
    // There is no Q_OBJECT and no on_ slot here, so setupUi finds nothing to bind and changing
    // tabs in a FormWindow runs no page code. Tests of the form's initial state and of its layout
    // rely on that.
    FormWindow()
    {
        // Has to come before setupUi, which creates the icons from resource paths; the tab icons
        // are checked on this window.
        initIcons();
        ui->setupUi(this);
    }
    // Frees just the struct of pointers. The widgets are children of the window, and the
    // QMainWindow destructor, which runs after this body, deletes them.
    ~FormWindow() override { delete ui; }
    // Allocated by the member initializer, so it exists before the constructor body calls setupUi
    // on it.
    Ui::MainWindow *ui = new Ui::MainWindow;
};

// Checks the bare form, since the constructor of MainWindow would already have replaced
// placeholder texts such as "TextLabel".
TEST(MainWindowForm, EveryNamedWidgetHasItsClassAndText)
{
    FormWindow w;
    // Guards the table itself: insert reports false for a name that was there already, so a row
    // copied and not renamed is caught.
    std::set<QString> names;
    for (const WidgetRow &row : WIDGETS) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second) << "listed twice";
        // findChildren searches the whole tree, so a size of 1 proves both that the widget exists
        // and that its name is unique. A duplicate name would make findChild and binding by name
        // depend on the order of the children. The ASSERT ends the test at the first such row,
        // leaving the later ones unchecked.
        auto matches = w.findChildren<QWidget *>(row.name);
        ASSERT_EQ(matches.size(), 1);
        QWidget *widget = matches.first();
        EXPECT_STREQ(widget->metaObject()->className(), row.cls);
        if (row.text) {
            EXPECT_EQ(textOf(widget), QString::fromUtf8(row.text));
        }
    }
}

TEST(MainWindowForm, ToolButtonsHaveTheirSizeIconAndTextBesideIt)
{
    // Built with the full constructor, so the test also shows that the constructor leaves sizes,
    // icons and button style alone. The Devices tab's buttons are still found although their tab
    // is removed, because taking a page out of a QTabWidget does not delete it.
    MainWindow w;
    for (const ToolButtonRow &row : TOOL_BUTTONS) {
        SCOPED_TRACE(row.name);
        auto *button = w.findChild<QToolButton *>(row.name);
        ASSERT_TRUE(button);
        // Equal minimum and maximum sizes are how the form fixes a button's size; with just one of
        // them set, the layout could stretch or shrink it.
        EXPECT_EQ(button->minimumSize(), QSize(row.width, row.height));
        EXPECT_EQ(button->maximumSize(), QSize(row.width, row.height));
        EXPECT_EQ(button->iconSize(), QSize(20, 20));
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        QIcon expected(QString(":/icons/icons/") + row.icon);
        ASSERT_FALSE(expected.isNull());
        EXPECT_EQ(iconImage(button->icon()), iconImage(expected));
    }
}

TEST(MainWindowForm, WindowAndFramePropertiesAreTheForms)
{
    // The window is never shown here, so size() is what setupUi and the constructor set and not
    // something a window manager has adjusted.
    MainWindow w;
    EXPECT_EQ(w.objectName(), "MainWindow");
    EXPECT_EQ(w.size(), QSize(769, 688));
    EXPECT_EQ(w.minimumSize(), QSize(600, 450));
    EXPECT_EQ(w.sizePolicy().horizontalPolicy(), QSizePolicy::MinimumExpanding);
    EXPECT_EQ(w.font().family(), "DejaVu Sans");
    EXPECT_EQ(w.font().pointSize(), 12);
    EXPECT_FALSE(w.windowIcon().isNull());
    // Colours are read per group because a palette stores Active and Disabled apart: the highlight
    // is blue when active and light grey when disabled.
    EXPECT_EQ(w.palette().color(QPalette::Active, QPalette::Window), QColor(200, 200, 200));
    EXPECT_EQ(w.palette().color(QPalette::Disabled, QPalette::Highlight), QColor(240, 240, 240));
    EXPECT_EQ(w.palette().color(QPalette::Active, QPalette::Highlight), QColor(55, 84, 145));
    EXPECT_TRUE(w.styleSheet().contains("QTabBar::tab:last:selected {margin-right: 0;}"));
    EXPECT_EQ(w.centralWidget(), w.ui->centralWidget);

    EXPECT_EQ(w.ui->tabWidget->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(w.ui->tabWidget->minimumHeight(), 300);
    // The tab widget carries its own palette; its highlight differs from the window's (55, 84,
    // 145), so this fails if it merely inherits.
    EXPECT_EQ(w.ui->tabWidget->palette().color(QPalette::Active, QPalette::Highlight), QColor(51, 153, 255));
    EXPECT_TRUE(w.ui->tabWidget->styleSheet().contains("QTabBar::tab:!selected"));
    EXPECT_EQ(w.ui->powreOffButton->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(w.ui->powreOffButton->popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(w.ui->powreOffButton->minimumSize(), QSize(28, 28));
    EXPECT_EQ(w.ui->powreOffButton->maximumSize(), QSize(28, 28));
    EXPECT_EQ(w.ui->powreOffButton->toolTip(), "Power");
    EXPECT_EQ(w.ui->powreOffButton->whatsThis(), "Power");
    for (QLabel *label : {w.ui->labelSafeMode, w.ui->labelSafeMode2, w.ui->labelSafeMode3})
        EXPECT_FALSE(label->isEnabled());
    // In Qt AlignTrailing has the same value as AlignRight, so the expected flags amount to right
    // and vertically centred.
    EXPECT_EQ(w.ui->labelSafeMode3->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);

    // One point below the window's 12, so the button has a font of its own.
    EXPECT_EQ(w.ui->transmitterButton->font().pointSize(), 11);
    EXPECT_TRUE(w.ui->labelRDPResolution->font().bold());
    EXPECT_TRUE(w.ui->groupBoxDeviceTable->font().bold());
    EXPECT_EQ(w.ui->groupBoxDeviceTable->font().pointSize(), 14);
    EXPECT_FALSE(w.ui->groupBoxSysInfo->font().bold());
    // Masked rather than compared, because the vertical part of the alignment is of no interest
    // here.
    EXPECT_TRUE(w.ui->groupBoxSysInfo->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(w.ui->tableViewAllDevices->isSortingEnabled());
    EXPECT_TRUE(w.ui->tableViewDiscovery->isSortingEnabled());
    // Sorting is switched on before there is a model: after construction alone the device table
    // must still be without one.
    EXPECT_EQ(w.ui->tableViewAllDevices->model(), nullptr);
    EXPECT_EQ(w.ui->comboBoxHotKey->minimumSize(), QSize(150, 29));
    EXPECT_EQ(w.ui->comboBoxHotKey->maximumSize(), QSize(200, 29));
    EXPECT_EQ(w.ui->comboBoxALogUsr->minimumSize(), QSize(95, 36));
    EXPECT_EQ(w.ui->comboBoxALogUsr->maximumSize(), QSize(200, 36));
    EXPECT_EQ(w.ui->labelPreEmptTimer->minimumHeight(), 24);
    EXPECT_EQ(w.ui->stackedWidget->minimumSize(), QSize(320, 230));
    EXPECT_EQ(w.ui->listWidgetVM->styleSheet(), "QListWidget::item:selected {background: solid rgb(51, 153, 255);}");
}

// Code elsewhere switches tabs and pages by number, so the order is part of the contract:
// inserting a tab or page in the middle shifts the indexes after it.
TEST(MainWindowForm, TabsAndPagesKeepTheirIndexesAndTitles)
{
    FormWindow w;
    const struct {
        const char *page;
        const char *title;
    } tabs[] = {{"connectionsTab", "Connections"},
                {"ContrPanTab", "Control"},
                {"UsersTab", "Users"},
                {"SysInfoTab", "Information"},
                {"ManagerTab", "Devices"}};
    // Five because this is the bare form. ManagerTab is the last one, so when the constructor
    // removes it the other four keep indexes 0 to 3.
    ASSERT_EQ(w.ui->tabWidget->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(w.ui->tabWidget->widget(i)->objectName(), tabs[i].page);
        EXPECT_EQ(w.ui->tabWidget->tabText(i), tabs[i].title);
        EXPECT_FALSE(w.ui->tabWidget->tabIcon(i).isNull());
    }
    // Positions are the page numbers used by PageButtonsOpenTheirPagesByFixedIndex: page_8, for
    // instance, stands at 2, which is what systemPageButton must open.
    const char *const pages[] = {"page_5", "page_6", "page_8", "pageHotKey", "page", "pagePreferences", "pageTimers"};
    ASSERT_EQ(w.ui->stackedWidget->count(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(w.ui->stackedWidget->widget(i)->objectName(), pages[i]);
    ASSERT_EQ(w.ui->stackedWidgetManage->count(), 2);
    EXPECT_EQ(w.ui->stackedWidgetManage->widget(0)->objectName(), "page_2");
    EXPECT_EQ(w.ui->stackedWidgetManage->widget(1)->objectName(), "page_3");

    // The state the form leaves for the constructor and the pages.
    EXPECT_EQ(w.ui->tabWidget->currentIndex(), 1);
    // Index 3 is pageHotKey in the list above. SlotsAreBoundLastSoNoneRunsWhileTheFormIsBuilt
    // depends on this value and on the current tab being other than 0.
    EXPECT_EQ(w.ui->stackedWidget->currentIndex(), 3);
    EXPECT_EQ(w.ui->stackedWidgetManage->currentIndex(), 1);
    // Covers the radio buttons as well: the form chooses neither DHCP nor Static IP, so the choice
    // is left to the code that fills the page.
    for (QAbstractButton *b : w.findChildren<QAbstractButton *>())
        EXPECT_FALSE(b->isChecked()) << b->objectName().toStdString();
    EXPECT_EQ(w.ui->listWidgetVM->count(), 0);
    EXPECT_EQ(w.ui->comboBoxHotKey->count(), 0);
}

// Clicks run the real slots of MainWindow, so this ties each button to its page through the
// binding by name. The window need not be shown, but a disabled button would ignore click() and
// fail here.
TEST(MainWindowForm, PageButtonsOpenTheirPagesByFixedIndex)
{
    MainWindow w;
    const struct {
        QAbstractButton *button;
        int page;
    } buttons[] = {{w.ui->toolButtonPreferences, 5}, {w.ui->networkButton, 1},   {w.ui->systemPageButton, 2},
                   {w.ui->toolButtonPowerMode, 4},   {w.ui->screenResButton, 0}, {w.ui->hot_keyButton, 3},
                   {w.ui->buttonTimerSettings, 6}};
    // Each expected index occurs once in the table, so from the second button on a click without
    // effect leaves the previous page open and is noticed: networkButton doing nothing would leave
    // 5 where 1 is expected.
    for (const auto &b : buttons) {
        b.button->click();
        EXPECT_EQ(w.ui->stackedWidget->currentIndex(), b.page) << b.button->objectName().toStdString();
    }
    // "Back" returns from the discovered devices (1) to the managed ones (0). The widget is
    // reached through ui, so it does not matter that the Devices tab may not be in the tab widget.
    w.ui->toolButtonClose->click();
    EXPECT_EQ(w.ui->stackedWidgetManage->currentIndex(), 0);
}

TEST(MainWindowForm, FocusChainRunsInTheFormsOrder)
{
    MainWindow w;
    // Used to filter the walk, as Qt's focus chain links all widgets of the window, including
    // labels, containers and internal children.
    std::set<QString> chained(std::begin(FOCUS_CHAIN), std::end(FOCUS_CHAIN));
    std::vector<QString> seen;
    // The chain is a ring without a natural beginning, so the walk has to start at the first
    // listed name for the two sequences to line up.
    QWidget *start = w.findChild<QWidget *>(FOCUS_CHAIN[0]);
    ASSERT_TRUE(start);
    QWidget *widget = start;
    // The condition is tested after the first step because the walk begins on the very widget that
    // ends it. The limit on seen stops a walk that keeps meeting listed names without coming back
    // to the start.
    do {
        // Listed names are taken in the order met; a name equal to the one just recorded is not
        // recorded again.
        if (chained.count(widget->objectName()) && (seen.empty() || seen.back() != widget->objectName()))
            seen.push_back(widget->objectName());
        widget = widget->nextInFocusChain();
    } while (widget != start && seen.size() < 1000);
    std::vector<QString> expected(std::begin(FOCUS_CHAIN), std::end(FOCUS_CHAIN));
    // Comparing whole vectors catches a widget out of order as well as one that is missing from
    // the chain.
    EXPECT_EQ(seen, expected);
}

// Neither button is checked by the form itself, so both states come from the clicks. Qt makes
// radio buttons with the same parent exclusive by default; moving one into another container would
// end that unless they share a button group.
TEST(MainWindowForm, RadioButtonsExcludeEachOther)
{
    MainWindow w;
    w.ui->radioButtonStatIP->click();
    EXPECT_TRUE(w.ui->radioButtonStatIP->isChecked());
    w.ui->radioButtonDHCP->click();
    EXPECT_TRUE(w.ui->radioButtonDHCP->isChecked());
    EXPECT_FALSE(w.ui->radioButtonStatIP->isChecked());
}

TEST(MainWindowForm, ConnectionButtonColumnStaysAt136PixelsAndBackStaysAtTheBottom)
{
    FormWindow w;
    // Index 0 is the Connections tab; the form opens on tab 1, and a page that is not current is
    // not laid out reliably.
    w.ui->tabWidget->setCurrentIndex(0);
    // Layouts are applied to visible widgets, so without show() the measured sizes would be stale.
    w.show();
    // The minimum size, a common screen size and the form's own size: the column must stay fixed
    // in width while its height may follow the window between 222 and 600.
    for (QSize size : {QSize(600, 450), QSize(800, 600), QSize(769, 688)}) {
        SCOPED_TRACE(size.width());
        w.resize(size);
        // Lets the pending resize and layout events run before the geometry is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(w.ui->groupBox_2->width(), 136);
        EXPECT_GE(w.ui->groupBox_2->height(), 222);
        EXPECT_LE(w.ui->groupBox_2->height(), 600);
    }
    // "Back" keeps its distance from the bottom of its column.
    w.ui->tabWidget->setCurrentIndex(4);
    int gap[2];
    for (int i : {0, 1}) {
        // Same width, two heights: i = 0 gives 700 x 450 and i = 1 gives 700 x 600. No page switch
        // is needed, as the form leaves stackedWidgetManage on index 1, the page with the
        // discovered devices.
        w.resize(700, i ? 600 : 450);
        QCoreApplication::processEvents();
        // QRect::bottom() is top + height - 1. In a box 400 high, a button at 350 with height 36
        // ends at 385, giving a gap of 15.
        gap[i] = w.ui->groupBox_6->height() - w.ui->toolButtonClose->geometry().bottom();
    }
    EXPECT_EQ(gap[0], gap[1]);
    // Equal gaps alone would also hold for a button floating well above the edge; the bound makes
    // it sit at the bottom.
    EXPECT_LT(gap[0], 20);
}

// The System page's six rows fit the 600 x 450 window: the spacers above
// and below them give way instead of pressing the rows together.
TEST(MainWindowForm, SystemPageRowsDoNotOverlapAt600By450)
{
    MainWindow w;
    // Tab 1 is Control and page 2 is page_8. Both must be current before the geometry is read, or
    // the rows would not have been laid out for this window size.
    w.ui->tabWidget->setCurrentIndex(1);
    w.ui->stackedWidget->setCurrentIndex(2);
    w.resize(600, 450);
    w.show();
    QCoreApplication::processEvents();
    // Listed from top to bottom as the page shows them; the loop below compares neighbours, so the
    // order matters.
    QToolButton *rows[] = {w.ui->startupgradeButton, w.ui->restoreButton, w.ui->brokerButton,
                           w.ui->exportButton,       w.ui->importButton,  w.ui->systemDebugButton};
    for (size_t i = 1; i < std::size(rows); ++i)
        EXPECT_GE(rows[i]->geometry().top(), rows[i - 1]->geometry().bottom()) << rows[i]->objectName().toStdString();
    // Rows that keep apart could still run out of the box, so the last one must also end inside
    // it.
    EXPECT_LE(rows[5]->geometry().bottom(), w.ui->groupBoxUpgrade->height());
}

// A window with the two tab slots, to see when setupUi connects them.
class SlotProbe : public QMainWindow
{
    Q_OBJECT
public:
    // Each slot adds one per signal received, so the counts show both whether the signals are
    // connected and how often they fire.
    int tabChanges = 0, pageChanges = 0;
private slots:
    // Being private is no obstacle: binding by name goes through the meta-object, which needs
    // Q_OBJECT above and the .moc include at the end of the source. The names must match the
    // form's widgets exactly.
    void on_tabWidget_currentChanged(int) { ++tabChanges; }
    void on_stackedWidget_currentChanged(int) { ++pageChanges; }
};

TEST(MainWindowForm, SlotsAreBoundLastSoNoneRunsWhileTheFormIsBuilt)
{
    SlotProbe probe;
    Ui::MainWindow ui;
    ui.setupUi(&probe);
    // The form selects tab 1 and page 3 while it is built, and those changes emit currentChanged.
    // Counts of zero prove that the slots were not yet connected, so real slots cannot run against
    // widgets that setupUi has still to create.
    EXPECT_EQ(probe.tabChanges, 0);
    EXPECT_EQ(probe.pageChanges, 0);
    // currentChanged is emitted only for a real change. Tab 1 to 0 and page 3 to 0 both are, so
    // each counter must go to exactly 1; a second connection would give 2.
    ui.tabWidget->setCurrentIndex(0);
    ui.stackedWidget->setCurrentIndex(0);
    EXPECT_EQ(probe.tabChanges, 1);
    EXPECT_EQ(probe.pageChanges, 1);
}

// setupUi may name just a window that has no name yet. The other case is covered by the check that
// a plain MainWindow ends up as "MainWindow".
TEST(MainWindowForm, ANamedWindowKeepsItsName)
{
    QMainWindow named;
    named.setObjectName("Front");
    Ui::MainWindow ui;
    ui.setupUi(&named);
    EXPECT_EQ(named.objectName(), "Front");
}

TEST(MainWindowForm, EverySlotNamedForAWidgetIsBoundToIt)
{
    std::vector<std::string> warnings;
    // Set before the handler goes in, and the window is built after both, because the binding
    // happens inside its constructor.
    collected = &warnings;
    QtMessageHandler previous = qInstallMessageHandler(collect);
    {
        MainWindow w;
        for (const Binding &b : BINDINGS) {
            SCOPED_TRACE(b.slot);
            QWidget *widget = w.findChild<QWidget *>(b.widget);
            ASSERT_TRUE(widget);
            // Both lookups return -1 for an unknown signature. They show that the two ends exist;
            // that Qt joined them is concluded from the absence of warnings below.
            EXPECT_GE(widget->metaObject()->indexOfSignal(b.signal), 0);
            EXPECT_GE(w.metaObject()->indexOfSlot(b.slot), 0);
        }
    }
    // Restored after the block has destroyed the window, and before "collected" is cleared.
    qInstallMessageHandler(previous);
    collected = nullptr;
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    // No other on_ slot: each one above is bound, none is left without a widget.
    std::set<std::string> bound;
    // Keyed by the slot's signature, the same text that methodSignature() returns below.
    for (const Binding &b : BINDINGS)
        bound.insert(b.slot);
    const QMetaObject &meta = MainWindow::staticMetaObject;
    // Starting at methodOffset() leaves out the methods inherited from QMainWindow and its bases,
    // so just those MainWindow declares itself are examined.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        std::string signature = meta.method(i).methodSignature().toStdString();
        // rfind with position 0 can match at the very start alone, so this is a prefix test:
        // "on_brokerButton_clicked()" passes, a name with "on_" further in does not.
        if (signature.rfind("on_", 0) == 0) {
            EXPECT_TRUE(bound.count(signature)) << signature;
        }
    }
}

} // namespace

#include "mainwindow_form_test.moc"
