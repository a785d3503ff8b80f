#pragma once

// The result envelope every Java native answers: a compact JSON object with
// the single member "Ok" (the value) or "Err" (the error's JSON object).
// Pure; safe from any thread.

#include <string>
#include <type_traits>
#include <utility>

#include "platform/json/json_writer.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"

namespace orrery::bindings_java::data_types {

using util::IngestError;
using util::Result;
using util::Status;

namespace detail {
inline void write_ok_value(platform::json::JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_ok_value(platform::json::JsonWriter& w, bool v) { w.boolean(v); }
template <class T>
requires requires(const T& v, platform::json::JsonWriter& w) { v.write_json(w); }
void write_ok_value(platform::json::JsonWriter& w, const T& v) { v.write_json(w); }
}  // namespace detail

// The compact envelope text of a result: {"Ok":<value>} ({"Ok":null} for a
// result without a value) or {"Err":<the error's JSON object>}.
template <class T>
std::string envelope_text(const Result<T>& result) {
  platform::json::JsonWriter w(128);
  w.begin_object();
  if (result.ok()) {
    w.key("Ok");
    if constexpr (std::is_void_v<T>) {
      w.null();
    } else {
      detail::write_ok_value(w, result.value());
    }
  } else {
    w.key("Err").raw_value(result.error().serialize());
  }
  w.end_object();
  return std::move(w).str();
}

}  // namespace orrery::bindings_java::data_types
