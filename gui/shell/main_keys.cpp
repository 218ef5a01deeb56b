// MainWindow: the Return key acts on the focused control of the current tab,
// so that every page can be worked from the keyboard alone.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QKeyEvent>
#include <QMenu>

#include <functional>
#include <vector>

namespace {

// What Return does to a focused control: a click on one of the window's
// slots, the drop-down list of a combo box, a check box toggled, or nothing
// at all (and the walk stops).
struct ReturnAction {
    // Borrowed from the form and used for the focus test; the action does not own it.
    QWidget *widget;
    // Runs only when `widget` holds the focus. Building the table calls none of these functions.
    std::function<void()> act;
};

// Calls the given slot directly instead of clicking the widget, so the button's own clicked signal
// is not emitted and anything else connected to it does not run.
ReturnAction click(QWidget *widget, std::function<void()> slot)
{
    return {widget, std::move(slot)};
}

// The lambda holds the bare pointer. That is enough because the table lives no longer than one key
// press, while the box belongs to the form.
ReturnAction openList(QComboBox *box)
{
    return {box, [box] { box->showPopup(); }};
}

// Unlike click(), this changes the state of the box itself and lets its signals do the rest:
// toggling checkBoxShowManaged reaches on_checkBoxShowManaged_stateChanged through the form's
// binding by name.
ReturnAction toggle(QAbstractButton *box)
{
    return {box, [box] { box->toggle(); }};
}

// Makes it explicit that Return is meant to have no effect on a control. As no other entry can
// hold the focus at the same time, leaving the entry out would give the same result.
ReturnAction nothing(QWidget *widget)
{
    return {widget, [] {}};
}

} // namespace

