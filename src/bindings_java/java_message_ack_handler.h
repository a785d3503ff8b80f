#pragma once

// The acknowledgement handler of a channel opened from Java: tells the host's
// callback object, through `markComplete` and `invalidateAllPendingFutures`,
// what became of its future ids.
//
// Thread contract: shared by the channel's internals and its informer; both
// operations may run on any thread (a runtime worker for the informer's
// acknowledgements and background invalidations, a host thread for an
// invalidation or close the host asked for), also at the same time for
// different channels. The handler keeps no state between calls and holds
// no lock: the JVM pointer and the global reference are set once.

#include <jni.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/ingest_result.h"
#include "util/message_ack_handler.h"

namespace orrery::bindings_java {

class JavaMessageAckHandler final : public util::MessageAckHandler {
 public:
  // The handler around `callback`, made on the host thread that opens the
  // channel: the JVM of `env` and a global reference to `callback`. A null
  // callback is accepted; every later call on it then fails.
  static util::Result<std::shared_ptr<JavaMessageAckHandler>> create(JNIEnv* env, jobject callback);

  // Attaches the calling thread (once, as a daemon) and releases the global
  // reference while attached.
  ~JavaMessageAckHandler() override;
  JavaMessageAckHandler(const JavaMessageAckHandler&) = delete;
  JavaMessageAckHandler& operator=(const JavaMessageAckHandler&) = delete;

  util::Status mark_complete(std::span<const int64_t> ranges, util::Status result,
                             std::optional<std::string> request_id, uint16_t retry_count) override;
  util::Status invalidate_all_pending_futures(util::IngestError error) override;

 private:
  JavaMessageAckHandler(JavaVM* jvm, jobject callback) : jvm_(jvm), callback_(callback) {}

  JavaVM* jvm_;
  jobject callback_;  // global reference; null when the host passed none
};

}  // namespace orrery::bindings_java
