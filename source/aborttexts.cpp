// SPDX-License-Identifier: MIT

#include "source/aborttexts.h"

#include "platform/gui/resources.h"
#include "protocol/report.h"
#include "source/feedingrules.h"
#include "source/resourceids.h"

#include <QCoreApplication>

QString abortText(const char* error, std::initializer_list<QString> values)
{
    // Looked up under the FeedingRules context; without a translation there, translate returns the
    // text of error itself.
    QString filled = QCoreApplication::translate("FeedingRules", error);
    // Each arg call fills the lowest-numbered marker left, so the values must come in marker
    // order, the one for %1 first.
    for (const QString& value : values)
        filled = filled.arg(value);
    return platform::loadString(nullptr, IDS_ABORTING).arg(filled);
}

QString readErrorText(std::uint32_t read)
{
    return abortText(ReadErrorText, {QString::number(read), QString::number(protocol::ReportSize)});
}

QString writeErrorText(std::uint32_t written)
{
    return abortText(WriteErrorText, {QString::number(written), QString::number(protocol::ReportSize)});
}
