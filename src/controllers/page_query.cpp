#include "controllers/page_query.h"

#include "common/text.h"

namespace todo {

Result<std::optional<PageQuery>> parsePageQuery(std::string_view query, PageOf list) {
  const bool withCompleted = list == PageOf::kTasks;
  std::optional<std::string_view> limit, after, completed;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (name == "limit" && !limit) limit = value;
    if (name == "after" && !after) after = value;
    if (withCompleted && name == "completed" && !completed) completed = value;
  }
  if (!limit && !after && !completed) return std::optional<PageQuery>{};
  PageQuery page;
  if (limit) {
    std::optional<uint32_t> n = parseWholeNumber<uint32_t>(*limit);
    if (!n || *n < 1 || *n > kMaxPageSize) return Status::Failure(std::string(kBadLimitMessage));
    page.limit = *n;
  }
  if (after) {
    if (list == PageOf::kTasks) {
      if (auto id = parseWholeNumber<uint64_t>(*after)) page.after = *id;
    } else if (auto id = parseWholeNumber<int64_t>(*after)) {
      page.after = *id;
    }
    if (!page.after) return Status::Failure(std::string(kBadAfterMessage));
  }
  if (completed) {
    if (*completed != "true" && *completed != "false") {
      return Status::Failure(std::string(kBadCompletedMessage));
    }
    page.completed = *completed == "true";
  }
  return std::optional<PageQuery>{page};
}

std::string nextPageQuery(const PageQuery& page, PageId lastId) {
  std::string out = "after=" + std::visit([](auto id) { return std::to_string(id); }, lastId) +
                    "&limit=" + std::to_string(page.limit);
  if (page.completed) out += *page.completed ? "&completed=true" : "&completed=false";
  return out;
}

}  // namespace todo
