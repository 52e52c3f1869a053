// SPDX-License-Identifier: MIT

#include "platform/os/journal.h"
#include "platform/os/uniquefd.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

// The journal's end of its socket: a datagram socket bound at a path, read without waiting.
struct FakeJournal
{
    explicit FakeJournal(const std::string& directory) : path(directory + "/socket")
    {
        socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy adds no terminating null: the zeroed address and the byte held back provide it.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }

    // Takes the oldest entry whole, as one recv returns one datagram. With nothing queued the
    // non-blocking socket fails at once, which gives an empty string.
    std::string take() const
    {
        char entry[4096];
        const ssize_t n = recv(socket.get(), entry, sizeof entry, 0);
        return n < 0 ? std::string() : std::string(entry, static_cast<std::size_t>(n));
    }

    std::string path;
    platform::UniqueFd socket;
};

} // namespace

TEST(Journal, SendsOneEntryOfFieldsAndRefusesANewlineInAValue)
{
    const testsupport::TempRuntimeDir directory;
    const FakeJournal journal(directory.path());
    const platform::Journal sender(journal.path);
    ASSERT_TRUE(
        sender.send({{"MESSAGE_ID", "0123"}, {"PRIORITY", "3"}, {"MESSAGE", "a check failed: x = 1"}}));
    EXPECT_EQ(journal.take(), "MESSAGE_ID=0123\nPRIORITY=3\nMESSAGE=a check failed: x = 1\n");
    // A newline ends a field in this format, so the rest of the value would read as a field of its
    // own.
    EXPECT_FALSE(sender.send({{"MESSAGE", "two\nlines"}}));
    EXPECT_EQ(journal.take(), "");
}

// A journal that does not read: the entries that do not fit are refused at once, never waited for.
TEST(Journal, NeverWaitsForAJournalThatDoesNotRead)
{
    const testsupport::TempRuntimeDir directory;
    const FakeJournal journal(directory.path());
    const platform::Journal sender(journal.path);
    const std::string text(1000, 'x');
    int sent = 0;
    // Nothing calls take(), so the queue fills until a send is refused. The bound, about 100 MB of
    // text, ends the loop if none ever is; a send that waited would hang here.
    while (sent < 100000 && sender.send({{"MESSAGE", text}}))
        ++sent;
    EXPECT_LT(sent, 100000) << "the queue never filled";
    EXPECT_FALSE(platform::Journal("").send({{"MESSAGE", "nowhere"}}));
}

TEST(Journal, StandardErrorIsTheJournalOnlyWhenJournalStreamNamesIt)
{
    struct stat status
    {
    };
    ASSERT_EQ(fstat(STDERR_FILENO, &status), 0);
    const char* saved = std::getenv("JOURNAL_STREAM");
    // Copied, because the setenv calls below may invalidate the pointer from getenv.
    const std::string previous = saved ? saved : "";
    // The variable holds device and inode as "device:inode", here those of the real standard
    // error.
    setenv("JOURNAL_STREAM", (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(),
           1);
    EXPECT_TRUE(platform::Journal::standardErrorIsJournal());
    // The device still matches and only the inode is off by one, so comparing the device alone
    // would fail here.
    setenv("JOURNAL_STREAM",
           (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1)).c_str(), 1);
    EXPECT_FALSE(platform::Journal::standardErrorIsJournal());
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(platform::Journal::standardErrorIsJournal());
    // If it was not set before, the unsetenv above has already restored that state.
    if (saved)
        setenv("JOURNAL_STREAM", previous.c_str(), 1);
}
