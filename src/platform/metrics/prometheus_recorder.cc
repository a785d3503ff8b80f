/*
 * Keeps counters, gauges and histogram summaries for the metrics facade in three concurrent
 * registries and renders them as Prometheus text. Registration looks up or creates a shared cell
 * per key and hands it to a handle, which updates it without going through the recorder again.
 * Each cell carries an Activity stamp that every update refreshes. `render` reads only the cells
 * whose stamp is recent, ordered by key and grouped by kind. `run_upkeep` drops idle cells that no
 * handle still holds.
 */
#include "platform/metrics/prometheus_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

namespace orrery::platform::metrics {

namespace detail {

// Each cell on cache lines of its own: cells of different channels are
// updated by different host threads, and must not share a line.
constexpr std::size_t kCellAlign = 64;

// Last activity of a metric, as the recorder clock's monotonic nanoseconds.
// Written on every update without ordering: a reader only needs a recent
// value, never one consistent with the metric's figures. Idle spans are
// minutes, so an update reads the tick-coarse clock, and writes the cell
// only when the reading moved.
class Activity {
 public:
  // Touching at construction makes a new cell count as active, so a fresh registration is visible
  // at once.
  explicit Activity(Clock& clock) : clock_(&clock) { touch(); }
  // Reads without ordering and compares before storing, so an update within the same coarse tick
  // leaves the cache line unwritten.
  void touch() {
    const Duration::rep now = clock_->coarse_now().time_since_epoch().count();
    if (last_ns_.load(std::memory_order_relaxed) != now) {
      last_ns_.store(now, std::memory_order_relaxed);
    }
  }
  // Idle when at least `idle_timeout` has passed since the last touch. With a 300 s timeout, a
  // touch at 100 s is idle from 400 s on.
  bool idle_at(TimePoint now, Duration idle_timeout) const {
    const TimePoint last{Duration(last_ns_.load(std::memory_order_relaxed))};
    return now - last >= idle_timeout;
  }

 private:
  Clock* clock_;
  // Nanoseconds since the clock's epoch, kept as a raw count so it fits one atomic.
  std::atomic<Duration::rep> last_ns_{0};
};

// The counter cell a Counter handle updates; all arithmetic is relaxed atomics, since a render
// needs no order between cells.
class alignas(kCellAlign) PromCounter final : public CounterFn {
 public:
  explicit PromCounter(Clock& clock) : activity(clock) {}
  void increment(uint64_t value) override {
    value_.fetch_add(value, std::memory_order_relaxed);
    activity.touch();
  }
  // Raises the value to `value` but never lowers it. From 5, absolute(3) leaves 5 and absolute(8)
  // gives 8. The loop ends once the stored value is at least `value`.
  void absolute(uint64_t value) override {
    uint64_t current = value_.load(std::memory_order_relaxed);
    // On failure `compare_exchange_weak` reloads `current`, so the loop rechecks against what
    // another thread stored.
    while (current < value &&
           !value_.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
    activity.touch();
  }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

  Activity activity;

 private:
  std::atomic<uint64_t> value_{0};
};

// The gauge cell: a double kept as its bit pattern in a 64-bit atomic, because the add has to be a
// compare-and-swap loop.
class alignas(kCellAlign) PromGauge final : public GaugeFn {
 public:
  explicit PromGauge(Clock& clock) : activity(clock) {}
  // Each retry rebuilds the sum from the freshly loaded bits, so concurrent increments are neither
  // lost nor doubled.
  void increment(double value) override {
    uint64_t current = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(
        current, std::bit_cast<uint64_t>(std::bit_cast<double>(current) + value),
        std::memory_order_relaxed)) {
    }
    activity.touch();
  }
  void decrement(double value) override { increment(-value); }
  // A plain store: the last set wins over any increment in flight.
  void set(double value) override {
    bits_.store(std::bit_cast<uint64_t>(value), std::memory_order_relaxed);
    activity.touch();
  }
  double value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

  Activity activity;

 private:
  std::atomic<uint64_t> bits_{0};  // 0.0
};

// The summary cell behind a Histogram handle: the sketch gives quantiles, and the cell keeps its
// own sum and count of every sample since creation.
class alignas(kCellAlign) PromSummary final : public HistogramFn {
 public:
  PromSummary(Clock& clock, std::unique_ptr<QuantileSketch> sketch)
      : activity(clock), sketch_(std::move(sketch)) {}
  // The lock covers the sketch, sum and count together, so a read sees all three at the same
  // sample count. The touch runs after the lock is released.
  void record(double value) override {
    {
      std::lock_guard lock(mutex_);
      sketch_->record(value);
      sum_ += value;
      ++count_;
    }
    activity.touch();
  }

