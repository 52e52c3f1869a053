// SPDX-License-Identifier: MIT

#include "platform/os/blockedsignals.h"

#include <cerrno>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace platform {

BlockedSignals::BlockedSignals(std::initializer_list<int> numbers)
{
    sigemptyset(&m_set);
    for (const int number : numbers)
        sigaddset(&m_set, number);
    pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
    m_fd = signalfd(-1, &m_set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0) {
        const int error = errno;
        pthread_sigmask(SIG_UNBLOCK, &m_set, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
}

BlockedSignals::~BlockedSignals()
{
    // A signal that came and was not taken is the one its owner is ending for: unblocked, it would
    // take its default action and kill the process on its way out.
    while (take() != 0) {
    }
    close(m_fd);
    pthread_sigmask(SIG_UNBLOCK, &m_set, nullptr);
}

int BlockedSignals::take() const
{
    signalfd_siginfo info;
    if (read(m_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

} // namespace platform
