#pragma once

// The loop of a background task that keeps something current: wait for the
// next refresh in slices of at most `max_slice` (each slice that runs out is
// logged), wake early on a kick received on a watch channel, refresh, and
// report the failure that ends the loop. The pipe-information manager and the
// token refresh worker run on it; what differs between them is a hook or an
// option here, so that each keeps its own log lines and rules.
//
//   util::RefreshLoop<Kick> loop{.name = "PipeInfoManager", .clock = clock,
//                                .kicks = std::move(kick_rx), .max_slice = 300s, ...};
//   util::Status ended = co_await util::run_refresh_loop(std::move(loop), first_interval);
//
// One wait for the next refresh, `interval` long, begins when the previous
// refresh ended (or the loop started). It ends early on the first kick that
// counts: the kick held when a slice begins counts as well as a later one.
// A kick counts when
//   - `wants_kick` (when set) accepts it, and
//   - with `kick_spacing` set, its `kick_made_at` lies more than the spacing
//     after the start of the wait (kicks made earlier, including those made
//     while the previous refresh ran, are ignored and not remembered);
// and not before the `ignore_kicks_until` of the wait: until that moment the
// wait only sleeps, inside its current slice (the slice keeps its end and its
// log line).
//
// The loop runs until a wait or a refresh fails (the error is handed to
// `report_failure`, then returned) or a refresh asks it to end (it returns
// ok, reporting nothing). Every hook runs in the loop's task; the loop owns
// what it is given, and the hooks must stay usable for as long as it runs.

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "util/duration.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"

namespace orrery::util {

// What a successful refresh asks of the next wait.
struct NextRefresh {
  Duration interval;
  // Kicks are not looked at before this moment (on the loop's clock).
  platform::TimePoint ignore_kicks_until = platform::TimePoint::min();
};

// Which step of the loop failed.
enum class RefreshLoopStep { Wait, Refresh };

template <class Kick>
struct RefreshLoop {
  // Starts the loop's error texts ("{name}: minimum_next_kick_time overflows").
  std::string name;
  // Time source of every wait (never null); must outlive the loop.
  platform::Clock& clock;
  platform::WatchReceiver<Kick> kicks;
  // Longest single wait.
  platform::Duration max_slice;

  // Kick rules (see the top of this file). `kick_made_at` is required when
  // `kick_spacing` is set; an empty `wants_kick` accepts every kick.
  std::optional<platform::Duration> kick_spacing;
  std::function<platform::TimePoint(const Kick&)> kick_made_at;
  std::function<bool(const Kick&)> wants_kick;

  // Log line of a slice that ran out: the slice and the whole interval.
  std::function<void(Duration slice, Duration interval)> log_slice_waited;
  // Log line of the kick that ends a wait.
  std::function<void(const Kick&)> log_kick;
  // Every sender of the kick channel is gone: logs, and gives the error that
  // ends the loop.
  std::function<IngestError()> kicker_closed;

  // One refresh: the next wait, none to end the loop quietly, or the error
  // that ends it.
  std::function<platform::Task<Result<std::optional<NextRefresh>>>()> refresh;
  // Told of the error that ends the loop, before the loop returns it.
  std::function<void(const IngestError&, RefreshLoopStep)> report_failure;
};

namespace refresh_loop_detail {

// The first kick that counts: the one held now, or a later one. None once
// every sender is gone.
template <class Kick>
platform::Task<std::optional<Kick>> next_counting_kick(
    platform::WatchReceiver<Kick>& kicks, const std::function<bool(const Kick&)>& counts) {
  for (;;) {
    Kick kick = kicks.borrow_and_update();
    if (counts(kick)) co_return kick;
    if (!co_await kicks.changed()) co_return std::nullopt;
  }
}

// One wait for the next refresh (see the top of this file).
template <class Kick>
platform::Task<Status> wait_for_next_refresh(RefreshLoop<Kick>& loop, Duration interval,
                                             platform::TimePoint ignore_kicks_until) {
  platform::Clock& clock = loop.clock;
  const platform::TimePoint start = clock.now();
  std::function<bool(const Kick&)> counts;
  if (loop.kick_spacing) {
    const platform::Duration spacing = *loop.kick_spacing;
    if (start.time_since_epoch() > platform::Duration::max() - spacing) {
      co_return IngestError::fatal(loop.name + ": minimum_next_kick_time overflows");
    }
    const platform::TimePoint minimum_next_kick_time = start + spacing;
    counts = [&loop, minimum_next_kick_time](const Kick& kick) {
      return loop.kick_made_at(kick) > minimum_next_kick_time &&
             (!loop.wants_kick || loop.wants_kick(kick));
    };
  } else {
    counts = [&loop](const Kick& kick) { return !loop.wants_kick || loop.wants_kick(kick); };
  }
  const platform::Duration span = platform::to_duration(interval.to_chrono());

  for (;;) {
    const platform::TimePoint now = clock.now();
    const platform::Duration elapsed = now - start;
    if (elapsed >= span) co_return ok_status();
    const platform::Duration slice = std::min(span - elapsed, loop.max_slice);
    const platform::TimePoint slice_end = platform::deadline_after(now, slice);
    bool timed_out = false;
    std::optional<Kick> kick;
    if (now < ignore_kicks_until) {
      co_await clock.sleep_until(std::min(ignore_kicks_until, slice_end));
      timed_out = clock.now() >= slice_end;
    }
    if (!timed_out) {
      auto waited =
          co_await platform::timeout_at(clock, slice_end, next_counting_kick(loop.kicks, counts));
      if (waited.elapsed()) {
        timed_out = true;
      } else if (!waited.value()) {
        co_return loop.kicker_closed();
      } else {
        kick = std::move(*waited.value());
      }
    }
    if (timed_out) {
      loop.log_slice_waited(
          Duration::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(slice)),
          interval);
      continue;
    }
    loop.log_kick(*kick);
    co_return ok_status();
  }
}

}  // namespace refresh_loop_detail

// Runs the loop, first waiting `first_interval` (kicks count at once).
template <class Kick>
platform::Task<Status> run_refresh_loop(RefreshLoop<Kick> loop, Duration first_interval) {
  NextRefresh next{.interval = first_interval};
  for (;;) {
    Status waited = co_await refresh_loop_detail::wait_for_next_refresh(loop, next.interval,
                                                                        next.ignore_kicks_until);
    if (!waited.ok()) {
      loop.report_failure(waited.error(), RefreshLoopStep::Wait);
      co_return std::move(waited).error();
    }
    Result<std::optional<NextRefresh>> refreshed = co_await loop.refresh();
    if (!refreshed.ok()) {
      loop.report_failure(refreshed.error(), RefreshLoopStep::Refresh);
      co_return std::move(refreshed).error();
    }
    if (!refreshed.value()) co_return ok_status();
    next = *refreshed.value();
  }
}

}  // namespace orrery::util
