#include "source/tolvanedlg.h"

#include "platform/gui/dataexchange.h"
#include "platform/gui/messagebox.h"
#include "source/resourceids.h"
#include "source/boardlink.h"
#include "platform/gui/resources.h"
#include "platform/gui/windowmessage.h"
#include "protocol/pipes.h"

#include <QAbstractButton>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QSlider>
#include <QTimerEvent>

#include <cstdlib>

TrayTip g_strTrayTip;
std::unique_ptr<platform::WorkerThread> g_pWorker;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QString AbortLines = QStringLiteral("\n\nApplication is aborting.\nReset hardware and try again.");
const QString StartText = QStringLiteral("Старт");
const QString StopText = QStringLiteral("Стоп");

constexpr unsigned StartUpTimer = 1;
constexpr auto StartUpDelay = 750ms;
constexpr auto StopWait = 500ms;
constexpr auto AfterWrite = 100ms;
constexpr auto AfterRead = 50ms;
constexpr unsigned ForcedExitCode = 2;

constexpr std::int32_t TimeoutStep = 100, TimeoutMin = 1000, TimeoutMax = 60000;
constexpr std::int32_t PowerUpStep = 10000, PowerUpMin = 60000, PowerUpMax = 600000;

// atol: leading blanks, an optional sign, then digits up to the first other character; 0 without digits.
std::int32_t textToNumber(const QString& text)
{
    return static_cast<std::int32_t>(std::atol(text.toLatin1().constData()));
}

// The Setup rule: down to the step, then the limits compared unsigned, so a negative value is too large.
std::int32_t applyStepAndLimits(std::int32_t value, std::int32_t step, std::int32_t min, std::int32_t max)
{
    value = value / step * step;
    if (static_cast<std::uint32_t>(value) > static_cast<std::uint32_t>(max))
        value = max;
    if (static_cast<std::uint32_t>(value) < static_cast<std::uint32_t>(min))
        value = min;
    return value;
}

QString withMs(const char* format, std::int32_t value)
{
    return QString::fromLatin1(format).arg(value) + QStringLiteral("ms");
}

} // namespace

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

CAboutDlg::CAboutDlg(QWidget* pParent) : platform::Dialog(IDD_ABOUTBOX, pParent)
{
}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(platform::CDataExchange* pDX)
{
    platform::Dialog::DoDataExchange(pDX);
    platform::DDX_Text(pDX, IDC_SERIAL, m_strSerial);
}

CTolvaneDlg::CTolvaneDlg(QWidget* pParent) : platform::Dialog(IDD_TOLVANE_DIALOG, pParent)
{
    m_hIcon = QIcon(QPixmap::fromImage(platform::loadIcon(nullptr, IDR_MAINFRAME)));

    // The message map: the controls' notices reach their handlers from the start, as the window's
    // own filling of the controls raises them too.
    auto edit = [this](int id) { return static_cast<QLineEdit*>(platform::dialogItem(this, id)); };
    auto button = [this](int id) { return static_cast<QAbstractButton*>(platform::dialogItem(this, id)); };
    connect(edit(IDC_TIMEOUT), &QLineEdit::textChanged, this, [this] { OnChangeTimeout(); });
    connect(edit(IDC_POWERUP), &QLineEdit::textChanged, this, [this] { OnChangeTimeoutPowerUp(); });
    connect(button(IDC_SETUP_TIMEOUT), &QAbstractButton::clicked, this, [this] { OnSetupTimeout(); });
    connect(button(IDC_SETUP_POWERUP), &QAbstractButton::clicked, this, [this] { OnSetupTimeoutPowerUp(); });
    for (int id : {IDC_SLIDER_TIMEOUT, IDC_SLIDER_POWERUP})
        platform::dialogItem(this, id)->installEventFilter(this);
}

