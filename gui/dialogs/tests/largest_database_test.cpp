// The largest database the front end lets a person make on a management
// unit (largest_database.h) is made through the front end's own dialogs and
// saves, and loads again. The lists are filled up to their last entries
// beforehand; the last device comes through the database object's two-copy
// save (the device dialogs' name fields are checked to take its name), and
// the last connection (made, then edited to its longest), and the
// last user through the dialogs and the main window's save, each the save
// of the largest database so far. Prints what the largest database measures.
#include "add_device.h"
#include "database_copy_reader.h"
#include "database_files.h"
#include "database_serializer.h"
#include "database_test_support.h"
#include "edit_device.h"
#include "largest_database.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "ui_mainwindow.h"
#include "xmldata.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

using dbtest::largestListEntries;

namespace {

QDomElement group(const QDomDocument &document, const char *name)
{
    return document.documentElement().firstChildElement(name);
}

// `largest` without the last entry of each list, as it was before the
// person added them.
QDomDocument beforeTheLastEntries(const QDomDocument &largest)
{
    QDomDocument d = largest.cloneNode(true).toDocument();
    for (const char *name : {"Connections", "Users", "RX_Devices"}) {
        QDomElement g = group(d, name);
        g.removeChild(g.lastChild());
    }
    // The last connection was granted to every administrator there was.
    for (QDomElement u = group(d, "Users").firstChildElement(); !u.isNull(); u = u.nextSiblingElement())
        u.removeChild(u.lastChild());
    return d;
}

void type(QDialog *d, const char *field, const QString &text)
{
    auto *edit = d->findChild<QLineEdit *>(field);
    ASSERT_TRUE(edit) << field;
    edit->setText(text);
    // The field keeps all of it: the text is at the longest the field takes.
    EXPECT_EQ(edit->text(), text) << field;
    EXPECT_EQ(edit->maxLength(), text.size()) << field;
}

void click(QDialog *d, const char *button)
{
    auto *b = d->findChild<QPushButton *>(button);
    ASSERT_TRUE(b) << button;
    b->click();
}

// What the document holds, by kind of node, as a parse of `bytes` keeps it.
struct Measured {
    qint64 bytes = 0;
    std::map<std::string, qint64> nodes;
    int depth = 0;
    qint64 prePass = 0;
    qint64 widest = 0; // attributes of the widest element
};

void walk(const QDomNode &n, int depth, Measured &m)
{
    for (QDomNode c = n.firstChild(); !c.isNull(); c = c.nextSibling()) {
        switch (c.nodeType()) {
        case QDomNode::ElementNode:
            ++m.nodes["elements"];
            m.nodes["attributes"] += c.attributes().count();
            m.widest = std::max<qint64>(m.widest, c.attributes().count());
            m.depth = std::max(m.depth, depth + 1);
            walk(c, depth + 1, m);
            break;
        case QDomNode::TextNode:
            ++m.nodes["text"];
            break;
        case QDomNode::CDATASectionNode:
            ++m.nodes["CDATA"];
            break;
        case QDomNode::EntityReferenceNode:
            ++m.nodes["entity references"];
            break;
        default:
            ++m.nodes["other"];
            break;
        }
    }
}

Measured measure(const QByteArray &bytes)
{
    Measured m;
    m.bytes = bytes.size();
    const vostdb::CopyRead read = vostdb::parseCopy(bytes);
    EXPECT_TRUE(read.parsed()) << read.refusal.toStdString();
    for (const char *kind : {"elements", "attributes", "text", "CDATA", "entity references", "other"})
        m.nodes[kind] = 0;
    walk(read.document, 0, m);
    m.prePass = vostdb::measureCopy(bytes).nodes;
    return m;
}

void print(const char *what, const Measured &m)
{
    std::printf("%s: %lld bytes, depth %d, pre-pass %lld nodes, widest element %lld attributes;", what,
                static_cast<long long>(m.bytes), m.depth, static_cast<long long>(m.prePass),
                static_cast<long long>(m.widest));
    for (const auto &kind : m.nodes)
        std::printf(" %s %lld", kind.first.c_str(), static_cast<long long>(kind.second));
    std::printf("\n");
}

TEST(LargestDatabase, IsMadeThroughTheFrontEndSavedAndLoaded)
{
    for (const char *file : {"/mnt/perm/VostDataA.xml", "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA",
                             "/mnt/perm/checksumB", "/tmp/guiBootCount.txt", "/tmp/logAfterConnect.xml"})
        QFile::remove(file);
    // This host is a single-head unit: the extended-desktop option is not
    // offered (the largest's figures below take it).
    const QDomDocument largest = dbtest::largestDatabase(false);
    {
        vostdb::DatabaseFiles files(vostdb::DatabaseHost{[] { return true; }, nullptr});
        files.dbDocument = beforeTheLastEntries(largest);
        ASSERT_TRUE(files.saveBothCopies("test"));
    }

    ModalBoxes boxes;
    MainWindow w;
    // As on a management unit.
    w.maxListEntries = largestListEntries;
    w.ui->curUNamelbl->setText("admin");
    w.loadConnectionsList();
    w.loadUsersList();
    ASSERT_EQ(w.ui->listWidgetVM->count(), largestListEntries - 1);
    ASSERT_EQ(w.ui->userlistWidget->count(), largestListEntries - 1);
    const int last = largestListEntries - 1;

    xmldata db(&w);
    const dbtest::WidestReceiver r = dbtest::widestReceiver(last);
    {
        // The names the device dialogs take.
        AddDevice add(&w, 0);
        type(&add, "lineEditnewDevName", r.name);
        EditDevice edit("rx", {r.name, "Static", r.ipAddr, r.netMask, r.defGW, r.mac, r.modelNum, r.serialNum,
                               r.swVersion, r.screenRes, r.autoLogUsr, "", r.hotKey, "", ""}, &w);
        type(&edit, "lineEditDeviceName", r.name);
    }
    db.saveRXData("", r.name, "Static", r.ipAddr, r.netMask, r.defGW, r.screenRes, r.autoLogUsr, r.hotKey,
                  r.swVersion, r.modelNum, r.serialNum, r.mac);

    const dbtest::WidestConnection c = dbtest::widestConnection(last);
    boxes.onDialog("NewConnection", [&c](QDialog *d) {
        d->findChild<QComboBox *>("comboBoxConnVia")->setCurrentText("Broker");
        type(d, "lineEditNewVMName", c.name);
        type(d, "lineEditNewVMIPAddr", c.address);
        type(d, "lineEditNewVMPort", c.port);
        type(d, "userNameLineEdit", c.userName);
        type(d, "lineEditNewVMPassword", c.password);
        type(d, "lineEditNewVMDomain", c.domain);
        type(d, "lineEditLoadBalNew", c.loadBalance.left(200));
        for (const char *box : {"checkBoxAudio", "checkBoxUSBRedir"})
            d->findChild<QCheckBox *>(box)->setChecked(true);
        click(d, "saveNewConnectionButton");
    });
    QMetaObject::invokeMethod(&w, "on_newConnectionButton_clicked");
    ASSERT_EQ(w.ui->listWidgetVM->currentItem()->text(), c.name);

    boxes.onDialog("EditConnection", [&c](QDialog *d) {
        type(d, "lineEditLoadBalEdit", c.loadBalance);
        click(d, "saveConnectionButton");
    });
    QMetaObject::invokeMethod(&w, "on_editConnectionButton_clicked");

    const dbtest::WidestUser u = dbtest::widestUser(last);
    boxes.onDialog("UserData", [&u](QDialog *d) {
        type(d, "lineEditUsrName", u.name);
        type(d, "lineEditUsrPass", u.password);
        type(d, "lineEditConfPass", u.password);
        d->findChild<QComboBox *>("comboBoxPrivilege")->setCurrentText("Administrator");
        d->findChild<QListWidget *>("allConectionsListWidget")->selectAll();
        click(d, "addConn2UsrButton");
        d->findChild<QCheckBox *>("checkBoxAutoConnect")->setChecked(true);
        click(d, "saveUsrDataButton");
    });
    QMetaObject::invokeMethod(&w, "on_addUserButton_clicked");

    EXPECT_EQ(boxes.dialogs, QStringList({"NewConnection", "EditConnection", "UserData"}));
    for (const ModalBoxes::Box &box : boxes.seen)
        ADD_FAILURE() << box.title.toStdString() << ": " << box.text.toStdString();
    const QByteArray saved = dbtest::fileBytes(vostdb::copyAPath);
    EXPECT_TRUE(dbtest::sameTree(largest, dbtest::parse(saved)));
    EXPECT_EQ(saved, vostdb::serializeDatabase(largest));
    EXPECT_TRUE(dbtest::copyIsSound(vostdb::copyAPath, vostdb::checksumAPath));

    // The next start takes it.
    vostdb::DatabaseFiles files(vostdb::DatabaseHost{[] { return true; }, nullptr});
    EXPECT_EQ(files.currentFileCheck(), vostdb::copyAPath);
    files.dbFileName = vostdb::copyAPath;
    files.loadDatabaseFile();
    EXPECT_TRUE(dbtest::sameTree(largest, files.dbDocument));

    const Measured widest = measure(vostdb::serializeDatabase(dbtest::largestDatabase(true)));
    print("largest database", widest);
    EXPECT_LE(widest.bytes, vostdb::maxCopyBytes);
    EXPECT_LE(widest.prePass, vostdb::maxCopyNodes);
    EXPECT_LE(widest.depth, vostdb::maxCopyDepth);
    EXPECT_LE(widest.widest, vostdb::maxElementAttributes / 10);
}

} // namespace
