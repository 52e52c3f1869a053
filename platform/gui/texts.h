// SPDX-License-Identifier: MIT

#pragma once

#include <QCoreApplication>
#include <QString>

// The platform's own texts, those Windows and MFC carry in their resources, in one place for lupdate too.
namespace platform::text {

// The system menu's own item.
inline constexpr const char* Close = QT_TRANSLATE_NOOP("platform", "Close\tAlt+F4");
// The only button of a message box.
inline constexpr const char* Ok = QT_TRANSLATE_NOOP("platform", "OK");
// DDV_MaxChars refusing a text: %n is the limit.
inline constexpr const char* TooManyCharacters =
    QT_TRANSLATE_N_NOOP("platform", "Please enter no more than %n characters.");

// One of them in the installed translation; n, when given, fills %n and chooses the plural form.
inline QString translated(const char* text, int n = -1)
{
    return QCoreApplication::translate("platform", text, nullptr, n);
}

} // namespace platform::text
