/*
 * Reads the page parameters out of a list request's query string and writes the query string for
 * the page that follows. pageValues first collects the raw texts, then parsePageQuery converts and
 * checks them in the order limit, after, completed, so the first bad one decides the failure's
 * message. The raw texts are views into the caller's query and are used only during the call.
 */
#include "controllers/page_query.h"

#include "common/text.h"

namespace todo {
namespace {

// The raw values of the page parameters, the first of each name.
struct PageValues {
  std::optional<std::string_view> limit, after, completed;
};

PageValues pageValues(std::string_view query) {
  PageValues values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // A filled slot is left alone even when its value is empty: "limit=&limit=5" keeps the empty
    // text, which then fails as a bad limit.
    std::optional<std::string_view>* slot = name == "limit"       ? &values.limit
                                            : name == "after"     ? &values.after
                                            : name == "completed" ? &values.completed
                                                                  : nullptr;
    if (slot != nullptr && !*slot) *slot = value;
  }
  return values;
}

std::optional<PageId> pageId(std::string_view text, PageOf list) {
  if (list == PageOf::kTasks) {
    if (auto id = parseWholeNumber<uint64_t>(text)) return PageId{*id};
  } else if (auto id = parseWholeNumber<int64_t>(text)) {
    return PageId{*id};
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<PageQuery>> parsePageQuery(std::string_view query, PageOf list) {
  PageValues values = pageValues(query);
  // Dropped before the test for an empty request, so a users' list asked for with only completed=x
  // is the whole list and not a first page of 1000.
  if (list != PageOf::kTasks) values.completed.reset();
  if (!values.limit && !values.after && !values.completed) return std::optional<PageQuery>{};
  PageQuery page;
  if (values.limit) {
    std::optional<uint32_t> n = parseWholeNumber<uint32_t>(*values.limit);
    if (!n || *n < 1 || *n > kMaxPageSize) return Status::Failure(std::string(kBadLimitMessage));
    page.limit = *n;
  }
  if (values.after) {
    page.after = pageId(*values.after, list);
    if (!page.after) return Status::Failure(std::string(kBadAfterMessage));
  }
  if (values.completed) {
    if (*values.completed != "true" && *values.completed != "false") {
      return Status::Failure(std::string(kBadCompletedMessage));
    }
    page.completed = *values.completed == "true";
  }
  return std::optional<PageQuery>{page};
}

// With limit 50, completed false and last id 120 this gives "after=120&limit=50&completed=false".
std::string nextPageQuery(const PageQuery& page, PageId lastId) {
  std::string out = "after=" + std::visit([](auto id) { return std::to_string(id); }, lastId) +
                    "&limit=" + std::to_string(page.limit);
  if (page.completed) out += *page.completed ? "&completed=true" : "&completed=false";
  return out;
}

}  // namespace todo
