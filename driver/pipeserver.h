// SPDX-License-Identifier: MIT

#pragma once

#include "driver/device.h"
#include "driver/publishedinterface.h"
#include "platform/os/uniquefd.h"
#include "platform/os/wakeup.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
    // Stops serving: answers completed before are sent, the transfers still held are cancelled, every
    // client sees the device gone, and the interface leaves the registry.
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    const std::string& devicePath() const { return m_published->devicePath(); }

    // From any thread: the answer to a held transfer, sent at once on that thread. Dropped when its
    // client has gone.
    void completeRead(TransferId id, const Packet& packet);
    void completeWrite(TransferId id, std::uint32_t taken);

private:
    struct Connection
    {
        platform::UniqueFd fd;
        int pipe;
        ClientId client;
    };

    void serve();
    void serveRead(Connection& connection);
    void serveWrite(Connection& connection);
    void acceptConnections(int pipe);
    void answer(Connection& connection, const void* data, std::size_t size);
    void answerWrite(Connection& connection, std::uint32_t taken);
    void closeConnection(Connection& connection);
    // Holds the transfer for a later answer; false when the device answered it at once after all.
    void hold(TransferId id, int fd);
    bool release(TransferId id);
    void completeHeld(TransferId id, const void* data, std::size_t size);

    const std::unique_ptr<PublishedInterface> m_published;
    Device& m_device;
    const platform::WakeUp m_wakeUp;
    std::atomic<bool> m_stopping = false;

    // Owned by the serving thread.
    std::vector<Connection> m_connections;
    bool m_acceptPaused = false;
    TransferId m_nextId = 1;
    ClientId m_nextClient = 1;

    // Each held transfer with its client's socket. A socket is closed only under the lock and after its
    // transfers leave, so an answer from another thread never reaches a descriptor reused since.
    std::mutex m_heldMutex;
    std::unordered_map<TransferId, int> m_held;

    std::thread m_thread; // last: starts once everything above is ready
};

} // namespace driver