CTolvaneDlg::~CTolvaneDlg()
{
    // The exit path has stopped the worker; a window destroyed any other way must not leave it running.
    if (g_pWorker) {
        m_bRun = 0;
        g_pWorker->terminate(ForcedExitCode);
        g_pWorker.reset();
    }
    delete m_pTrayIcon;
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
    int timeout = m_nTimeout;
    DDX_Slider(pDX, IDC_SLIDER_TIMEOUT, timeout);
    m_nTimeout = timeout;
    DDX_Control(pDX, IDC_SLIDER_TIMEOUT, m_sliderTimeout);
    DDX_Text(pDX, IDC_TIMEOUT_LABEL, m_strTimeoutLabel);
    DDX_Control(pDX, IDC_START_ON_LAUNCH, m_chkStartOnLaunch);
    DDX_Control(pDX, IDC_MINIMIZE_ON_LAUNCH, m_chkMinimizeOnLaunch);
    DDX_Control(pDX, IDC_START_ON_POWERUP, m_chkStartOnPowerUp);
    for (std::size_t i = 0; i < protocol::OutputCount; ++i)
        DDX_Control(pDX, IDC_OUT[i], m_chkOut[i]);
    DDX_Text(pDX, IDC_POWERUP, m_strPowerUp);
    DDV_MaxChars(pDX, m_strPowerUp, 6);
    int timeoutPowerUp = m_nTimeoutPowerUp;
    DDX_Slider(pDX, IDC_SLIDER_POWERUP, timeoutPowerUp);
    m_nTimeoutPowerUp = timeoutPowerUp;
    DDX_Control(pDX, IDC_SLIDER_POWERUP, m_sliderPowerUp);
    DDX_Text(pDX, IDC_POWERUP_LABEL, m_strPowerUpLabel);
    DDX_Control(pDX, IDC_VIEW, m_bufView);
}

