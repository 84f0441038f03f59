/*
 * Turns one MetricsSnapshot into the text of a Prometheus scrape. RenderMetrics builds a list of
 * families with small helpers that make an empty family, a single sample, or the labels split out
 * of a route's name, and hands the list to prometheus-cpp's serializer. One pass over the routes
 * fills the request, latency and report families together; the later blocks read the other parts
 * of the snapshot. A filled family is moved into the list, so the order of the pushes is the order
 * of the output.
 */
#include "admin/metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>
#include <string_view>
#include <vector>

#include "routes/routes.h"

namespace todo {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Starts a family without samples. The serializer picks the value to print by `type`, so the
// samples pushed later must have been built for that same type.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

ClientMetric gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

// Sets only the counter member; pushed into a Gauge family, the sample would print as 0.
ClientMetric counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

// "POST /api/todos/get/:id" into method and route labels.
std::vector<ClientMetric::Label> routeLabels(const std::string& label) {
  // Only the first blank splits. A label without one, such as "other", becomes an empty method and
  // the whole text as route.
  size_t blank = label.find(' ');
  if (blank == std::string::npos) return {{"method", ""}, {"route", label}};
  return {{"method", label.substr(0, blank)}, {"route", label.substr(blank + 1)}};
}

// The file format a report route writes, or nullptr for any other route.
const char* reportFormat(std::string_view label) {
  // Both report routes are matched as POST; after the five characters of "POST " are dropped, the
  // rest must equal the registered path exactly.
  if (!label.starts_with("POST ")) return nullptr;
  label.remove_prefix(5);
  if (label == kExcelReportPath) return "xlsx";
  if (label == kPdfReportPath) return "pdf";
  return nullptr;
}

}  // namespace

