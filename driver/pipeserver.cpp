// SPDX-License-Identifier: MIT

#include "driver/pipeserver.h"

#include "platform/os/trust.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace driver {

namespace {

using Clock = std::chrono::steady_clock;

// Beyond this many clients the listeners wait; nobody needs more, and poll stays small.
constexpr std::size_t MaxConnections = 256;

// Takes one datagram without waiting: its whole length (it may exceed size: then only size bytes were
// kept), -1 with errno on error, and when the kernel queued it.
ssize_t receiveDatagram(int fd, void* buffer, std::size_t size, Clock::time_point* arrival)
{
    iovec data = {buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
    *arrival = Clock::now();
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); length >= 0 && header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        // The stamp is on the real-time clock: carried over by the distance from now on that clock.
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
        const auto stamped = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
        const auto age = std::chrono::system_clock::now().time_since_epoch() - stamped;
        if (age > Clock::duration::zero())
            *arrival -= std::chrono::duration_cast<Clock::duration>(age);
    }
    return length;
}

} // namespace

PipeServer::PipeServer(std::unique_ptr<PublishedInterface> published, Device& device)
    : m_published(std::move(published)), m_device(device), m_thread(&PipeServer::serve, this)
{
}

PipeServer::~PipeServer()
{
    m_stopping = true;
    m_wakeUp.signal();
    m_thread.join();
}

void PipeServer::completeRead(TransferId id, const Packet& packet)
{
    completeHeld(id, packet.bytes.data(), packet.size);
}

void PipeServer::completeWrite(TransferId id, std::uint32_t taken)
{
    const protocol::WriteAnswer count = protocol::encodeWriteAnswer(taken);
    completeHeld(id, count.data(), count.size());
}

void PipeServer::completeHeld(TransferId id, const void* data, std::size_t size)
{
    // Sent from the completing thread: no hop through the serving thread on the way back.
    std::lock_guard lock(m_heldMutex);
    const auto held = m_held.find(id);
    if (held == m_held.end())
        return;
    const int fd = held->second;
    m_held.erase(held);
    // A client that does not take its answer loses its connection; the serving thread sees it end.
    if (send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(size))
        shutdown(fd, SHUT_RDWR);
}

void PipeServer::hold(TransferId id, int fd)
{
    std::lock_guard lock(m_heldMutex);
    m_held.emplace(id, fd);
}

bool PipeServer::release(TransferId id)
{
    std::lock_guard lock(m_heldMutex);
    return m_held.erase(id) == 1;
}

void PipeServer::serve()
{
    std::vector<pollfd> fds;
    while (!m_stopping) {
        fds.clear();
        fds.push_back({m_wakeUp.fd(), POLLIN, 0});
        for (int pipe = 0; pipe < protocol::PipeCount; ++pipe)
            fds.push_back({m_acceptPaused ? -1 : m_published->listener(pipe), POLLIN, 0});
        for (const Connection& connection : m_connections)
            fds.push_back({connection.fd.get(), POLLIN, 0});

        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "%s: poll failed: %s; the device stops serving\n",
                         m_published->devicePath().c_str(), std::strerror(errno));
            break;
        }
        if (fds[0].revents)
            m_wakeUp.drain();
        const std::size_t polled = fds.size() - 1 - protocol::PipeCount;
        for (std::size_t i = 0; i < polled; ++i) {
            Connection& connection = m_connections[i];
            if (fds[1 + protocol::PipeCount + i].revents == 0 || !connection.fd)
                continue;
            if (connection.pipe == protocol::ReadPipe)
                serveRead(connection);
            else
                serveWrite(connection);
        }
        std::erase_if(m_connections, [](const Connection& connection) { return !connection.fd; });
        for (int pipe = 0; pipe < protocol::PipeCount; ++pipe) {
            if (fds[1 + pipe].revents)
                acceptConnections(pipe);
        }
    }
    for (Connection& connection : m_connections)
        closeConnection(connection);
    m_connections.clear();
}

void PipeServer::serveRead(Connection& connection)
{
    std::uint8_t byte;
    Request request{};
    const ssize_t got = receiveDatagram(connection.fd.get(), &byte, sizeof byte, &request.arrival);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        closeConnection(connection);
        return;
    }
    request.id = m_nextId++;
    request.client = connection.client;
    // Held before the device sees it: its answer may come from another thread before read returns.
    hold(request.id, connection.fd.get());
    if (const auto packet = m_device.read(request); packet && release(request.id))
        answer(connection, packet->bytes.data(), packet->size);
}

void PipeServer::serveWrite(Connection& connection)
{
    Packet packet;
    Request request{};
    const ssize_t got =
        receiveDatagram(connection.fd.get(), packet.bytes.data(), packet.bytes.size(), &request.arrival);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        closeConnection(connection);
        return;
    }
    if (static_cast<std::size_t>(got) > packet.bytes.size()) {
        answerWrite(connection, 0);
        return;
    }
    packet.size = static_cast<std::size_t>(got);
    request.id = m_nextId++;
    request.client = connection.client;
    hold(request.id, connection.fd.get());
    if (const auto taken = m_device.write(request, packet); taken && release(request.id))
        answerWrite(connection, *taken);
}

void PipeServer::answer(Connection& connection, const void* data, std::size_t size)
{
    // A client that is gone, or one that does not wait for its answers, loses its connection.
    if (send(connection.fd.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(size))
        closeConnection(connection);
}

void PipeServer::answerWrite(Connection& connection, std::uint32_t taken)
{
    const protocol::WriteAnswer count = protocol::encodeWriteAnswer(taken);
    answer(connection, count.data(), count.size());
}

void PipeServer::acceptConnections(int pipe)
{
    while (m_connections.size() < MaxConnections) {
        platform::UniqueFd fd(
            accept4(m_published->listener(pipe), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: wait for a client to leave rather than spin on the listener.
            m_acceptPaused = errno != EAGAIN;
            return;
        }
        // The kernel stamps each datagram as it queues it, so arrival times hold however busy we are.
        const int one = 1;
        if (platform::peerIsUs(fd.get()) &&
            setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0)
            m_connections.push_back({std::move(fd), pipe, m_nextClient++});
    }
    m_acceptPaused = true;
}

void PipeServer::closeConnection(Connection& connection)
{
    if (!connection.fd)
        return;
    std::vector<TransferId> held;
    {
        std::lock_guard lock(m_heldMutex);
        for (auto entry = m_held.begin(); entry != m_held.end();) {
            if (entry->second == connection.fd.get()) {
                held.push_back(entry->first);
                entry = m_held.erase(entry);
            } else {
                ++entry;
            }
        }
        connection.fd.reset();
    }
    // Outside the lock: a device may complete another transfer while it is told of this one.
    for (const TransferId id : held)
        m_device.cancel(id);
    m_acceptPaused = false;
}

} // namespace driver
