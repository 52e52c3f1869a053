// SPDX-License-Identifier: MIT

#pragma once

#include "driver/device.h"
#include "driver/publishedinterface.h"
#include "platform/os/uniquefd.h"
#include "platform/os/wakeup.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace driver {

// Serves both pipes of one published interface for a device, on a thread of its own: accepts clients
// that run as us, turns each request into a call of the device and sends its answer, now or later.
// A packet over protocol::MaxPacketSize on the write pipe is answered 0 without troubling the device.
class PipeServer
{
public:
    // Takes the interface over; the device must outlive the server.
    PipeServer(std::unique_ptr<PublishedInterface> published, Device& device);
    // Stops serving: held transfers are cancelled, every client sees the device gone, and the interface
    // leaves the registry.
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    const std::string& devicePath() const { return m_published->devicePath(); }

    // From any thread: the answer to a held transfer. Dropped when its client has gone.
    void completeRead(TransferId id, const Packet& packet);
    void completeWrite(TransferId id, std::uint32_t taken);

private:
    struct Connection
    {
        platform::UniqueFd fd;
        int pipe;
        std::vector<TransferId> held;
    };
    struct Completion
    {
        TransferId id;
        std::variant<Packet, std::uint32_t> answer;
    };

    void serve();
    void serveRead(Connection& connection);
    void serveWrite(Connection& connection);
    void acceptConnections(int pipe);
    void deliverCompletions();
    void answer(Connection& connection, const void* data, std::size_t size);
    void answerWrite(Connection& connection, std::uint32_t taken);
    void closeConnection(Connection& connection);
    void post(Completion completion);

    const std::unique_ptr<PublishedInterface> m_published;
    Device& m_device;
    const platform::WakeUp m_wakeUp;
    std::atomic<bool> m_stopping = false;

    // Owned by the serving thread.
    std::vector<Connection> m_connections;
    bool m_acceptPaused = false;
    TransferId m_nextId = 1;

    std::mutex m_completionMutex;
    std::deque<Completion> m_completions;

    std::thread m_thread; // last: starts once everything above is ready
};

} // namespace driver
