// SPDX-License-Identifier: MIT

#include "tests/support/boardfixture.h"

#include <algorithm>

namespace testsupport {

// Gives tests simulated boards, a log of their events and raw access to their pipes. options()
// puts the log's handler into the board's options and startBoard() consumes them; the test then
// exchanges reports through Pipe and searches the log. A mutex guards the event list.
std::function<void(const std::string&)> EventLog::handler()
{
    // The callback holds a plain pointer to this log, so the log must outlive whatever keeps the
    // callback.
    return [this](const std::string& event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    };
}

bool EventLog::contains(const std::string& text) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_events.begin(), m_events.end(),
                       [&](const std::string& event) { return event.find(text) != std::string::npos; });
}

Pipe::Pipe(const std::string& devicePath, const char* pipe)
    : m_handle(platform::createFile((devicePath + "/" + pipe).c_str()))
{
}

Pipe::~Pipe()
{
    platform::closeHandle(m_handle);
}

bool Pipe::open() const
{
    return platform::isOpen(m_handle);
}

std::uint32_t Pipe::write(const protocol::Report& bytes)
{
    // The call's own result is dropped, so starting at zero makes a failure that sets no count
    // read as 0 bytes.
    std::uint32_t taken = 0;
    platform::writeFile(m_handle, bytes.data(), protocol::ReportSize, &taken);
    return taken;
}

std::uint32_t Pipe::read(protocol::Report* bytes)
{
    std::uint32_t got = 0;
    platform::readFile(m_handle, bytes->data(), protocol::ReportSize, &got);
    return got;
}

board::BoardOptions BoardTest::options(const std::string& instance)
{
    board::BoardOptions options;
    options.instance = instance;
    // The same instance name gives the same file within a test, while different names keep boards
    // apart.
    options.eepromPath = m_dir.path() + "/" + instance + ".eeprom";
    options.onEvent = m_events.handler();
    return options;
}

std::unique_ptr<board::SimulatedBoard> BoardTest::startBoard(board::BoardOptions boardOptions)
{
    auto started = std::make_unique<board::SimulatedBoard>(std::move(boardOptions));
    std::string error;
    // ASSERT_TRUE cannot be used in a function that returns a value, so the board is returned even
    // when starting failed.
    EXPECT_TRUE(started->start(&error)) << error;
    return started;
}

} // namespace testsupport