bool CTolvaneDlg::OnInitDialog()
{
    Dialog::OnInitDialog();
    m_bReadError = 0;
    m_bWriteError = 0;

    if (QMenu* menu = systemMenu()) {
        const QString startStop = platform::loadString(nullptr, m_bStarted ? IDS_STOP : IDS_START);
        const QString about = platform::loadString(nullptr, IDS_ABOUTBOX);
        const QString exit = platform::loadString(nullptr, IDS_EXIT);
        if (!about.isEmpty()) {
            menu->addSeparator();
            menu->addAction(about)->setData(IDM_ABOUTBOX);
        }
        menu->addSeparator();
        menu->addAction(startStop)->setData(IDM_STARTSTOP);
        menu->addSeparator();
        menu->addAction(exit)->setData(IDM_EXIT);
    }

    m_sliderTimeout.SetRange(TimeoutMin, TimeoutMax, true);
    m_sliderTimeout.SetTic(1000);
    m_sliderTimeout.SetTicFreq(1000);
    m_sliderPowerUp.SetRange(PowerUpMin, PowerUpMax, true);
    m_sliderPowerUp.SetTic(10000);
    m_sliderPowerUp.SetTicFreq(10000);

    if (!m_hIcon.isNull())
        setWindowIcon(m_hIcon);

    m_ledStatus.Bind(platform::dialogItem(this, IDC_LED_STATUS), LED_KIND_STATUS);
    m_ledStatus.SetOff();
    for (std::size_t i = 0; i < protocol::InputCount; ++i)
        m_pInputLeds[i] = &m_ledInputs[i];
    for (std::size_t i = 0; i < protocol::InputCount; ++i) {
        m_pInputLeds[i]->Bind(platform::dialogItem(this, IDC_IN1 + static_cast<int>(i)), LED_KIND_INPUT);
        m_pInputLeds[i]->SetOff();
        m_pInputLeds[i]->Redraw();
    }

    const QString tip = g_strTrayTip.get();
    m_pTrayIcon = new CNotifyIcon(this, IDI_IDLE, WM_TRAYNOTIFY, nullptr, &tip);

    m_pViewData = m_rxReport;
    m_nViewLen = protocol::BlockSize;
    m_bufView.m_ppData = &m_pViewData;
    m_bufView.m_pnLen = &m_nViewLen;
    m_bufView.m_pDataLock = &m_reportLock;
    m_bufView.Bind(platform::dialogItem(this, IDC_VIEW));

    m_hRead = nullptr;
    m_hWrite = nullptr;
    m_bRun = 1;
    m_usb.SetGuid(protocol::BoardInterfaceClass);

    g_pWorker = std::make_unique<platform::WorkerThread>([this] { return WorkerProc(this); });

    if (!m_usb.FindDevice()) {
        FailStartUp(QStringLiteral("Error establishing USB connection.") + AbortLines);
        return true;
    }
    m_hRead = m_usb.OpenPipe(protocol::ReadPipeName);
    if (m_hRead == platform::InvalidHandle &&
        FailStartUp(QStringLiteral("Error opening Read device: %1").arg(QLatin1String(protocol::ReadPipeName)) +
                    AbortLines))
        return true;
    m_hWrite = m_usb.OpenPipe(protocol::WritePipeName);
    if (m_hWrite == platform::InvalidHandle &&
        FailStartUp(
            QStringLiteral("Error opening Write device: %1").arg(QLatin1String(protocol::WritePipeName)) +
            AbortLines))
        return true;

    protocol::Report status{};
    std::uint32_t read = 0;
    platform::readFile(m_hRead, status.data(), protocol::ReportSize, &read);
    {
        std::lock_guard lock(m_reportLock);
        std::copy_n(status.begin(), read, m_rxReport);
    }
    if (read != protocol::ReportSize && m_bReadError == 0) {
        m_bReadError = 1;
        if (FailStartUp(QStringLiteral("Error reading from USB.\nRead %1 of %2 bytes.")
                            .arg(read)
                            .arg(protocol::ReportSize) +
                        AbortLines))
            return true;
    }
    RefreshInputLeds();

    protocol::Report rx;
    {
        std::lock_guard lock(m_reportLock);
        std::copy_n(m_rxReport, protocol::ReportSize, rx.begin());
    }
    m_nTimeout = protocol::timeout(rx.data());
    m_strTimeout = QString::number(m_nTimeout);
    m_sliderTimeout.SetPos(m_nTimeout);
    m_nTimeoutPowerUp = protocol::timeoutPowerUp(rx.data());
    m_strPowerUp = QString::number(m_nTimeoutPowerUp);
    m_sliderPowerUp.SetPos(m_nTimeoutPowerUp);
    UpdateData(false);

    if (protocol::option(rx.data(), protocol::StartOnLaunchOffset)) {
        m_chkStartOnLaunch.SetCheck(platform::BST_CHECKED);
        OnStartStop();
    } else {
        m_chkStartOnLaunch.SetCheck(platform::BST_UNCHECKED);
    }
    m_chkMinimizeOnLaunch.SetCheck(protocol::option(rx.data(), protocol::MinimizeOnLaunchOffset)
                                       ? platform::BST_CHECKED
                                       : platform::BST_UNCHECKED);
    m_chkStartOnPowerUp.SetCheck(protocol::option(rx.data(), protocol::StartOnPowerUpOffset)
                                     ? platform::BST_CHECKED
                                     : platform::BST_UNCHECKED);
    m_startUpTimer.start(static_cast<int>(StartUpDelay.count()), Qt::PreciseTimer, this);

    {
        std::lock_guard lock(m_reportLock);
        protocol::storeTimeout(m_txReport, m_nTimeout);
        protocol::storeTimeoutPowerUp(m_txReport, m_nTimeoutPowerUp);
    }
    g_strTrayTip.set(withMs("Tolvane   timeout - %1", m_nTimeout));
    m_strTimeoutLabel = withMs("Timeout - %1", m_nTimeout);
    m_strPowerUpLabel = withMs("TimeoutPowerUp - %1", m_nTimeoutPowerUp);
    UpdateData(false);

    g_pWorker->resume();
    return true;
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
    protocol::Report status;
    {
        std::lock_guard lock(m_reportLock);
        std::copy_n(m_rxReport, protocol::ReportSize, status.begin());
    }
    for (std::size_t i = 0; i < protocol::InputCount; ++i) {
        if (protocol::input(status.data(), i))
            m_pInputLeds[i]->SetOn();
        else
            m_pInputLeds[i]->SetOff();
        m_pInputLeds[i]->Redraw();
    }
}

void CTolvaneDlg::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_startUpTimer.timerId())
        OnTimer(StartUpTimer);
    else
        Dialog::timerEvent(event);
}

