// The front end's single top-level window: the form of mainwindow.ui, the
// signals through which device changes reach the database object, the state
// that the pages, dialogs and database objects share, and the slots that the
// form binds by name (on_<objectName>_<signal>).
//
// The definition is split by what it serves, so that a page's slots sit in
// one file of their own:
//   gui/shell/mainwindow.cpp          construction, tabs, host-name lookup
//   gui/shell/frontend_state.cpp      the process-wide flags and texts
//   gui/shell/main_keys.cpp           the Return key on the main window
//   gui/shell/user_message.cpp        the modal message box
//   gui/shell/address_checks.cpp      address, host name, mask and gateway checks
//   gui/shell/unit_facts.cpp          the unit's role (isManager)
//   gui/shell/shell_helpers.h         shell commands, the USB stick, the LED (free functions)
//   gui/devices/mainwindow_devices.cpp  the Devices tab, device signals, audit helpers,
//                                     the transmitter and diagnostics buttons
//   gui/devices/mainwindow_upgrade.cpp  the remote upgrade of ticked devices
//   gui/devices/mainwindow_local_upgrade.cpp  this unit's upgrade from the USB stick
//   gui/pages/<page>_page.cpp         each settings page of the Control, Connections and Users tabs
//   gui/dialogs/user_session.cpp      who is logged on, the user's privilege, log-off and the
//                                     inactivity time-out (the log-on box is gui/dialogs/logindialog)
#pragma once

#include "database_files.h"
#include "database_window.h"
#include "device_record.h"
#include "device_tables.h"
#include "unit_facts.h"
#include "unit_information.h"
#include "upgrade_package.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QModelIndex>
#include <QString>
#include <QStringList>

#include <functional>

class QAction;
class QKeyEvent;
class QLineEdit;
class QListWidgetItem;
class QMenu;
class QProcess;
class QProgressDialog;
class QStandardItem;
class QStandardItemModel;
class QTimer;
namespace discovery_mgr {
struct DiscoveryManager;
}
class xmlinterface;

namespace Ui {
class MainWindow;
}

// Process-wide flags and texts of the front end, GUI thread only, no locking.
// 1 while keyboard and mouse input may reach the widgets (0 at load).
extern unsigned char inputAccepted;
// User activity seen since the last activity check (0 at load).
extern unsigned char activitySeen;
// Failure text of a broker log-on, shown by the login dialog (empty at load).
extern QString brokerLogonError;
// Answer of MainWindow::resolveHostName: an address, "failed" or "noResults",
// and the resolver's error text after "failed".
extern QString hostLookupResult;
extern QString hostLookupError;

using vostdb::DeviceRecord;

