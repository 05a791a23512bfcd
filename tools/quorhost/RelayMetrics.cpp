// SPDX-License-Identifier: MIT
#include "RelayMetrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <string_view>
#include <vector>

namespace quorhost {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The families of one exposition, in the order they are written.
class Families {
public:
    // Adds a family with one unlabelled sample. The suffix _total is added here, so callers pass
    // the bare name: "accepted" goes out as quorhost_relay_accepted_total.
    void Counter(std::string_view name, std::string_view help, uint64_t value) {
        Add(std::string(name) + "_total", help, MetricType::Counter).metric.push_back(Value(value, true));
    }
    // A gauge keeps its name as given, without _total, because its value may fall again.
    void Gauge(std::string_view name, std::string_view help, uint64_t value) {
        Add(std::string(name), help, MetricType::Gauge).metric.push_back(Value(value, false));
    }
    // One counter a key of counts, told apart by label.
    template <typename Map>
    void Labelled(std::string_view name, std::string_view help, const char* label, const Map& counts) {
        // The reference stays good through the loop because no other family is added before it
        // ends. An empty map still leaves the family in place, with no sample.
        MetricFamily& family = Add(std::string(name) + "_total", help, MetricType::Counter);
        for (const auto& [key, count] : counts) {
            ClientMetric metric = Value(count, true);
            metric.label.push_back({label, KeyText(key)});
            family.metric.push_back(std::move(metric));
        }
    }

    std::string Text() const { return prometheus::TextSerializer().Serialize(families_); }

private:
    // Appends a family and returns a reference into families_. The next call may move the vector's
    // elements, so a caller fills in its samples before it adds another family.
    MetricFamily& Add(std::string name, std::string_view help, MetricType type) {
        families_.push_back(MetricFamily{kMetricsPrefix + name, std::string(help), type, {}});
        return families_.back();
    }
    // Counts stay below 2^53, where a double holds them exactly.
    static ClientMetric Value(uint64_t value, bool counter) {
        // A ClientMetric has a separate member for each metric type, and the family's type decides
        // which one is written out. The counter flag must therefore match the type given to Add,
        // or the sample would show 0.
        ClientMetric metric;
        (counter ? metric.counter.value : metric.gauge.value) = static_cast<double>(value);
        return metric;
    }
    // The overloads let Labelled take maps keyed by a number or by text: a result code 9 becomes
    // the label value "9", a cause is used as it stands.
    static std::string KeyText(int32_t key) { return std::to_string(key); }
    static std::string KeyText(const std::string& key) { return key; }

    std::vector<MetricFamily> families_;
};

}  // namespace

// Works on a finished snapshot and touches no live counter. The order of the calls below is the
// order of the families in the output.
std::string RelayMetricsText(const RelayTotals& t, bool accepting) {
    Families families;
    families.Counter("accepted", "connections accepted, those refused past --max-connections included", t.accepted);
    families.Counter("refused", "connections past --max-connections, answered 503 and closed", t.refused);
    families.Gauge("open_connections", "connections open now", t.open);
    families.Gauge("peak_connections", "connections open at once at most", t.peak);
    families.Gauge("accepting", "1 while the relay takes connections, 0 while it drains", accepting ? 1 : 0);
    // Every counter of the workers, by its own name: a counter added to RelayCounter shows here as it is.
    for (size_t i = 0; i < t.counts.size(); ++i) {
        // The index doubles as the enumerator, so the values of RelayCounter must run from 0
        // without gaps, and Describe must know each of them.
        const CounterInfo info = Describe(static_cast<RelayCounter>(i));
        families.Counter(info.name, info.help, t.counts[i]);
    }
    families.Labelled("results", "QuorScanData results by code", "code", t.results);
    families.Labelled("verdicts", "the host's verdicts by kind, as the policy names them", "verdict", t.verdicts);
    families.Labelled("stops", "results 9 by the cause the module named", "cause", t.stopCauses);
    families.Labelled("anomalies", "anomalies the module named, by cause", "cause", t.anomalies);
    families.Gauge("host_memory_blocks", "host memory blocks the module holds", t.memory.liveBlocks);
    families.Gauge("host_memory_bytes", "bytes of host memory the module holds", t.memory.liveBytes);
    // A sum of separate peaks can exceed what was held at one moment: threads that peaked at 5 and
    // at 3 blocks at different times give 8.
    families.Gauge("host_memory_peak_blocks", "host memory blocks held at once at most, summed over the threads",
                   t.memory.peakBlocks);
    families.Counter("host_allocations", "host memory blocks the module allocated", t.memory.allocations);
    families.Counter("host_failed_allocations", "host memory allocations that failed", t.memory.failedAllocations);
    families.Counter("notified_errors", "errors the module notified to the host", t.notifiedErrors);
    families.Counter("violations", "calls of the module that broke the host contract", t.violationCount);
    return families.Text();
}

}  // namespace quorhost