void CTolvaneDlg::OnTimer(unsigned nIDEvent)
{
    if (nIDEvent != StartUpTimer)
        return;
    std::uint8_t minimize;
    {
        std::lock_guard lock(m_reportLock);
        minimize = m_rxReport[protocol::MinimizeOnLaunchOffset];
    }
    if (minimize == protocol::OptionSet && m_pTrayIcon && m_pTrayIcon->IsShown()) {
        showMinimized();
        hide();
    }
    m_startUpTimer.stop();
}

unsigned CTolvaneDlg::WorkerProc(void* pParam)
{
    return static_cast<CTolvaneDlg*>(pParam)->RunCycles();
}

unsigned CTolvaneDlg::RunCycles()
{
    std::uint32_t ulBytesSucceed = 0;
    const std::uint32_t size = protocol::ReportSize;
    protocol::Report tx;
    protocol::Report rx;
    // The waits end at fixed points of each cycle, so the cycle's own work and late wake-ups do not
    // add to its period: a command report every 150 ms, however busy the machine.
    auto cycleStart = Clock::now();
    for (;;) {
        if (m_bRun == 0)
            return 0;
        if (m_bReadError == 1 || m_bWriteError == 1)
            return 1;

        const bool started = m_bStarted != 0;
        const bool startOnPowerUp = m_chkStartOnPowerUp.GetCheck() == platform::BST_CHECKED;
        if (const auto word = commandWordFor(started, startOnPowerUp)) {
            std::lock_guard lock(m_reportLock);
            protocol::storeCommandWord(m_txReport, *word);
        }
        if (started) {
            m_ledStatus.Toggle();
            m_ledStatus.Redraw();
        } else {
            m_ledStatus.SetOff();
            m_ledStatus.Redraw();
        }
        if (m_pTrayIcon) {
            const QString tip = g_strTrayTip.get();
            m_pTrayIcon->ChangeIcon(nullptr, started && m_ledStatus.IsOn() ? IDI_ACTIVE : IDI_IDLE, &tip);
        }

        {
            std::lock_guard lock(m_reportLock);
            protocol::storeTimeout(m_txReport, m_nTimeout);
            protocol::storeTimeoutPowerUp(m_txReport, m_nTimeoutPowerUp);
            protocol::storeOption(m_txReport, protocol::StartOnLaunchOffset,
                                m_chkStartOnLaunch.GetCheck() == platform::BST_CHECKED);
            protocol::storeOption(m_txReport, protocol::MinimizeOnLaunchOffset,
                                m_chkMinimizeOnLaunch.GetCheck() == platform::BST_CHECKED);
            protocol::storeOption(m_txReport, protocol::StartOnPowerUpOffset,
                                m_chkStartOnPowerUp.GetCheck() == platform::BST_CHECKED);
            for (std::size_t i = 0; i < protocol::OutputCount; ++i)
                protocol::storeOutput(m_txReport, i, m_chkOut[i].GetCheck() == platform::BST_CHECKED);
            protocol::storeByte42(m_txReport);
            std::copy_n(m_txReport, size, tx.begin());
        }
        platform::writeFile(m_hWrite, tx.data(), size, &ulBytesSucceed);
        if (ulBytesSucceed != size) {
            m_bWriteError = 1;
            if (platform::messageBox(QStringLiteral("Error writing to USB.\nWrote %1 of %2 bytes.")
                                         .arg(ulBytesSucceed)
                                         .arg(size) +
                                     AbortLines))
                return 1;
        }
        m_bufView.Render(0);
        platform::sleepUntil(cycleStart + AfterWrite);

        platform::readFile(m_hRead, rx.data(), size, &ulBytesSucceed);
        {
            std::lock_guard lock(m_reportLock);
            std::copy_n(rx.begin(), ulBytesSucceed, m_rxReport);
        }
        if (ulBytesSucceed != size && m_bReadError == 0) {
            m_bReadError = 1;
            if (platform::messageBox(QStringLiteral("Error reading from USB.\nRead %1 of %2 bytes.")
                                         .arg(ulBytesSucceed)
                                         .arg(size) +
                                     AbortLines))
                return 1;
        }
        RefreshInputLeds();
        m_bufView.Render(0);
        cycleStart += AfterWrite + AfterRead;
        // After a stall (an error box, a suspended machine) the cycle starts afresh rather than in a burst.
        if (const auto now = Clock::now(); now > cycleStart + AfterWrite)
            cycleStart = now;
        platform::sleepUntil(cycleStart);
    }
}

