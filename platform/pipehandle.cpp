/*
 * Gives file-like open, read, write and close over a Unix SOCK_SEQPACKET socket, which keeps each
 * datagram's bounds. A handle comes from createFile, serves repeated transfers and is freed by
 * closeHandle. Reading and writing are both round trips: one datagram goes out, then one answer is
 * awaited, so calls on the same handle must not overlap or they could take each other's answers.
 * Waiting goes through waitReady, which throws when the calling worker is terminated; the Transfer
 * then shuts the socket down while unwinding, but the handle still has to be closed.
 */
#include "pipehandle.h"
#include "workerthread.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
        // A failed send ends here too, so later transfers on that handle fail as well.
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
            // A datagram goes out whole or not at all, so a short count is an error and the rest
            // is never sent on.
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
            // POLLHUP and POLLERR go back to recv, which can still hand over a queued datagram
            // before it reports the end or the error.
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
    // A slash at index 0 is the root itself: /p splits into / and p, /a/p into /a and p.
    const std::string directory = path.substr(0, slash ? slash : 1);
    const std::string pipe = path.substr(slash + 1);

    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return InvalidHandle;
    struct stat st;
    int sock = -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length =
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dirFd, pipe.c_str());
    if (length > 0 && static_cast<std::size_t>(length) < sizeof address.sun_path &&
        fstatat(dirFd, pipe.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_uid == geteuid())
        sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The socket does not block, so a full backlog fails the open instead of holding the caller.
    bool connected = sock >= 0 && connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Closed only now, since connect resolves the address through dirFd.
    close(dirFd);

    // Only a driver running as us may stand behind our pipe.
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (!connected || getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
        peer.uid != geteuid()) {
        if (sock >= 0)
            close(sock);
        return InvalidHandle;
    }
    return new PipeObject{sock};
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
    // A 70-byte datagram for a 64-byte buffer reports 70 and is refused with nothing transferred,
    // although the buffer has been written to.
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
    std::uint8_t answer[4];
    if (!transfer.send(buffer, size))
        return false;
    const ssize_t length = transfer.receive(answer, sizeof answer);
    transfer.complete();
    if (length != sizeof answer)
        return false;
    // The count comes low byte first: 44, 1, 0, 0 is 44 + 256 = 300, which a write of 256 bytes
    // reports as 256.
    const std::uint32_t taken = answer[0] | answer[1] << 8 | answer[2] << 16 | std::uint32_t{answer[3]} << 24;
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
