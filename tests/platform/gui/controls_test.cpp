// SPDX-License-Identifier: MIT

#include "platform/gui/controls.h"
#include "platform/gui/dialog.h"
#include "platform/gui/dialogtemplate.h"
#include "tests/support/childprocess.h"
#include "tests/support/templatedialog.h"

#include <QCheckBox>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using testsupport::item;

TEST(Controls, SliderControlActsAsATrackbar)
{
    Dialog dialog(102);
    SliderControl slider;
    slider.attach(item<QSlider>(dialog, 1005));
    // A second attach is ignored without an error, so the wrapper keeps slider 1005.
    slider.attach(item<QSlider>(dialog, 1041));
    ASSERT_EQ(slider.widget(), dialogItem(&dialog, 1005)) << "binds once";

    slider.SetRange(1000, 60000, true);
    EXPECT_EQ(slider.widget()->minimum(), 1000);
    EXPECT_EQ(slider.widget()->maximum(), 60000);
    // SetRange also resets the page step to a fifth of the range: (60000 - 1000) / 5 = 11800.
    EXPECT_EQ(slider.widget()->pageStep(), 11800);
    // Both size setters return the value they replace, here a line step of 1 and the page step
    // that SetRange derived.
    EXPECT_EQ(slider.SetLineSize(100), 1);
    EXPECT_EQ(slider.SetPageSize(1000), 11800);
    EXPECT_EQ(slider.widget()->singleStep(), 100);
    EXPECT_EQ(slider.widget()->pageStep(), 1000);
    slider.SetTicFreq(1000);
    EXPECT_EQ(slider.widget()->tickInterval(), 1000);
    EXPECT_TRUE(slider.SetTic(1000));
    // Lies outside the range, so it is refused and not recorded.
    EXPECT_FALSE(slider.SetTic(60001));
    EXPECT_EQ(slider.tics(), std::vector<int>{1000});
    // SetPos clamps to the range: 70000 becomes 60000 and 5 becomes 1000.
    const std::pair<int, int> positions[] = {{12345, 12345}, {70000, 60000}, {5, 1000}};
    for (const auto& [set, got] : positions) {
        slider.SetPos(set);
        EXPECT_EQ(slider.GetPos(), got);
    }
}

TEST(Controls, ButtonControlMapsStatesAsACheckBox)
{
    Dialog dialog(102);
    ButtonControl button;
    QCheckBox* box = item<QCheckBox>(dialog, 1010);
    button.attach(box);
    const struct
    {
        int set;
        int got;
        Qt::CheckState shown;
    } twoState[] = {{BST_CHECKED, BST_CHECKED, Qt::Checked},
                    {BST_UNCHECKED, BST_UNCHECKED, Qt::Unchecked},
                    {BST_INDETERMINATE, BST_CHECKED, Qt::Checked},
                    {-1, BST_CHECKED, Qt::Checked}};
    for (const auto& c : twoState) {
        SCOPED_TRACE(c.set);
        // Clears the box first so that no case can pass on its predecessor's state.
        button.SetCheck(BST_UNCHECKED);
        button.SetCheck(c.set);
        EXPECT_EQ(button.GetCheck(), c.got);
        EXPECT_EQ(box->checkState(), c.shown);
    }
    // The same wrapper stays attached: the third state becomes available as soon as the box allows
    // it.
    box->setTristate(true);
    button.SetCheck(BST_INDETERMINATE);
    EXPECT_EQ(button.GetCheck(), BST_INDETERMINATE);
    EXPECT_EQ(box->checkState(), Qt::PartiallyChecked);
}

TEST(Controls, ButtonStateIsReadableFromAnotherThread)
{
    Dialog dialog(102);
    ButtonControl button;
    dialog.show();
    QCheckBox* box = item<QCheckBox>(dialog, 1037);
    box->setChecked(true);
    button.attach(box);
    EXPECT_EQ(button.GetCheck(), BST_CHECKED) << "the mirror starts from the box's state";
    box->setChecked(false);

    std::atomic<bool> stop{false};
    // -1 is no button state, so it marks that the reader has not stored anything yet.
    std::atomic<int> last{-1};
    std::atomic<bool> strange{false};
    // Widgets may be used only on the GUI thread, so GetCheck has to answer here from the
    // wrapper's mirror and not from the box.
    std::thread reader([&] {
        while (!stop.load()) {
            const int check = button.GetCheck();
            strange = strange || (check != BST_UNCHECKED && check != BST_CHECKED);
            last = check;
        }
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return last.load() != -1; }, 5s)) << "the reader runs";
    for (int i = 0; i < 200; ++i) {
        // Clicks and SetCheck calls take turns, so both ways of changing the state run against the
        // reader. The last round, i = 199, has 199 % 4 = 3 and clears the box.
        if (i % 2)
            button.SetCheck(i % 4 == 1 ? BST_CHECKED : BST_UNCHECKED);
        else
            QTest::mouseClick(box, Qt::LeftButton);
    }
    const bool checked = box->isChecked();
    const int expected = checked ? BST_CHECKED : BST_UNCHECKED;
    EXPECT_TRUE(testsupport::waitUntil([&] { return last.load() == expected; }, 5s));
    QTest::mouseClick(box, Qt::LeftButton); // the user's click reaches the reader too
    EXPECT_TRUE(testsupport::waitUntil([&] { return last.load() == 1 - expected; }, 5s));
    // Must come before join(), since the reader loops until it sees the flag. The failed waits
    // above do not return early, so this point is reached with the thread still joinable.
    stop = true;
    reader.join();
    EXPECT_FALSE(strange.load());
}
