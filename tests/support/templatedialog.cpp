// SPDX-License-Identifier: MIT

#include "tests/support/templatedialog.h"

using namespace platform;

namespace testsupport {

// Gives dialog tests a static whose paint handler declines the event, and a dialog that runs the
// base exchange before its own items.
bool StaticStub::onPaint(QPaintEvent*)
{
    return false;
}

ExchangeDialog::ExchangeDialog() : Dialog(102)
{
}

void ExchangeDialog::DoDataExchange(CDataExchange* pDX)
{
    Dialog::DoDataExchange(pDX);
    DDX_Control(pDX, 1004, m_ledStatus);
    DDX_Text(pDX, 1002, m_strTimeout);
    // Checks the text that the line above exchanged, so the two stay together.
    DDV_MaxChars(pDX, m_strTimeout, 5);
    DDX_Slider(pDX, 1005, m_nTimeout);
    DDX_Control(pDX, 1005, m_sliderTimeout);
    DDX_Text(pDX, 1007, m_strTimeoutLabel);
    DDX_Control(pDX, 1010, m_chkStartOnLaunch);
    DDX_Text(pDX, 1043, m_strPowerUp);
    DDV_MaxChars(pDX, m_strPowerUp, 6);
}

} // namespace testsupport
