// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <cstdint>
#include <initializer_list>

// The window's boxes for an error that ends the program: the error, then that the program ends. The feeding
// rules' texts are translated here, as tolvane-feed logs them as they are.
QString abortText(const char* error, std::initializer_list<QString> values = {});
// A transfer cut short: the bytes moved of a report.
QString readErrorText(std::uint32_t read);
QString writeErrorText(std::uint32_t written);
