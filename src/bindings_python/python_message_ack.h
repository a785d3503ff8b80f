#pragma once

// The acknowledgement handler of a channel opened from Python: turns each
// core acknowledgement into a call of the host's callback object
// (`mark_complete`, `invalidate_all_pending_futures`, looked up by name on
// every call) with plain Python values as positional arguments.
//
// Thread contract: both operations may be called from any thread without the
// GIL (a runtime worker, or a host thread that released it around a core
// call); they take the GIL inside, unless the interpreter is exiting (the
// module's exit hook has run), in which case nothing is called and the
// operation fails. The handler may be
// destroyed on any thread (its reference to the callback object is then
// given back through the module's return queue).

#include "bindings_python/python_api.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/message_ack_handler.h"

namespace orrery::bindings_python {

class PythonMessageAckHandler final : public util::MessageAckHandler {
 public:
  // What describes a failure to Python.
  struct ErrorAttributes {
    bool success = false;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<uint16_t> http_status_code;
    std::optional<std::string> http_status_name;
  };

  // Takes its own reference to `callback`. Requires the GIL.
  explicit PythonMessageAckHandler(PyObject* callback);
  ~PythonMessageAckHandler() override;
  PythonMessageAckHandler(const PythonMessageAckHandler&) = delete;
  PythonMessageAckHandler& operator=(const PythonMessageAckHandler&) = delete;

  util::Status mark_complete(std::span<const int64_t> ranges, util::Status result,
                             std::optional<std::string> request_id, uint16_t retry_count) override;
  util::Status invalidate_all_pending_futures(util::IngestError error) override;

  // The error code (the kind's name), display text, fixed status and its
  // reason phrase of `error`; success false.
  static ErrorAttributes get_error_attributes(const util::IngestError& error);

 private:
  // The two operations; a C++ exception escaping them becomes the operation's
  // Fatal error.
  util::Status call_mark_complete(std::span<const int64_t> ranges, util::Status result,
                                  std::optional<std::string> request_id, uint16_t retry_count);
  util::Status call_invalidate_all_pending_futures(const util::IngestError& error);

  PyObject* callback_;  // owned reference
};

}  // namespace orrery::bindings_python
