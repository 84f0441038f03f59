// The metrics the admin listener serves, in the Prometheus text format
// (families and format from prometheus-cpp, which writes each family under
// the name it is given: the counters' names carry their "_total"):
//   todo_http_requests_total{method,route,status}       answers by route and status
//   todo_http_request_duration_seconds{method,route}    latency histogram per route
//   todo_http_requests_in_flight                        requests being served
//   todo_work_busy_workers{class} / todo_work_queue_length{class} / todo_work_threads{class}
//   todo_work_refused_total{class}                     requests answered 503 by a full class
//   todo_store_connections{state="in_use"|"idle"}, todo_store_connections_opened_total,
//   todo_store_connection_failures_total                the store's connection pool
//   todo_report_files_written_total{format}             workbooks and PDF files written
//   todo_login_throttled_total{reason}                  log-ins and registrations answered
//                                                       429 (reason "account" or "client")
//   todo_build_info{version,commit}                     always 1
//   process_cpu_seconds_total, process_resident_memory_bytes,
//   process_virtual_memory_bytes, process_open_fds, process_max_fds,
//   process_start_time_seconds                          the process, as every
//                                                       Prometheus client names them
// A route is labelled by its registered path ("/api/todos/get/:id"); requests
// that match no route share route="other".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "admin/process_metrics.h"
#include "ops/request_metrics.h"
#include "sql/pool.h"
#include "web/server_options.h"

namespace todo {

struct MetricsSnapshot {
  const ops::RequestMetrics* requests = nullptr;
  size_t ioThreads = 0;  // the API's I/O threads
  // Each class of blocking work by its label: "store", "hashing", "report".
  std::vector<std::pair<std::string, web::WorkStats>> work;
  // Log-ins and registrations answered 429, by reason: "account", "client".
  std::vector<std::pair<std::string, uint64_t>> throttled;
  bool haveStore = false;
  sql::Pool::Stats store;
  std::string commit;  // the commit built from; "" when not known
  bool haveProcess = false;
  ProcessStats process;
};

std::string RenderMetrics(const MetricsSnapshot& snapshot);

}  // namespace todo
