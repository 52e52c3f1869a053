// SPDX-License-Identifier: MIT

#include "source/timeoutrules.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeoutRules, TextToNumberReadsAsAtolDoes)
{
    // Blanks and one sign may lead, and reading stops at the first character that is no digit:
    // "12ab" gives 12, "0x10" gives 0 from its leading zero, and text with no leading number gives
    // 0.
    const struct
    {
        const char* text;
        std::int32_t number;
    } cases[] = {
        {"1550", 1550}, {"  1550", 1550}, {"\t7", 7}, {"+12", 12},        {"-5", -5},  {"12ab", 12},
        {"ab12", 0},    {"", 0},          {"-", 0},   {"999999", 999999}, {"0x10", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textToNumber(QString::fromLatin1(c.text)), c.number) << '"' << c.text << '"';
}

TEST(TimeoutRules, LabelsTakeTheValueThenMs)
{
    // The unit comes with the number, so a label template holds just %1.
    EXPECT_EQ(withMs(QStringLiteral("Timeout - %1"), 1500), QStringLiteral("Timeout - 1500ms"));
    EXPECT_EQ(withMs(QStringLiteral("Tolvane   timeout - %1"), 60000),
              QStringLiteral("Tolvane   timeout - 60000ms"));
}

} // namespace