void CTolvaneDlg::OnStartStop()
{
    if (m_bStarted) {
        m_bStarted = 0;
        m_ledStatus.SetOff();
        m_ledStatus.Redraw();
    } else {
        m_bStarted = 1;
        if (m_pTrayIcon) {
            const QString tip = g_strTrayTip.get();
            m_pTrayIcon->ChangeIcon(nullptr, IDI_ACTIVE, &tip);
        }
    }
    if (QMenu* menu = systemMenu())
        ShowStartStopText(menu, IDM_STARTSTOP);
    if (!platform::isOpen(m_hRead) && !platform::isOpen(m_hWrite) &&
        platform::messageBox(QStringLiteral("Error establishing USB connection.") + AbortLines))
        OnExit();
    m_bufView.Render(0);
}

void CTolvaneDlg::ShowStartStopText(QMenu* menu, unsigned nID)
{
    for (QAction* action : menu->actions())
        if (platform::commandId(action) == nID)
            action->setText(m_bStarted ? StopText : StartText);
}

void CTolvaneDlg::OnSetupTimeout()
{
    UpdateData(true);
    const std::int32_t v =
        applyStepAndLimits(textToNumber(m_strTimeout), TimeoutStep, TimeoutMin, TimeoutMax);
    m_strTimeout = QString::number(v);
    m_nTimeout = v;
    g_strTrayTip.set(withMs("Tolvane   timeout - %1", m_nTimeout));
    m_strTimeoutLabel = withMs("Timeout - %1", m_nTimeout);
    UpdateData(false);
    {
        std::lock_guard lock(m_reportLock);
        protocol::storeTimeout(m_txReport, m_nTimeout);
    }
    m_bufView.Render(0);
}

void CTolvaneDlg::OnSetupTimeoutPowerUp()
{
    UpdateData(true);
    const std::int32_t v =
        applyStepAndLimits(textToNumber(m_strPowerUp), PowerUpStep, PowerUpMin, PowerUpMax);
    m_strPowerUp = QString::number(v);
    m_nTimeoutPowerUp = v;
    m_strPowerUpLabel = withMs("TimeoutPowerUp - %1", m_nTimeoutPowerUp);
    UpdateData(false);
    {
        std::lock_guard lock(m_reportLock);
        protocol::storeTimeoutPowerUp(m_txReport, m_nTimeoutPowerUp);
    }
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
    SliderPainted(m_sliderTimeout, m_nTimeout, m_strTimeout, TimeoutStep);
}

void CTolvaneDlg::OnReleasedCaptureTimeoutSlider()
{
    SliderReleased(m_sliderTimeout, m_nTimeout, m_strTimeout, TimeoutStep);
}

void CTolvaneDlg::OnCustomDrawPowerUpSlider()
{
    SliderPainted(m_sliderPowerUp, m_nTimeoutPowerUp, m_strPowerUp, PowerUpStep);
}

void CTolvaneDlg::OnReleasedCapturePowerUpSlider()
{
    SliderReleased(m_sliderPowerUp, m_nTimeoutPowerUp, m_strPowerUp, PowerUpStep);
}

void CTolvaneDlg::SliderPainted(platform::SliderControl& slider, std::atomic<std::int32_t>& value,
                                QString& text, std::int32_t step)
{
    const int position = slider.GetPos();
    value = position;
    text = QString::number(position / step * step);
    UpdateData(false);
}

void CTolvaneDlg::SliderReleased(platform::SliderControl& slider, std::atomic<std::int32_t>& value,
                                 QString& text, std::int32_t step)
{
    value = slider.GetPos() / step * step;
    text = QString::number(value);
    slider.SetPos(value);
    UpdateData(false);
}

bool CTolvaneDlg::eventFilter(QObject* watched, QEvent* event)
{
    const bool paint = event->type() == QEvent::Paint;
    const bool release = event->type() == QEvent::MouseButtonRelease &&
                         static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
    if (paint || release)
        PostSliderNotice(watched, release);
    return Dialog::eventFilter(watched, event);
}

