// SPDX-License-Identifier: MIT

#include "platform/gui/systembus.h"

#include <QFileInfo>
#include <QString>

namespace platform {

bool systemBusExpected()
{
    return !qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS") ||
           QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket"));
}

} // namespace platform
