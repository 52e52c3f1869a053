// SPDX-License-Identifier: MIT

#include "source/tolvanedlg.h"

#include "platform/gui/dataexchange.h"
#include "platform/gui/messagebox.h"
#include "platform/gui/resources.h"
#include "platform/gui/systembus.h"
#include "platform/gui/windowmessage.h"
#include "platform/os/threadpriority.h"
#include "protocol/pipes.h"
#include "source/aborttexts.h"
#include "source/resourceids.h"
#include "source/timeoutrules.h"

#include <QCursor>
#include <QMenu>
#include <QScopeGuard>

#include <cstdio>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned StartUpTimer = 1;
constexpr auto StartUpDelay = 750ms;
constexpr auto StopWait = 500ms;
constexpr unsigned ForcedExitCode = 2;
constexpr auto StopWriteLimit = 300ms;

QString text(unsigned id)
{
    return platform::loadString(nullptr, id);
}

} // namespace

CAboutDlg::CAboutDlg(QWidget* pParent) : platform::Dialog(IDD_ABOUTBOX, pParent)
{
}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(platform::CDataExchange* pDX)
{
    platform::Dialog::DoDataExchange(pDX);
    platform::DDX_Text(pDX, IDC_SERIAL, m_strSerial);
}

CTolvaneDlg::CTolvaneDlg(QWidget* pParent)
    : platform::Dialog(IDD_TOLVANE_DIALOG, pParent),
      m_sleep([this] { return m_pWorker && !m_pWorker->exitCode(); },
              [this] { m_link.stopIfArmed(CurrentCommandFields(), StopWriteLimit); })
{
    m_hIcon = QIcon(QPixmap::fromImage(platform::loadIcon(nullptr, IDR_MAINFRAME)));

    // The message map. The controls' notices reach their handlers from the start, as the window's own filling
    // of the controls raises them too.
    onEditChange(IDC_TIMEOUT, [this] { OnChangeTimeout(); });
    onMessage(WM_TRAYNOTIFY, [this](quintptr wParam, qintptr lParam) { OnTrayNotify(wParam, lParam); });
    onCommand(ID_STARTSTOP, [this] { OnStartStop(); });
    onCommand(ID_SETTINGS, [this] { OnSettings(); });
    onCommand(ID_ABOUT, [this] { OnTrayAbout(); });
    onCommand(ID_EXIT, [this] { OnExit(); });
    onTimer([this](unsigned nIDEvent) { OnTimer(nIDEvent); });
    onTrackbar(
        IDC_SLIDER_TIMEOUT, [this] { OnCustomDrawTimeoutSlider(); },
        [this] { OnReleasedCaptureTimeoutSlider(); });
    onClicked(IDC_SETUP_TIMEOUT, [this] { OnSetupTimeout(); });
    onEditChange(IDC_POWERUP, [this] { OnChangeTimeoutPowerUp(); });
    onTrackbar(
        IDC_SLIDER_POWERUP, [this] { OnCustomDrawPowerUpSlider(); },
        [this] { OnReleasedCapturePowerUpSlider(); });
    onClicked(IDC_SETUP_POWERUP, [this] { OnSetupTimeoutPowerUp(); });
    // A tray that comes after the program.
    onMessage(platform::registerWindowMessage("TaskbarCreated"),
              [this](quintptr, qintptr) { OnTaskbarCreated(); });
}

CTolvaneDlg::~CTolvaneDlg()
{
    // The exit path has stopped the worker; a window destroyed any other way must not leave it running.
    if (m_pWorker) {
        m_link.m_bRun = 0;
        m_pWorker->terminate(ForcedExitCode);
        m_pWorker.reset();
    }
    platform::cancelGuiThreadJobs(this);
    delete m_pTrayIcon;
}

std::optional<unsigned> CTolvaneDlg::workerExitCode() const
{
    return m_pWorker ? m_pWorker->exitCode() : std::nullopt;
}

