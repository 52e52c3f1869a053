// SPDX-License-Identifier: MIT

#pragma once

namespace platform {

// Starts asking the system bus, in the background and with a bound of about a second, whether it answers,
// so that the answer is there when the window and the worker first need it. Once; before the threads that
// need it start, the sooner the better.
void askSystemBus();

// Whether the machine has a system bus that answers (for RealtimeKit and logind). Without one there is
// nobody to ask; and one that does not answer would hold its first caller in Qt's connection for as long
// as it stays so: the window's thread, or the worker before its first command. Waits for askSystemBus's
// answer (starting it when nobody has).
bool systemBusAnswers();

} // namespace platform