  struct Reading {
    std::vector<double> quantiles;
    double sum = 0.0;
    uint64_t count = 0;
  };
  // Fills one value per requested quantile, at the same index. The output vector is sized before
  // the lock is taken, so the allocation is not done under it.
  Reading read(const std::vector<double>& quantiles) const {
    Reading r;
    r.quantiles.resize(quantiles.size());
    std::lock_guard lock(mutex_);
    sketch_->quantiles(quantiles, r.quantiles);
    r.sum = sum_;
    r.count = count_;
    return r;
  }

  Activity activity;

 private:
  mutable std::mutex mutex_;  // guards sketch_, sum_ and count_
  std::unique_ptr<QuantileSketch> sketch_;
  double sum_ = 0.0;
  uint64_t count_ = 0;
};

}  // namespace detail

namespace {

// Takes the map's snapshot, drops idle cells and sorts by key. The shared pointers keep each cell
// alive after the map's lock is gone, even if upkeep erases it meanwhile.
template <class Cell>
std::vector<std::pair<Key, std::shared_ptr<Cell>>> visible_sorted(const CellMap<Cell>& map,
                                                                  TimePoint now,
                                                                  Duration idle_timeout) {
  std::vector<std::pair<Key, std::shared_ptr<Cell>>> out;
  for (auto& [key, cell] : map.snapshot()) {
    if (!cell->activity.idle_at(now, idle_timeout)) out.emplace_back(key, cell);
  }
  // Sorting by key puts the series of one name next to each other, which `render_kind` needs to
  // write one TYPE line per name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Writes `{k="v",...}` with the quantile label last. Nothing at all is written when there are no
// labels and no quantile, so a bare series reads `name 3`.
void append_labels(std::string& out, const Key& key, const std::string* quantile = nullptr) {
  if (key.labels().empty() && quantile == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& label : key.labels()) {
    if (!first) out += ',';
    first = false;
    out += sanitize_label_name(label.key);
    out += "=\"";
    out += escape_label_value(label.value);
    out += '"';
  }
  if (quantile != nullptr) {
    if (!first) out += ',';
    out += "quantile=\"";
    out += *quantile;
    out += '"';
  }
  out += '}';
}

// Renders one kind: a "# TYPE" line at each new name, then one line (or, for
// summaries, several) per series. Names already used by an earlier kind are
// skipped, since a name can have only one type.
template <class Cell, class WriteSeries>
void render_kind(std::string& out, std::set<std::string>& used_names,
                 const std::vector<std::pair<Key, std::shared_ptr<Cell>>>& entries,
                 std::string_view type, WriteSeries&& write_series) {
  // Names this kind has typed go only into `own_names` until the kind ends. Adding them to
  // `used_names` at once would make later series of the same name skip themselves.
  std::set<std::string> own_names;
  std::string current;
  bool skipping = false;
  for (const auto& [key, cell] : entries) {
    std::string name = sanitize_metric_name(key.name());
    if (name != current) {
      current = name;
      // A name typed by an earlier kind is skipped for all of its series here. A gauge named like
      // a counter is left out entirely.
      skipping = used_names.contains(name);
      // Two raw names can sanitize to one name (`a.b` and `a_b`), so the set also keeps a second
      // TYPE line from being written for it.
      if (!skipping && own_names.insert(name).second) {
        fmt::format_to(std::back_inserter(out), "# TYPE {} {}\n", name, type);
      }
    }
    if (!skipping) write_series(name, key, *cell);
  }
  used_names.insert(own_names.begin(), own_names.end());
}

template <class Pred>
bool is_name_char(char c, Pred&& extra) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         extra(c);
}

// Keeps letters, digits, '_' and whatever `extra` allows, and turns every other byte into '_'.
template <class Extra>
std::string sanitize(std::string_view name, Extra&& extra) {
  std::string out;
  out.reserve(name.size() + 1);
  // An empty name becomes "_", and "9lives" becomes "_9lives", since a name cannot start with a
  // digit. The '+1' in the reserve is for this prefix.
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) out += '_';
  for (char c : name) out += is_name_char(c, extra) ? c : '_';
  return out;
}

}  // namespace

std::string sanitize_metric_name(std::string_view name) {
  return sanitize(name, [](char c) { return c == ':'; });
}

std::string sanitize_label_name(std::string_view name) {
  return sanitize(name, [](char) { return false; });
}

// Example: the value `a"b\` followed by a line feed comes out as `a\"b\\\n`. Every other byte, tab
// and carriage return included, is copied as it is.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string format_sample_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Finite values use fmt's shortest round-trip form, so 0.5 renders as "0.5" and 1.0 as "1".
  return fmt::format("{}", value);
}

std::optional<std::string> PrometheusSettings::check_quantiles() const {
  for (double q : quantiles) {
    // Written as a negation so that NaN, for which every comparison is false, is rejected too.
    if (!(q >= 0.0 && q <= 1.0)) {
      return fmt::format("quantile {} is outside the range [0, 1]", format_sample_value(q));
    }
  }
  return std::nullopt;
}

