#pragma once

#include "pipehandle.h"
#include "report.h"
#include "usbif.h"

#include <QDialog>

class QEventLoop;

// The main window. For now it connects to the board and says so; its controls come with the layout.
class CTolvaneDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CTolvaneDlg(QWidget* pParent = nullptr);
    ~CTolvaneDlg() override;

    // Shows the window and runs until EndDialog; hiding the window does not end the run.
    int DoModal();
    void EndDialog(int result);

private:
    bool OnInitDialog();
    void OnExit();

    CUsbIF m_usb;
    report::Report m_rxReport{};
    report::Report m_txReport{};
    platform::Handle m_hRead = nullptr;
    platform::Handle m_hWrite = nullptr;
    QEventLoop* m_modalLoop = nullptr;
    int m_modalResult = 0;
};
