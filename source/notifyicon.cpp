// SPDX-License-Identifier: MIT

#include "source/notifyicon.h"

#include <QCursor>
#include <QMenu>

#include <algorithm>
#include <new>

namespace {

// The first characters of text that fit limit, without splitting a surrogate pair.
QStringView cut(QStringView text, qsizetype limit)
{
    // A high surrogate in the last kept unit would lose its partner, so it goes too: with a limit
    // of 255 and a pair at indexes 254 and 255, 254 units remain. A text that fits whole is
    // returned as it is.
    qsizetype size = std::min(text.size(), limit);
    if (size < text.size() && size > 0 && text[size - 1].isHighSurrogate())
        --size;
    return text.first(size);
}

// Copies the text into a buffer of size characters, cut to fit with a terminating zero.
void copyText(QStringView text, char16_t* buffer, qsizetype size)
{
    // One unit is held back for the zero, so size must be at least 1. storedTip finds the end of
    // the text by that zero.
    const QStringView fitting = cut(text, size - 1);
    std::copy(fitting.utf16(), fitting.utf16() + fitting.size(), buffer);
    buffer[fitting.size()] = u'\0';
}

} // namespace

unsigned RegisterNotifyMessage()
{
    return platform::registerWindowMessage("CNotifyIcon_regMsg");
}

CNotifyIcon::CNotifyIcon(const platform::WindowHandle& hWndOwner)
    : m_uCallbackMsg(RegisterNotifyMessage()), m_hWndOwner(hWndOwner)
{
}

// One number serves the icon, the menu and, without pszTip, the tooltip text. Icon and menu use
// its low 16 bits, the text lookup and the shell's id all of it: 65679 (65536 + 143) finds icon
// 143 but asks for text 65679.
CNotifyIcon::CNotifyIcon(const platform::WindowHandle& hWndOwner, unsigned uIconID, unsigned uCallbackMsg,
                         const platform::Module* hInstance, const QString* pszTip)
    : m_uCallbackMsg(uCallbackMsg ? uCallbackMsg : RegisterNotifyMessage()), m_hWndOwner(hWndOwner),
      m_uIconID(uIconID)
{
    const auto number = static_cast<quint16>(uIconID & 0xFFFF);
    // Must come before the loads below: it sets m_hResInstance, putting the program's module in
    // place of a null hInstance.
    SetMenu(hInstance, number);
    // Declared outside the block because pszTip may point to it until LoadAndAdd returns.
    QString text;
    if (!pszTip) {
        text = cut(platform::loadString(m_hResInstance, uIconID), TipSize - 1).toString();
        if (!text.isEmpty()) {
            pszTip = &text;
            StoreTip(text);
        }
    }
    m_bShown = LoadAndAdd(m_hResInstance, number, pszTip);
}

CNotifyIcon::CNotifyIcon(const platform::WindowHandle& hWndOwner, unsigned uIconID,
                         const platform::Module* hInstance, const QString& iconName, const QString* pszTip,
                         unsigned uMenuID, unsigned uCallbackMsg)
    : m_uCallbackMsg(uCallbackMsg ? uCallbackMsg : RegisterNotifyMessage()), m_hWndOwner(hWndOwner),
      m_uIconID(uIconID)
{
    // Without a menu number ShowContextMenu opens nothing.
    if (uMenuID != 0)
        SetMenu(hInstance, uMenuID);
    // Stored ahead of the add, so the tooltip is kept even when LoadAndAdd stops early because the
    // owner is not a window.
    if (pszTip)
        StoreTip(*pszTip);
    m_bShown = LoadAndAdd(hInstance, iconName, pszTip);
}

CNotifyIcon::CNotifyIcon(const platform::WindowHandle& hWndOwner, unsigned uIconID,
                         const platform::Module* hInstance, quint16 iconID, const QString* pszTip,
                         quint16 uMenuID, unsigned uCallbackMsg)
    : CNotifyIcon(hWndOwner, uIconID, hInstance, QString::number(iconID), pszTip, unsigned{uMenuID},
                  uCallbackMsg)
{
}

CNotifyIcon::~CNotifyIcon()
{
    std::lock_guard lock(m_lock);
    m_hCurIcon = QImage();
    m_pszTip.reset();
    // Takes the lock a second time, which the recursive mutex allows. The request carries neither
    // picture nor tooltip, so both can be released first.
    Delete();
}

bool CNotifyIcon::ChangeIcon(const platform::Module* hInstance, quint16 iconID, const QString* pszTip)
{
    return ChangeIcon(hInstance, QString::number(iconID), pszTip);
}