PrometheusRecorder::PrometheusRecorder(PrometheusSettings settings,
                                       QuantileSketchFactory make_sketch, Clock& clock)
    : settings_(std::move(settings)), make_sketch_(std::move(make_sketch)), clock_(clock) {}

PrometheusRecorder::~PrometheusRecorder() = default;

// Registering an existing key returns the same cell with its value kept, and the touch brings an
// idle metric back into the output.
Counter PrometheusRecorder::register_counter(const Key& key, const Metadata&) {
  auto cell =
      counters_.get_or_create(key, [&] { return std::make_shared<detail::PromCounter>(clock_); });
  cell->activity.touch();
  return Counter(std::move(cell));
}

Gauge PrometheusRecorder::register_gauge(const Key& key, const Metadata&) {
  auto cell =
      gauges_.get_or_create(key, [&] { return std::make_shared<detail::PromGauge>(clock_); });
  cell->activity.touch();
  return Gauge(std::move(cell));
}

Histogram PrometheusRecorder::register_histogram(const Key& key, const Metadata&) {
  // The sketch is made outside the map's lock; it is dropped when another
  // thread registered the key first.
  auto sketch = make_sketch_();
  // `sketch` is moved into the new cell only when the factory lambda runs, that is, only when this
  // call creates the cell.
  auto cell = summaries_.get_or_create(
      key, [&] { return std::make_shared<detail::PromSummary>(clock_, std::move(sketch)); });
  cell->activity.touch();
  return Histogram(std::move(cell));
}

// Every kind is judged against one `now`, so one render applies a single idle cut-off.
std::string PrometheusRecorder::render() const {
  const TimePoint now = clock_.now();
  const Duration idle = settings_.idle_timeout;
  std::string out;
  std::set<std::string> used;
  // Counters go first, then gauges, then summaries; this order decides which kind keeps a name
  // registered as more than one.
  render_kind(out, used, visible_sorted(counters_, now, idle), "counter",
              [&](const std::string& name, const Key& key, const detail::PromCounter& c) {
                out += name;
                append_labels(out, key);
                fmt::format_to(std::back_inserter(out), " {}\n", c.value());
              });
  render_kind(out, used, visible_sorted(gauges_, now, idle), "gauge",
              [&](const std::string& name, const Key& key, const detail::PromGauge& g) {
                out += name;
                append_labels(out, key);
                fmt::format_to(std::back_inserter(out), " {}\n", format_sample_value(g.value()));
              });
  // Quantile labels are formatted once per render, not once per series.
  std::vector<std::string> quantile_texts;
  for (double q : settings_.quantiles) quantile_texts.push_back(format_sample_value(q));
  render_kind(out, used, visible_sorted(summaries_, now, idle), "summary",
              [&](const std::string& name, const Key& key, const detail::PromSummary& s) {
                // One locked read per summary, so its quantiles, sum and count all belong to the
                // same sample count.
                const auto r = s.read(settings_.quantiles);
                for (std::size_t i = 0; i < quantile_texts.size(); ++i) {
                  out += name;
                  append_labels(out, key, &quantile_texts[i]);
                  fmt::format_to(std::back_inserter(out), " {}\n",
                                 format_sample_value(r.quantiles[i]));
                }
                // With quantiles {0.5}, a summary `lat` without labels renders as
                // `lat{quantile="0.5"} v`, then `lat_sum s` and `lat_count n`.
                out += name;
                out += "_sum";
                append_labels(out, key);
                fmt::format_to(std::back_inserter(out), " {}\n", format_sample_value(r.sum));
                out += name;
                out += "_count";
                append_labels(out, key);
                fmt::format_to(std::back_inserter(out), " {}\n", r.count);
              });
  return out;
}

std::size_t PrometheusRecorder::run_upkeep() {
  const TimePoint now = clock_.now();
  const Duration idle = settings_.idle_timeout;
  // Under the map's exclusive lock no handle can be handed out, so a count of
  // one means nobody else can reach the cell any more.
  auto orphaned_and_idle = [&](const Key&, const auto& cell) {
    // The map's own reference is the one counted. A count above one means some handle can still
    // update the cell, so it is kept however long it has been idle.
    return cell.use_count() == 1 && cell->activity.idle_at(now, idle);
  };
  // Each map is swept under its own lock in turn; the return value is the total freed across all
  // three.
  return counters_.erase_if(orphaned_and_idle) + gauges_.erase_if(orphaned_and_idle) +
         summaries_.erase_if(orphaned_and_idle);
}

// Three separate reads, so the total can be off while registrations or upkeep run at the same
// time.
std::size_t PrometheusRecorder::size() const {
  return counters_.size() + gauges_.size() + summaries_.size();
}

}  // namespace orrery::platform::metrics
