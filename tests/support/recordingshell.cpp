// SPDX-License-Identifier: MIT

#include "tests/support/recordingshell.h"

namespace testsupport {

// Judges each icon request against a set of window and id pairs, then logs it with the answer. One
// mutex covers both, so the log order is the order in which the requests took effect.
bool RecordingShell::notifyIcon(unsigned message, const platform::NotifyIconData& data)
{
    std::lock_guard lock(m_mutex);
    const std::pair<platform::WindowHandle, unsigned> key{data.window, data.id};
    bool accepted = false;
    if (message == platform::NIM_ADD && !m_icons.contains(key)) {
        m_icons.insert(key);
        accepted = true;
    } else if (message == platform::NIM_MODIFY) {
        accepted = m_icons.contains(key);
    } else if (message == platform::NIM_DELETE) {
        accepted = m_icons.remove(key);
    }
    // Refused and unknown messages are logged too, with accepted false.
    m_calls.push_back({message, data.window, data.id, data.flags, data.callbackMessage, data.icon,
                       QString::fromUtf16(data.tip), accepted});
    return accepted;
}

// The log is kept, so a later add of the same icon is accepted again.
void RecordingShell::loseIcons()
{
    std::lock_guard lock(m_mutex);
    m_icons.clear();
}

std::vector<Call> RecordingShell::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Needs at least one recorded call: back() on an empty vector is undefined.
Call RecordingShell::last() const
{
    std::lock_guard lock(m_mutex);
    return m_calls.back();
}

size_t RecordingShell::count() const
{
    std::lock_guard lock(m_mutex);
    return m_calls.size();
}

} // namespace testsupport