bool CNotifyIcon::ChangeIcon(const platform::Module* hInstance, const QString& iconName,
                             const QString* pszTip)
{
    // Held from the load through Modify, so no other thread can swap the picture or the stored
    // tooltip in between.
    std::lock_guard lock(m_lock);
    QString stored;
    const QString* tip = nullptr;
    // After a failed load the previous picture is already released: the shell gets no request, and
    // Restore returns false until a later load succeeds.
    if (!loadPicture(hInstance, iconName, pszTip, &stored, &tip))
        return false;
    return Modify(m_hCurIcon, tip);
}

bool CNotifyIcon::loadPicture(const platform::Module* hInstance, const QString& iconName,
                              const QString* pszTip, QString* stored, const QString** tip)
{
    m_hCurIcon = QImage();
    m_hCurIcon = platform::loadIcon(hInstance, iconName);
    if (m_hCurIcon.isNull())
        return false;
    // With no tooltip given, the one stored earlier is sent again. It is copied into the caller's
    // string so that *tip stays valid after the return.
    if (pszTip)
        StoreTip(*pszTip);
    *stored = storedTip();
    *tip = pszTip ? pszTip : m_pszTip ? stored : nullptr;
    return true;
}

bool CNotifyIcon::IsShown() const
{
    std::lock_guard lock(m_lock);
    return m_bShown;
}

bool CNotifyIcon::LoadAndAdd(const platform::Module* hInstance, quint16 iconID, const QString* pszTip)
{
    return LoadAndAdd(hInstance, QString::number(iconID), pszTip);
}

bool CNotifyIcon::LoadAndAdd(const platform::Module* hInstance, const QString& iconName,
                             const QString* pszTip)
{
    std::lock_guard lock(m_lock);
    if (!m_hWndOwner.isWindow())
        return false;
    QString stored;
    const QString* tip = nullptr;
    if (!loadPicture(hInstance, iconName, pszTip, &stored, &tip))
        return false;
    m_bShown = Add(m_hCurIcon, tip);
    return m_bShown;
}

bool CNotifyIcon::Add(const QImage& hIcon, const QString* pszTip)
{
    std::lock_guard lock(m_lock);
    if (!m_hWndOwner.isWindow())
        return false;
    // The callback number travels with the add; Modify sends its request without it.
    m_bShown = platform::shellNotifyIcon(platform::NIM_ADD, record(platform::NIF_MESSAGE, hIcon, pszTip));
    return m_bShown;
}

bool CNotifyIcon::Modify(const QImage& hIcon, const QString* pszTip)
{
    std::lock_guard lock(m_lock);
    if (!m_bShown)
        return Add(hIcon, pszTip);
    // A refused change marks the icon as not shown, so the next Modify turns into an Add.
    m_bShown = platform::shellNotifyIcon(platform::NIM_MODIFY, record(0, hIcon, pszTip));
    return m_bShown;
}

bool CNotifyIcon::Delete()
{
    std::lock_guard lock(m_lock);
    const bool removed = platform::shellNotifyIcon(platform::NIM_DELETE, record(0, QImage(), nullptr));
    m_bShown = !removed;
    return removed;
}

bool CNotifyIcon::Restore()
{
    std::lock_guard lock(m_lock);
    // Works from the picture last loaded by name; one handed straight to Add or Modify is not
    // remembered here.
    if (m_hCurIcon.isNull())
        return false;
    // A copy, because Add leads through record to StoreTip, which rewrites the buffer this text
    // comes from.
    const QString stored = storedTip();
    return Add(m_hCurIcon, m_pszTip ? &stored : nullptr);
}

bool CNotifyIcon::SetTip(const QString* pszTip)
{
    return Modify(QImage(), pszTip);
}

bool CNotifyIcon::SetTip(const platform::Module* hInstance, unsigned uTextID)
{
    const QString text = cut(platform::loadString(hInstance, uTextID), TipSize - 1).toString();
    // An absent or empty text leaves the present tooltip alone.
    if (text.isEmpty())
        return false;
    return SetTip(&text);
}

void CNotifyIcon::StoreTip(const QString& tip)
{
    std::lock_guard lock(m_lock);
    // Allocated at the first tooltip and reused afterwards. If that fails the tooltip is merely
    // not kept; record still puts it into the shell's request.
    if (!m_pszTip)
        m_pszTip.reset(new (std::nothrow) char16_t[TipSize]);
    if (m_pszTip)
        copyText(tip, m_pszTip.get(), TipSize);
}

