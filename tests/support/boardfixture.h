// SPDX-License-Identifier: MIT

#pragma once

#include "board/simulatedboard.h"
#include "platform/os/pipehandle.h"
#include "protocol/report.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Collects the board's event lines from whichever thread reports them.
class EventLog
{
public:
    std::function<void(const std::string&)> handler();
    bool contains(const std::string& text) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// A pipe of the board opened through the platform layer, closed with the object.
class Pipe
{
public:
    Pipe(const std::string& devicePath, const char* pipe);
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool open() const;
    std::uint32_t write(const protocol::Report& bytes);
    std::uint32_t read(protocol::Report* bytes);

private:
    platform::Handle m_handle;
};

// Simulated boards in a private runtime directory, with their events kept.
class BoardTest : public ::testing::Test
{
protected:
    board::BoardOptions options(const std::string& instance = "board0");
    std::unique_ptr<board::SimulatedBoard> startBoard(board::BoardOptions boardOptions);

    TempRuntimeDir m_dir;
    EventLog m_events;
};

} // namespace testsupport