void CTolvaneDlg::DoDataExchange(platform::CDataExchange* pDX)
{
    using namespace platform;
    Dialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_LED_STATUS, m_ledStatus);
    for (int i = 0; i < static_cast<int>(protocol::InputCount); ++i)
        DDX_Control(pDX, IDC_IN1 + i, m_ledInputs[i]);
    DDX_Text(pDX, IDC_TIMEOUT, m_strTimeout);
    DDV_MaxChars(pDX, m_strTimeout, 5);
    DDX_Slider(pDX, IDC_SLIDER_TIMEOUT, m_nTimeout);
    DDX_Control(pDX, IDC_SLIDER_TIMEOUT, m_sliderTimeout);
    DDX_Text(pDX, IDC_TIMEOUT_LABEL, m_strTimeoutLabel);
    DDX_Control(pDX, IDC_START_ON_LAUNCH, m_chkStartOnLaunch);
    DDX_Control(pDX, IDC_MINIMIZE_ON_LAUNCH, m_chkMinimizeOnLaunch);
    DDX_Control(pDX, IDC_START_ON_POWERUP, m_chkStartOnPowerUp);
    for (std::size_t i = 0; i < protocol::OutputCount; ++i)
        DDX_Control(pDX, IDC_OUT[i], m_chkOut[i]);
    DDX_Text(pDX, IDC_POWERUP, m_strPowerUp);
    DDV_MaxChars(pDX, m_strPowerUp, 6);
    DDX_Slider(pDX, IDC_SLIDER_POWERUP, m_nTimeoutPowerUp);
    DDX_Control(pDX, IDC_SLIDER_POWERUP, m_sliderPowerUp);
    DDX_Text(pDX, IDC_POWERUP_LABEL, m_strPowerUpLabel);
    DDX_Control(pDX, IDC_VIEW, m_bufView);
}

bool CTolvaneDlg::OnInitDialog()
{
    Dialog::OnInitDialog();
    m_link.m_bReadError = 0;
    m_link.m_bWriteError = 0;
    BuildSystemMenu();
    SetUpSliders();
    if (!m_hIcon.isNull())
        setWindowIcon(m_hIcon);
    BindLamps();
    CreateTrayIcon();
    BindReportView();
    CreateWorker();
    if (OpenBoard() || ReadFirstStatus())
        return true;
    FillFromStatus();
    SetTimer(StartUpTimer, StartUpDelay);
    SendTimeoutsAndLabels();
    m_sleep.start();
    m_pWorker->resume();
    return true;
}

void CTolvaneDlg::BuildSystemMenu()
{
    QMenu* menu = systemMenu();
    if (!menu)
        return;
    const QString startStop = text(m_link.m_bStarted ? IDS_STOP : IDS_START);
    const QString about = text(IDS_ABOUTBOX);
    const QString exit = text(IDS_EXIT);
    if (!about.isEmpty()) {
        menu->addSeparator();
        menu->addAction(about)->setData(IDM_ABOUTBOX);
    }
    menu->addSeparator();
    menu->addAction(startStop)->setData(IDM_STARTSTOP);
    menu->addSeparator();
    menu->addAction(exit)->setData(IDM_EXIT);
}

void CTolvaneDlg::SetUpSliders()
{
    // A key moves the thumb by a whole step, or the paint would step a smaller move back: the value shown
    // is the value sent.
    auto setUp = [](platform::SliderControl& slider, const TimeoutRange& range, int tic) {
        slider.SetRange(range.min, range.max, true);
        slider.SetTic(tic);
        slider.SetTicFreq(tic);
        slider.SetLineSize(range.step);
        slider.SetPageSize(tic);
    };
    setUp(m_sliderTimeout, WatchdogTimeoutRange, 1000);
    setUp(m_sliderPowerUp, PowerUpTimeoutRange, 10000);
    // The labels beside them show values, not what they set: a screen reader needs a name.
    for (int id : {IDC_TIMEOUT, IDC_SLIDER_TIMEOUT})
        platform::dialogItem(this, id)->setAccessibleName(text(IDS_TIMEOUT_NAME));
    for (int id : {IDC_POWERUP, IDC_SLIDER_POWERUP})
        platform::dialogItem(this, id)->setAccessibleName(text(IDS_POWERUP_NAME));
}

