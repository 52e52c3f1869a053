#pragma once

#include "source/buf.h"
#include "platform/gui/controls.h"
#include "platform/gui/dialog.h"
#include "source/led.h"
#include "source/notifyicon.h"
#include "platform/os/pipehandle.h"
#include "protocol/report.h"
#include "source/usbif.h"
#include "platform/os/workerthread.h"

#include <QBasicTimer>
#include <QIcon>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// The tray tooltip text, shared by the window (which replaces it) and the worker (which shows it):
// replaced and read whole, under its lock.
class TrayTip
{
public:
    void set(const QString& text);
    QString get() const;

private:
    mutable std::mutex m_lock;
    QString m_text;
};

extern TrayTip g_strTrayTip;
// The polling worker; kept after it returns until the exit path has waited for it.
extern std::unique_ptr<platform::WorkerThread> g_pWorker;

// The About box; the opener supplies the serial-number line or leaves it empty.
class CAboutDlg : public platform::Dialog
{
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* pParent = nullptr);
    ~CAboutDlg() override;

    QString m_strSerial;

protected:
    void DoDataExchange(platform::CDataExchange* pDX) override;
};

// The main window: owns the board link, the report block, the worker and every control's state.
class CTolvaneDlg : public platform::Dialog
{
    Q_OBJECT

public:
    explicit CTolvaneDlg(QWidget* pParent = nullptr);
    ~CTolvaneDlg() override;

protected:
    bool OnInitDialog() override;
    void DoDataExchange(platform::CDataExchange* pDX) override;
    void OnOK() override;
    void OnCancel() override;
    void OnSysCommand(unsigned nID) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    static unsigned WorkerProc(void* pParam);
    unsigned RunCycles();

    void OnTimer(unsigned nIDEvent);
    void OnStartStop();
    void OnSetupTimeout();
    void OnSetupTimeoutPowerUp();
    void OnChangeTimeout();
    void OnChangeTimeoutPowerUp();
    void OnCustomDrawTimeoutSlider();
    void OnReleasedCaptureTimeoutSlider();
    void OnCustomDrawPowerUpSlider();
    void OnReleasedCapturePowerUpSlider();
    long OnTrayNotify(quintptr wParam, qintptr lParam);
    void OnCommand(unsigned nID);
    void OnSettings();
    void OnTrayAbout();
    void OnExit();
    void StopWorker();

    // Fatal start-up error: the box, then the exit path; true when start-up must end.
    bool FailStartUp(const QString& text);
    void ShowStartStopText(QMenu* menu, unsigned nID);
    void RefreshInputLeds();
    // A slider's paint or release, handled after the event like the original notices.
    void PostSliderNotice(QObject* slider, bool released);
    // A paint: the member takes the raw position, the edit the position down to the step.
    void SliderPainted(platform::SliderControl& slider, std::atomic<std::int32_t>& value, QString& text,
                       std::int32_t step);
    // A release: member, edit and slider all move down to the step.
    void SliderReleased(platform::SliderControl& slider, std::atomic<std::int32_t>& value, QString& text,
                        std::int32_t step);

    CNotifyIcon* m_pTrayIcon = nullptr;
    CLED m_ledStatus;
    std::array<CLED*, protocol::InputCount> m_pInputLeds{};
    std::array<CLED, protocol::InputCount> m_ledInputs;
    CBUF m_bufView;
    CUsbIF m_usb;
    // The status report followed by the command report, as the hex view shows them; the window's and
    // the worker's reads and stores of it are made under m_reportLock, never held over a transfer.
    std::array<std::uint8_t, protocol::BlockSize> m_reportBlock{};
    std::uint8_t* const m_rxReport = m_reportBlock.data();
    std::uint8_t* const m_txReport = m_reportBlock.data() + protocol::ReportSize;
    std::mutex m_reportLock;
    platform::Handle m_hRead = nullptr;
    platform::Handle m_hWrite = nullptr;
    std::atomic<int> m_bStarted{0};
    std::atomic<int> m_bRun{0};
    std::atomic<int> m_bReadError{0};
    std::atomic<int> m_bWriteError{0};
    std::atomic<std::int32_t> m_nTimeout{0};
    std::atomic<std::int32_t> m_nTimeoutPowerUp{0};
    const std::uint8_t* m_pViewData = nullptr;
    std::uint32_t m_nViewLen = 0;
    QIcon m_hIcon;
    platform::SliderControl m_sliderTimeout;
    platform::SliderControl m_sliderPowerUp;
    QString m_strTimeout;
    QString m_strTimeoutLabel;
    QString m_strPowerUp;
    QString m_strPowerUpLabel;
    platform::ButtonControl m_chkStartOnLaunch;
    platform::ButtonControl m_chkMinimizeOnLaunch;
    std::array<platform::ButtonControl, protocol::OutputCount> m_chkOut;
    platform::ButtonControl m_chkStartOnPowerUp;

    QBasicTimer m_startUpTimer;
    bool m_timeoutNoticePending = false;
    bool m_powerUpNoticePending = false;
};
