// SPDX-License-Identifier: MIT

#include "source/windowwatch.h"

#include "platform/gui/messagebox.h"

#include <chrono>
#include <cstdio>

namespace {

using namespace std::chrono_literals;

// Asks the watch on the window's thread for its answer at each call, passes it on, and logs only a
// change. The message spells out this limit as 30 s, so the two must change together.
constexpr auto HungWindowLimit = 30s;
// While the worker hands over nothing else, an empty hand-off this often.
constexpr auto WindowBeat = 2s;

} // namespace

WindowWatch::WindowWatch(const void* owner) : m_watch(owner, HungWindowLimit, WindowBeat)
{
}

bool WindowWatch::responds()
{
    const bool responds = m_watch.responsive();
    // m_responded starts true, so the answers true, false, false, true print two lines, not four.
    if (responds != m_responded) {
        m_responded = responds;
        std::fprintf(stderr,
                     responds
                         ? "%s: the window responds again; feeding the board again\n"
                         : "%s: the window has not responded for 30 s; the board is no longer fed, so it "
                           "resets the computer unless the desktop recovers\n",
                     qPrintable(platform::applicationTitle()));
    }
    return responds;
}
