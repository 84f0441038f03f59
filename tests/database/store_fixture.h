// Shared set-up of the store tests: a DSN for the private server, a captured
// statement log and the two tables as the service creates them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "database/database.h"
#include "sql/connection.h"
#include "support/test_env.h"

namespace todo::testing {

inline constexpr const char* kCreateToDos =
    "CREATE TABLE `to_dos` (`id` bigint unsigned AUTO_INCREMENT,`title` longtext,`completed` "
    "boolean,`created_at` datetime(3) NULL,`updated_at` datetime(3) NULL,PRIMARY KEY (`id`))";
inline constexpr const char* kCreateUsers =
    "CREATE TABLE `users` (`id` bigint AUTO_INCREMENT,`first_name` varchar(255),`last_name` "
    "varchar(255),`role_id` bigint,`email` varchar(255),`phone_number` varchar(255),`password` "
    "varchar(255),`is_verified` boolean DEFAULT false,`is_deleted` boolean DEFAULT "
    "false,`token` longtext,`otp_code` bigint,`otp_expiry_time` datetime(3) NULL,`created_at` "
    "datetime(3) NULL,`updated_at` datetime(3) NULL,PRIMARY KEY (`id`))";

// Collects statement-log entries instead of printing them.
class LogCapture {
 public:
  LogSink sink() {
    return [this](std::string_view e) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(e);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }
  // The entries other than slow-statement ones, which a loaded machine may
  // add to any operation.
  std::vector<std::string> takeFailures() { return select(false); }
  std::vector<std::string> takeSlow() { return select(true); }

 private:
  std::vector<std::string> select(bool slow) {
    std::vector<std::string> out;
    for (std::string& e : take()) {
      if ((e.find("SLOW SQL >= 200ms") != std::string::npos) == slow) out.push_back(std::move(e));
    }
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> entries_;
};

inline std::unique_ptr<Database> openStore(const std::string& dsn, LogCapture& log) {
  auto opened = Database::Open(dsn, log.sink());
  if (!opened.ok()) {
    ADD_FAILURE() << "open failed: " << opened.status().message();
    return nullptr;
  }
  return std::move(opened).value();
}

// A session status counter of the pool's (single) connection.
inline int64_t sessionCounter(Database& db, const std::string& name) {
  sql::ResultSet rs;
  Status st = db.pool().run(
      [&](sql::Connection& c) { return c.query("SHOW SESSION STATUS LIKE '" + name + "'", &rs); });
  EXPECT_TRUE(st.ok()) << st.message();
  if (rs.rows.empty()) return -1;
  return std::stoll(rs.rows[0][1].text);
}

// Splits an entry into its date part and the rest, checking the frame:
// "\r\n" + "YYYY/MM/DD hh:mm:ss" + " " + text + "\n".
inline std::string entryText(const std::string& entry) {
  static const std::regex frame(R"(^\r\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([\s\S]*)\n$)");
  std::smatch m;
  if (!std::regex_match(entry, m, frame)) {
    ADD_FAILURE() << "not a log entry: " << entry;
    return "";
  }
  return m[1];
}

// Replaces the elapsed time "[123.456ms]" by "[Xms]" after checking its three decimals.
inline std::string maskElapsed(const std::string& text) {
  static const std::regex elapsed(R"(\[\d+\.\d{3}ms\])");
  return std::regex_replace(text, elapsed, "[Xms]");
}

}  // namespace todo::testing