class MainWindow : public QMainWindow, public vostdb::DatabaseWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // What the database object and the shared database interface use.
    vostdb::DatabaseFiles &databaseFiles() override { return dbFiles; }
    const DeviceRecord &currentDevice() const override { return currentDev; }

    // Modal box with a title bar and one OK button; emitting
    // closeActiveDialogs() closes it. Returns when the box is closed.
    void userMessage(QString title, QString text);

    // "true" when `text` is a dotted quad of four decimal parts of one to
    // three digits, each at most 255; "false" otherwise.
    QString isValidIpAddress(QString text);
    // "true" when `text` is exactly one of the 31 contiguous masks from
    // "255.255.255.255" down to "192.0.0.0"; "false" otherwise.
    QString isValidNetmask(QString text);
    // A host name of letters, digits, dots and hyphens (or the text 0).
    bool validateIpOctet(QString text);
    // Address, mask and gateway consistent; otherwise false after one
    // message box saying why.
    bool validateIpAndGateway(QString ip, QString mask, QString gateway);
    // False, after a box saying "<what> field is mandatory." and with the
    // focus on `field`, when `field` is empty.
    bool fieldFilled(QLineEdit *field, const QString &what);
    // True when no managed device holds `address`, or when the user answers
    // Yes to the question whether a duplicate is meant.
    bool duplicateAddressAccepted(const QString &address);
    // True when `address` is this unit's own, as checkNetworkStatus gives it
    // (which also refreshes the network page); never while the network is down.
    bool isOwnAddress(const QString &address);

    // True on a management unit, from the flash environment's part number;
    // names the brand in labelWelcome.
    bool isManager();

    // Device management helpers used while auditing managed units.
    bool isLocalUnitInRxDevices();
    quint32 ipStringToWord(QString address);
    // The six bytes of a colon-separated MAC text: 0, or -1 for any other text.
    int macStringToBytes(unsigned char bytes[6], QString mac);
    int macStringToBytes(QString mac, unsigned char bytes[6]) { return macStringToBytes(bytes, mac); }

    // Devices tab (gui/devices/mainwindow_devices.cpp): the audit state of
    // one device into its upgrade-progress row (0, or -1 without a record),
    // audit requests for every stored device, a ping of one address into the
    // current row's Status cell (1 when it failed), and whether a row already
    // holds `ip` (-1) or none does (0).
    int getDeviceStatusRecordData(int row, QString mac);
    void auditAllDevices();
    int pingDeviceStatus(QString ip);
    int isIpInDeviceTable(QString ip);
    // The upgrade-progress row of the device shown in table row `row`; -1
    // for a row that is not there.
    int deviceIndexOfRow(int row);
    // True, after telling the user, when the database already holds
    // `maxListEntries` devices: no further one may be taken under management.
    bool refuseDeviceBeyondLimit();
    // Name of the stored receiver, then transmitter, with that MAC; "NULL"
    // when none.
    QString deviceNameByMac(QString mac);
    // Connections that pointed at a transmitter's old address point at its
    // new one; the live copy is saved (its mirror taken first) and the user
    // told which connections moved, or that nothing could be saved.
    void updateConnectionsForTxIp(QString oldAddress, QString newAddress);
    // Reads any unit's facts (GetTXUnitDeviceInfo for a transmitter or a
    // receiver) with this unit's permission inputs; its result code.
    int readAnyDeviceSetting(const char *address, const UnitDeviceInfo &info);

    // Discovery table (gui/devices/mainwindow_discovery.cpp).
    void showDiscoveryProgress();
    int pollApplianceAction();
    void queryApplianceState();
    void fillDiscoveryRow(int index, int state);
    QString applianceStateText(int state);
    int getSelectedDeviceInfo();
    void clearSelectedAppliance();
    void showApplyNetworkProgress();
    void finishApplianceConfiguration();
    // Whether the configure request's appliance still reads Configuring
    // within configureResultLimitMs of the request: its outcome is not read
    // yet.
    bool applianceConfigurationPending();
    void hideDiscoveryRow(int row);
    QString ipWordToString(quint32 address);
    // Emits removeTX for "Transmitter"/"tx" and removeRX for "Receiver"/"rx".
    void removeDevice(QString dType, QString dName);
    // The file chooser's answer (selectedFileName).
    void setSelectedFile(QString name);
    // Lets the user pick a transmitter upgrade package on the mounted stick
    // into txUpgradeFilePath; a cancelled choice unmounts the stick and
    // empties it (gui/devices/mainwindow_releases.cpp).
    void selectTxUpgradeFile();
    // Opens the edit device dialog on the stored unit of all-devices row `row`.
    void openEditDialog(int row);
    // Empties currentDev after an edit dialog.
    void clearEditedDevice();
    // Stops the inactivity timers when they run and forgets seen activity.
    void stopGuiTimers();
    // Starts the inactivity timers when the database gives the time-out in
    // minutes (0: no time-out).
    void startGuiTimers();
    // "GUI_Inactivity_Timer" minutes of the database; 0 when absent.
    int getGuiInactivityTimer();

    // Upgrade packages in the store "/usr/local" (gui/unitcontrol/upgrade_package.h
    // says what each answers).
    int getUpgradeFileNames(QString &path, QString key, QString direction, LsmData &lsm);
    int findUpgradeFile(QString &path, QString key, QString direction, int secondForm);
    void getLsmData(QString path, LsmData &lsm);
    QString showUpgradeError(int code);
    // Remote upgrade of the ticked devices (gui/devices/mainwindow_upgrade.cpp);
    // `mode` "Selected".
    void startDeviceUpgrade(QString mode);
    // Upgrade of this unit from the USB stick
    // (gui/devices/mainwindow_local_upgrade.cpp).
    void upgradeLocalUnit();

    // Looks `host` up (blocking); answers in hostLookupResult and hostLookupError.
    void resolveHostName(QString host);

    // Construction steps that the settings pages and the user session provide.
    void createPowreOffMenu();
    void createDefaultGuiSettings();
    QString getKeymapLanguage();
    void updateUserListButtons();
    void updateHotKeyInScripts();
    // Who is logged on at start-up: the previous session's user, the
    // auto-login user or the log-on dialog (gui/dialogs/user_session.cpp).
    void detectCurUsr();
    // The log-on loop with every tab back in place: 1 when a user logged on,
    // 0 when the log-on dialog was rejected (the window then closes itself).
    int mgrStartLog();
    int startLog();
    // Applies the privilege, connections list and auto-connect of the user
    // named by curUNamelbl; runs the log-on loop when there is no such user.
    void applyCurUSett();
    // Callbacks handed to the log-on dialog.
    void setUserLabelText(QString text);
    void logLanguageSet(QString language);
    // The settings file's auto-login user when the database has that user;
    // empty otherwise.
    QString getAutoLoginUser();
    // Prepares the message for the previous RDP session's exit code ("-f<code>")
    // and shows it one second after the event loop starts.
    void showSessionExitMessage(QString exitCode);

    // Page loaders run by the tab and page switches.
    void loadConnectionsList();
    // Connections list (gui/pages/connections_page.cpp): refills the list and
    // selects the last entry named `name` (row 0 when none is); removes one
    // connection ("button_clicked": the selected one, after asking) from the
    // database and every user's list, true when a Connection went; removes
    // every connection to `ip`.
    void reloadConnectionsAndSelect(QString name);
    bool removeConnection(QString item);
    void removeConnectionsByIp(QString ip);
    // Stored values the connect action reads: the RDP resolution
    // (gui/pages/resolution_page.cpp), the hot key number 0 to 4, which also
    // fills the hot-key page (gui/pages/hotkey_page.cpp), and the connection
    // inactivity minutes (gui/pages/timers_page.cpp).
    QString getScreenResolutionSetting();
    QString getHotKeySetting();
    QString getFunctionalHotKeySetting();
    void loadFunctionalHotKeyCheckBox();
    int loadHotKeyPage();
    int getConnectionInactivityTimer();
    void loadUsersList();
    // Users tab (gui/pages/users_list_page.cpp): refills the list and selects
    // the last entry named `name` (row 0 when none is); the password reset
    // of the user selected there, confirmed by the logged-on user.
    void reloadUsersAndSelect(QString name);
    void passwordResetDialog();
    void loadAutoLoginCombo();
    void showUnitInformation();
    // The part number the Information tab shows (the text of hwLabel).
    QString getInfoLabelText();
    void fillResolutionCombos();
    void loadGuiResolution();
    void loadInterfacesFile();
    void loadPowerModeSetting();

    // Settings file, power mode and timers (gui/pages/power_mode_page.cpp,
    // users_page.cpp, timers_page.cpp). The power tools are waited for at
    // most powerToolBoundMs; `answered` says whether the read tool ended in time.
    QString getPowerButtonMode();
    QString readPowerMode(bool *answered);
    void applyPowerButtonMode(QString word);
    void saveAutoLoginUserSetting(QString user);
    void saveConnectionInactivityTimer();
    void saveGuiInactivityTimer();
    bool saveTimer(const char *name, bool on, int minutes);
    // Hot-key page (gui/pages/hotkey_page.cpp): one Unit_Settings attribute
    // saved through the edit helper, and the previous connection's script.
    bool saveUnitSetting(const char *name, const char *attribute, const QString &value);
    void saveFunctionalHotKey(QString value);
    void rewritePreviousConnectionHotKey(const QString &value);
    // Resolution page (gui/pages/resolution_page.cpp): the offered modes, the
    // EDID's modes decoded here (first generation) and the monitor's modes.
    QStringList fillDisplayModeList();
    int getEdidModes(QStringList &modes, QString &preferred);
    QStringList getSupportedDisplayModes();
    // The unit's device type key and its monitor's EDID (tests give others).
    static QString localDeviceType();
    std::function<QString()> unitDeviceType = &MainWindow::localDeviceType;
    std::function<int(unsigned char *)> readEdid = readMonitorEdid;
    // Network page and the live state of eth0 (gui/pages/network_page.cpp):
    // eth0's first IPv4 address (also into the page's fields and the
    // Information page) or a failure text, its mask, the default gateway of
    // "route -n" (waited for at most routeBoundMs), the resolver file's name
    // servers.
    QString checkNetworkStatus();
    QString currentNetmask();
    QString getDefaultGateway();
    void readDnsServers(QString &first, QString &second);
    bool readNameServers(QStringList &servers);
    void loadDnsServers();
    void writeDhcpInterfacesFile();
    void setNetworkFieldsEnabled(bool enabled);
    void showLiveNetwork();
    bool staticInputsValid(QString &gateway);
    void writeStaticFiles(const QString &gateway);
    int routeBoundMs = 5000;
    // The static address of the last apply, which checkIfUp looks for on eth0.
    QString appliedAddress;
    // Information page (gui/pages/information_page.cpp): the flash
    // environment's serial and model, and the manager's address of the database.
    QString getManagerIpSetting();
    QString unitSerialNumber;
    QString unitPartNumber;
    // The unit's programs that the settings pages run (tests point them at stand-ins).
    QString dutyprofileReadPath = "/usr/bin/dutyprofile_read";
    QString dutyprofileWritePath = "/usr/bin/dutyprofile_write";
    int powerToolBoundMs = 10000;
    QString restoreScriptDir = "/opt/vostrane";
    QString rebootProgram = "reboot";
    QProcess *rebootProcess = nullptr;
    // Runs "route -n" for getDefaultGateway(); made at its first use.
    QProcess *routeProcess = nullptr;

    // ---------------------------------------------------- shared state
    Ui::MainWindow *ui;
    // The settings database and its files; dbDocument and dbFileName are its
    // members under the names every page uses.
    vostdb::DatabaseFiles dbFiles;
    QDomDocument &dbDocument;
    QString &dbFileName;
    unsigned char isManagerUnit = 0;
    unsigned char isManagedReceiver = 0;
    int maxListEntries = 32;
    unsigned char upgradeInProgress = 0;
    // The remote upgrade batch runs in simulation mode; its total time.
    bool simulationMode = false;
    QElapsedTimer totalUpgradeTimer;
    // Seconds the local upgrade waits for a package's extraction (tests shorten it).
    int decompressSeconds = 300;
    unsigned char upgradeSimulation = 0;
    unsigned char showManagedAppliances = 1;
    unsigned char showUnmanagedAppliances = 1;
    // The same flags under the names the device pages and dialogs use:
    // this unit is a management unit, this unit is one of the database's
    // receivers, and the discovery table's two filters.
    unsigned char &localUnitIsManager = isManagerUnit;
    unsigned char &localUnitManaged = isManagedReceiver;
    unsigned char &showManaged = showManagedAppliances;
    unsigned char &showUnmanaged = showUnmanagedAppliances;
    discovery_mgr::DiscoveryManager *discoveryManager = nullptr;
    // The shared database interface, bound to this window by the constructor.
    xmlinterface *dbInterface = nullptr;
    // 0: the normal layout, read by applyLayout().
    int layoutMode = 0;
    // The name the log-on dialog accepted last, and the privilege of the
    // user whose settings were applied.
    QString currentUserName;
    QString currentPrivilege;
    // The network message that the auto-connect leaves for slotNetwMsg.
    QString netwMsgTitle;
    QString netwMsgText;
    // Title and text of the previous session's exit message.
    QString errMsgTitle;
    QString errMsgText;
    // Ten columns, set by the first retSearchAllDevSlot.
    QStandardItemModel *devicesModel = nullptr;
    // Copy of the MAC column of the last device list.
    QStringList devicesMacList;
    QTimer *progressTimer = nullptr;
    QTimer *statusTimer = nullptr;
    QTimer *guiInactivityTimer = nullptr;  // no parent: deleted by the destructor
    int guiInactivityMinutes = 0;
    // Milliseconds in one minute of the inactivity time-out (tests shorten it).
    int inactivityMinuteMs = 60000;
    QTimer *activityCheckTimer = nullptr;
    QMenu *powerMenu = nullptr;
    QAction *logOffAction = nullptr;
    QAction *rebootAction = nullptr;
    DeviceRecord currentDev;
    SelectedAppliance currentAppliance;
    // The discovery table and the progress window of a discovery run or a
    // configure request (gui/devices/mainwindow_discovery.cpp).
    QStandardItemModel *discoveryModel = nullptr;
    QProgressDialog *applianceProgress = nullptr;
    bool applianceProgressDone = false;
    int applianceProgressSteps = 0;
    int applianceProgressFixedValue = 0;
    int pendingApplianceAction = 0;
    // Since the configure request went out. The manager gives the appliance
    // up 30 s after its request; the outcome is read by 40 s after it at the
    // latest (tests shorten it).
    QElapsedTimer applianceConfigureTime;
    int configureResultLimitMs = 40000;
    // The bare name of the file the file chooser accepted last (in "Save As"
    // the typed name followed by the extension), set by setSelectedFile.
    QString selectedFileName;
    // The same under the name the dialogs use.
    QString &selectedFile = selectedFileName;
    // Full path of the package chosen on the stick for a transmitter
    // upgrade; empty when none is (selectTxUpgradeFile).
    QString txUpgradeFilePath;

