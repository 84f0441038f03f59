// ServerOptions: what the HTTP server may use and how long it waits for a
// client. The defaults are the product's; tests and benchmarks set smaller
// ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/work_stats.h"
#include "web/answer_compression.h"
#include "web/client_address.h"

namespace todo::web {

class RequestObserver;

// The largest connection cap the server takes on its own.
inline constexpr size_t kMaxConnections = 262144;

// How long a drain may take before the process gives up waiting.
inline constexpr int kDrainSeconds = 10;

// How many requests of one class of work (see Work in context.h) run at
// once, and how many more may wait. For hashing and reports each one in
// flight holds a thread; for store-bound work, a fiber and a store
// connection. 0 takes the class's default, which scales with the CPUs the
// process may use (see common/cpus.h).
struct WorkLimits {
  size_t inFlight = 0;
  size_t queued = 0;  // requests that may wait for a place; beyond: 503
};

// Each class's default, per core; the reasons are beside the classes in
// ServerOptions.
inline constexpr WorkLimits kStorePerCore{4, 256};
inline constexpr WorkLimits kHashingPerCore{1, 32};
inline constexpr WorkLimits kReportsPerCore{1, 32};

// How far below the I/O threads the hashing and report threads are
// scheduled (a nice value above the process's). At 10 a busy loop gets
// about nine tenths of a CPU it shares with a busy worker.
inline constexpr int kWorkerNiceness = 10;

using runtime::WorkLoad;
using runtime::WorkStats;

struct ServerOptions {
  size_t ioThreads = 0;  // 0: one per CPU the process may use
  // Beyond this a connection gets 503 and is closed. 0: what the descriptor
  // limit (RLIMIT_NOFILE) leaves once the process's own descriptors are set
  // aside (store connections, report files, logs, the admin listener; see
  // server.cpp), at most kMaxConnections: a cap above the limit would never
  // answer, new clients would find the server silent.
  size_t maxConnections = 0;
  // Connections one peer address may hold open; beyond, 503 and close.
  // 0: no cap (clients behind one proxy share its address).
  size_t maxConnectionsPerClient = 0;

  // Store-bound work runs on fibers of the I/O threads (see LoopFibers):
  // `inFlight` is how many such requests are in flight at once, all I/O
  // threads together (split as evenly as whole numbers allow; an I/O
  // thread left without one runs its store work on another's), each with a
  // store connection of its own; `queued` how many more may wait. The work is
  // mostly waiting on a store that shares the machine's cores: beyond a few
  // waiters per core more only add store connections and statements at once,
  // and a request waits as well in the queue. Default: kStorePerCore.
  WorkLimits store{};
  // bcrypt keeps a core busy for about 50 ms: more threads than cores only
  // take cores from everything else. Default: kHashingPerCore (a full queue
  // is under two seconds of hashing).
  WorkLimits hashing{};
  // Report files: CPU and disk for tens to hundreds of milliseconds each.
  // Default: kReportsPerCore (a burst of reports from many clients is served,
  // not refused).
  WorkLimits reports{};
  // A request that waited longer than this for a thread or fiber is answered
  // 503 without running, by a timer at that moment: its client has waited
  // long enough, and during a store outage waiting work would otherwise pile
  // up behind the calls that wait out their deadline.
  std::chrono::milliseconds maxQueueWait{10'000};
  // How long the store calls of one store-bound request may take, counted
  // from its arrival (STORE_TIMEOUT; the store's pool holds the same value,
  // see sql::Pool): a request still waiting for a fiber then can no longer
  // be served in time, so its wait is bounded by the shorter of the two and
  // it is answered 503 when that passes. Timers answer queued requests at
  // that moment, not when their turn comes.
  std::chrono::milliseconds storeTimeout{10'000};

  // Deadlines for clients, in the range common servers use. Past one the
  // connection is closed; a request whose head or body is late gets 408.
  std::chrono::milliseconds headTimeout{60'000};   // the whole head, from its first byte
  std::chrono::milliseconds bodyTimeout{60'000};   // between two reads of a body
  std::chrono::milliseconds writeTimeout{60'000};  // between two writes of an answer
  std::chrono::milliseconds idleTimeout{75'000};   // waiting for the next request
  // The slowest a body may arrive and an answer be read, in bytes per
  // second, after a grace: by `rateGrace` plus a second per `minRate` bytes
  // moved a transfer must be done, or its connection is cut (a body with
  // 408). A client trickling its bytes holds its buffers and the budgets
  // only that long. 0: no minimum.
  uint64_t minRate = 500;
  std::chrono::milliseconds rateGrace{20'000};

  // Bytes that large answers being built and sent may hold at once, all
  // connections together (see AnswerBudget); 0: defaultAnswerBudget().
  uint64_t answerBudget = 0;
  // Bytes that request bodies being received and decoded may hold at once,
  // all connections together, counting each body past its first
  // kUncountedBody bytes; beyond it a request gets 503 with Retry-After.
  // 0: defaultBodyBudget().
  uint64_t bodyBudget = 0;

  // The proxies whose X-Forwarded-For names the client, for the access log
  // and for handlers (clientAddress()); none by default: the peer is the client.
  TrustedProxies trustedProxies{};

  // The codings answers may be sent in when the caller accepts one, and
  // the size from which they are (ANSWER_COMPRESSION); none by default:
  // every answer is sent as it is.
  AnswerCompression answerCompression{};

  std::chrono::milliseconds drainTimeout{kDrainSeconds * 1000};  // see ops::ServeUntilSignalled()
  // Who sees each answer, in this order (the request metrics, the access
  // log); each must outlive the App.
  std::vector<RequestObserver*> observers{};
};

}  // namespace todo::web