void CTolvaneDlg::BindLamps()
{
    m_ledStatus.Bind(platform::dialogItem(this, IDC_LED_STATUS), LED_KIND_STATUS);
    m_ledStatus.SetOff();
    for (std::size_t i = 0; i < protocol::InputCount; ++i) {
        m_pInputLeds[i] = &m_ledInputs[i];
        m_pInputLeds[i]->Bind(platform::dialogItem(this, IDC_IN1 + static_cast<int>(i)), LED_KIND_INPUT);
        m_pInputLeds[i]->SetOff();
        m_pInputLeds[i]->Redraw();
    }
}

void CTolvaneDlg::CreateTrayIcon()
{
    const QString tip = m_strTrayTip.get();
    m_pTrayIcon = new CNotifyIcon(this, IDI_IDLE, WM_TRAYNOTIFY, nullptr, &tip);
}

void CTolvaneDlg::BindReportView()
{
    m_pViewData = m_link.reportBlock();
    m_nViewLen = protocol::BlockSize;
    m_bufView.m_ppData = &m_pViewData;
    m_bufView.m_pnLen = &m_nViewLen;
    m_bufView.m_pDataLock = &m_link.reportLock();
    m_bufView.Bind(platform::dialogItem(this, IDC_VIEW));
}

void CTolvaneDlg::CreateWorker()
{
    m_link.m_bRun = 1;
    m_pWorker = std::make_unique<platform::WorkerThread>([this] { return WorkerProc(this); });
}

bool CTolvaneDlg::OpenBoard()
{
    if (!m_link.findDevice()) {
        FailStartUp(abortText(NoBoardText));
        return true;
    }
    if (!m_link.openReadPipe() &&
        FailStartUp(abortText(OpenReadErrorText, {QString::fromLatin1(protocol::ReadPipeName)})))
        return true;
    return !m_link.openWritePipe() &&
           FailStartUp(abortText(OpenWriteErrorText, {QString::fromLatin1(protocol::WritePipeName)}));
}

bool CTolvaneDlg::ReadFirstStatus()
{
    // The window's thread waits for it: a board that never answers must not keep the program without a
    // window (and holding the session lock) for good. Out of time counts as a read of 0 bytes.
    constexpr std::chrono::seconds FirstReadLimit{2};
    const BoardLink::Transfer read = m_link.readStatus(FirstReadLimit);
    return read.failed && FailStartUp(readErrorText(read.count));
}

void CTolvaneDlg::FillFromStatus()
{
    RefreshInputLeds();
    const protocol::Report rx = m_link.status();
    m_nTimeout = protocol::timeout(rx.data());
    m_strTimeout = QString::number(m_nTimeout);
    m_sliderTimeout.SetPos(m_nTimeout);
    m_nTimeoutPowerUp = protocol::timeoutPowerUp(rx.data());
    m_strPowerUp = QString::number(m_nTimeoutPowerUp);
    m_sliderPowerUp.SetPos(m_nTimeoutPowerUp);
    UpdateData(false);

    const bool startOnLaunch = protocol::option(rx.data(), protocol::StartOnLaunchOffset);
    m_chkStartOnLaunch.SetCheck(platform::checkState(startOnLaunch));
    if (startOnLaunch)
        OnStartStop();
    m_chkMinimizeOnLaunch.SetCheck(
        platform::checkState(protocol::option(rx.data(), protocol::MinimizeOnLaunchOffset)));
    m_chkStartOnPowerUp.SetCheck(
        platform::checkState(protocol::option(rx.data(), protocol::StartOnPowerUpOffset)));
}

void CTolvaneDlg::SendTimeoutsAndLabels()
{
    // The labels and the tooltip show the board's own values, but the board gets only what the sliders
    // hold once painted (in range, on the step): the worker may send before the first paint, and a
    // stored 0 would reset the computer at once. So the paints' notices run now.
    const std::int32_t boardTimeout = m_nTimeout;
    const std::int32_t boardTimeoutPowerUp = m_nTimeoutPowerUp;
    OnCustomDrawTimeoutSlider();
    OnCustomDrawPowerUpSlider();
    m_link.storeTimeout(m_nTimeout);
    m_link.storeTimeoutPowerUp(m_nTimeoutPowerUp);
    m_strTrayTip.set(withMs(text(IDS_TRAY_TIP), boardTimeout));
    m_strTimeoutLabel = withMs(text(IDS_TIMEOUT_LABEL), boardTimeout);
    m_strPowerUpLabel = withMs(text(IDS_POWERUP_LABEL), boardTimeoutPowerUp);
    UpdateData(false);
}