std::string RenderMetrics(const MetricsSnapshot& snap) {
  using ops::RequestMetrics;
  std::vector<MetricFamily> families;

  MetricFamily requests =
      family("todo_http_requests_total", "HTTP answers by route and status.", MetricType::Counter);
  MetricFamily latency =
      family("todo_http_request_duration_seconds",
             "Time from a complete request to its answer, by route.", MetricType::Histogram);
  MetricFamily reports = family("todo_report_files_written_total",
                                "Report files written, by format.", MetricType::Counter);
  // Unlike the store and process parts, `requests` has no flag saying it is present: it is
  // dereferenced here, so the caller must set it.
  const RequestMetrics& m = *snap.requests;
  for (size_t route = 0; route < m.routeCount(); ++route) {
    // One copy of the totals feeds the status counters, the histogram and the report count, so all
    // three come from the same reading.
    RequestMetrics::RouteTotals t = m.totals(route);
    auto labels = routeLabels(m.routeLabel(route));
    for (size_t i = 0; i < t.byStatus.size(); ++i) {
      // A status not yet answered on this route gets no series.
      if (t.byStatus[i] == 0) continue;
      auto withStatus = labels;
      // Slot i of byStatus belongs to kStatuses[i]; an entry of 0 there is the catch-all slot and
      // is labelled "other".
      int code = RequestMetrics::kStatuses[i];
      withStatus.push_back({"status", code == 0 ? "other" : std::to_string(code)});
      requests.metric.push_back(counter(static_cast<double>(t.byStatus[i]), withStatus));
    }
    ClientMetric h;
    h.label = labels;
    h.histogram.sample_count = t.count;
    h.histogram.sample_sum = t.sumSeconds;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < t.buckets.size(); ++i) {
      // Prometheus buckets count everything up to their bound, while t.buckets holds separate
      // counts, hence the running sum: 3, 2, 1 is written as 3, 5, 6.
      cumulative += t.buckets[i];
      // The slot past the last bound gets +Inf, the bucket that closes a Prometheus histogram.
      double bound = i < RequestMetrics::kBuckets.size() ? RequestMetrics::kBuckets[i]
                                                         : std::numeric_limits<double>::infinity();
      h.histogram.bucket.push_back({cumulative, bound});
    }
    latency.metric.push_back(std::move(h));

    // A report route's 200 answers are the files it wrote.
    const char* format = reportFormat(m.routeLabel(route));
    if (format != nullptr) {
      // Index 0 is taken as the slot of status 200, so this line depends on the order of
      // kStatuses. A count of zero is written too, unlike in the status counters above.
      reports.metric.push_back(counter(static_cast<double>(t.byStatus[0]), {{"format", format}}));
    }
  }
  families.push_back(std::move(requests));
  families.push_back(std::move(latency));

  MetricFamily inFlight =
      family("todo_http_requests_in_flight", "Requests being served.", MetricType::Gauge);
  // The count is signed; a reading below zero, say -1, is shown as 0.
  inFlight.metric.push_back(gauge(static_cast<double>(std::max<int64_t>(0, m.inFlight()))));
  families.push_back(std::move(inFlight));

  MetricFamily loops =
      family("todo_io_threads", "I/O threads serving the API's connections.", MetricType::Gauge);
  loops.metric.push_back(gauge(static_cast<double>(snap.ioThreads)));
  families.push_back(std::move(loops));

  MetricFamily threads =
      family("todo_work_threads", "Threads started per work class.", MetricType::Gauge);
  MetricFamily busy = family("todo_work_busy_workers", "Threads running a handler, per work class.",
                             MetricType::Gauge);
  MetricFamily queued = family("todo_work_queue_length",
                               "Handlers waiting for a thread, per work class.", MetricType::Gauge);
  MetricFamily refused =
      family("todo_work_refused_total", "Requests answered 503 because their work class was full.",
             MetricType::Counter);
  // Each work class adds one sample to each of the four families, told apart by the "class" label.
  for (const auto& [name, stats] : snap.work) {
    const std::vector<ClientMetric::Label> label = {{"class", name}};
    threads.metric.push_back(gauge(static_cast<double>(stats.threads), label));
    busy.metric.push_back(gauge(static_cast<double>(stats.busy), label));
    queued.metric.push_back(gauge(static_cast<double>(stats.queued), label));
    refused.metric.push_back(counter(static_cast<double>(stats.refused), label));
  }
  families.push_back(std::move(threads));
  families.push_back(std::move(busy));
  families.push_back(std::move(queued));
  families.push_back(std::move(refused));

  // Without a store these families are left out rather than written as zeros, which would look
  // like an idle pool.
  if (snap.haveStore) {
    MetricFamily conns =
        family("todo_store_connections", "Store connections, on loan or idle in the pool.",
               MetricType::Gauge);
    // The two states do not overlap, so summing over "state" gives the pool's total: 3 in use and
    // 5 idle make 8.
    conns.metric.push_back(gauge(static_cast<double>(snap.store.inUse), {{"state", "in_use"}}));
    conns.metric.push_back(gauge(static_cast<double>(snap.store.idle), {{"state", "idle"}}));
    MetricFamily opened = family("todo_store_connections_opened_total",
                                 "Store connections opened since start.", MetricType::Counter);
    opened.metric.push_back(counter(static_cast<double>(snap.store.opened)));
    MetricFamily failed =
        family("todo_store_connection_failures_total",
               "Failed attempts to open a store connection.", MetricType::Counter);
    failed.metric.push_back(counter(static_cast<double>(snap.store.openFailures)));
    families.push_back(std::move(conns));
    families.push_back(std::move(opened));
    families.push_back(std::move(failed));
  }

  // Filled in the route loop but pushed only here, which places it after the store families.
  families.push_back(std::move(reports));

  MetricFamily throttled =
      family("todo_login_throttled_total", "Log-ins and registrations answered 429, by reason.",
             MetricType::Counter);
  for (const auto& [reason, count] : snap.throttled) {
    throttled.metric.push_back(counter(static_cast<double>(count), {{"reason", reason}}));
  }
  families.push_back(std::move(throttled));

  MetricFamily build = family("todo_build_info", "Build information; always 1.", MetricType::Gauge);
  // The information is in the labels, and the value stays 1. An unknown commit gives an empty
  // label.
  build.metric.push_back(
      gauge(1, {{"version", TODO_VERSION}, {"commit", snap.commit}, {"compiler", __VERSION__}}));
  families.push_back(std::move(build));

  // When the process figures could not be read, only these families are missing; the rest of the
  // scrape is still served.
  if (snap.haveProcess) {
    const ProcessStats& p = snap.process;
    // Uses `type` for both the family and the sample, so the two cannot disagree, and appends the
    // finished family at once.
    auto one = [&](const char* name, const char* help, MetricType type, double value) {
      MetricFamily f = family(name, help, type);
      f.metric.push_back(type == MetricType::Counter ? counter(value) : gauge(value));
      families.push_back(std::move(f));
    };
    one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, p.cpuSeconds);
    one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        static_cast<double>(p.residentBytes));
    one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        static_cast<double>(p.virtualBytes));
    one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
        static_cast<double>(p.openFds));
    one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        static_cast<double>(p.maxFds));
    one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::Gauge, p.startTimeSeconds);
  }

  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace todo
