#include "platform/os/pipehandle.h"

#include "platform/os/trust.h"
#include "platform/os/unixaddress.h"
#include "platform/os/workerthread.h"
#include "protocol/pipes.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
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

// Moves one datagram each way. A worker terminated during a transfer leaves the socket shut down:
// a late answer must not be taken for the next one.
class Transfer
{
public:
    explicit Transfer(int socket) : m_socket(socket) {}
    ~Transfer()
    {
        if (!m_completed)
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
            if (waitReady(m_socket, POLLOUT) & (POLLERR | POLLHUP | POLLNVAL))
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
            if (waitReady(m_socket, POLLIN) & POLLNVAL)
                return -1;
        }
    }
    void complete() { m_completed = true; }

private:
    int m_socket;
    bool m_completed = false;
};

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
    *transferred = 0;
    if (!isOpen(handle))
        return false;
    Transfer transfer(handle->socket);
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

bool writeFile(Handle handle, const void* buffer, std::uint32_t size, std::uint32_t* transferred)
{
    *transferred = 0;
    if (!isOpen(handle))
        return false;
    Transfer transfer(handle->socket);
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

bool closeHandle(Handle handle)
{
    if (!isOpen(handle))
        return false;
    close(handle->socket);
    delete handle;
    return true;
}

} // namespace platform