bool CTolvaneDlg::FailStartUp(const QString& text)
{
    if (!platform::messageBox(text))
        return false;
    OnExit();
    return true;
}

void CTolvaneDlg::RefreshInputLeds()
{
    const protocol::Report status = m_link.status();
    for (std::size_t i = 0; i < protocol::InputCount; ++i) {
        if (protocol::input(status.data(), i))
            m_pInputLeds[i]->SetOn();
        else
            m_pInputLeds[i]->SetOff();
        m_pInputLeds[i]->Redraw();
    }
}

void CTolvaneDlg::OnTimer(unsigned nIDEvent)
{
    if (nIDEvent != StartUpTimer)
        return;
    const std::uint8_t minimize = m_link.status()[protocol::MinimizeOnLaunchOffset];
    // Hidden as OnCancel hides it.
    if (minimize == protocol::OptionSet && m_pTrayIcon && m_pTrayIcon->IsShown())
        hide();
    KillTimer(StartUpTimer);
}

unsigned CTolvaneDlg::WorkerProc(void* pParam)
{
    return static_cast<CTolvaneDlg*>(pParam)->RunCycles();
}

unsigned CTolvaneDlg::RunCycles()
{
    // Woken late, a feeder shortens nothing but lets the period grow: ask for a better priority, and
    // say what it got.
    std::fprintf(stderr, "%s: feeding the board at %s\n", qPrintable(platform::applicationTitle()),
                 platform::raiseThreadPriority(gettid(), platform::systemBusAnswers()).c_str());
    // A worker that ends before it has stopped the board for a sleep leaves that to the window's thread.
    const auto sleepHandOver = qScopeGuard([this] { m_sleep.workerEnding(); });
    CommandWordRule commandWord;
    WindowWatch window(this);
    // Each wait is a minimum counted from the end of the step before it, as the board may rely on the
    // time it is given after a command; so a stall (an error box, a suspended machine) never leads to
    // a burst either.
    for (;;) {
        if (m_link.m_bRun == 0)
            return 0;
        if (m_link.m_bReadError == 1 || m_link.m_bWriteError == 1)
            return 1;
        if (!window.responds()) {
            platform::sleepUntil(Clock::now() + AfterWrite + AfterRead);
            continue;
        }

        const bool started = m_link.m_bStarted != 0;
        const bool asleep = m_sleep.asleep();
        m_link.storeCommandWord(
            commandWord.next(started, m_chkStartOnPowerUp.GetCheck() == platform::BST_CHECKED, asleep));
        ShowRunState(started);

        const BoardLink::Transfer written = m_link.writeCommand(CurrentCommandFields());
        const auto readAt = Clock::now() + AfterWrite;
        m_sleep.written(asleep);
        if (written.failed && platform::messageBox(writeErrorText(written.count)))
            return 1;
        m_bufView.Render(0);
        platform::sleepUntil(readAt);

        const BoardLink::Transfer read = m_link.readStatus();
        if (read.failed && platform::messageBox(readErrorText(read.count)))
            return 1;
        RefreshInputLeds();
        m_bufView.Render(0);
        platform::sleepUntil(Clock::now() + AfterRead);
    }
}

void CTolvaneDlg::ShowRunState(bool started)
{
    if (started)
        m_ledStatus.Toggle();
    else
        m_ledStatus.SetOff();
    m_ledStatus.Redraw();
    ShowTrayIcon(started && m_ledStatus.IsOn());
}

void CTolvaneDlg::ShowTrayIcon(bool active)
{
    if (m_pTrayIcon) {
        const QString tip = m_strTrayTip.get();
        m_pTrayIcon->ChangeIcon(nullptr, active ? IDI_ACTIVE : IDI_IDLE, &tip);
    }
}

