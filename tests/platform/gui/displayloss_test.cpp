// SPDX-License-Identifier: MIT

#include "platform/gui/displayloss.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Static destructors and exit handlers would race the threads still running: none may run.
TEST(DisplayLossDeathTest, QtsReportRunsTheEndAndEndsWithStatusOneWithoutExitHandlers)
{
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("exit handler ran\n", stderr); });
            platform::onDisplayLost([] { std::fputs("board stopped\n", stderr); });
            qWarning("The X11 connection broke (error 1). Did the X11 server die?");
            std::exit(1); // what Qt does next
        },
        ::testing::ExitedWithCode(1), "^board stopped\n$");
}

TEST(DisplayLossDeathTest, OtherMessagesPassThrough)
{
    EXPECT_EXIT(
        {
            platform::onDisplayLost([] { std::fputs("board stopped\n", stderr); });
            qWarning("Some other warning");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "Some other warning");
}

} // namespace
