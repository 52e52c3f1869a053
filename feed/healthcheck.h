// SPDX-License-Identifier: MIT

#pragma once

#include "feed/feedconfig.h"

#include <chrono>
#include <memory>
#include <string>

namespace feed {

// One round's verdict. errorCode follows the watchdog daemon's: an errno value, or one of its own codes
// (250: a file not changed in time, 253: load too high, ...), or a test binary's exit status.
struct Probe
{
    bool passing = true;
    int errorCode = 0;
    std::string detail; // one line, for the journal and the status
};

// The test behind one configured check.
class HealthCheck
{
public:
    virtual ~HealthCheck();
    HealthCheck(const HealthCheck&) = delete;
    HealthCheck& operator=(const HealthCheck&) = delete;

    const CheckSpec& spec() const;
    // One round's test. Blocks at most until deadline where the test can be bounded (a child process, a
    // socket); a call the kernel holds (stat on a dead NFS mount) may block longer: the caller runs it on a
    // thread of its own and counts it failed when the deadline passes. One call at a time; stateful checks
    // keep state between rounds. A WorkerThread terminated meanwhile unwinds from its waits.
    virtual Probe run(std::chrono::steady_clock::time_point deadline) = 0;

protected:
    explicit HealthCheck(const CheckSpec& spec);

private:
    CheckSpec m_spec;
};

// Every kind but CheckKind::Unit and CheckKind::Pid1 (those speak D-Bus and live elsewhere): nullptr for
// them.
std::unique_ptr<HealthCheck> makeHealthCheck(const CheckSpec& spec, const FeedConfig& config);

} // namespace feed