BoardLink::CommandFields CTolvaneDlg::CurrentCommandFields() const
{
    auto checked = [](const platform::ButtonControl& box) { return box.GetCheck() == platform::BST_CHECKED; };
    BoardLink::CommandFields fields;
    fields.timeout = m_nTimeout;
    fields.timeoutPowerUp = m_nTimeoutPowerUp;
    fields.startOnLaunch = checked(m_chkStartOnLaunch);
    fields.minimizeOnLaunch = checked(m_chkMinimizeOnLaunch);
    fields.startOnPowerUp = checked(m_chkStartOnPowerUp);
    for (std::size_t i = 0; i < protocol::OutputCount; ++i)
        fields.outputs[i] = checked(m_chkOut[i]);
    return fields;
}

void CTolvaneDlg::OnStartStop()
{
    // The user is there, so the machine is awake, whether logind said so or not.
    m_sleep.userActed();
    if (m_link.m_bStarted) {
        m_link.m_bStarted = 0;
        m_ledStatus.SetOff();
        m_ledStatus.Redraw();
    } else {
        m_link.m_bStarted = 1;
        ShowTrayIcon(true);
    }
    if (QMenu* menu = systemMenu())
        ShowStartStopText(menu, IDM_STARTSTOP);
    if (!m_link.anyPipeOpen() && platform::messageBox(abortText(NoBoardText)))
        OnExit();
    m_bufView.Render(0);
}

void CTolvaneDlg::ShowStartStopText(QMenu* menu, unsigned nID)
{
    for (QAction* action : menu->actions())
        if (platform::commandId(action) == nID)
            action->setText(text(m_link.m_bStarted ? IDS_STOP : IDS_START));
}

void CTolvaneDlg::OnSetupTimeout()
{
    UpdateData(true);
    const std::int32_t v = applySetupRule(textToNumber(m_strTimeout), WatchdogTimeoutRange);
    m_strTimeout = QString::number(v);
    m_nTimeout = v;
    m_strTrayTip.set(withMs(text(IDS_TRAY_TIP), m_nTimeout));
    m_strTimeoutLabel = withMs(text(IDS_TIMEOUT_LABEL), m_nTimeout);
    UpdateData(false);
    m_link.storeTimeout(m_nTimeout);
    m_bufView.Render(0);
}

void CTolvaneDlg::OnSetupTimeoutPowerUp()
{
    UpdateData(true);
    const std::int32_t v = applySetupRule(textToNumber(m_strPowerUp), PowerUpTimeoutRange);
    m_strPowerUp = QString::number(v);
    m_nTimeoutPowerUp = v;
    m_strPowerUpLabel = withMs(text(IDS_POWERUP_LABEL), m_nTimeoutPowerUp);
    UpdateData(false);
    m_link.storeTimeoutPowerUp(m_nTimeoutPowerUp);
    m_bufView.Render(0);
}

void CTolvaneDlg::OnOK()
{
    OnSetupTimeout();
    OnSetupTimeoutPowerUp();
}

void CTolvaneDlg::OnChangeTimeout()
{
    m_nTimeout = textToNumber(m_strTimeout);
}

void CTolvaneDlg::OnChangeTimeoutPowerUp()
{
    m_nTimeoutPowerUp = textToNumber(m_strPowerUp);
}

void CTolvaneDlg::OnCustomDrawTimeoutSlider()
{
    TakeSliderStep(m_sliderTimeout, m_nTimeout, m_strTimeout, WatchdogTimeoutRange.step, false);
}

void CTolvaneDlg::OnReleasedCaptureTimeoutSlider()
{
    TakeSliderStep(m_sliderTimeout, m_nTimeout, m_strTimeout, WatchdogTimeoutRange.step, true);
}

void CTolvaneDlg::OnCustomDrawPowerUpSlider()
{
    TakeSliderStep(m_sliderPowerUp, m_nTimeoutPowerUp, m_strPowerUp, PowerUpTimeoutRange.step, false);
}

void CTolvaneDlg::OnReleasedCapturePowerUpSlider()
{
    TakeSliderStep(m_sliderPowerUp, m_nTimeoutPowerUp, m_strPowerUp, PowerUpTimeoutRange.step, true);
}

void CTolvaneDlg::TakeSliderStep(platform::SliderControl& slider, std::atomic<std::int32_t>& value,
                                 QString& text, std::int32_t step, bool moveThumb)
{
    // The member takes the stepped value itself: the edit's change notice would set it so, but the edit
    // raises it only for a new text, and the raw position would then reach the board unseen.
    value = slider.GetPos() / step * step;
    text = QString::number(value);
    if (moveThumb)
        slider.SetPos(value);
    UpdateData(false);
}

