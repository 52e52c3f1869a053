// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/controls.h"
#include "platform/gui/dialog.h"
#include "platform/os/workerthread.h"
#include "protocol/report.h"
#include "source/boardlink.h"
#include "source/buf.h"
#include "source/feedingrules.h"
#include "source/led.h"
#include "source/notifyicon.h"
#include "source/sleepguard.h"
#include "source/traytip.h"
#include "source/windowwatch.h"

#include <QIcon>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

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

// The main window: owns the board link, the worker, the tray icon and every control's state.
class CTolvaneDlg : public platform::Dialog
{
    Q_OBJECT

public:
    explicit CTolvaneDlg(QWidget* pParent = nullptr);
    ~CTolvaneDlg() override;

    // The tooltip the worker gives the tray icon.
    QString trayTip() const { return m_strTrayTip.get(); }
    // Empty while the worker runs, before it exists and after the exit path has released it.
    std::optional<unsigned> workerExitCode() const;
    // The end of feeding when nobody is there to answer a box: ends the worker without boxes, sends one
    // stop command when the board may be armed by us, and closes the pipes (write first). True when that
    // stop command went out.
    bool EndFeeding();
    // Logout, shutdown or a termination signal: EndFeeding, then the tray icon goes and the modal run
    // ends. Once only; later calls do nothing.
    void EndSession();

protected:
    bool OnInitDialog() override;
    void DoDataExchange(platform::CDataExchange* pDX) override;
    void OnOK() override;
    void OnCancel() override;
    void OnSysCommand(unsigned nID) override;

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
    void OnTaskbarCreated();
    void OnSettings();
    void OnTrayAbout();
    void OnExit();
    void StopWorker();
    // Waits for the worker to end, then ends it by force; tellUser: with the exit path's boxes.
    void EndWorker(bool tellUser);

    // The start-up steps, in their order; OpenBoard and ReadFirstStatus are true when start-up ends.
    void BuildSystemMenu();
    void SetUpSliders();
    void BindLamps();
    void CreateTrayIcon();
    void BindReportView();
    void CreateWorker();
    bool OpenBoard();
    bool ReadFirstStatus();
    void FillFromStatus();
    void SendTimeoutsAndLabels();

    // Fatal start-up error: the box, then the exit path; true when start-up must end.
    bool FailStartUp(const QString& text);
    // The cycle's blink or darkening of the status LED and the tray icon.
    void ShowRunState(bool started);
    void ShowTrayIcon(bool active);
    BoardLink::CommandFields CurrentCommandFields() const;
    void ShowStartStopText(QMenu* menu, unsigned nID);
    void RefreshInputLeds();
    // A paint (moveThumb false): the member and the edit take the position down to the step; a release
    // moves the slider there too.
    void TakeSliderStep(platform::SliderControl& slider, std::atomic<std::int32_t>& value, QString& text,
                        std::int32_t step, bool moveThumb);

    CNotifyIcon* m_pTrayIcon = nullptr;
    CLED m_ledStatus;
    std::array<CLED*, protocol::InputCount> m_pInputLeds{};
    std::array<CLED, protocol::InputCount> m_ledInputs;
    CBUF m_bufView;
    // The pipes, the report block and the flags shared with the worker.
    BoardLink m_link;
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

    bool m_bSessionEnded = false;
    // One tray menu at a time: a host that asks again while it is open is answered and ignored.
    bool m_trayMenuOpen = false;

    SleepGuard m_sleep;

    TrayTip m_strTrayTip;
    // Kept after it returns until the exit path has waited for it; last, so it goes first.
    std::unique_ptr<platform::WorkerThread> m_pWorker;
};
