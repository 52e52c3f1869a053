// SPDX-License-Identifier: MIT

#include "platform/os/pipehandle.h"

#include "platform/os/trust.h"
#include "platform/os/unixaddress.h"
#include "platform/os/workerthread.h"
#include "protocol/pipes.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

struct PipeObject
{
    int socket;
};

const Handle InvalidHandle = reinterpret_cast<Handle>(~std::uintptr_t{0});

namespace {

using Clock = std::chrono::steady_clock;

// True when the peer has closed its end: an empty read is then the end of the stream, not a datagram.
bool peerClosed(int socket)
{
    pollfd ready = {socket, POLLRDHUP, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Drops the datagrams waiting before a request, which no request asked for; true when there were any.
// Left there, each would be taken for the next answer, and every later answer would come one late.
bool dropUnasked(int socket)
{
    bool dropped = false;
    for (;;) {
        const ssize_t length = recv(socket, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
        if (length < 0 || (length == 0 && peerClosed(socket)))
            return dropped;
        dropped = true;
    }
}

// Moves one datagram each way. A worker terminated during a transfer, or a transfer that ran out of
// time, leaves the socket shut down: a late answer must not be taken for the next one.
class Transfer
{
public:
    Transfer(int socket, std::optional<Clock::time_point> deadline) : m_socket(socket), m_deadline(deadline)
    {
    }
    ~Transfer()
    {
        if (!m_completed || m_expired)
            shutdown(m_socket, SHUT_RDWR);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool send(const void* data, std::size_t size)
    {
        for (;;) {
            ssize_t sent = ::send(m_socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent == static_cast<ssize_t>(size))
                return true;
            if (sent >= 0 || (errno != EAGAIN && errno != EINTR))
                return false;
            const short ready = wait(POLLOUT);
            if (ready == 0 || (ready & (POLLERR | POLLHUP | POLLNVAL)))
                return false;
        }
    }
    // The datagram's whole length (it may exceed size: then only size bytes were kept); -1 on error.
    ssize_t receive(void* data, std::size_t size)
    {
        for (;;) {
            ssize_t length = ::recv(m_socket, data, size, MSG_TRUNC | MSG_DONTWAIT);
            if (length >= 0)
                return length;
            if (errno != EAGAIN && errno != EINTR)
                return -1;
            const short ready = wait(POLLIN);
            if (ready == 0 || (ready & POLLNVAL))
                return -1;
        }
    }
    void complete() { m_completed = true; }

private:
    // poll's revents for the socket; 0 once the deadline has passed.
    short wait(short events)
    {
        const short ready = waitReady(m_socket, events, m_deadline);
        m_expired = m_expired || ready == 0;
        return ready;
    }

    int m_socket;
    std::optional<Clock::time_point> m_deadline;
    bool m_completed = false;
    bool m_expired = false;
};

bool read(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* transferred,
          std::optional<Clock::time_point> deadline)
{
    *transferred = 0;
    if (!isOpen(handle) || dropUnasked(handle->socket))
        return false;
    Transfer transfer(handle->socket, deadline);
    const std::uint8_t request = 0;
    if (!transfer.send(&request, 1))
        return false;
    const ssize_t length = transfer.receive(buffer, size);
    transfer.complete();
    if (length < 0 || static_cast<std::size_t>(length) > size)
        return false;
    *transferred = static_cast<std::uint32_t>(length);
    return true;
}

} // namespace

bool isOpen(Handle handle)
{
    return handle != nullptr && handle != InvalidHandle;
}

Handle createFile(const char* name)
{
    const std::string path = name ? name : "";
    const auto slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string::npos || slash + 1 == path.size())
        return InvalidHandle;
    const std::string directory = path.substr(0, slash ? slash : 1);
    const std::string pipe = path.substr(slash + 1);

    const UniqueFd dir = openDirectory(AT_FDCWD, directory.c_str());
    const auto address = dir ? addressInDirectory(dir.get(), pipe) : std::nullopt;
    if (!address || !isOurs(dir.get(), pipe.c_str(), S_IFSOCK))
        return InvalidHandle;
    UniqueFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Only a driver running as us may stand behind our pipe.
    if (!sock || connect(sock.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        !peerIsUs(sock.get()))
        return InvalidHandle;
    return new PipeObject{sock.release()};
}

bool readFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* transferred)
{
    return read(handle, buffer, size, transferred, std::nullopt);
}

bool readFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* transferred,
              std::chrono::milliseconds limit)
{
    return read(handle, buffer, size, transferred, Clock::now() + limit);
}

namespace {

bool write(Handle handle, const void* buffer, std::uint32_t size, std::uint32_t* transferred,
           std::optional<Clock::time_point> deadline)
{
    *transferred = 0;
    if (!isOpen(handle) || dropUnasked(handle->socket))
        return false;
    Transfer transfer(handle->socket, deadline);
    protocol::WriteAnswer answer;
    if (!transfer.send(buffer, size))
        return false;
    const ssize_t length = transfer.receive(answer.data(), answer.size());
    transfer.complete();
    if (length != static_cast<ssize_t>(answer.size()))
        return false;
    const std::uint32_t taken = protocol::decodeWriteAnswer(answer);
    *transferred = taken < size ? taken : size;
    return true;
}

} // namespace

bool writeFile(Handle handle, const void* buffer, std::uint32_t size, std::uint32_t* transferred)
{
    return write(handle, buffer, size, transferred, std::nullopt);
}

bool writeFile(Handle handle, const void* buffer, std::uint32_t size, std::uint32_t* transferred,
               std::chrono::milliseconds limit)
{
    return write(handle, buffer, size, transferred, Clock::now() + limit);
}

bool closeHandle(Handle handle)
{
    if (!isOpen(handle))
        return false;
    close(handle->socket);
    delete handle;
    return true;
}

} // namespace platform
