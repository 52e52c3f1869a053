// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/controls.h"
#include "platform/gui/dataexchange.h"
#include "platform/gui/dialog.h"
#include "platform/gui/dialogtemplate.h"
#include "platform/gui/widgetsubclass.h"

#include <QString>
#include <QWidget>

namespace testsupport {

template <typename T> T* item(const QWidget& dialog, int id)
{
    return qobject_cast<T*>(platform::dialogItem(&dialog, id));
}

// Stands in for an LED: takes over a static and leaves its painting alone.
class StaticStub : public platform::WidgetSubclass
{
protected:
    bool onPaint(QPaintEvent*) override;
};

// The main window's template with part of the program's exchange.
class ExchangeDialog : public platform::Dialog
{
public:
    ExchangeDialog();
    using Dialog::OnInitDialog;

    StaticStub m_ledStatus;
    QString m_strTimeout;
    int m_nTimeout = 0;
    platform::SliderControl m_sliderTimeout;
    QString m_strTimeoutLabel;
    platform::ButtonControl m_chkStartOnLaunch;
    QString m_strPowerUp;

protected:
    void DoDataExchange(platform::CDataExchange* pDX) override;
};

} // namespace testsupport