long CTolvaneDlg::OnTrayNotify(quintptr, qintptr lParam)
{
    if (lParam != platform::WM_RBUTTONUP)
        return 0;
    if (m_trayMenuOpen)
        return 1;
    const std::unique_ptr<QMenu> menu = platform::loadMenu(nullptr, IDR_TRAYMENU);
    QMenu* popup = platform::getSubMenu(menu.get(), 0);
    if (!popup)
        return 1;
    ShowStartStopText(popup, ID_STARTSTOP);
    platform::setForegroundWindow(this);
    m_trayMenuOpen = true;
    const auto closed = qScopeGuard([this] { m_trayMenuOpen = false; });
    platform::trackPopupMenu(popup, 0, QCursor::pos(), this);
    return 1;
}

void CTolvaneDlg::OnTaskbarCreated()
{
    // A tray has come after the program (a panel started late): the icon goes in now, as it shows,
    // not at the worker's next change (a change while the icon is not shown is an add).
    ShowTrayIcon(m_link.m_bStarted && m_ledStatus.IsOn());
}

void CTolvaneDlg::OnSettings()
{
    // Shown, then restored. Mapped while still minimised, a window may stay iconic under an X11 window
    // manager that takes the state late: the restored state goes first.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    showNormal();
    raise();
    platform::setForegroundWindow(this);
}

void CTolvaneDlg::OnTrayAbout()
{
    CAboutDlg dlgAbout(this);
    dlgAbout.DoModal();
}

void CTolvaneDlg::OnSysCommand(unsigned nID)
{
    switch (nID & 0xFFF0) {
    case IDM_ABOUTBOX: {
        CAboutDlg dlgAbout(this);
        const auto serial = protocol::serial(m_link.status().data());
        dlgAbout.m_strSerial = text(IDS_SERIAL).arg(serial[0]).arg(serial[1]).arg(serial[2]).arg(serial[3]);
        dlgAbout.DoModal();
        break;
    }
    case IDM_EXIT:
        OnExit();
        break;
    case IDM_STARTSTOP:
        OnStartStop();
        break;
    default:
        Dialog::OnSysCommand(nID);
    }
}

void CTolvaneDlg::OnCancel()
{
    // Minimised and hidden, the window leaves the screen and the task bar; on X11 the minimising is a request
    // the window manager takes late, after the hiding, and a tray menu opened meanwhile may not show, so
    // hiding alone gives that end.
    if (m_pTrayIcon && m_pTrayIcon->IsShown())
        hide();
}

void CTolvaneDlg::OnExit()
{
    if (m_link.m_bStarted && platform::messageBox(text(IDS_STOP_WATCHDOG)))
        return;
    StopWorker();
    delete m_pTrayIcon;
    m_pTrayIcon = nullptr;
    Dialog::OnOK();
}

void CTolvaneDlg::StopWorker()
{
    EndWorker(true);
    m_link.close();
}

void CTolvaneDlg::EndWorker(bool tellUser)
{
    m_link.m_bRun = 0;
    if (!m_pWorker)
        return;
    if (!m_pWorker->wait(StopWait)) {
        if (tellUser)
            platform::messageBox(text(IDS_THREAD_NOT_ENDED));
        m_pWorker->terminate(ForcedExitCode);
        m_pWorker->wait(StopWait);
    }
    if (tellUser)
        platform::messageBox(text(IDS_THREAD_ENDED));
    m_pWorker.reset();
}

bool CTolvaneDlg::EndFeeding()
{
    EndWorker(false);
    // Left armed (also stopped, while start on power-up keeps the run command going), the board would
    // reset the computer in the middle of the shutdown or after the logout.
    const bool stopped = m_link.stopIfArmed(CurrentCommandFields(), StopWriteLimit);
    m_link.close();
    return stopped;
}

void CTolvaneDlg::EndSession()
{
    if (m_bSessionEnded)
        return;
    m_bSessionEnded = true;
    EndFeeding();
    delete m_pTrayIcon;
    m_pTrayIcon = nullptr;
    EndDialog(platform::IDOK);
}
