// The database object: serves the main window's device requests that arrive
// by signal (new receivers and transmitters, changes given an old name,
// removals, software versions after an upgrade), edits the main window's
// document in place, saves both copies and answers with the full device
// lists. An edit whose save fails is undone in memory and the user is told;
// the answer then describes the document as it was. Also carries the connection, user and management-unit slots that the
// class offers, though nothing connects them.
//
// Lives in the GUI thread beside the main window; every slot runs to its end,
// files and answer included, inside the emitting call.
#pragma once

#include "database_edit.h"
#include "database_window.h"

#include <QDialog>
#include <QString>
#include <QStringList>

class xmldata : public QDialog {
    Q_OBJECT
public:
    explicit xmldata(vostdb::DatabaseWindow *mainWindow);
    ~xmldata() override;

signals:
    void sendCredentials(QString status, QString uPriv);
    void retSearchAllDevSig(int numRxItems, int totalItems, QStringList nameList, QStringList IPList,
                            QStringList MACList, QStringList modelList, QStringList typeList,
                            QStringList swVersionList);
    void retSearchDevByName(QString dType, QStringList devAttr);
    void retSearchAllUsersSig(QStringList allUNames);
    void retSearchAllConnSig(QStringList allConn, QStringList connType);
    void retSearchConnByNameSig(QStringList connAttrib);
    void retSearchUsrByNameSig(QStringList usrAttrib, QStringList assocConn, QString autoConnect);
    void retSearchLastUsr(QString lastUsr);

public slots:
    void initRead();
    void getUPassword(QString uname, QString upassw);
    void searchAllDevSlot();
    void searchAllUsersSlot();
    void searchDevByName(QString dType, QString dName);
    void searchAllConSlot();
    void searchConnByNameSlot(QString connName);
    void searchUsrByNameSlot(QString uName);
    void saveRXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                    QString defGW, QString screenRes, QString autoLogUsr, QString hotKey, QString swVersion,
                    QString modelNum, QString SerialNum, QString mac);
    void saveUpdateRXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                          QString defGW, QString screenRes, QString autoLogUsr, QString hotKey, QString swVersion,
                          QString modelNum, QString SerialNum, QString mac);
    void saveTXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                    QString defGW, QString swVersion, QString SerialNum, QString modelNum, QString mac);
    void saveUpdateTXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                          QString defGW, QString swVersion, QString SerialNum, QString modelNum, QString mac);
    void removeTX(QString dName);
    void removeRX(QString dName);
    void saveConnectionData(QString oldName, QString newName, QString ipAddr, QString port, QString domain,
                            QString colourDepth, QString uName, QString password, QString viaTX, QString extendDesk,
                            QString audio, QString usbRedir, QString connType);
    void removeConn(QString connName);
    void saveUsrData(QString oldUsrName, QString newUsrName, QString privil, QString passw,
                     QStringList assocConns, QString autoConnectName);
    void removeUsr(QString rmUsrName);
    void saveNewNetwork(QString newIPType, QString newIP, QString newNetMask, QString newGW);
    void saveLastUser(QString usrName);
    void searchLastUser();
    void createNewDatabase();
    void updateSwVersion(QString dType, QString ipAddr, QString swVersion);

private:
    // The loaded document as it is before an edit.
    vostdb::DatabaseSnapshot snapshot();
    // Saves both copies; a failed save puts `before` back as the loaded
    // document, tells the user and returns false.
    bool saveDatabase(const vostdb::DatabaseSnapshot &before);
    void createDefaultDatabase();
    QDomDocument &document();
    void removeDevices(const QString &groupTag, const QString &recordTag, const QString &dName);

    vostdb::DatabaseWindow *mainWindow;
};
