// For the engine's tests: the reference host on loopback (TCP), keeping the progress and
// completion notices a run sends it, with HostCalls that reach it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_server.h"
#include "update/update_ipc.h"
#include "utils/exit_barrier.h"

namespace lxu::testing {

// Starts a host server on construction and turns the notices reaching it into lists a test can
// read back. Code under test sends through calls(); the server's callbacks append under mu_, and
// the accessors return copies taken under the same lock. The callbacks capture `this`, so the
// object must stay where it was built.
class RecordingHost {
 public:
  RecordingHost() : RecordingHost(nullptr) {}
  // `barrier`: the barrier whose tokens are counted while each progress notice arrives.
  explicit RecordingHost(const ExitBarrier& barrier) : RecordingHost(&barrier) {}
  ~RecordingHost() {
    // Stopped while the mutex and lists its callbacks use still exist.
    if (server_) server_->Stop();
  }
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  HostCalls* calls() { return calls_.get(); }

  struct Progress {
    std::string file;
    ProgressState state;
    std::int32_t total;
    bool operator==(const Progress&) const = default;
  };
  std::vector<Progress> progress() const {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::vector<int> held_during_progress() const {
    std::lock_guard lock(mu_);
    return held_during_progress_;
  }
  int completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }

 private:
  // The progress callback keeps `barrier` as a bare pointer, so it must outlive the server.
  explicit RecordingHost(const ExitBarrier* barrier) {
    host::HostCallbacks callbacks;
    callbacks.progress = [this, barrier](const ProgressRequest& request) {
      std::lock_guard lock(mu_);
      progress_.push_back({request.FileName, request.State, request.Total});
      // Pushed under the same lock as the notice, with 0 when there is no barrier, so entry i
      // belongs to progress_[i].
      held_during_progress_.push_back(barrier != nullptr ? barrier->held() : 0);
    };
    callbacks.completed = [this] {
      std::lock_guard lock(mu_);
      ++completed_;
    };
    Result<std::unique_ptr<host::HostServer>> server =
        host::HostServer::Start({host::Transport::kTcp, "0"}, std::move(callbacks));
    EXPECT_TRUE(server.ok()) << server.err.message();
    server_ = std::move(server.value);
    // EXPECT_TRUE does not leave the constructor, so a null server_ can get here; the fallback "1"
    // avoids dereferencing it.
    calls_ = std::make_unique<HostCalls>(IpcEndpoint{0, server_ ? server_->contract() : "1"});
  }

  mutable std::mutex mu_;
  std::vector<Progress> progress_;
  std::vector<int> held_during_progress_;
  int completed_ = 0;
  std::unique_ptr<host::HostServer> server_;
  std::unique_ptr<HostCalls> calls_;
};

}  // namespace lxu::testing
