// The file chooser's "Save As" mode, as the configuration export opens it.
#include "filedialog.h"
#include "mainwindow.h"
#include "ui_filedialog.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs `answer` on the dialog once exec() has shown it.
int execAnswering(FileDialog &dialog, const std::function<void(FileDialog &)> &answer)
{
    QTimer::singleShot(0, &dialog, [&dialog, answer] { answer(dialog); });
    return dialog.exec();
}

void type(FileDialog &dialog, const QString &text)
{
    QLineEdit *edit = dialog.findChild<QLineEdit *>("lineEditFileName");
    ASSERT_NE(edit, nullptr);
    edit->clear();
    QTest::keyClicks(edit, text);
}

TEST(FileDialogSaveAs, TheTypedNameWithTheLowerCasedExtensionGoesToTheMainWindow)
{
    MainWindow window;
    FileDialog dialog(&window, "Save As", "*", ".VCFG");
    EXPECT_EQ(dialog.windowTitle(), "Save As");
    EXPECT_EQ(dialog.findChild<QComboBox *>("comboBoxExtension")->currentText(), ".VCFG");
    EXPECT_FALSE(dialog.findChild<QPushButton *>("saveButton")->autoDefault());

    const int accepted = execAnswering(dialog, [](FileDialog &d) {
        type(d, "Unit 7");
        QTest::mouseClick(d.findChild<QPushButton *>("saveButton"), Qt::LeftButton);
    });
    EXPECT_NE(accepted, 0);
    EXPECT_EQ(window.selectedFileName, "Unit 7.vcfg");
}

TEST(FileDialogSaveAs, UnsafeNamesAreRefusedAndTheDialogStaysOpen)
{
    MainWindow window;
    window.selectedFileName = "before";
    for (const char *name : {"../etc", "a/b", ".hidden", ""}) {
        SCOPED_TRACE(name);
        FileDialog dialog(&window, "Save As", "*", ".vcfg");
        bool stillOpen = false;
        QString hint;
        const int result = execAnswering(dialog, [&](FileDialog &d) {
            type(d, name);
            QTest::keyClick(d.findChild<QLineEdit *>("lineEditFileName"), Qt::Key_Return);
            stillOpen = d.isVisible();
            hint = d.findChild<QLabel *>("labelHint")->text();
            QTest::mouseClick(d.findChild<QPushButton *>("cancelButton"), Qt::LeftButton);
        });
        EXPECT_TRUE(stillOpen);
        EXPECT_FALSE(hint.isEmpty());
        EXPECT_EQ(result, 0);
        EXPECT_EQ(window.selectedFileName, "before");
    }
}

TEST(FileDialogSaveAs, ClosingEveryDialogClosesIt)
{
    MainWindow window;
    FileDialog dialog(&window, "Save As", "*", ".vcfg");
    const int result = execAnswering(dialog, [&window](FileDialog &) { emit window.closeActiveDialogs(); });
    EXPECT_EQ(result, 0);
}

} // namespace
