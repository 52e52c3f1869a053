// SPDX-License-Identifier: MIT

#include "source/traytip.h"

void TrayTip::set(const QString& text)
{
    std::lock_guard lock(m_lock);
    m_text = text;
}

QString TrayTip::get() const
{
    std::lock_guard lock(m_lock);
    // A copy of its own: the two threads never share one text's reference count.
    return QString(m_text.constData(), m_text.size());
}
