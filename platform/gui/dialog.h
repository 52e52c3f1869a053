// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/dialogtemplate.h"
#include "platform/gui/messagebox.h" // IDOK

#include <QDialog>

#include <chrono>
#include <functional>
#include <map>

class QEventLoop;
class QMenu;

namespace platform {

class CDataExchange;

constexpr int IDCANCEL = 2;
constexpr unsigned SC_CLOSE = 0xF060;

// CDialog: a dialog built from a numbered template, run modally by a loop of its own that only
// EndDialog ends (hiding the window does not). Enter reaches OnOK and Esc or the close box OnCancel.
// A window with a system menu (WS_SYSMENU) gets its own, opened by a right click that no control takes
// and by the context-menu key, since window managers keep the title bar's menu to themselves.
class Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Dialog(unsigned templateId, QWidget* pParent = nullptr);
    ~Dialog() override;

    // Runs OnInitDialog, shows the window unless it was ended already, and returns EndDialog's value.
    int DoModal();
    // Hides the window and ends DoModal with that value.
    void EndDialog(int nResult);
    // Runs DoDataExchange in one direction; false when a check failed.
    bool UpdateData(bool bSaveAndValidate = true);

    // Null without WS_SYSMENU. It starts with Close (SC_CLOSE); every item carries its command number
    // as its data, and a chosen item reaches OnSysCommand.
    QMenu* systemMenu() const { return m_systemMenu; }

    // Whatever would accept or reject a QDialog reaches OnOK or OnCancel instead.
    void accept() override;
    void reject() override;

    // SetTimer: starts the timer with this number, or starts it again; KillTimer stops it.
    void SetTimer(unsigned nIDEvent, std::chrono::milliseconds elapse);
    void KillTimer(unsigned nIDEvent);

protected:
    // The message map, filled by the constructor. A window message posted or sent to the window reaches
    // the handler of its number, WM_COMMAND the handler of its command, WM_TIMER the timer handler with the
    // timer's number; a message without a handler is dropped.
    using MessageHandler = std::function<void(quintptr wParam, qintptr lParam)>;
    void onMessage(unsigned message, MessageHandler handler);
    void onCommand(unsigned nID, std::function<void()> handler);
    void onTimer(std::function<void(unsigned nIDEvent)> handler);
    // The notices of the template's controls: EN_CHANGE of an edit, BN_CLICKED of a button, and a
    // trackbar's NM_CUSTOMDRAW and NM_RELEASEDCAPTURE (as TrackbarNotices gives them).
    void onEditChange(int controlId, std::function<void()> handler);
    void onClicked(int controlId, std::function<void()> handler);
    void onTrackbar(int controlId, std::function<void()> onCustomDraw,
                    std::function<void()> onReleasedCapture);

    // Loads the controls from the members (which binds them); true to focus the first tab stop.
    virtual bool OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX);
    // Saves and checks the members, then ends with IDOK.
    virtual void OnOK();
    // Ends with IDCANCEL.
    virtual void OnCancel();
    // SC_CLOSE reaches OnCancel; other commands do nothing here.
    virtual void OnSysCommand(unsigned nID);

    bool event(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void focusFirstTabStop();
    void centre();

    DialogTemplate m_template;
    QMenu* m_systemMenu = nullptr;
    std::map<unsigned, MessageHandler> m_messageHandlers;
    std::map<unsigned, std::function<void()>> m_commandHandlers;
    std::function<void(unsigned)> m_timerHandler;
    std::map<int, unsigned> m_timers; // Qt's timer id to the timer's number
    QEventLoop* m_modalLoop = nullptr;
    bool m_ended = false;
    int m_modalResult = -1;
};

} // namespace platform
