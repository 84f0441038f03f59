// The page a list request asks for in its query string:
//   limit=N (1 to kMaxPageSize; default kMaxPageSize), after=ID (only ids
//   above it) and, for tasks, completed=true|false.
// A list asked for with none of them is the whole list, as it always was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/status.h"

namespace todo {

inline constexpr uint32_t kMaxPageSize = 1000;

// The fixed texts of the 400 answers to a page that cannot be read.
inline constexpr std::string_view kBadLimitMessage = "limit must be a whole number from 1 to 1000";
inline constexpr std::string_view kBadAfterMessage = "after must be an id, a whole number";
inline constexpr std::string_view kBadCompletedMessage = "completed must be true or false";

// An id of either kind: tasks' ids are unsigned, users' signed.
using PageId = std::variant<int64_t, uint64_t>;

struct PageQuery {
  uint32_t limit = kMaxPageSize;
  std::optional<PageId> after;
  std::optional<bool> completed;
};

// Which list a page is of: its ids' kind, and whether it reads `completed`.
enum class PageOf : uint8_t { kTasks, kUsers };

// The page `query` (the query string without its "?") asks for; nullopt
// when it names none. Other parameters are ignored (`completed` too for
// users), and of one given twice the first counts. Values are not
// percent-decoded. A failure's message is one of the texts above.
Result<std::optional<PageQuery>> parsePageQuery(std::string_view query, PageOf list);

// The query string of the page after the one whose last id is `lastId`.
std::string nextPageQuery(const PageQuery& page, PageId lastId);

}  // namespace todo
