// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/guithread.h"

// The worker's watch on the window's thread. Where the window's thread is waited for on every cycle, a hung
// desktop stops the feed and the board resets the computer; our worker never waits for it, so it stops
// feeding itself once the window has not taken its hand-offs for 30 s, and says so on stderr once each way.
// The worker's alone.
class WindowWatch
{
public:
    // owner: whose hand-offs these are (the window).
    explicit WindowWatch(const void* owner);

    bool responds();

private:
    platform::GuiThreadWatch m_watch;
    bool m_responded = true;
};
