// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/notificationarea.h"
#include "platform/gui/resources.h"
#include "platform/gui/windowmessage.h"

#include <QImage>
#include <QString>

#include <memory>
#include <mutex>

class QMenu;

// The tray callback message of this program's main window.
constexpr unsigned WM_TRAYNOTIFY = platform::WM_APP + 1;

// One icon in the notification area: added with a callback message and a tooltip, changed, removed when
// the object goes. It remembers whether the shell holds the icon, so that a change after a lost icon
// becomes a fresh add. Tooltips are passed by address, null for none; "characters" are UTF-16 units, and
// a cut never splits a surrogate pair. Calls from several threads are serialized inside the object; the
// object is made and destroyed on the owner's thread, and the hook and the menu run there too.
class CNotifyIcon
{
public:
    // Called on a right-button release instead of the built-in menu; the result is ignored.
    using OnRightClickFn = int (*)(const platform::WindowHandle& hWnd, unsigned uIconID);
    // Called once the built-in menu is loaded; may replace the menu, the TPM_ flags and the sub-menu index.
    // Returns 0 to cancel. The menu in *phMenu when it returns is released either way.
    using PrepareMenuFn = int (*)(const platform::WindowHandle& hWnd, unsigned uIconID,
                                  std::unique_ptr<QMenu>* phMenu, unsigned* puFlags, int* pnSubMenu);

    // A callback message of 0 stands for RegisterNotifyMessage(); form 1 takes that one too.
    explicit CNotifyIcon(const platform::WindowHandle& hWndOwner);
    CNotifyIcon(const platform::WindowHandle& hWndOwner, unsigned uIconID, unsigned uCallbackMsg,
                const platform::Module* hInstance, const QString* pszTip);
    CNotifyIcon(const platform::WindowHandle& hWndOwner, unsigned uIconID, const platform::Module* hInstance,
                const QString& iconName, const QString* pszTip, unsigned uMenuID, unsigned uCallbackMsg);
    CNotifyIcon(const platform::WindowHandle& hWndOwner, unsigned uIconID, const platform::Module* hInstance,
                quint16 iconID, const QString* pszTip, quint16 uMenuID, unsigned uCallbackMsg);
    virtual ~CNotifyIcon();
    CNotifyIcon(const CNotifyIcon&) = delete;
    CNotifyIcon& operator=(const CNotifyIcon&) = delete;

    bool ChangeIcon(const platform::Module* hInstance, quint16 iconID, const QString* pszTip);
    // A resource name is a number ("143") or the base name of a file under the module's icons/.
    bool ChangeIcon(const platform::Module* hInstance, const QString& iconName, const QString* pszTip);
    bool IsShown() const;
    bool LoadAndAdd(const platform::Module* hInstance, quint16 iconID, const QString* pszTip);
    bool LoadAndAdd(const platform::Module* hInstance, const QString& iconName, const QString* pszTip);
    // A null picture is no icon.
    bool Add(const QImage& hIcon, const QString* pszTip);
    bool Modify(const QImage& hIcon, const QString* pszTip);
    bool Delete();
    bool Restore();
    bool SetTip(const QString* pszTip);
    bool SetTip(const platform::Module* hInstance, unsigned uTextID);
    void StoreTip(const QString& tip);
    void SetMenu(const platform::Module* hInstance, unsigned uMenuID);
    void SetMenu(const platform::Module* hInstance, quint16 uMenuID);

    // The hook, for an owner that forwards its window messages.
    virtual void OnMessage(const platform::WindowHandle& hWnd, unsigned message, quintptr wParam,
                           qintptr lParam);
    void ShowContextMenu(const platform::WindowHandle& hWnd, unsigned uIconID);

protected:
    unsigned m_uCallbackMsg;
    OnRightClickFn m_pfnOnRightClick = nullptr;
    PrepareMenuFn m_pfnPrepareMenu = nullptr;
    platform::WindowHandle m_hWndOwner;
    unsigned m_uIconID = 0;
    QImage m_hCurIcon;
    std::unique_ptr<char16_t[]> m_pszTip; // TipSize characters once stored
    const platform::Module* m_hResInstance = nullptr;
    unsigned m_uMenuID = 0;
    bool m_bShown = false;

    static constexpr int TipSize = 256; // at most 255 characters and a terminating zero

private:
    // The shell's record for the request; a tooltip given goes into it cut to fit, and is stored.
    platform::NotifyIconData record(unsigned flags, const QImage& hIcon, const QString* pszTip);
    QString storedTip() const;
    // Releases the picture and loads iconName; stores a given tooltip. False when none loads. *tip is the
    // tooltip for the shell: the given one, else the stored copy in *stored, else none.
    bool loadPicture(const platform::Module* hInstance, const QString& iconName, const QString* pszTip,
                     QString* stored, const QString** tip);

    mutable std::recursive_mutex m_lock; // Modify calls Add, ChangeIcon calls Modify
};

// The number of the registered window message "CNotifyIcon_regMsg".
unsigned RegisterNotifyMessage();