signals:
    void searchAllDevSig();
    void saveRXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                    QString defGW, QString screenRes, QString autoLogUsr, QString hotKey, QString swVersion,
                    QString modelNum, QString SerialNum, QString mac);
    void saveTXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                    QString defGW, QString swVersion, QString SerialNum, QString modelNum, QString mac);
    void saveUpdateRXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                          QString defGW, QString screenRes, QString autoLogUsr, QString hotKey,
                          QString swVersion, QString modelNum, QString SerialNum, QString mac);
    void saveUpdateTXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                          QString defGW, QString swVersion, QString SerialNum, QString modelNum, QString mac);
    void searchDevByName(QString dType, QString dName);
    void removeTX(QString dName);
    void removeRX(QString dName);
    void updateSwVersion(QString dType, QString ipAddr, QString swVersion);
    void closeActiveDialogs();

public slots:
    // Device lists and device changes (gui/devices).
    void retSearchAllDevSlot(int numRxItems, int totalItems, QStringList nameList, QStringList IPList,
                             QStringList MACList, QStringList modelList, QStringList typeList,
                             QStringList swVersionList) override;
    void searchDevByNameSlot(QString dType, QStringList devAttr) override;
    void saveRX(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                QString defGW, QString screenRes, QString autoLogUsr, QString hotKey, QString swVersion,
                QString modelNum, QString SerialNum, QString mac);
    void saveTX();
    void progress_timer_update();
    void status_timer_update();
    void KandM_ignoreRqSlot();
    void upgradeStatus(QString ip, int status, int row, QString device, QString swVersion, QString mac);
    void setUpgradeProgress(QString status, int row);
    // Steps of this unit's upgrade from the stick
    // (gui/devices/mainwindow_local_upgrade.cpp).
    int prepareRelease(const char *packagePath, const char *directory);
    int checkForReleaseArchive(char *packagePath, const char *directory);
    int checkForReleaseDirectories(char *releaseDir, const char *directory);
    bool waitForDeCompress();
    void updateCheckedState(QStandardItem *item);

    // Input and inactivity (gui/pages/timers_page.cpp).
    void KandM_acceptRqSlot();
    void checkGUIActivity();
    void guiTimerUpdate();
    // The normal layout, queued by the constructor (gui/pages/preferences_page.cpp).
    void applyLayout();
    // Shows the previous session's exit message (gui/pages/connections_page.cpp).
    void disErr();
    // Shows the auto-connect's network message (gui/pages/connections_page.cpp).
    void slotNetwMsg();
    // eth0 runs and holds an address (gui/pages/network_page.cpp).
    bool dhcpStatusUp();
    // The outcome box of a network apply (gui/pages/network_page.cpp).
    void checkIfUp();
    // User session (gui/dialogs/user_session.cpp).
    void guiTimerTimeout();
    void logoff();
    // System page (gui/pages/system_page.cpp).
    void sureReboot();
    void systemReboot();
    // The shut-down question and its action. No menu entry or key leads here:
    // the unit is shut down by its power key, not from the front end.
    void surePoweroff();
    void systemPoweroff();