void CNotifyIcon::SetMenu(const platform::Module* hInstance, unsigned uMenuID)
{
    std::lock_guard lock(m_lock);
    m_hResInstance = hInstance ? hInstance : platform::programModule();
    m_uMenuID = uMenuID;
}

void CNotifyIcon::SetMenu(const platform::Module* hInstance, quint16 uMenuID)
{
    SetMenu(hInstance, unsigned{uMenuID});
}

void CNotifyIcon::OnMessage(const platform::WindowHandle& hWnd, unsigned message, quintptr wParam,
                            qintptr lParam)
{
    // Windows broadcasts this message when the taskbar is created anew, with the earlier icons
    // gone. m_bShown still holds the state from before and so tells whether to add the icon again.
    // The test comes before the one on hWnd, so the message counts whichever window received it.
    static const unsigned taskbarCreated = platform::registerWindowMessage("TaskbarCreated");
    if (message == taskbarCreated) {
        std::lock_guard lock(m_lock);
        if (m_bShown)
            Restore();
        return;
    }
    // wParam carries the icon's id and lParam the mouse message, so icons sharing one callback
    // number are told apart by id.
    if (hWnd == m_hWndOwner && message == m_uCallbackMsg && wParam == m_uIconID &&
        lParam == platform::WM_RBUTTONUP) {
        OnRightClickFn onRightClick = nullptr;
        {
            std::lock_guard lock(m_lock);
            onRightClick = m_pfnOnRightClick;
        }
        // Outside the lock: the worker must not wait while a menu is open.
        if (onRightClick)
            onRightClick(hWnd, static_cast<unsigned>(wParam));
        else
            ShowContextMenu(hWnd, static_cast<unsigned>(wParam));
    }
}

void CNotifyIcon::ShowContextMenu(const platform::WindowHandle& hWnd, unsigned uIconID)
{
    // A copy: the caller's handle may live in this object, which may be gone when the menu closes.
    const platform::WindowHandle window = hWnd;
    unsigned menuID = 0;
    const platform::Module* module = nullptr;
    PrepareMenuFn prepareMenu = nullptr;
    {
        // Read together under the lock, then used as local copies, because the hook and the open
        // menu run without it.
        std::lock_guard lock(m_lock);
        menuID = m_uMenuID;
        module = m_hResInstance ? m_hResInstance : platform::programModule();
        prepareMenu = m_pfnPrepareMenu;
    }
    int subMenuIndex = 0;
    if (menuID == 0)
        return;
    // Taken before the menu loads and the hook runs, so a pointer moved meanwhile does not shift
    // the menu.
    const QPoint cursor = QCursor::pos();
    std::unique_ptr<QMenu> menu = platform::loadMenu(module, menuID);
    if (!menu)
        return;
    unsigned flags = platform::TPM_CENTERALIGN | platform::TPM_BOTTOMALIGN;
    if (prepareMenu && !prepareMenu(window, uIconID, &menu, &flags, &subMenuIndex))
        return;
    if (QMenu* popup = platform::getSubMenu(menu.get(), subMenuIndex)) {
        // The Win32 convention for tray menus: with its window in the foreground the menu closes
        // when the user clicks elsewhere, and the empty message posted afterwards completes the
        // switch back.
        platform::setForegroundWindow(window);
        // Nothing of this object is used from here on.
        platform::trackPopupMenu(popup, flags, cursor, window);
        platform::postMessage(window, platform::WM_NULL, 0, 0);
    }
}

platform::NotifyIconData CNotifyIcon::record(unsigned flags, const QImage& hIcon, const QString* pszTip)
{
    platform::NotifyIconData data;
    data.window = m_hWndOwner;
    data.id = m_uIconID;
    data.flags = flags;
    if (flags & platform::NIF_MESSAGE)
        data.callbackMessage = m_uCallbackMsg;
    // The icon and tooltip flags follow from the arguments, so callers pass just NIF_MESSAGE or 0.
    // SetTip, with a null picture, thus sends a request flagged for the tooltip alone.
    if (!hIcon.isNull()) {
        data.flags |= platform::NIF_ICON;
        data.icon = hIcon;
    }
    if (pszTip) {
        data.flags |= platform::NIF_TIP;
        copyText(*pszTip, data.tip, platform::NotifyIconData::TipSize);
        // Stored from the full text, not from data.tip, as the two buffers have their own size
        // constants.
        StoreTip(*pszTip);
    }
    return data;
}

QString CNotifyIcon::storedTip() const
{
    // No buffer and an empty tooltip both give an empty string; callers test m_pszTip to tell them
    // apart.
    return m_pszTip ? QString::fromUtf16(m_pszTip.get()) : QString();
}