void CTolvaneDlg::PostSliderNotice(QObject* slider, bool released)
{
    // Handled after the event, as the trackbar's notices are: a handler that moves the slider then
    // causes a later paint, never a nested one. One pending paint notice per slider is enough.
    const bool timeout = slider == m_sliderTimeout.widget();
    bool& pending = timeout ? m_timeoutNoticePending : m_powerUpNoticePending;
    if (!released) {
        if (pending)
            return;
        pending = true;
    }
    QMetaObject::invokeMethod(
        this,
        [this, timeout, released] {
            if (!released)
                (timeout ? m_timeoutNoticePending : m_powerUpNoticePending) = false;
            if (timeout)
                released ? OnReleasedCaptureTimeoutSlider() : OnCustomDrawTimeoutSlider();
            else
                released ? OnReleasedCapturePowerUpSlider() : OnCustomDrawPowerUpSlider();
        },
        Qt::QueuedConnection);
}

bool CTolvaneDlg::event(QEvent* event)
{
    if (event->type() != platform::WindowMessage::eventType())
        return Dialog::event(event);
    const auto* message = static_cast<platform::WindowMessage*>(event);
    if (message->message() == WM_TRAYNOTIFY)
        OnTrayNotify(message->wParam(), message->lParam());
    else if (message->message() == platform::WM_COMMAND)
        OnCommand(static_cast<unsigned>(message->wParam()));
    return true;
}

long CTolvaneDlg::OnTrayNotify(quintptr, qintptr lParam)
{
    if (lParam != platform::WM_RBUTTONUP)
        return 0;
    std::unique_ptr<QMenu> menu = platform::loadMenu(nullptr, IDR_TRAYMENU);
    if (!menu)
        return 1;
    QMenu* popup = menu->actions().isEmpty() ? nullptr : menu->actions().first()->menu();
    if (!popup)
        return 1;
    ShowStartStopText(popup, ID_STARTSTOP);
    activateWindow();
    platform::trackPopupMenu(popup, 0, QCursor::pos(), this);
    return 1;
}

void CTolvaneDlg::OnCommand(unsigned nID)
{
    switch (nID) {
    case ID_STARTSTOP:
        OnStartStop();
        break;
    case ID_SETTINGS:
        OnSettings();
        break;
    case ID_ABOUT:
        OnTrayAbout();
        break;
    case ID_EXIT:
        OnExit();
        break;
    default:
        break;
    }
}

void CTolvaneDlg::OnSettings()
{
    show();
    showNormal();
    raise();
    activateWindow();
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
        std::array<std::uint8_t, protocol::SerialLength> serial;
        {
            std::lock_guard lock(m_reportLock);
            serial = protocol::serial(m_rxReport);
        }
        dlgAbout.m_strSerial =
            QStringLiteral("s/n - %1.%2.%3 - %4").arg(serial[0]).arg(serial[1]).arg(serial[2]).arg(serial[3]);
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
    if (m_pTrayIcon && m_pTrayIcon->IsShown()) {
        showMinimized();
        hide();
    }
}

void CTolvaneDlg::OnExit()
{
    if (m_bStarted &&
        platform::messageBox(QStringLiteral("Пожалуйста остановите WatchDog.\n\nPlease stop WatchDog.")))
        return;
    StopWorker();
    delete m_pTrayIcon;
    m_pTrayIcon = nullptr;
    Dialog::OnOK();
}

void CTolvaneDlg::StopWorker()
{
    m_bRun = 0;
    if (g_pWorker) {
        if (!g_pWorker->wait(StopWait)) {
            platform::messageBox(QStringLiteral("Поток не завершен"));
            g_pWorker->terminate(ForcedExitCode);
            g_pWorker->wait(StopWait);
        }
        platform::messageBox(QStringLiteral("Поток завершен"));
        g_pWorker.reset();
    }
    if (platform::isOpen(m_hWrite))
        platform::closeHandle(m_hWrite);
    m_hWrite = nullptr;
    if (platform::isOpen(m_hRead))
        platform::closeHandle(m_hRead);
    m_hRead = nullptr;
}
