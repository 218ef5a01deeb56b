// Shared by the database tests: a world with an empty "/mnt/perm", documents
// compared as trees, and file checks made with the system's own md5sum.
#pragma once

#include "atomic_file.h"
#include "configuration_export.h"
#include "database_files.h"

#include <QByteArray>
#include <QDomDocument>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

namespace dbtest {

// Parses `bytes`; a test fails when they are not a document.
QDomDocument parse(const QByteArray &bytes);
QDomDocument parseFile(const QString &path);

// Same element names, same attributes (in any order), same children in the
// same order, same text.
testing::AssertionResult sameTree(const QDomNode &expected, const QDomNode &actual);

QByteArray fileBytes(const QString &path);
// Whether `bytes` are UTF-8 throughout, as Qt's codec reads it.
bool isUtf8(const QByteArray &bytes);
void putFile(const QString &path, const QByteArray &bytes);

// The checksum file text for `path` as the system's md5sum computes it.
QByteArray md5sumLine(const QString &path);

// True when the copy parses and its checksum file holds md5sum's digest of it.
testing::AssertionResult copyIsSound(const QString &copy, const QString &checksum);
// The same for both copies, with one run of md5sum.
testing::AssertionResult bothCopiesAreSound();

// A small database that differs from the default one by its connection name.
QByteArray databaseNamed(const QString &connectionName);

// A copy whose one Connections element carries `count` attributes, far more
// than any the front end writes: within the other bounds up to 199,998.
QByteArray copyWithWideElement(int count);

// An export's stick: mounted and unmounted at once, its file chooser names
// "unit.vcfg" and an existing file may be overwritten; the export's boxes go
// to `userMessage`.
vostdb::ExportActions stickExportActions(std::function<void(const QString &, const QString &)> userMessage);

// The files renamed into place, in order, while `recordRenames` is the file
// step hook (`vostdb::setFileStepHook`).
extern QStringList renamed;
void recordRenames(vostdb::FileStep step, const QString &path);

// A fresh tmpfs on "/mnt/perm" for every test; messages and the unit's role
// are recorded instead of shown.
class PermWorld : public testing::Test {
protected:
    void SetUp() override;

    vostdb::DatabaseHost host();

    bool managementUnit = false;
    QStringList messages;
    std::vector<int> failCountsAtMessage;
    vostdb::DatabaseFiles *watched = nullptr;
};

} // namespace dbtest
