#include "tolvanedlg.h"

#include "messagebox.h"

#include <QEventLoop>
#include <QLabel>
#include <QVBoxLayout>

namespace {

const char* const AbortLines = "\n\nApplication is aborting.\nReset hardware and try again.";

} // namespace

CTolvaneDlg::CTolvaneDlg(QWidget* pParent) : QDialog(pParent)
{
    setWindowTitle(QStringLiteral("Tolvane"));
}

CTolvaneDlg::~CTolvaneDlg() = default;

int CTolvaneDlg::DoModal()
{
    if (!OnInitDialog())
        return m_modalResult;
    show();
    QEventLoop loop;
    m_modalLoop = &loop;
    loop.exec();
    m_modalLoop = nullptr;
    return m_modalResult;
}

void CTolvaneDlg::EndDialog(int result)
{
    m_modalResult = result;
    hide();
    if (m_modalLoop)
        m_modalLoop->quit();
}

bool CTolvaneDlg::OnInitDialog()
{
    m_usb.SetGuid(report::BoardInterfaceClass);
    if (!m_usb.FindDevice()) {
        platform::messageBox(QStringLiteral("Error establishing USB connection.") + AbortLines);
        OnExit();
        return false;
    }
    const struct
    {
        platform::Handle* handle;
        const char* name;
        const char* text;
    } pipes[] = {{&m_hRead, report::ReadPipeName, "Error opening Read device: %1"},
                 {&m_hWrite, report::WritePipeName, "Error opening Write device: %1"}};
    for (const auto& pipe : pipes) {
        *pipe.handle = m_usb.OpenPipe(pipe.name);
        if (*pipe.handle == platform::InvalidHandle) {
            platform::messageBox(QString::fromLatin1(pipe.text).arg(QLatin1String(pipe.name)) + AbortLines);
            OnExit();
            return false;
        }
    }
    std::uint32_t count = 0;
    platform::readFile(m_hRead, m_rxReport.data(), report::ReportSize, &count);
    if (count != report::ReportSize) {
        platform::messageBox(
            QStringLiteral("Error reading from USB.\nRead %1 of %2 bytes.").arg(count).arg(report::ReportSize) +
            AbortLines);
        OnExit();
        return false;
    }
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(tr("Connected to the board at %1").arg(QString::fromLocal8Bit(m_usb.devicePath())));
    label->setObjectName(QStringLiteral("connectedLabel"));
    layout->addWidget(label);
    return true;
}

void CTolvaneDlg::OnExit()
{
    platform::closeHandle(m_hWrite);
    platform::closeHandle(m_hRead);
    m_hWrite = m_hRead = nullptr;
    EndDialog(0);
}
