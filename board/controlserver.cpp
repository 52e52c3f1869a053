// SPDX-License-Identifier: MIT

#include "board/controlserver.h"

#include "board/controlcommands.h"
#include "platform/os/runtimedir.h"
#include "platform/os/trust.h"
#include "platform/os/unixaddress.h"
#include "platform/os/xdgdirs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace board {

namespace {

constexpr std::size_t MaxLine = 1024;
constexpr std::size_t MaxClients = 64;
constexpr std::size_t MaxPendingOutput = 64 * 1024 * 1024; // a client that never reads is dropped
// What all clients together may owe: past it, those that have taken nothing for longest go first, so that
// clients that never read cannot grow the board without end.
constexpr std::size_t MaxPendingOutputTotal = 64 * 1024 * 1024;

// Opens the directory part of path if it is ours with no group or other access; name gets the rest.
platform::UniqueFd openSocketDirectory(const std::string& path, std::string* name, std::string* error)
{
    // "/run/b/x.control" splits into "/run/b" and "x.control"; "/x" has its slash at 0 and gives
    // "/" and "x". The check for a leading '/' comes before slash is used, so slash cannot be npos
    // there, and a path ending in '/' is refused because it leaves no name.
    const auto slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash + 1 == path.size()) {
        *error = "the control socket needs an absolute path, not '" + path + "'";
        return platform::UniqueFd();
    }
    const std::string directory = slash ? path.substr(0, slash) : "/";
    *name = path.substr(slash + 1);
    platform::UniqueFd fd = platform::openPrivateDirectory(AT_FDCWD, directory.c_str());
    if (!fd)
        *error = "the control socket's directory " + directory + " must exist, be ours and have mode 0700";
    return fd;
}

} // namespace

// The empty result needs no special handling to be refused: openSocketDirectory() rejects an empty
// path for both the server and the client.
std::string defaultControlPath(const std::string& instance)
{
    const std::string runtime = platform::runtimeDirectory();
    if (runtime.empty())
        return {};
    const std::string directory = runtime + "/tolvane-board";
    // Made for the server and the client alike; whether it is ours with mode 0700 is checked where the
    // socket is bound or connected to (openSocketDirectory).
    platform::makeDirectories(directory);
    return directory + "/" + instance + ".control";
}

ControlServer::ControlServer(SimulatedBoard& board, std::function<void()> onQuit)
    : m_board(board), m_onQuit(std::move(onQuit))
{
}