// Three stages in a fixed order: the power button, then the highlighted entry of the power menu,
// then the table of the current tab. The first stage that applies ends the handling. Qt hands the
// window a key only after the focused child has ignored it.
void MainWindow::keyPressEvent(QKeyEvent *event)
{
    // Key_Return is the main key; the keypad's Enter arrives as Key_Enter and ends here like every
    // other key, without being passed to the base class.
    if (event->key() != Qt::Key_Return)
        return;
    if (ui->powreOffButton->hasFocus()) {
        ui->powreOffButton->showMenu();
        return;
    }
    // The menu pointer is null until the constructor has run createPowreOffMenu. A highlighted
    // entry that is neither log-off nor reboot falls through to the tab table.
    if (powerMenu && powerMenu->activeAction()) {
        if (powerMenu->activeAction() == logOffAction) {
            logoff();
            return;
        }
        if (powerMenu->activeAction() == rebootAction) {
            sureReboot();
            return;
        }
    }

    // Tabs are told apart by title because removing a tab shifts the indexes behind it. The titles
    // in the form must match these texts exactly. With no match, as on "Information", the table
    // stays empty and Return does nothing.
    const QString tab = ui->tabWidget->tabText(ui->tabWidget->currentIndex());
    std::vector<ReturnAction> actions;
    if (tab == "Connections") {
        actions = {
            click(ui->newConnectionButton, [this] { on_newConnectionButton_clicked(); }),
            click(ui->editConnectionButton, [this] { on_editConnectionButton_clicked(); }),
            click(ui->removeConnectionButton, [this] { on_removeConnectionButton_clicked(); }),
            click(ui->connectButton, [this] { on_connectButton_clicked(); }),
        };
    } else if (tab == "Control") {
        // One list serves the button column and the settings pages together. Controls on a page
        // that is not showing cannot hold the focus, so their entries do not match.
        actions = {
            click(ui->networkButton, [this] { on_networkButton_clicked(); }),
            click(ui->systemPageButton, [this] { on_systemPageButton_clicked(); }),
            click(ui->screenResButton, [this] { on_screenResButton_clicked(); }),
            click(ui->toolButtonMyPassCh, [this] { on_toolButtonMyPassCh_clicked(); }),
            click(ui->transmitterButton, [this] { on_transmitterButton_clicked(); }),
            click(ui->hot_keyButton, [this] { on_hot_keyButton_clicked(); }),
            openList(ui->comboBox),
            click(ui->applyScResButton, [this] { on_applyScResButton_clicked(); }),
            click(ui->radioButtonDHCP, [this] { on_radioButtonDHCP_clicked(); }),
            click(ui->radioButtonStatIP, [this] { on_radioButtonStatIP_clicked(); }),
            click(ui->applyNetworkButton, [this] { on_applyNetworkButton_clicked(); }),
            click(ui->startupgradeButton, [this] { on_startupgradeButton_clicked(); }),
            click(ui->restoreButton, [this] { on_restoreButton_clicked(); }),
            click(ui->brokerButton, [this] { on_brokerButton_clicked(); }),
            click(ui->exportButton, [this] { on_exportButton_clicked(); }),
            click(ui->importButton, [this] { on_importButton_clicked(); }),
            openList(ui->comboBoxGUIRes),
            click(ui->applyGUIReslButton_2, [this] { on_applyGUIReslButton_2_clicked(); }),
            openList(ui->comboBoxHotKey),
            click(ui->buttonApplyHotKey, [this] { on_buttonApplyHotKey_clicked(); }),
            click(ui->systemDebugButton, [this] { on_systemDebugButton_clicked(); }),
        };
    } else if (tab == "Users") {
        actions = {
            click(ui->addUserButton, [this] { on_addUserButton_clicked(); }),
            click(ui->editUserButton, [this] { on_editUserButton_clicked(); }),
            click(ui->removeUserButton, [this] { on_removeUserButton_clicked(); }),
            toggle(ui->checkBoxAutoLog),
            openList(ui->comboBoxALogUsr),
            click(ui->pushButtonSaveOnPUp, [this] { on_pushButtonSaveOnPUp_clicked(); }),
        };
    } else if (tab == "Devices") {
        // showDeviceList hides several of these buttons; their entries can match only while the
        // buttons are visible.
        actions = {
            click(ui->toolButtonAdvanced, [this] { on_toolButtonAdvanced_clicked(); }),
            click(ui->toolButtonDiscoverAll, [this] { on_toolButtonDiscoverAll_clicked(); }),
            click(ui->toolButtonAddNewDev, [this] { on_toolButtonAddNewDev_clicked(); }),
            click(ui->toolButtonEditDev, [this] { on_toolButtonEditDev_clicked(); }),
            click(ui->toolButtonCheckDevStatus, [this] { on_toolButtonCheckDevStatus_clicked(); }),
            nothing(ui->toolButtonPingAll),
            click(ui->toolButtonSelectUpgrade, [this] { on_toolButtonSelectUpgrade_clicked(); }),
            click(ui->toolButtonImport, [this] { on_toolButtonImport_clicked(); }),
            click(ui->toolButtonViewRelease, [this] { on_toolButtonViewRelease_clicked(); }),
            click(ui->toolButtonDiscoveryRefresh, [this] { on_toolButtonDiscoveryRefresh_clicked(); }),
            click(ui->toolButtonSetIp, [this] { on_toolButtonSetIp_clicked(); }),
            click(ui->toolButtonManage, [this] { on_toolButtonManage_clicked(); }),
            click(ui->toolButtonClose, [this] { on_toolButtonClose_clicked(); }),
            toggle(ui->checkBoxShowManaged),
            toggle(ui->checkBoxShowUnmanaged),
        };
    }
    for (const ReturnAction &action : actions) {
        if (action.widget->hasFocus()) {
            // At most one widget has the keyboard focus, so the order of a list does not matter.
            // The return must follow at once: the action may move the focus, for example by
            // opening a dialog, and a later entry could then act on the same key press.
            action.act();
            return;
        }
    }
}
