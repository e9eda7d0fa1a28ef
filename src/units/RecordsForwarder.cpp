// SPDX-License-Identifier: Apache-2.0
// The forwarding thread of a run with --records: steps through the journal,
// waits with back-off while the database is down, and is woken by an append.

#include "units/RecordsForwarder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "units/PostgresRecords.h"
#include "units/RecordsForwarding.h"
#include "units/RecordsUrl.h"

namespace units {

namespace {

using Clock = std::chrono::steady_clock;

// Retries after a failure: 1 s, doubled up to 60 s, each within ±25 %, so that
// the stations of a line do not all come back at the same moment.
constexpr double kFirstRetrySeconds = 1.0;
constexpr double kLongestRetrySeconds = 60.0;
// With nothing to forward, the journal is looked at again this often: another
// process (a bench run sharing the folder) may append without waking us.
constexpr auto kIdleLook = std::chrono::seconds(1);

// What the thread and the run share; the thread holds it too, so that a
// thread still inside libpq when the run ends (a connect that has not timed
// out yet) can be let go without holding the run's end.
struct Shared {
    Shared(const std::string& url, std::string folder)
        : database(url), dir(std::move(folder)), random(std::random_device()()) {}

    PostgresRecords database;
    std::string dir;
    ForwardingState state;  // the thread's own
    std::mt19937 random;
    std::mutex mutex;
    std::condition_variable changed;
    RecordsStatus status;
    std::vector<std::string> warnings;
    uint64_t stepsBegun = 0;
    uint64_t stepsEnded = 0;
    bool woken = false;
    bool hurry = false;  // the run is ending: no pause, not even a back-off
    bool stopping = false;
    bool ended = false;
};

void publish(Shared& shared, const StepResult& step) {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.status.waiting = waitingLines(shared.state);
    shared.status.since = shared.status.waiting > 0 ? shared.state.since : std::string();
    shared.status.forwarded = shared.state.forwarded;
    shared.status.refused = shared.state.refused;
    shared.status.error = shared.state.error;
    shared.status.known = true;
    shared.warnings.insert(shared.warnings.end(), step.warnings.begin(), step.warnings.end());
    ++shared.stepsEnded;
    shared.changed.notify_all();
}

void forwardUntilStopped(Shared& shared) {
    double retrySeconds = kFirstRetrySeconds;
    for (;;) {
        StepResult step;
        do {
            {
                const std::lock_guard<std::mutex> lock(shared.mutex);
                if (shared.stopping) {
                    return;
                }
                shared.woken = false;
                shared.hurry = false;
                ++shared.stepsBegun;
            }
            step = forwardStep(shared.dir, shared.database, shared.state);
            publish(shared, step);
        } while (!step.failed && step.more);
        std::unique_lock<std::mutex> lock(shared.mutex);
        auto pause = std::chrono::duration_cast<Clock::duration>(kIdleLook);
        if (step.failed) {
            std::uniform_real_distribution<double> jitter(0.75, 1.25);
            pause = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(retrySeconds * jitter(shared.random)));
            retrySeconds = std::min(retrySeconds * 2, kLongestRetrySeconds);
        } else {
            retrySeconds = kFirstRetrySeconds;
        }
        // An append wakes us at once, but not out of a back-off: the database
        // that just failed is given its pause.
        shared.changed.wait_for(lock, pause, [&shared, &step] {
            return shared.stopping || shared.hurry || (shared.woken && !step.failed);
        });
    }
}

// How long the run's end waits for a thread told to stop before letting it go.
constexpr auto kStopWait = std::chrono::milliseconds(500);

class ThreadForwarder final : public RecordsForwarder {
  public:
    ThreadForwarder(const std::string& url, const std::string& dir)
        : shared_(std::make_shared<Shared>(url, dir)) {
        shared_->status.url = urlWithoutPassword(url);
        thread_ = std::thread([shared = shared_] {
            forwardUntilStopped(*shared);
            const std::lock_guard<std::mutex> lock(shared->mutex);
            shared->ended = true;
            shared->changed.notify_all();
        });
    }

    ~ThreadForwarder() override { stop(); }
    ThreadForwarder(const ThreadForwarder&) = delete;
    ThreadForwarder& operator=(const ThreadForwarder&) = delete;

    void wake() override {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->woken = true;
        shared_->changed.notify_all();
    }

    RecordsStatus status() const override {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->status;
    }

    std::vector<std::string> takeWarnings() override {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        return std::exchange(shared_->warnings, {});
    }

    RecordsStatus finish(uint64_t waitMs) override {
        bool told = false;
        {
            std::unique_lock<std::mutex> lock(shared_->mutex);
            shared_->hurry = true;
            shared_->changed.notify_all();
            // Done once a step begun after this call found nothing left, or
            // failed (its retry is the next run's).
            const uint64_t fresh = shared_->stepsBegun + 1;
            told =
                shared_->changed.wait_for(lock, std::chrono::milliseconds(waitMs), [this, fresh] {
                    return shared_->stepsEnded >= fresh &&
                           (shared_->status.waiting == 0 || !shared_->status.error.empty());
                });
        }
        stop();
        RecordsStatus now = status();
        if (!told) {
            // The step is still inside libpq (a server that takes the
            // connection and says nothing): its last word is no account of
            // what waits now, the files are.
            now.waiting = linesPastMark(shared_->dir);
            if (now.waiting == 0) {
                now.since.clear();
            }
        }
        return now;
    }

  private:
    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
        shared_->changed.notify_all();
        if (shared_->changed.wait_for(lock, kStopWait, [this] { return shared_->ended; })) {
            lock.unlock();
            thread_.join();
        } else {
            thread_.detach();  // inside libpq still; it ends with the process
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<RecordsForwarder> startRecordsForwarding(const std::string& url,
                                                         const std::string& dir) {
    return std::make_unique<ThreadForwarder>(url, dir);
}

}  // namespace units