// The thread has to be joined before the clients are closed, since serve() uses m_clients without
// a lock. Joining is skipped when start() never got as far as creating the thread.
ControlServer::~ControlServer()
{
    if (m_thread.joinable()) {
        m_wakeUp.signal();
        m_thread.join();
    }
    for (Client& client : m_clients)
        close(client.fd);
    // After a start() that failed to bind, m_device and m_inode are still 0 and do not match the
    // file found, so another board's socket stays in place.
    if (m_listener) {
        m_listener.reset();
        // Only our own socket: a board started since may have replaced it.
        struct stat st;
        if (fstatat(m_dir.get(), m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_device &&
            st.st_ino == m_inode)
            unlinkat(m_dir.get(), m_name.c_str(), 0);
    }
}

// The thread is created as the last step, so each earlier failure can simply return false and
// serve() finds its members complete.
bool ControlServer::start(const std::string& path, std::string* error)
{
    if (m_thread.joinable()) {
        *error = "the control server has been started already";
        return false;
    }
    m_dir = openSocketDirectory(path, &m_name, error);
    if (!m_dir)
        return false;
    const auto address = platform::addressInDirectory(m_dir.get(), m_name);
    if (!address) {
        *error = "the control socket's name is too long: " + m_name;
        return false;
    }
    // Adds the system's reason when errno is set. A caller with a reason of its own clears errno
    // first to keep an unrelated one out of the message.
    auto fail = [&](const std::string& message) {
        *error = message + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    };
    m_listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_listener)
        return fail("socket");
    const auto* raw = reinterpret_cast<const sockaddr*>(&*address);
    // EADDRINUSE means just that the name exists, for a killed process leaves its socket file
    // behind. A trial connect tells the cases apart: ECONNREFUSED means nobody listens there,
    // while success or any other error counts as in use.
    if (bind(m_listener.get(), raw, sizeof *address) != 0) {
        if (errno != EADDRINUSE)
            return fail("cannot bind " + path);
        struct stat st;
        // Non-blocking: a live board whose backlog is full would otherwise hold this start.
        const platform::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const bool refused =
            probe && connect(probe.get(), raw, sizeof *address) != 0 && errno == ECONNREFUSED;
        // The probe's errno would otherwise end up in the "in use" message.
        errno = 0;
        if (!refused || fstatat(m_dir.get(), m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(st.st_mode))
            return fail(path + " is in use (is another board running?)");
        // A socket nobody listens on: left by a board that was killed.
        unlinkat(m_dir.get(), m_name.c_str(), 0);
        if (bind(m_listener.get(), raw, sizeof *address) != 0)
            return fail("cannot bind " + path);
    }
    // Device and inode identify the file just bound, which the name alone cannot do once another
    // board has replaced it. The destructor compares them before it unlinks.
    struct stat st;
    if (fstatat(m_dir.get(), m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        m_device = st.st_dev;
        m_inode = st.st_ino;
    }
    if (listen(m_listener.get(), 16) != 0)
        return fail("cannot listen at " + path);
    m_thread = std::thread(&ControlServer::serve, this);
    return true;
}

void ControlServer::serve()
{
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({m_wakeUp.fd(), POLLIN, 0});
        // Always taken: a full house makes room by dropping a client that does not read, so ctl still works.
        fds.push_back({m_listener.get(), POLLIN, 0});
        for (const Client& client : m_clients) {
            // A client gets no more replies until it has taken the last one.
            const short events = client.output.empty() ? short(POLLIN) : short(POLLOUT);
            fds.push_back({client.fd, client.quitAfterReply && client.output.empty() ? short(0) : events, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "tolvane-board: control poll failed: %s\n", std::strerror(errno));
            return;
        }
        if (fds[0].revents)
            return;
        for (std::size_t i = 0; i < m_clients.size(); ++i) {
            if (fds[2 + i].revents == 0)
                continue;
            Client& client = m_clients[i];
            if (client.output.empty()) {
                readFrom(client);
            } else {
                writeTo(client);
                answerLines(client); // the lines that waited for this reply to go out
            }
        }
        const auto owed = [&] {
            std::size_t total = 0;
            for (const Client& client : m_clients)
                total += client.fd >= 0 ? client.output.size() : 0;
            return total;
        };
        while (owed() > MaxPendingOutputTotal && dropStalled()) {
        }
        std::erase_if(m_clients, [](const Client& client) { return client.fd < 0; });
        if (fds[1].revents) {
            platform::UniqueFd fd(accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (fd && platform::peerIsUs(fd.get()) && (m_clients.size() < MaxClients || dropStalled())) {
                std::erase_if(m_clients, [](const Client& client) { return client.fd < 0; });
                m_clients.push_back({fd.release(), {}, {}});
            }
        }
    }
}

// An end of stream (0) and a real error both close the connection; EAGAIN and EINTR leave it for
// the next poll.
void ControlServer::readFrom(Client& client)
{
    char buffer[4096];
    const ssize_t got = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        close(client.fd);
        client.fd = -1;
        return;
    }
    client.input.append(buffer, static_cast<std::size_t>(got));
    answerLines(client);
}

void ControlServer::answerLines(Client& client)
{
    static const std::string tooLong =
        "error line too long (at most " + std::to_string(MaxLine) + " characters)\n";
    // One line at a time, each once the last reply has gone out: a client that does not take its replies
    // gets no more, and its further lines wait unread.
    while (client.fd >= 0 && client.output.empty() && !client.quitAfterReply) {
        const std::size_t end = client.input.find('\n');
        if (client.skippingLine) {
            client.input.erase(0, end == std::string::npos ? end : end + 1);
            if (end == std::string::npos)
                return;
            client.skippingLine = false;
            continue;
        }
        if (end == std::string::npos) {
            // Room for a whole line and its '\r': it may still end in time.
            if (client.input.size() <= MaxLine + 1)
                return;
            client.output = tooLong;
            client.input.clear();
            client.skippingLine = true;
        } else {
            std::string_view line(client.input.data(), end);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (line.size() > MaxLine) {
                client.output = tooLong;
            } else {
                ControlReply reply = controlReply(m_board, line);
                client.output = std::move(reply.text);
                client.quitAfterReply = reply.quit;
            }
            client.input.erase(0, end + 1);
        }
        client.lastTaken = std::chrono::steady_clock::now(); // it owes from now
        writeTo(client);
    }
}

void ControlServer::writeTo(Client& client)
{
    while (!client.output.empty()) {
        const ssize_t sent =
            send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN && client.output.size() <= MaxPendingOutput)
            return;
        if (sent <= 0) {
            close(client.fd);
            client.fd = -1;
            return;
        }
        client.output.erase(0, static_cast<std::size_t>(sent));
        client.lastTaken = std::chrono::steady_clock::now();
    }
    if (client.quitAfterReply && m_onQuit) {
        m_onQuit();
        m_onQuit = nullptr;
    }
}

bool ControlServer::dropStalled()
{
    Client* stalled = nullptr;
    for (Client& client : m_clients)
        if (client.fd >= 0 && !client.output.empty() && (!stalled || client.lastTaken < stalled->lastTaken))
            stalled = &client;
    if (!stalled)
        return false;
    close(stalled->fd);
    stalled->fd = -1;
    std::string().swap(stalled->output);
    return true;
}

// The limit bounds each wait and not the whole exchange: a board that keeps sending within it can
// take longer in total. On failure reply may hold the part that did arrive.
bool sendControlCommand(const std::string& path, const std::string& line, std::string* reply,
                        std::string* error, std::chrono::milliseconds limit)
{
    reply->clear();
    if (line.find('\n') != std::string::npos) {
        *error = "a command is one line";
        return false;
    }
    std::string name;
    const platform::UniqueFd dir = openSocketDirectory(path, &name, error);
    if (!dir)
        return false;
    const auto address = platform::addressInDirectory(dir.get(), name);
    const platform::UniqueFd sock(address ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1);
    // A Unix socket's connect waits while the board's backlog is full (a non-blocking one fails at once
    // instead of becoming writable later): the send time-out bounds that wait, and the request's send.
    const auto wait = std::max<std::chrono::microseconds>(limit, std::chrono::microseconds(1)); // 0: for ever
    // timeval wants whole seconds and the remaining microseconds: 1500 ms becomes {1, 500000}.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timeval sendLimit = {static_cast<time_t>(seconds.count()),
                               static_cast<suseconds_t>((wait - seconds).count())};
    const bool connected =
        sock && setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) == 0 &&
        connect(sock.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        platform::peerIsUs(sock.get());
    if (!connected) {
        *error = errno == EAGAIN && address ? "the board at " + path + " took no connection in time"
                                            : "no board listens at " + path +
                                                  (address ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }
    const int fd = sock.get();
    const std::string request = line + "\n";
    bool done =
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    // Start of the first line not yet examined. A line cut by a recv() is looked at again from
    // here once more bytes are in, while finished lines are not scanned twice.
    std::size_t lineStart = 0;
    bool finished = false;
    while (done && !finished) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
            done = false;
            break;
        }
        char buffer[65536];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            done = false;
            break;
        }
        reply->append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = reply->find('\n', lineStart)) != std::string::npos) {
            const std::string_view finalLine(reply->data() + lineStart, end - lineStart);
            lineStart = end + 1;
            // "ok" has to stand alone or be followed by a blank, so a data line such as "okay=1"
            // does not end the reply; anything beginning with "error" does.
            if (finalLine == "ok" || finalLine.starts_with("ok ") || finalLine.starts_with("error")) {
                finished = true;
                break;
            }
        }
    }
    if (!finished)
        *error = "the board at " + path + " gave no complete reply";
    return finished;
}

} // namespace board