protected:
    // Return acts on the focused control of the current tab (gui/shell/main_keys.cpp).
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    // Tabs (gui/shell/mainwindow.cpp).
    void on_tabWidget_currentChanged(int index);
    void on_stackedWidget_currentChanged(int index);

    // Connections tab (gui/pages/connections_page.cpp, gui/dialogs/user_session.cpp).
    void on_newConnectionButton_clicked();
    void on_editConnectionButton_clicked();
    void on_removeConnectionButton_clicked();
    void on_listWidgetVM_itemDoubleClicked(QListWidgetItem *item);
    void on_connectButton_clicked();

    // Users tab (gui/pages/users_page.cpp).
    void on_addUserButton_clicked();
    void on_editUserButton_clicked();
    void on_removeUserButton_clicked();
    void on_pushButtonSaveOnPUp_clicked();

    // Control tab: the button column and the page buttons of the preferences menu
    // (gui/pages/preferences_page.cpp).
    void on_toolButtonPreferences_clicked();
    void on_networkButton_clicked();
    void on_systemPageButton_clicked();
    void on_toolButtonMyPassCh_clicked();
    void on_toolButtonPowerMode_clicked();
    void on_screenResButton_clicked();
    void on_hot_keyButton_clicked();
    void on_buttonTimerSettings_clicked();
    // Resolution page.
    void on_applyScResButton_clicked();
    void on_applyGUIReslButton_2_clicked();
    // Network page.
    void on_radioButtonDHCP_clicked();
    void on_radioButtonStatIP_clicked();
    void on_applyNetworkButton_clicked();
    // System page.
    void on_startupgradeButton_clicked();
    void on_restoreButton_clicked();
    void on_brokerButton_clicked();
    void on_exportButton_clicked();
    void on_importButton_clicked();
    void on_systemDebugButton_clicked();
    // Hot-key page.
    void on_comboBoxHotKey_currentIndexChanged(QString text);
    void on_checkBoxFunctionalHotKey_stateChanged(int state);
    void on_buttonApplyHotKey_clicked();
    // Power-mode page.
    void on_applyButtonPowerMode_clicked();
    // Timers page.
    void on_buttonApplyTimers_clicked();
    // Transmitter settings.
    void on_transmitterButton_clicked();

    // Devices tab (gui/devices).
    void on_toolButtonAdvanced_clicked();
    void on_toolButtonDiscoverAll_clicked();
    void on_toolButtonAddNewDev_clicked();
    void on_toolButtonEditDev_clicked();
    void on_toolButtonCheckDevStatus_clicked();
    void on_toolButtonSelectUpgrade_clicked();
    void on_toolButtonImport_clicked();
    void on_toolButtonViewRelease_clicked();
    void on_tableViewAllDevices_doubleClicked(QModelIndex index);
    void on_selectAllCheckBox_stateChanged(int state);
    void on_toolButtonDiscoveryRefresh_clicked();
    void on_toolButtonSetIp_clicked();
    void on_toolButtonManage_clicked();
    void on_toolButtonClose_clicked();
    void on_tableViewDiscovery_doubleClicked(QModelIndex index);
    void on_checkBoxShowManaged_stateChanged(int state);
    void on_checkBoxShowUnmanaged_stateChanged(int state);

private:
    // The constructor's steps (gui/shell/mainwindow.cpp).
    void createDeviceTimers();
    void makeFrameless();
    void centreOnScreen();
    void setTimerRanges();
    void queueLayout();
    void loadDatabase();
    void startAsManagementUnit();
    void auditManagedUnits();
    void startAsReceiver();
    void setTimerWidgetsEnabled(bool enabled);
    void hideUnusedControls();
    void createInactivityTimers();
    // The Devices tab shows the short device list.
    void showDeviceList();

    // Tabs and Devices buttons locked while a remote upgrade runs.
    void lockForUpgrade(bool locked);

    // The user session's steps (gui/dialogs/user_session.cpp).
    void restoreLogOnTabs();
    void logOnAgain();
    void applyPrivilege(const QString &privilege);
    void autoConnect(const QDomElement &user);
    void selectHandoverRows();
};
