// SPDX-License-Identifier: MIT

#include "platform/gui/dialog.h"

#include "platform/gui/controls.h"
#include "platform/gui/dataexchange.h"
#include "platform/gui/texts.h"
#include "platform/gui/windowmessage.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTimerEvent>
#include <qdrawutil.h>

#include <algorithm>

namespace platform {

// Runs a template-built QDialog with the control flow of a Windows dialog. The constructor creates
// the controls first, because the button connections look them up by id. DoModal calls
// OnInitDialog, shows the window and runs a nested event loop until EndDialog stores the result,
// hides the window and exits that loop. Meanwhile event() routes window messages through the
// handler maps, and timerEvent() turns Qt's timer ids back into the dialog's own numbers. OnOK,
// OnCancel and OnSysCommand are virtual, so a derived class can change what ends the dialog.
Dialog::Dialog(unsigned templateId, QWidget* pParent)
    : QDialog(pParent), m_template(loadDialogTemplate(nullptr, templateId))
{
    buildFromTemplate(this, m_template);
    setAccessibleName(m_template.caption);
    // The buttons with the dialog's own command numbers run its own handlers, as the base message map has it.
    if (auto* ok = qobject_cast<QAbstractButton*>(dialogItem(this, IDOK)))
        connect(ok, &QAbstractButton::clicked, this, [this] { OnOK(); });
    if (auto* cancel = qobject_cast<QAbstractButton*>(dialogItem(this, IDCANCEL)))
        connect(cancel, &QAbstractButton::clicked, this, [this] { OnCancel(); });
    if (m_template.hasStyle("WS_SYSMENU")) {
        m_systemMenu = new QMenu(this);
        m_systemMenu->addAction(text::translated(text::Close))->setData(SC_CLOSE);
        // Connected to the menu rather than to the Close action, so that items added later arrive
        // at OnSysCommand by the same path.
        connect(m_systemMenu, &QMenu::triggered, this,
                [this](QAction* action) { OnSysCommand(commandId(action)); });
    }
}

Dialog::~Dialog() = default;

int Dialog::DoModal()
{
    // Reset on each run, so that the dialog can be run again and an EndDialog made from
    // OnInitDialog below is noticed.
    m_ended = false;
    m_modalResult = -1;
    // Like the owner window a modal dialog disables, only the parent is blocked, not the tray icon.
    if (parentWidget())
        setWindowModality(Qt::WindowModal);
    // False means the override has set the focus itself, which must then be left alone.
    if (OnInitDialog())
        focusFirstTabStop();
    // During OnInitDialog there is no loop for EndDialog to exit, so the flag is the only trace of
    // it. Without this test the window would show and wait for a second EndDialog.
    if (m_ended)
        return m_modalResult;
    show();
    QEventLoop loop;
    // The loop lives on this stack frame. The pointer is cleared once exec returns, so that a
    // later EndDialog does not reach a destroyed loop.
    m_modalLoop = &loop;
    loop.exec();
    m_modalLoop = nullptr;
    return m_modalResult;
}

void Dialog::EndDialog(int nResult)
{
    m_modalResult = nResult;
    m_ended = true;
    hide();
    // exit() only asks the loop to stop: the handler that called EndDialog runs to its end before
    // DoModal returns.
    if (m_modalLoop)
        m_modalLoop->exit();
}

bool Dialog::UpdateData(bool bSaveAndValidate)
{
    CDataExchange exchange(this, bSaveAndValidate);
    DoDataExchange(&exchange);
    return !exchange.failed();
}

// QDialog's own accept and reject would hide the window but leave DoModal's loop running.
void Dialog::accept()
{
    OnOK();
}

void Dialog::reject()
{
    OnCancel();
}

bool Dialog::OnInitDialog()
{
    UpdateData(false);
    return true;
}

void Dialog::DoDataExchange(CDataExchange* /*pDX*/)
{
}

void Dialog::OnOK()
{
    // A failed check leaves the dialog open with what the user typed.
    if (UpdateData(true))
        EndDialog(IDOK);
}

void Dialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void Dialog::OnSysCommand(unsigned nID)
{
    // Windows keeps the low four bits of a system command for itself, so they are masked off:
    // 0xF063 & 0xFFF0 is 0xF060, still SC_CLOSE.
    if ((nID & 0xFFF0) == SC_CLOSE)
        OnCancel();
}

void Dialog::SetTimer(unsigned nIDEvent, std::chrono::milliseconds elapse)
{
    // Stops an earlier timer of this number first; otherwise it would go on ticking beside the new
    // one. The map is keyed by Qt's id, which is what timerEvent receives, so KillTimer has to
    // search by value.
    KillTimer(nIDEvent);
    m_timers[startTimer(elapse, Qt::PreciseTimer)] = nIDEvent;
}

void Dialog::KillTimer(unsigned nIDEvent)
{
    const auto timer = std::find_if(m_timers.begin(), m_timers.end(),
                                    [nIDEvent](const auto& entry) { return entry.second == nIDEvent; });
    if (timer == m_timers.end())
        return;
    killTimer(timer->first);
    m_timers.erase(timer);
}

void Dialog::onMessage(unsigned message, MessageHandler handler)
{
    // A second registration for the same number replaces the first.
    m_messageHandlers[message] = std::move(handler);
}

void Dialog::onCommand(unsigned nID, std::function<void()> handler)
{
    m_commandHandlers[nID] = std::move(handler);
}

void Dialog::onTimer(std::function<void(unsigned nIDEvent)> handler)
{
    m_timerHandler = std::move(handler);
}

void Dialog::onEditChange(int controlId, std::function<void()> handler)
{
    // The id must name an edit of the template, as the cast is not checked. textChanged also fires
    // when code sets a different text, so the handler can run while UpdateData(false) loads the
    // controls.
    connect(static_cast<QLineEdit*>(dialogItem(this, controlId)), &QLineEdit::textChanged, this,
            std::move(handler));
}

void Dialog::onClicked(int controlId, std::function<void()> handler)
{
    // Adds to earlier connections instead of replacing them: for IDOK or IDCANCEL this handler
    // runs after the constructor's OnOK or OnCancel.
    connect(static_cast<QAbstractButton*>(dialogItem(this, controlId)), &QAbstractButton::clicked, this,
            std::move(handler));
}

void Dialog::onTrackbar(int controlId, std::function<void()> onCustomDraw,
                        std::function<void()> onReleasedCapture)
{
    new TrackbarNotices(static_cast<QSlider*>(dialogItem(this, controlId)), std::move(onCustomDraw),
                        std::move(onReleasedCapture));
}

bool Dialog::event(QEvent* event)
{
    if (event->type() != WindowMessage::eventType())
        return QDialog::event(event);
    const auto* message = static_cast<const WindowMessage*>(event);
    // Commands are looked up in their own map only, so a handler given to onMessage for WM_COMMAND
    // would not be called.
    if (message->message() == WM_COMMAND) {
        if (const auto handler = m_commandHandlers.find(static_cast<unsigned>(message->wParam()));
            handler != m_commandHandlers.end())
            handler->second();
    } else if (const auto handler = m_messageHandlers.find(message->message());
               handler != m_messageHandlers.end()) {
        handler->second(message->wParam(), message->lParam());
    }
    return true;
}

void Dialog::timerEvent(QTimerEvent* event)
{
    // Ids not found here belong to timers started by Qt's own classes and must go on to them.
    const auto timer = m_timers.find(event->timerId());
    if (timer == m_timers.end())
        QDialog::timerEvent(event);
    else if (m_timerHandler)
        m_timerHandler(timer->second);
}

void Dialog::keyPressEvent(QKeyEvent* event)
{
    // Plain Enter is taken before QDialog sees it, which would click its default button. The
    // keypad's Enter arrives with KeypadModifier and counts as plain; Enter with Ctrl or Shift
    // goes on to QDialog.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const auto modifiers = event->modifiers();
    if (enter &&
        (modifiers == Qt::NoModifier || (modifiers == Qt::KeypadModifier && event->key() == Qt::Key_Enter))) {
        // A focused push button takes Enter as a click, as in a Windows dialog; elsewhere it is OK.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
            button->click();
        else
            OnOK();
        return;
    }
    QDialog::keyPressEvent(event); // Esc rejects, which is OnCancel
}

void Dialog::closeEvent(QCloseEvent* event)
{
    // A close that arrives while the window is hidden is accepted without running OnCancel.
    if (isVisible())
        OnCancel();
    // Closed only when the handler has put the window away.
    event->setAccepted(!isVisible());
}

void Dialog::contextMenuEvent(QContextMenuEvent* event)
{
    if (!m_systemMenu) {
        event->ignore();
        return;
    }
    // The context-menu key has no pointer position to go by, so the menu then opens at the
    // window's top left corner.
    const bool mouse = event->reason() == QContextMenuEvent::Mouse;
    m_systemMenu->popup(mouse ? event->globalPos() : mapToGlobal(QPoint(0, 0)));
}

void Dialog::showEvent(QShowEvent* event)
{
    // Centred when it first appears unless placed by then: centring moves it, so later shows keep the
    // place. QDialog's own showEvent centres it again at each show after the user has moved it.
    if (!event->spontaneous() && !testAttribute(Qt::WA_Moved))
        centre();
    QWidget::showEvent(event);
}

void Dialog::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    // Drawn after the base class has painted, so that the edge lies on top of the background.
    if (m_template.hasStyle("WS_EX_CLIENTEDGE")) {
        QPainter painter(this);
        qDrawWinPanel(&painter, rect(), palette(), true);
    }
}

void Dialog::focusFirstTabStop()
{
    // The focus chain is a ring, so coming back to this window means that no control qualifies and
    // the focus stays as it was. isVisibleTo is asked because the dialog is not shown yet, when
    // isVisible would be false for every control.
    for (QWidget* widget = nextInFocusChain(); widget != this; widget = widget->nextInFocusChain()) {
        if (!widget->isWindow() && (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() &&
            widget->isVisibleTo(this)) {
            widget->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

void Dialog::centre()
{
    // Over the owner while it shows; otherwise in the work area of the owner's screen, or of the
    // primary screen for a window without owner. Either way inside that work area.
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    const bool overOwner = owner && owner->isVisible() && !owner->isMinimized();
    QRect frame = frameGeometry();
    frame.moveCenter((overOwner ? owner->frameGeometry() : area).center());
    // QRect::right() is the last pixel inside, hence the + 1. In an area from 0 with width 1920, a
    // frame 400 wide at 1700 moves to 1520. One 2000 wide gives min(-40, -80), which max raises to
    // 0: a frame too large keeps its left and top edges in view.
    frame.moveLeft(std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width())));
    frame.moveTop(std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height())));
    move(frame.topLeft());
}

} // namespace platform
