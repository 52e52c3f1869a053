// SPDX-License-Identifier: MIT

#include "platform/gui/dialogtemplate.h"
#include "platform/gui/messagebox.h"
#include "tests/support/boxanswerer.h"
#include "tests/support/templatedialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

using namespace platform;
using testsupport::ExchangeDialog;
using testsupport::item;

// Both tests drive ExchangeDialog in its two directions: OnInitDialog and UpdateData(false) carry
// members into controls, UpdateData(true) carries controls back. The first makes a full round trip
// and then counts change notices; the second stops a save at its length check and looks at what
// was stored before and after that point.
TEST(DataExchange, LoadsBindsAndSavesTheMembers)
{
    ExchangeDialog dialog;
    dialog.m_strTimeout = "1000";
    dialog.m_nTimeout = 50;
    dialog.m_strTimeoutLabel = "Timeout - 1000ms";
    dialog.m_strPowerUp = "60000";
    EXPECT_TRUE(dialog.OnInitDialog());

    QLineEdit* timeout = item<QLineEdit>(dialog, 1002);
    QSlider* slider = item<QSlider>(dialog, 1005);
    QLineEdit* powerUp = item<QLineEdit>(dialog, 1043);
    EXPECT_EQ(timeout->text(), "1000");
    EXPECT_EQ(slider->value(), 50);
    EXPECT_EQ(item<QLabel>(dialog, 1007)->text(), "Timeout - 1000ms");
    EXPECT_EQ(powerUp->text(), "60000");
    // Loading also binds the control members to their widgets, beside copying the values.
    EXPECT_EQ(dialog.m_ledStatus.widget(), dialogItem(&dialog, 1004));
    EXPECT_EQ(dialog.m_sliderTimeout.widget(), slider);
    EXPECT_EQ(dialog.m_chkStartOnLaunch.widget(), dialogItem(&dialog, 1010));

    // What the user changes comes back into the members.
    timeout->clear();
    QTest::keyClicks(timeout, "2500");
    slider->setValue(70);
    powerUp->clear();
    QTest::keyClicks(powerUp, "90000");
    EXPECT_TRUE(dialog.UpdateData(true));
    EXPECT_EQ(dialog.m_strTimeout, "2500");
    EXPECT_EQ(dialog.m_nTimeout, 70);
    EXPECT_EQ(dialog.m_strPowerUp, "90000");
    EXPECT_EQ(dialog.m_strTimeoutLabel, "Timeout - 1000ms");

    // Loading an unchanged text raises no change notice; a new one raises exactly one.
    int changes = 0;
    // Connected only now, so the clearing and typing above are not counted.
    QObject::connect(timeout, &QLineEdit::textChanged, [&changes] { ++changes; });
    EXPECT_TRUE(dialog.UpdateData(false));
    EXPECT_EQ(changes, 0);
    // One notice for "2500" becoming "3000" means the text is replaced in one step, not cleared
    // first.
    dialog.m_strTimeout = "3000";
    EXPECT_TRUE(dialog.UpdateData(false));
    EXPECT_EQ(changes, 1);
    // A repeated load must leave the binding as it was.
    EXPECT_EQ(dialog.m_sliderTimeout.widget(), slider);
}

TEST(DataExchange, TooLongATextFailsTheSaveWithABox)
{
    ExchangeDialog dialog;
    // The length limits and the bindings come from this call, so it must precede the save.
    dialog.OnInitDialog();
    QLineEdit* timeout = item<QLineEdit>(dialog, 1002);
    // The limit holds for typing only: a text the program sets shows whole.
    timeout->setText("1234567");
    EXPECT_EQ(timeout->text(), "1234567");
    // A value unlike the member's: a save that ran past the failed check would show up as 80 in
    // m_nTimeout.
    item<QSlider>(dialog, 1005)->setValue(80);

    // Must exist before UpdateData, which raises the box inside the call.
    testsupport::BoxAnswerer answerer;
    EXPECT_FALSE(dialog.UpdateData(true));
    // Asserted, since the next lines index the first box.
    ASSERT_EQ(answerer.boxes().size(), 1u);
    EXPECT_EQ(answerer.boxes()[0].text, "Please enter no more than 5 characters.");
    EXPECT_EQ(answerer.boxes()[0].title, applicationTitle());
    EXPECT_EQ(dialog.focusWidget(), timeout);
    EXPECT_EQ(timeout->selectedText(), "1234567");
    // The text is stored before its length is checked, so a failed save still leaves all 7
    // characters in the member.
    EXPECT_EQ(dialog.m_strTimeout, "1234567");
    EXPECT_EQ(dialog.m_nTimeout, 0) << "the entries after the failed check must not run";
}
