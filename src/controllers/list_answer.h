// The answer to a request for the records of one kind, all or a page: the
// envelope with the records under "data", built with one copy of the list.
#pragma once

#include <string_view>

#include "database/database.h"
#include "web/context.h"

namespace todo {

// Reads the records of kind R from the store one at a time and encodes each
// straight into the answer's text; the answer is byte for byte the envelope
// Envelope(1, message) with the list set as "data". A store failure, also
// one after some rows, answers Fail(500, "Something went wrong") and nothing
// of the rows. An answer that the server's budget of large answers cannot
// hold is refused with answerOverloaded() (503, Retry-After) before anything
// is written.
//
// The records are those `query` names (all of them by default). When the
// query has a limit, names no single id, and the page holds that many, more
// may follow: the answer carries the link to the next page (RFC 8288)
//   Link: <nextPath?after=LAST&limit=N>; rel="next"
// with the query's completed=... after them, LAST the page's last id.
template <class R>
web::HandlerResult answerList(web::Context& c, std::string_view message,
                              const ListQuery& query = {}, std::string_view nextPath = {});

}  // namespace todo
